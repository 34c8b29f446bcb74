// Routes HTTP requests to the access-policy API's methods through their HTTP
// bindings, read from the generated descriptors, to show which requests each
// service accepts and that no request reaches two bindings.

#include <gmock/gmock.h>
#include <google/protobuf/descriptor.h>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>
#include "wendax/api/annotations.pb.h"
#include "wendax/cloud/version.h"
#include "wendax/iam/v3/access_policies_service.pb.h"
#include "wendax/iam/v3/policy_bindings_service.pb.h"
#include "wendax/iam/v3/principal_access_boundary_policies_service.pb.h"

namespace wendax {
namespace cloud {
WENDAX_CLOUD_INLINE_NAMESPACE_BEGIN
namespace {

using ::google::protobuf::ServiceDescriptor;

// Empty pieces are kept: "a//b" gives "a", "" and "b", and an empty text gives one empty piece.
// Match and AddSegment depend on this to see and refuse empty segments.
std::vector<std::string> Split(std::string const& text, char sep) {
  std::vector<std::string> parts;
  std::string::size_type start = 0;
  while (true) {
    auto const end = text.find(sep, start);
    // When no separator is left, `end` is npos and the count is far too large; substr cuts it to
    // the rest of the text. After a trailing separator `start` equals the size, which substr
    // accepts and turns into "".
    parts.push_back(text.substr(start, end - start));
    if (end == std::string::npos) return parts;
    start = end + 1;
  }
}

// Splits "a/b/c:verb" into "a/b/c" and "verb"; only the last segment can
// carry a verb.
std::pair<std::string, std::string> SplitVerb(std::string const& text) {
  // A colon before the last slash or closing brace belongs to the path itself. In "v3/a:b/c" the
  // colon is at 4 and the last slash at 6, so the whole text comes back with an empty verb.
  auto const slash = text.rfind('/');
  auto const brace = text.rfind('}');
  auto const colon = text.rfind(':');
  if (colon == std::string::npos ||
      (slash != std::string::npos && colon < slash) ||
      (brace != std::string::npos && colon < brace)) {
    return {text, ""};
  }
  return {text.substr(0, colon), text.substr(colon + 1)};
}

// A path template of the kind the services use: literal segments and
// single-segment wildcards, some of them bound to a request field by
// "{field=pattern}", and an optional ":verb" suffix. Multi-segment
// wildcards ("**") are not used by these services and are rejected.
class PathTemplate {
 public:
  static std::optional<PathTemplate> Parse(std::string const& text) {
    if (text.empty() || text[0] != '/') return std::nullopt;
    PathTemplate t;
    // The leading slash is dropped here and in Match, so that neither side starts with an empty
    // segment and positions line up.
    auto split = SplitVerb(text.substr(1));
    t.verb_ = split.second;
    auto const& body = split.first;
    std::string::size_type i = 0;
    while (i < body.size()) {
      if (body[i] == '{') {
        auto const close = body.find('}', i);
        if (close == std::string::npos) return std::nullopt;
        auto const inner = body.substr(i + 1, close - i - 1);
        auto const eq = inner.find('=');
        // Without '=', `eq` is npos and substr takes all of `inner`, so "{name}" means the field
        // "name" with the pattern "*".
        auto const field = inner.substr(0, eq);
        auto const pattern =
            eq == std::string::npos ? std::string("*") : inner.substr(eq + 1);
        // Taken before the push_back, so it is the index the new field is about to get.
        int const variable = static_cast<int>(t.variables_.size());
        t.variables_.push_back(field);
        for (auto const& s : Split(pattern, '/')) {
          if (!t.AddSegment(s, variable)) return std::nullopt;
        }
        // A group has to end at a slash or at the end of the body; "{a=*}b" is refused. The final
        // increment steps over the slash, or past the end, which stops the loop.
        i = close + 1;
        if (i < body.size() && body[i] != '/') return std::nullopt;
        ++i;
        continue;
      }
      auto end = body.find('/', i);
      if (end == std::string::npos) end = body.size();
      // Two slashes in a row make this piece empty, and AddSegment then refuses the template.
      if (!t.AddSegment(body.substr(i, end - i), -1)) return std::nullopt;
      i = end + 1;
    }
    return t;
  }

  // The bound field values when `path` matches the template.
  std::optional<std::map<std::string, std::string>> Match(
      std::string const& path) const {
    if (path.empty() || path[0] != '/') return std::nullopt;
    auto const split = SplitVerb(path.substr(1));
    // Both sides are empty when there is no verb, so a path with a verb fails a template without
    // one, and the reverse.
    if (split.second != verb_) return std::nullopt;
    auto const parts = Split(split.first, '/');
    // A wildcard stands for exactly one segment, so equal counts are required. This check also
    // keeps segments_[i] in range below.
    if (parts.size() != segments_.size()) return std::nullopt;
    std::vector<std::vector<std::string>> values(variables_.size());
    for (std::size_t i = 0; i != parts.size(); ++i) {
      auto const& s = segments_[i];
      // Tested before the wildcard rule, as a wildcard would otherwise accept an empty segment.
      if (parts[i].empty()) return std::nullopt;
      if (!s.wildcard && parts[i] != s.literal) return std::nullopt;
      // Literals inside the braces are collected too, so the field value is "projects/p" and not
      // just "p".
      if (s.variable >= 0) values[s.variable].push_back(parts[i]);
    }
    std::map<std::string, std::string> bound;
    for (std::size_t v = 0; v != variables_.size(); ++v) {
      std::string joined;
      for (auto const& part : values[v]) {
        // The slash is left out only before the first piece. Testing `joined` for that works
        // because empty parts were refused above.
        joined += (joined.empty() ? "" : "/") + part;
      }
      bound[variables_[v]] = joined;
    }
    return bound;
  }

  // A path that matches the template, with "w<i>" for the i-th wildcard.
  std::string Example() const {
    // The counter runs over the whole template and not per field, so each wildcard gets a
    // different value. Match must accept the result, which the binding test below relies on.
    std::string path;
    int n = 0;
    for (auto const& s : segments_) {
      path += "/" + (s.wildcard ? "w" + std::to_string(n++) : s.literal);
    }
    return verb_.empty() ? path : path + ":" + verb_;
  }

 private:
  // Returns false for a segment the template cannot hold, which makes Parse give up. Only a
  // segment that is exactly "*" becomes a wildcard; any other text has to match literally.
  bool AddSegment(std::string const& s, int variable) {
    if (s.empty() || s == "**") return false;
    segments_.push_back(Segment{s == "*" ? "" : s, s == "*", variable});
    return true;
  }

  struct Segment {
    // Left empty for a wildcard, where Match does not look at it.
    std::string literal;
    bool wildcard;
    int variable;  // -1 when the segment binds no field
  };
  std::vector<Segment> segments_;
  // Field names, indexed by Segment::variable.
  std::vector<std::string> variables_;
  // The suffix without its colon, empty when the template has none.
  std::string verb_;
};

// One verb and template of a method. A method with additional bindings appears once for each,
// under the same name. Here `verb` is the HTTP verb, not the suffix after the colon.
struct Binding {
  std::string method;
  std::string verb;
  std::string path;
};

std::vector<Binding> BindingsOf(std::string const& service) {
  // Naming the generated classes keeps the library linked.
  (void)wendax::iam::v3::CreatePolicyBindingRequest::descriptor();
  auto const* s =
      google::protobuf::DescriptorPool::generated_pool()->FindServiceByName(
          "wendax.iam.v3." + service);
  std::vector<Binding> bindings;
  // An unknown service yields no bindings and no failure here, so callers that loop over the
  // result need a check of their own, such as the total in the binding test.
  if (s == nullptr) return bindings;
  auto add = [&](std::string const& method, wendax::api::HttpRule const& r) {
    switch (r.pattern_case()) {
      case wendax::api::HttpRule::kGet:
        bindings.push_back({method, "GET", r.get()});
        break;
      case wendax::api::HttpRule::kPost:
        bindings.push_back({method, "POST", r.post()});
        break;
      case wendax::api::HttpRule::kPatch:
        bindings.push_back({method, "PATCH", r.patch()});
        break;
      case wendax::api::HttpRule::kDelete:
        bindings.push_back({method, "DELETE", r.delete_()});
        break;
      // This also catches a method without the http option, since GetExtension then returns a
      // default rule with no pattern set. The failure is recorded and the remaining methods are
      // still listed.
      default:
        ADD_FAILURE() << method << " has an unexpected verb";
    }
  };
  for (int i = 0; i != s->method_count(); ++i) {
    auto const* m = s->method(i);
    auto const& rule = m->options().GetExtension(wendax::api::http);
    add(m->name(), rule);
    // Only one level is read: additional bindings nested in an additional binding would not be
    // listed.
    for (auto const& extra : rule.additional_bindings()) add(m->name(), extra);
  }
  return bindings;
}

struct Route {
  std::string method;
  std::map<std::string, std::string> fields;
};

// Every binding of `service` that accepts the request.
std::vector<Route> RoutesOf(std::string const& service, std::string const& verb,
                            std::string const& path) {
  // The search does not stop at the first match, so two overlapping bindings show up as two
  // routes.
  std::vector<Route> routes;
  for (auto const& b : BindingsOf(service)) {
    if (b.verb != verb) continue;
    auto t = PathTemplate::Parse(b.path);
    if (!t) {
      // Reported as a failure, since a skipped template would otherwise look like one that does
      // not match.
      ADD_FAILURE() << "unparsable template " << b.path;
      continue;
    }
    auto fields = t->Match(path);
    if (fields) routes.push_back({b.method, *std::move(fields)});
  }
  return routes;
}

// The first template has seven segments. "v3" lies outside the braces and so is absent from the
// value of "name". The refused paths lack the verb, carry another one, or leave a wildcard empty.
TEST(PathTemplate, ParsesAndMatches) {
  auto t = PathTemplate::Parse(
      "/v3/{name=organizations/*/locations/*/things/*}:search");
  ASSERT_TRUE(t.has_value());
  auto m = t->Match("/v3/organizations/o/locations/l/things/t:search");
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->at("name"), "organizations/o/locations/l/things/t");
  EXPECT_FALSE(t->Match("/v3/organizations/o/locations/l/things/t"));
  EXPECT_FALSE(t->Match("/v3/organizations/o/locations/l/things/t:other"));
  EXPECT_FALSE(t->Match("/v3/organizations//locations/l/things/t:search"));
  EXPECT_EQ(t->Example(), "/v3/organizations/w0/locations/w1/things/w2:search");

  auto plain = PathTemplate::Parse("/v3/{parent=projects/*}/things");
  ASSERT_TRUE(plain.has_value());
  EXPECT_FALSE(plain->Match("/v3/projects/p/things:search"));
  // Five segments against the template's four.
  EXPECT_FALSE(plain->Match("/v3/projects/p/things/x"));
  EXPECT_EQ(plain->Match("/v3/projects/p/things")->at("parent"), "projects/p");

  // Refused for the missing leading slash, the "**" segment and the unclosed brace, in that order.
  EXPECT_FALSE(PathTemplate::Parse("v3/things").has_value());
  EXPECT_FALSE(PathTemplate::Parse("/v3/{name=things/**}").has_value());
  EXPECT_FALSE(PathTemplate::Parse("/v3/{name=things/*").has_value());
}

// Each template produces a sample path, which is then routed through all bindings of the same
// service. No route would mean a template refuses its own example; two would mean that bindings
// overlap.
TEST(IamV3HttpBindings, EveryBindingIsReachedByItsOwnRequestsOnly) {
  int bindings = 0;
  for (auto const* service :
       {"PolicyBindings", "PrincipalAccessBoundaryPolicies",
        "AccessPolicies"}) {
    for (auto const& b : BindingsOf(service)) {
      ++bindings;
      SCOPED_TRACE(b.verb + " " + b.path);
      auto t = PathTemplate::Parse(b.path);
      ASSERT_TRUE(t.has_value());
      auto const routes = RoutesOf(service, b.verb, t->Example());
      ASSERT_EQ(routes.size(), 1U);
      EXPECT_EQ(routes[0].method, b.method);
      ASSERT_EQ(routes[0].fields.size(), 1U);
    }
  }
  // Counts per service in the order of the loop, 42 in all. Without this check a service that is
  // not found would pass, because its loop body would not run.
  EXPECT_EQ(bindings, 18 + 6 + 18);
}

TEST(IamV3HttpBindings, RoutesOfSampleRequests) {
  struct Case {
    std::string service;
    std::string verb;
    std::string path;
    std::string method;  // empty: no binding of the service matches
    std::string field;
    std::string value;
  };
  std::string const pab = "PrincipalAccessBoundaryPolicies";
  // Serves both as the path after "/v3/" and as the field value expected back.
  std::string const org_pab =
      "organizations/o/locations/global/principalAccessBoundaryPolicies/p";
  std::vector<Case> const cases = {
      // Principal access boundary policies live under organisations only.
      {pab, "GET", "/v3/" + org_pab, "GetPrincipalAccessBoundaryPolicy", "name",
       org_pab},
      {pab, "GET",
       "/v3/folders/f/locations/global/principalAccessBoundaryPolicies/p", "",
       "", ""},
      {pab, "GET",
       "/v3/projects/p/locations/global/principalAccessBoundaryPolicies/p", "",
       "", ""},
      {pab, "DELETE",
       "/v3/projects/p/locations/global/principalAccessBoundaryPolicies/p", "",
       "", ""},
      {pab, "PATCH",
       "/v3/folders/f/locations/global/principalAccessBoundaryPolicies/p", "",
       "", ""},
      {pab, "POST",
       "/v3/folders/f/locations/global/principalAccessBoundaryPolicies", "", "",
       ""},
      {pab, "GET",
       "/v3/projects/p/locations/global/principalAccessBoundaryPolicies", "",
       "", ""},
      {pab, "GET",
       "/v3/folders/f/locations/global/principalAccessBoundaryPolicies/"
       "p:searchPolicyBindings",
       "", "", ""},
      {pab, "GET", "/v3/" + org_pab + ":searchPolicyBindings",
       "SearchPrincipalAccessBoundaryPolicyBindings", "name", org_pab},
      {pab, "PATCH", "/v3/" + org_pab, "UpdatePrincipalAccessBoundaryPolicy",
       "principal_access_boundary_policy.name", org_pab},
      {pab, "POST",
       "/v3/organizations/o/locations/global/principalAccessBoundaryPolicies",
       "CreatePrincipalAccessBoundaryPolicy", "parent",
       "organizations/o/locations/global"},
      {pab, "PUT", "/v3/" + org_pab, "", "", ""},
      {pab, "GET", "/v3/" + org_pab + "/extra", "", "", ""},
      {pab, "GET", "/v2/" + org_pab, "", "", ""},
      {pab, "GET", "/v3/" + org_pab + ":searchTargetPolicyBindings", "", "",
       ""},
      // Access policies live under organisations, folders and projects.
      {"AccessPolicies", "GET",
       "/v3/folders/f/locations/global/accessPolicies/a", "GetAccessPolicy",
       "name", "folders/f/locations/global/accessPolicies/a"},
      {"AccessPolicies", "GET",
       "/v3/projects/p/locations/global/accessPolicies/a:searchPolicyBindings",
       "SearchAccessPolicyBindings", "name",
       "projects/p/locations/global/accessPolicies/a"},
      {"AccessPolicies", "POST",
       "/v3/organizations/o/locations/global/accessPolicies",
       "CreateAccessPolicy", "parent", "organizations/o/locations/global"},
      {"AccessPolicies", "PATCH",
       "/v3/projects/p/locations/global/accessPolicies/a", "UpdateAccessPolicy",
       "access_policy.name", "projects/p/locations/global/accessPolicies/a"},
      {"AccessPolicies", "GET",
       "/v3/billingAccounts/b/locations/global/accessPolicies/a", "", "", ""},
      // Policy bindings.
      {"PolicyBindings", "GET",
       "/v3/projects/p/locations/global/policyBindings", "ListPolicyBindings",
       "parent", "projects/p/locations/global"},
      {"PolicyBindings", "GET",
       "/v3/folders/f/locations/global/"
       "policyBindings:searchTargetPolicyBindings",
       "SearchTargetPolicyBindings", "parent", "folders/f/locations/global"},
      {"PolicyBindings", "DELETE",
       "/v3/organizations/o/locations/global/policyBindings/b",
       "DeletePolicyBinding", "name",
       "organizations/o/locations/global/policyBindings/b"},
      {"PolicyBindings", "GET",
       "/v3/projects/p/locations/global/accessPolicies/a", "", "", ""},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.service + " " + c.verb + " " + c.path);
    auto const routes = RoutesOf(c.service, c.verb, c.path);
    if (c.method.empty()) {
      // The message is evaluated only when the check fails, and then `routes` has at least one
      // element, so front() is valid.
      EXPECT_TRUE(routes.empty()) << routes.front().method;
      continue;
    }
    ASSERT_EQ(routes.size(), 1U);
    EXPECT_EQ(routes[0].method, c.method);
    // Compares the whole map, so an additional bound field fails as well as a wrong value. Keys
    // may be dotted, as in "access_policy.name".
    EXPECT_EQ(routes[0].fields,
              (std::map<std::string, std::string>{{c.field, c.value}}));
  }
}

}  // namespace
WENDAX_CLOUD_INLINE_NAMESPACE_END
}  // namespace cloud
}  // namespace wendax
