// Checks the access-policy API's schema as the generated descriptor pool sees
// it: files, messages, fields and their annotations, services, methods, HTTP
// bindings, method signatures and long-running operation types.

#include <gmock/gmock.h>
#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <map>
#include <set>
#include <string>
#include <vector>
#include "wendax/api/annotations.pb.h"
#include "wendax/api/client.pb.h"
#include "wendax/api/field_behavior.pb.h"
#include "wendax/api/field_info.pb.h"
#include "wendax/api/resource.pb.h"
#include "wendax/cloud/version.h"
#include "wendax/iam/v3/access_policies_service.pb.h"
#include "wendax/iam/v3/operation_metadata.pb.h"
#include "wendax/iam/v3/policy_bindings_service.pb.h"
#include "wendax/iam/v3/principal_access_boundary_policies_service.pb.h"
#include "wendax/longrunning/operations.pb.h"

namespace wendax {
namespace cloud {
// Expected schema facts are kept in tables of rows, and the tests walk those tables beside the
// descriptors found in the generated pool. Small helpers turn descriptor details into the same
// strings the rows use, so a mismatch prints readable text. Checks run in both directions: rows
// must match descriptors, and separate counts or set comparisons reveal schema elements that have
// no row. The tables are built on first use and only read afterwards, so the tests do not depend
// on each other's order. A schema change usually needs edits in several tables, because messages,
// files, methods and HTTP bindings are listed separately.
WENDAX_CLOUD_INLINE_NAMESPACE_BEGIN
namespace {

using ::google::protobuf::Descriptor;
using ::google::protobuf::DescriptorPool;
using ::google::protobuf::FieldDescriptor;
using ::google::protobuf::FileDescriptor;
using ::google::protobuf::MethodDescriptor;
using ::google::protobuf::ServiceDescriptor;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

// Serves both as the prefix of resource types and as the expected default host of the three
// services.
auto constexpr kDomain = "iam.wendax.cloud";
// Compared as one whole string with the scopes option of a service, so an added scope would fail
// the test.
auto constexpr kScope = "https://www.wendax.cloud/auth/cloud-platform";

// Joins the domain and a kind with a slash: "AccessPolicy" becomes
// "iam.wendax.cloud/AccessPolicy".
std::string ResourceType(std::string const& kind) {
  return std::string(kDomain) + "/" + kind;
}

// The lookups in these tests go through this function instead of asking for the generated pool
// directly, so the classes named below are referenced before a search by name takes place.
DescriptorPool const& Pool() {
  // Naming the generated classes keeps the library linked and its files
  // registered with the generated pool.
  (void)wendax::iam::v3::CreatePolicyBindingRequest::descriptor();
  (void)
      wendax::iam::v3::CreatePrincipalAccessBoundaryPolicyRequest::descriptor();
  (void)wendax::iam::v3::CreateAccessPolicyRequest::descriptor();
  (void)wendax::iam::v3::OperationMetadata::descriptor();
  return *DescriptorPool::generated_pool();
}

// Takes a name relative to the package, with dots for nesting, as in "PolicyBinding.Target". An
// unknown name gives null, so loops over table rows check the result before using it.
Descriptor const* Message(std::string const& name) {
  return Pool().FindMessageTypeByName("wendax.iam.v3." + name);
}

// The schema-language spelling of a field's type, e.g. "repeated string",
// "optional wendax.iam.v3.AccessPolicyRule.Effect" or
// "map<string, wendax.type.Expr>".
std::string TypeOf(FieldDescriptor const* f) {
  // Gives the type without its cardinality. Message and enum fields need their full names, because
  // type_name() would say just "message" or "enum" for them; scalars such as "string" or "int32"
  // are fully described by type_name().
  auto base = [](FieldDescriptor const* field) -> std::string {
    switch (field->type()) {
      case FieldDescriptor::TYPE_MESSAGE:
        return field->message_type()->full_name();
      case FieldDescriptor::TYPE_ENUM:
        return field->enum_type()->full_name();
      default:
        return field->type_name();
    }
  };
  // Must come before the repeated test, since a map field is stored as a repeated field of a
  // synthetic entry message. Otherwise `annotations` would be printed as a repeated
  // AnnotationsEntry instead of "map<string, string>".
  if (f->is_map()) {
    return "map<" + base(f->message_type()->map_key()) + ", " +
           base(f->message_type()->map_value()) + ">";
  }
  if (f->is_repeated()) return "repeated " + base(f);
  // Asks for the written keyword, not the label, because a plain singular proto3 field also
  // carries the optional label. Without this distinction `description` of AccessPolicyRule and
  // that of PrincipalAccessBoundaryPolicyRule would look alike.
  if (f->has_optional_keyword()) return "optional " + base(f);
  return base(f);
}

// Collects the enum names of the field_behavior values in the order in which the schema states
// them. A field without the annotation has extension size 0 and yields an empty vector.
std::vector<std::string> BehavioursOf(FieldDescriptor const* f) {
  std::vector<std::string> names;
  auto const& options = f->options();
  for (int i = 0; i != options.ExtensionSize(wendax::api::field_behavior);
       ++i) {
    names.push_back(wendax::api::FieldBehavior_Name(
        options.GetExtension(wendax::api::field_behavior, i)));
  }
  return names;
}

// "type K", "child_type K" or "" for the field's resource reference.
std::string ReferenceOf(FieldDescriptor const* f) {
  // Tested first so that an absent annotation gives "" and is not confused with one that is
  // present but has neither name filled in, which ends in the last return.
  if (!f->options().HasExtension(wendax::api::resource_reference)) return "";
  auto const& ref = f->options().GetExtension(wendax::api::resource_reference);
  // A well-formed reference fills exactly one of the two names, so each branch also requires the
  // other to be empty.
  if (!ref.type().empty() && ref.child_type().empty()) {
    return "type " + ref.type();
  }
  if (ref.type().empty() && !ref.child_type().empty()) {
    return "child_type " + ref.child_type();
  }
  // Reached when both names are set or both are empty. No row expects text starting with
  // "malformed", so the comparison fails and the message shows the annotation's content.
  return "malformed " + ref.DebugString();
}

// One expected field. The last three members hold text in the form produced by TypeOf,
// BehavioursOf and ReferenceOf, so a change to the wording of those helpers must be matched in the
// rows.
struct FieldRow {
  std::string name;
  // The tag number, which is independent of the position in the message: `policy_kind` of
  // PolicyBinding is declared seventh but has number 11, and `policy` after it has number 7.
  int number;
  std::string type;
  // Order counts here: {"IMMUTABLE", "REQUIRED"} does not match an annotation written the other
  // way round.
  std::vector<std::string> behaviours;
  std::string reference;
};

struct MessageRow {
  std::string name;  // relative to the package
  // Kept in declaration order, since a row is compared with the descriptor's field at the same
  // index.
  std::vector<FieldRow> fields;
};

// Returns the table of expected messages, 34 in all, nested ones included but map entries left
// out. Four tests read it, so a new message or field has to be entered here once to be covered by
// all of them.
std::vector<MessageRow> const& MessageRows() {
  // Each resource kind gets two expected references. A request's `name` points at the resource
  // itself and uses "type"; a `parent` points at whatever contains that kind of resource and uses
  // "child_type".
  auto const pb = "type " + ResourceType("PolicyBinding");
  auto const pb_parent = "child_type " + ResourceType("PolicyBinding");
  auto const pab = "type " + ResourceType("PrincipalAccessBoundaryPolicy");
  auto const pab_parent =
      "child_type " + ResourceType("PrincipalAccessBoundaryPolicy");
  auto const ap = "type " + ResourceType("AccessPolicy");
  auto const ap_parent = "child_type " + ResourceType("AccessPolicy");
  std::string const ts = "google.protobuf.Timestamp";
  std::vector<std::string> const out = {"OUTPUT_ONLY"};
  std::vector<std::string> const opt = {"OPTIONAL"};
  std::vector<std::string> const req = {"REQUIRED"};
  std::vector<std::string> const imm = {"IMMUTABLE"};
  // Lists the two behaviours in schema order, which the ordered comparison in the field test
  // relies on.
  std::vector<std::string> const imm_req = {"IMMUTABLE", "REQUIRED"};
  std::vector<std::string> const id = {"IDENTIFIER"};
  // For fields without a behaviour annotation, which in this table are the repeated item fields of
  // the paged responses.
  std::vector<std::string> const none;

  // The two policy resources have the same eight fields and differ only in the message type of
  // `details`, so the caller passes that type's name. A field added to just one of them would mean
  // writing its row out separately.
  auto policy_fields = [&](std::string const& details) {
    return std::vector<FieldRow>{
        {"name", 1, "string", id, ""},
        {"uid", 2, "string", out, ""},
        {"etag", 3, "string", opt, ""},
        {"display_name", 4, "string", opt, ""},
        {"annotations", 5, "map<string, string>", opt, ""},
        {"create_time", 6, ts, out, ""},
        {"update_time", 7, ts, out, ""},
        {"details", 8, "wendax.iam.v3." + details, opt, ""},
    };
  };
  // Builds the two fields of a list or search response: the items under number 1 and the token
  // under number 2. The searches name PolicyBinding as the item type whichever policy is searched
  // for.
  auto page = [&](std::string const& items, std::string const& type) {
    return std::vector<FieldRow>{
        {items, 1, "repeated wendax.iam.v3." + type, none, ""},
        {"next_page_token", 2, "string", opt, ""},
    };
  };

  // Initialised on the first call and never deleted, so the returned reference stays valid until
  // the program ends. Similar messages are not uniform, so take care when copying a row:
  // `page_size` is number 3 in SearchPrincipalAccessBoundaryPolicyBindingsRequest but 2 in
  // SearchAccessPolicyBindingsRequest, UpdateAccessPolicyRequest has no `update_mask`, and
  // AccessPolicyRule declares `operation` (10) before `conditions` (9).
  static auto const* const kRows = new std::vector<MessageRow>{
      // policy_binding_resources
      {"PolicyBinding",
       {
           {"name", 1, "string", id, ""},
           {"uid", 2, "string", out, ""},
           {"etag", 3, "string", opt, ""},
           {"display_name", 4, "string", opt, ""},
           {"annotations", 5, "map<string, string>", opt, ""},
           {"target", 6, "wendax.iam.v3.PolicyBinding.Target", imm_req, ""},
           {"policy_kind", 11, "wendax.iam.v3.PolicyBinding.PolicyKind", imm,
            ""},
           {"policy", 7, "string", imm_req, ""},
           {"policy_uid", 12, "string", out, ""},
           {"condition", 8, "wendax.type.Expr", opt, ""},
           {"create_time", 9, ts, out, ""},
           {"update_time", 10, ts, out, ""},
       }},
      {"PolicyBinding.Target",
       {
           {"principal_set", 1, "string", imm, ""},
           {"resource", 2, "string", imm, ""},
       }},
      // principal_access_boundary_policy_resources
      {"PrincipalAccessBoundaryPolicy",
       policy_fields("PrincipalAccessBoundaryPolicyDetails")},
      {"PrincipalAccessBoundaryPolicyDetails",
       {
           {"rules", 1,
            "repeated wendax.iam.v3.PrincipalAccessBoundaryPolicyRule", req,
            ""},
           {"enforcement_version", 4, "string", opt, ""},
       }},
      {"PrincipalAccessBoundaryPolicyRule",
       {
           {"description", 1, "string", opt, ""},
           {"resources", 2, "repeated string", req, ""},
           {"effect", 3,
            "wendax.iam.v3.PrincipalAccessBoundaryPolicyRule.Effect", req, ""},
       }},
      // access_policy_resources
      {"AccessPolicy", policy_fields("AccessPolicyDetails")},
      {"AccessPolicyDetails",
       {{"rules", 1, "repeated wendax.iam.v3.AccessPolicyRule", req, ""}}},
      {"AccessPolicyRule",
       {
           {"description", 1, "optional string", opt, ""},
           {"effect", 2, "optional wendax.iam.v3.AccessPolicyRule.Effect", req,
            ""},
           {"principals", 3, "repeated string", req, ""},
           {"excluded_principals", 4, "repeated string", opt, ""},
           {"operation", 10, "wendax.iam.v3.AccessPolicyRule.Operation", req,
            ""},
           {"conditions", 9, "map<string, wendax.type.Expr>", opt, ""},
       }},
      {"AccessPolicyRule.Operation",
       {
           {"permissions", 1, "repeated string", opt, ""},
           {"excluded_permissions", 2, "repeated string", opt, ""},
       }},
      // operation_metadata
      {"OperationMetadata",
       {
           {"create_time", 1, ts, out, ""},
           {"end_time", 2, ts, out, ""},
           {"target", 3, "string", out, ""},
           {"verb", 4, "string", out, ""},
           {"status_message", 5, "string", out, ""},
           {"requested_cancellation", 6, "bool", out, ""},
           {"api_version", 7, "string", out, ""},
       }},
      // policy_bindings_service
      {"CreatePolicyBindingRequest",
       {
           {"parent", 1, "string", req, pb_parent},
           {"policy_binding_id", 2, "string", req, ""},
           {"policy_binding", 3, "wendax.iam.v3.PolicyBinding", req, ""},
           {"validate_only", 4, "bool", opt, ""},
       }},
      {"GetPolicyBindingRequest", {{"name", 1, "string", req, pb}}},
      {"UpdatePolicyBindingRequest",
       {
           {"policy_binding", 1, "wendax.iam.v3.PolicyBinding", req, ""},
           {"validate_only", 2, "bool", opt, ""},
           {"update_mask", 3, "google.protobuf.FieldMask", opt, ""},
       }},
      {"DeletePolicyBindingRequest",
       {
           {"name", 1, "string", req, pb},
           {"etag", 2, "string", opt, ""},
           {"validate_only", 3, "bool", opt, ""},
       }},
      {"ListPolicyBindingsRequest",
       {
           {"parent", 1, "string", req, pb_parent},
           {"page_size", 2, "int32", opt, ""},
           {"page_token", 3, "string", opt, ""},
           {"filter", 4, "string", opt, ""},
       }},
      {"ListPolicyBindingsResponse", page("policy_bindings", "PolicyBinding")},
      {"SearchTargetPolicyBindingsRequest",
       {
           {"target", 1, "string", req, ""},
           {"page_size", 2, "int32", opt, ""},
           {"page_token", 3, "string", opt, ""},
           {"parent", 5, "string", req, pb_parent},
           {"filter", 6, "string", opt, ""},
       }},
      {"SearchTargetPolicyBindingsResponse",
       page("policy_bindings", "PolicyBinding")},
      // principal_access_boundary_policies_service
      {"CreatePrincipalAccessBoundaryPolicyRequest",
       {
           {"parent", 1, "string", req, pab_parent},
           {"principal_access_boundary_policy_id", 2, "string", req, ""},
           {"principal_access_boundary_policy", 3,
            "wendax.iam.v3.PrincipalAccessBoundaryPolicy", req, ""},
           {"validate_only", 4, "bool", opt, ""},
       }},
      {"GetPrincipalAccessBoundaryPolicyRequest",
       {{"name", 1, "string", req, pab}}},
      {"UpdatePrincipalAccessBoundaryPolicyRequest",
       {
           {"principal_access_boundary_policy", 1,
            "wendax.iam.v3.PrincipalAccessBoundaryPolicy", req, ""},
           {"validate_only", 2, "bool", opt, ""},
           {"update_mask", 3, "google.protobuf.FieldMask", opt, ""},
       }},
      {"DeletePrincipalAccessBoundaryPolicyRequest",
       {
           {"name", 1, "string", req, pab},
           {"etag", 2, "string", opt, ""},
           {"validate_only", 3, "bool", opt, ""},
           {"force", 4, "bool", opt, ""},
       }},
      {"ListPrincipalAccessBoundaryPoliciesRequest",
       {
           {"parent", 1, "string", req, pab_parent},
           {"page_size", 2, "int32", opt, ""},
           {"page_token", 3, "string", opt, ""},
       }},
      {"ListPrincipalAccessBoundaryPoliciesResponse",
       page("principal_access_boundary_policies",
            "PrincipalAccessBoundaryPolicy")},
      {"SearchPrincipalAccessBoundaryPolicyBindingsRequest",
       {
           {"name", 1, "string", req, pab},
           {"page_size", 3, "int32", opt, ""},
           {"page_token", 4, "string", opt, ""},
       }},
      {"SearchPrincipalAccessBoundaryPolicyBindingsResponse",
       page("policy_bindings", "PolicyBinding")},
      // access_policies_service
      {"CreateAccessPolicyRequest",
       {
           {"parent", 1, "string", req, ap_parent},
           {"access_policy_id", 2, "string", req, ""},
           {"access_policy", 3, "wendax.iam.v3.AccessPolicy", req, ""},
           {"validate_only", 4, "bool", opt, ""},
       }},
      {"GetAccessPolicyRequest", {{"name", 1, "string", req, ap}}},
      {"UpdateAccessPolicyRequest",
       {
           {"access_policy", 1, "wendax.iam.v3.AccessPolicy", req, ""},
           {"validate_only", 2, "bool", opt, ""},
       }},
      {"DeleteAccessPolicyRequest",
       {
           {"name", 1, "string", req, ap},
           {"etag", 2, "string", opt, ""},
           {"validate_only", 3, "bool", opt, ""},
           {"force", 4, "bool", opt, ""},
       }},
      {"ListAccessPoliciesRequest",
       {
           {"parent", 1, "string", req, ap_parent},
           {"page_size", 2, "int32", opt, ""},
           {"page_token", 3, "string", opt, ""},
       }},
      {"ListAccessPoliciesResponse", page("access_policies", "AccessPolicy")},
      {"SearchAccessPolicyBindingsRequest",
       {
           {"name", 1, "string", req, ap},
           {"page_size", 2, "int32", opt, ""},
           {"page_token", 3, "string", opt, ""},
       }},
      {"SearchAccessPolicyBindingsResponse",
       page("policy_bindings", "PolicyBinding")},
  };
  return *kRows;
}

// Walks each row's fields and the descriptor's fields by the same index. Moving a field in the
// schema therefore fails this test even if its name, number and type stay the same.
TEST(IamV3Descriptor, FieldsInDeclarationOrderWithTypesBehavioursReferences) {
  for (auto const& m : MessageRows()) {
    SCOPED_TRACE(m.name);
    auto const* d = Message(m.name);
    // A fatal check leaves the whole test, so rows after a missing message are not examined in
    // that run.
    ASSERT_NE(d, nullptr);
    // Equal counts are required before the loop, because the index taken from the descriptor is
    // also used on the row's vector. The cast avoids comparing a signed int with an unsigned size.
    ASSERT_EQ(d->field_count(), static_cast<int>(m.fields.size()));
    for (int i = 0; i != d->field_count(); ++i) {
      auto const& row = m.fields[i];
      SCOPED_TRACE(row.name);
      auto const* f = d->field(i);
      // These checks are non-fatal, so one run reports all differing properties of a message's
      // fields, and the two traces name the message and the field.
      EXPECT_EQ(f->name(), row.name);
      EXPECT_EQ(f->number(), row.number);
      EXPECT_EQ(TypeOf(f), row.type);
      EXPECT_THAT(BehavioursOf(f), ElementsAreArray(row.behaviours));
      EXPECT_EQ(ReferenceOf(f), row.reference);
    }
  }
}

// Complements the field test: that one fails for a row without a message, this one for a message
// without a row. It collects names from the files themselves and compares the two sets.
TEST(IamV3Descriptor, EveryMessageOfThePackageIsCovered) {
  std::set<std::string> expected;
  for (auto const& m : MessageRows()) expected.insert(m.name);
  std::set<std::string> actual;
  // A work list for the walk through nested types. It starts with the top-level messages of the
  // seven files and grows as parents are taken off; the visiting order is irrelevant because the
  // names end up in a set.
  std::vector<Descriptor const*> pending;
  for (auto const* file :
       {"policy_binding_resources",
        "principal_access_boundary_policy_resources", "access_policy_resources",
        "operation_metadata", "policy_bindings_service",
        "principal_access_boundary_policies_service",
        "access_policies_service"}) {
    // The list holds bare names, so "operation_metadata" is looked up as
    // "wendax/iam/v3/operation_metadata.proto". A new schema file must be added to the list, or
    // its messages are not seen here.
    auto const* fd =
        Pool().FindFileByName(std::string("wendax/iam/v3/") + file + ".proto");
    ASSERT_NE(fd, nullptr) << file;
    for (int i = 0; i != fd->message_type_count(); ++i) {
      pending.push_back(fd->message_type(i));
    }
  }
  while (!pending.empty()) {
    auto const* d = pending.back();
    pending.pop_back();
    // Map fields bring synthetic nested messages such as PolicyBinding.AnnotationsEntry. They have
    // no rows, since TypeOf already describes them through the map field, so counting them would
    // make the sets differ.
    if (d->options().map_entry()) continue;
    // Cuts the 14 characters of the package prefix, leaving the form used in the rows:
    // "wendax.iam.v3.PolicyBinding.Target" becomes "PolicyBinding.Target".
    actual.insert(d->full_name().substr(std::string("wendax.iam.v3.").size()));
    // This step is what brings in PolicyBinding.Target and AccessPolicyRule.Operation, which are
    // not among the files' top-level messages.
    for (int i = 0; i != d->nested_type_count(); ++i) {
      pending.push_back(d->nested_type(i));
    }
  }
  EXPECT_EQ(actual, expected);
}

TEST(IamV3Descriptor, PresenceAndJsonNames) {
  // Apart from the members of the target oneof, only the two proto3
  // `optional` fields of AccessPolicyRule track presence among the scalars;
  // each gets a synthetic one-field oneof.
  std::set<std::string> explicit_scalars;
  for (auto const& m : MessageRows()) {
    auto const* d = Message(m.name);
    ASSERT_NE(d, nullptr) << m.name;
    for (int i = 0; i != d->field_count(); ++i) {
      auto const* f = d->field(i);
      SCOPED_TRACE(f->full_name());
      // No field states a JSON name of its own, so the names checked at the end of this test are
      // the ones derived from the field names.
      EXPECT_FALSE(f->has_json_name());
      // Skips fields whose presence is settled by their kind: repeated fields have none, while
      // oneof members and singular messages have it. real_containing_oneof() ignores synthetic
      // oneofs, so proto3 `optional` fields pass this filter and reach the check below.
      if (f->is_repeated() || f->real_containing_oneof() != nullptr ||
          f->cpp_type() == FieldDescriptor::CPPTYPE_MESSAGE) {
        continue;
      }
      // Enums count among the scalars here. AccessPolicyRule.effect is written with `optional` and
      // is collected; PrincipalAccessBoundaryPolicyRule.effect is a plain enum field and is not.
      if (f->has_presence()) explicit_scalars.insert(f->full_name());
    }
  }
  // Comparing the whole set catches both a lost `optional` keyword and one added to another field.
  EXPECT_EQ(explicit_scalars,
            (std::set<std::string>{"wendax.iam.v3.AccessPolicyRule.description",
                                   "wendax.iam.v3.AccessPolicyRule.effect"}));

  // Needs no null check of its own, because the loop above has already asserted that the message
  // of each row exists, and this one has a row.
  auto const* rule = Message("AccessPolicyRule");
  for (auto const* name : {"description", "effect"}) {
    auto const* f = rule->FindFieldByName(name);
    ASSERT_NE(f->containing_oneof(), nullptr);
    // The synthetic oneof is named after its field with a leading underscore, giving
    // "_description" and "_effect".
    EXPECT_EQ(f->containing_oneof()->name(), std::string("_") + name);
    EXPECT_EQ(f->real_containing_oneof(), nullptr);
  }
  // The two synthetic oneofs are left out of this count, so zero means the message declares no
  // oneof itself.
  EXPECT_EQ(rule->real_oneof_decl_count(), 0);

  auto const* target = Message("PolicyBinding.Target");
  // Fatal, because the oneof at index 0 is read next. Its two members are `principal_set` and
  // `resource`.
  ASSERT_EQ(target->real_oneof_decl_count(), 1);
  EXPECT_EQ(target->oneof_decl(0)->name(), "target");
  EXPECT_EQ(target->oneof_decl(0)->field_count(), 2);

  // The derived name drops each underscore and capitalises the letter after it: "policy_kind"
  // becomes "policyKind".
  EXPECT_EQ(
      Message("PolicyBinding")->FindFieldByName("policy_kind")->json_name(),
      "policyKind");
  EXPECT_EQ(Message("CreatePrincipalAccessBoundaryPolicyRequest")
                ->FindFieldByName("principal_access_boundary_policy_id")
                ->json_name(),
            "principalAccessBoundaryPolicyId");
}

// Checks each enum twice, through its descriptor and through the generated validity function, so
// the schema and the C++ code are held to the same list of values.
TEST(IamV3Descriptor, NestedDeclarationsAndEnumerations) {
  struct EnumRow {
    std::string name;
    // Points to the generated function for this enum. Its type is the same for the three enums,
    // which lets one loop call them all.
    bool (*is_valid)(int);
    // Names with numbers in declaration order. The validity check below also relies on the numbers
    // running from 0 without gaps.
    std::vector<std::pair<std::string, int>> values;
  };
  std::vector<EnumRow> const rows = {
      {"PolicyBinding.PolicyKind",
       &wendax::iam::v3::PolicyBinding_PolicyKind_IsValid,
       {{"POLICY_KIND_UNSPECIFIED", 0},
        {"PRINCIPAL_ACCESS_BOUNDARY", 1},
        {"ACCESS", 2}}},
      {"PrincipalAccessBoundaryPolicyRule.Effect",
       &wendax::iam::v3::PrincipalAccessBoundaryPolicyRule_Effect_IsValid,
       {{"EFFECT_UNSPECIFIED", 0}, {"ALLOW", 1}}},
      {"AccessPolicyRule.Effect",
       &wendax::iam::v3::AccessPolicyRule_Effect_IsValid,
       {{"EFFECT_UNSPECIFIED", 0}, {"DENY", 1}, {"ALLOW", 2}}},
  };
  for (auto const& row : rows) {
    SCOPED_TRACE(row.name);
    auto const* e = Pool().FindEnumTypeByName("wendax.iam.v3." + row.name);
    ASSERT_NE(e, nullptr);
    // Must hold before the loop, which uses the descriptor's index on the row's vector.
    ASSERT_EQ(e->value_count(), static_cast<int>(row.values.size()));
    for (int i = 0; i != e->value_count(); ++i) {
      EXPECT_EQ(e->value(i)->name(), row.values[i].first);
      EXPECT_EQ(e->value(i)->number(), row.values[i].second);
    }
    // Probes -3 to 5, which takes in numbers on both sides of the valid range. PolicyKind has
    // three values, so 0, 1 and 2 must be accepted and the other six refused; for the two-valued
    // Effect, 2 must be refused as well. An enum with a gap in its numbers, or with more than six
    // values, would need a different check.
    for (int n = -3; n != 6; ++n) {
      EXPECT_EQ(row.is_valid(n),
                n >= 0 && n < static_cast<int>(row.values.size()))
          << n;
    }
  }
  // Compares addresses: the generated accessor and the lookup by name must lead to the same
  // descriptor object.
  EXPECT_EQ(
      wendax::iam::v3::PolicyBinding_PolicyKind_descriptor(),
      Pool().FindEnumTypeByName("wendax.iam.v3.PolicyBinding.PolicyKind"));

  // Nested types come first in their parents, ahead of the map entries.
  auto const* binding = Message("PolicyBinding");
  EXPECT_EQ(binding->nested_type(0)->name(), "Target");
  // Enums are indexed separately from nested messages, so both Target and PolicyKind sit at index
  // 0 of PolicyBinding.
  EXPECT_EQ(binding->enum_type(0)->name(), "PolicyKind");
  auto const* rule = Message("AccessPolicyRule");
  EXPECT_EQ(rule->nested_type(0)->name(), "Operation");
  EXPECT_EQ(rule->enum_type(0)->name(), "Effect");
}

// Checks each of the seven schema files as a unit: package, syntax, imports, top-level
// declarations and file options.
TEST(IamV3Descriptor, FilesImportsAndFileOptions) {
  // The three lists are in declaration order and are compared that way. `messages` names top-level
  // messages only, so PolicyBinding.Target does not appear in it.
  struct FileRow {
    std::string name;
    std::vector<std::string> imports;
    std::vector<std::string> messages;
    std::vector<std::string> services;
  };
  // These constants hold full import paths, because that is what a dependency's name() returns.
  std::string const fb = "wendax/api/field_behavior.proto";
  std::string const fi = "wendax/api/field_info.proto";
  std::string const rs = "wendax/api/resource.proto";
  std::string const an = "wendax/api/annotations.proto";
  std::string const cl = "wendax/api/client.proto";
  std::string const ts = "google/protobuf/timestamp.proto";
  std::string const ex = "wendax/type/expr.proto";
  std::string const om = "wendax/iam/v3/operation_metadata.proto";
  std::string const pbr = "wendax/iam/v3/policy_binding_resources.proto";
  std::string const pabr =
      "wendax/iam/v3/principal_access_boundary_policy_resources.proto";
  std::string const apr = "wendax/iam/v3/access_policy_resources.proto";
  std::string const lro = "wendax/longrunning/operations.proto";
  std::string const em = "google/protobuf/empty.proto";
  std::string const fm = "google/protobuf/field_mask.proto";
  // Import lists follow what the messages use. Only the two resource files with wendax.type.Expr
  // fields import expr.proto, and the access policies service does without field_mask.proto
  // because its update request has no mask. The order differs between services too: `apr` stands
  // before `om`, whereas `pabr` stands after `pbr`.
  std::vector<FileRow> const rows = {
      {pbr, {fb, fi, rs, ts, ex}, {"PolicyBinding"}, {}},
      {pabr,
       {fb, fi, rs, ts},
       {"PrincipalAccessBoundaryPolicy", "PrincipalAccessBoundaryPolicyDetails",
        "PrincipalAccessBoundaryPolicyRule"},
       {}},
      {apr,
       {fb, fi, rs, ts, ex},
       {"AccessPolicy", "AccessPolicyDetails", "AccessPolicyRule"},
       {}},
      {om, {fb, ts}, {"OperationMetadata"}, {}},
      {"wendax/iam/v3/policy_bindings_service.proto",
       {an, cl, fb, rs, om, pbr, lro, em, fm},
       {"CreatePolicyBindingRequest", "GetPolicyBindingRequest",
        "UpdatePolicyBindingRequest", "DeletePolicyBindingRequest",
        "ListPolicyBindingsRequest", "ListPolicyBindingsResponse",
        "SearchTargetPolicyBindingsRequest",
        "SearchTargetPolicyBindingsResponse"},
       {"PolicyBindings"}},
      {"wendax/iam/v3/principal_access_boundary_policies_service.proto",
       {an, cl, fb, rs, om, pbr, pabr, lro, em, fm},
       {"CreatePrincipalAccessBoundaryPolicyRequest",
        "GetPrincipalAccessBoundaryPolicyRequest",
        "UpdatePrincipalAccessBoundaryPolicyRequest",
        "DeletePrincipalAccessBoundaryPolicyRequest",
        "ListPrincipalAccessBoundaryPoliciesRequest",
        "ListPrincipalAccessBoundaryPoliciesResponse",
        "SearchPrincipalAccessBoundaryPolicyBindingsRequest",
        "SearchPrincipalAccessBoundaryPolicyBindingsResponse"},
       {"PrincipalAccessBoundaryPolicies"}},
      {"wendax/iam/v3/access_policies_service.proto",
       {an, cl, fb, rs, apr, om, pbr, lro, em},
       {"CreateAccessPolicyRequest", "GetAccessPolicyRequest",
        "UpdateAccessPolicyRequest", "DeleteAccessPolicyRequest",
        "ListAccessPoliciesRequest", "ListAccessPoliciesResponse",
        "SearchAccessPolicyBindingsRequest",
        "SearchAccessPolicyBindingsResponse"},
       {"AccessPolicies"}},
  };
  for (auto const& row : rows) {
    SCOPED_TRACE(row.name);
    auto const* file = Pool().FindFileByName(row.name);
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(file->package(), "wendax.iam.v3");
    EXPECT_EQ(file->syntax(), FileDescriptor::SYNTAX_PROTO3);
    std::vector<std::string> imports;
    // Dependencies come back in the order of the import statements, so sorting the imports in a
    // schema file requires the same change in its row.
    for (int i = 0; i != file->dependency_count(); ++i) {
      imports.push_back(file->dependency(i)->name());
    }
    EXPECT_THAT(imports, ElementsAreArray(row.imports));
    std::vector<std::string> messages;
    for (int i = 0; i != file->message_type_count(); ++i) {
      messages.push_back(file->message_type(i)->name());
    }
    // An exact, ordered match: a message added to the file fails here until it is listed, as well
    // as in the coverage test.
    EXPECT_THAT(messages, ElementsAreArray(row.messages));
    std::vector<std::string> services;
    for (int i = 0; i != file->service_count(); ++i) {
      services.push_back(file->service(i)->name());
    }
    // For files without a service the row's list is empty, and an empty array matches only an
    // empty vector.
    EXPECT_THAT(services, ElementsAreArray(row.services));
    // The enums of this API are nested in messages, so none is counted at file level.
    EXPECT_EQ(file->enum_type_count(), 0);
    EXPECT_EQ(file->extension_count(), 0);

    // Only the policy bindings service sets a file option: its two resource
    // definitions.
    auto const& options = file->options();
    // Selects the row by its service list instead of its path. The other six rows have either no
    // service or a different one and go to the branch below.
    if (row.services == std::vector<std::string>{"PolicyBindings"}) {
      // Fatal, because both entries are read by index next: the organization at 0, the folder at
      // 1.
      ASSERT_EQ(options.ExtensionSize(wendax::api::resource_definition), 2);
      auto const& org =
          options.GetExtension(wendax::api::resource_definition, 0);
      EXPECT_EQ(org.type(), ResourceType("OrganizationLocation"));
      EXPECT_THAT(org.pattern(),
                  ElementsAreArray(
                      {"organizations/{organization}/locations/{location}"}));
      auto const& folder =
          options.GetExtension(wendax::api::resource_definition, 1);
      EXPECT_EQ(folder.type(), ResourceType("FolderLocation"));
      EXPECT_THAT(folder.pattern(),
                  ElementsAreArray({"folders/{folder}/locations/{location}"}));
      // Works on a copy, since the options in the pool are read-only. With the two definitions
      // removed, a size of zero shows that no other option is set, without naming each possible
      // one.
      auto without = options;
      without.ClearExtension(wendax::api::resource_definition);
      EXPECT_EQ(without.ByteSizeLong(), 0U);
    } else {
      // Zero serialised bytes means no option is present at all, unknown fields included.
      EXPECT_EQ(options.ByteSizeLong(), 0U);
    }
  }
}

// Runs in two passes. The first checks the three annotated resources in detail; the second goes
// over all message rows to make sure that the annotations occur nowhere else.
TEST(IamV3Descriptor, ResourceAnnotations) {
  // `message` finds the descriptor and `kind` goes into the resource type. They are equal in the
  // present rows but are used for different lookups.
  struct ResourceRow {
    std::string message;
    std::string kind;
    std::vector<std::string> patterns;
    std::string plural;
    std::string singular;
  };
  // Patterns are compared in order: organizations, folders, projects. The principal access
  // boundary policy has the organization pattern alone, which agrees with its single HTTP binding
  // per method.
  std::vector<ResourceRow> const rows = {
      {"PolicyBinding",
       "PolicyBinding",
       {"organizations/{organization}/locations/{location}/policyBindings/"
        "{policy_binding}",
        "folders/{folder}/locations/{location}/policyBindings/{policy_binding}",
        "projects/{project}/locations/{location}/policyBindings/"
        "{policy_binding}"},
       "policyBindings",
       "policyBinding"},
      {"PrincipalAccessBoundaryPolicy",
       "PrincipalAccessBoundaryPolicy",
       {"organizations/{organization}/locations/{location}/"
        "principalAccessBoundaryPolicies/{principal_access_boundary_policy}"},
       "principalAccessBoundaryPolicies",
       "principalAccessBoundaryPolicy"},
      {"AccessPolicy",
       "AccessPolicy",
       {"organizations/{organization}/locations/{location}/accessPolicies/"
        "{access_policy}",
        "folders/{folder}/locations/{location}/accessPolicies/{access_policy}",
        "projects/{project}/locations/{location}/accessPolicies/"
        "{access_policy}"},
       "accessPolicies",
       "accessPolicy"},
  };
  // Filled by the first pass and used by the second to decide which messages may carry the
  // resource annotation.
  std::set<std::string> annotated;
  for (auto const& row : rows) {
    SCOPED_TRACE(row.message);
    annotated.insert(row.message);
    auto const* d = Message(row.message);
    ASSERT_NE(d, nullptr);
    // Checked before reading, because an unset extension would quietly return an empty default
    // message and the failures below would point at the wrong cause.
    ASSERT_TRUE(d->options().HasExtension(wendax::api::resource));
    auto const& r = d->options().GetExtension(wendax::api::resource);
    EXPECT_EQ(r.type(), ResourceType(row.kind));
    EXPECT_THAT(r.pattern(), ElementsAreArray(row.patterns));
    EXPECT_EQ(r.plural(), row.plural);
    EXPECT_EQ(r.singular(), row.singular);

    // The resource's uid is a version-4 UUID; no other field says so.
    auto const* uid = d->FindFieldByName("uid");
    ASSERT_TRUE(uid->options().HasExtension(wendax::api::field_info));
    EXPECT_EQ(uid->options().GetExtension(wendax::api::field_info).format(),
              wendax::api::FieldInfo::UUID4);
    // Pins the number of the constant itself. The comparison above uses the constant on its
    // expected side, so it would still pass if the enum were renumbered.
    EXPECT_EQ(wendax::api::FieldInfo::UUID4, 1);
  }
  for (auto const& m : MessageRows()) {
    auto const* d = Message(m.name);
    // An equality of two booleans covers both directions: the three listed messages must have the
    // annotation and the other 31 must not.
    EXPECT_EQ(d->options().HasExtension(wendax::api::resource),
              annotated.count(m.name) == 1)
        << m.name;
    for (int i = 0; i != d->field_count(); ++i) {
      auto const* f = d->field(i);
      // Expected to be true for the `uid` fields of the three resources only. A `uid` field in a
      // message without the resource annotation would have to be free of it.
      EXPECT_EQ(f->options().HasExtension(wendax::api::field_info),
                annotated.count(m.name) == 1 && f->name() == "uid")
          << f->full_name();
    }
  }
}

// One expected service method. Request names are relative to the package, while `response` is a
// full name, because long-running methods return a type from another package.
struct MethodRow {
  std::string service;
  std::string method;
  std::string request;
  std::string response;
  // One string per signature, with its fields joined by commas; an empty list means the method
  // declares none.
  std::vector<std::string> signatures;
  std::string lro_response;  // empty: not long-running
  // Compared only when `lro_response` is filled in; the rows of the other methods leave both
  // empty.
  std::string lro_metadata;
};

// Supplies the 18 expected methods, six per service. Within a service the rows must follow
// declaration order, because the test derives the expected method index from them; the order of
// the services does not matter.
std::vector<MethodRow> const& MethodRows() {
  std::string const op = "wendax.longrunning.Operation";
  std::string const empty = "google.protobuf.Empty";
  std::string const md = "OperationMetadata";
  // Nine of the rows are long-running: create, update and delete for each service, where delete
  // yields Empty. Type names are written as the annotation writes them, so package types are short
  // and Empty is fully qualified. UpdateAccessPolicy is the one method with no signature.
  static auto const* const kRows = new std::vector<MethodRow>{
      {"PolicyBindings",
       "CreatePolicyBinding",
       "CreatePolicyBindingRequest",
       op,
       {"parent,policy_binding,policy_binding_id"},
       "PolicyBinding",
       md},
      {"PolicyBindings",
       "GetPolicyBinding",
       "GetPolicyBindingRequest",
       "wendax.iam.v3.PolicyBinding",
       {"name"},
       "",
       ""},
      {"PolicyBindings",
       "UpdatePolicyBinding",
       "UpdatePolicyBindingRequest",
       op,
       {"policy_binding,update_mask"},
       "PolicyBinding",
       md},
      {"PolicyBindings",
       "DeletePolicyBinding",
       "DeletePolicyBindingRequest",
       op,
       {"name"},
       empty,
       md},
      {"PolicyBindings",
       "ListPolicyBindings",
       "ListPolicyBindingsRequest",
       "wendax.iam.v3.ListPolicyBindingsResponse",
       {"parent"},
       "",
       ""},
      {"PolicyBindings",
       "SearchTargetPolicyBindings",
       "SearchTargetPolicyBindingsRequest",
       "wendax.iam.v3.SearchTargetPolicyBindingsResponse",
       {"parent,target"},
       "",
       ""},

      {"PrincipalAccessBoundaryPolicies",
       "CreatePrincipalAccessBoundaryPolicy",
       "CreatePrincipalAccessBoundaryPolicyRequest",
       op,
       {"parent,principal_access_boundary_policy,"
        "principal_access_boundary_policy_id"},
       "PrincipalAccessBoundaryPolicy",
       md},
      {"PrincipalAccessBoundaryPolicies",
       "GetPrincipalAccessBoundaryPolicy",
       "GetPrincipalAccessBoundaryPolicyRequest",
       "wendax.iam.v3.PrincipalAccessBoundaryPolicy",
       {"name"},
       "",
       ""},
      {"PrincipalAccessBoundaryPolicies",
       "UpdatePrincipalAccessBoundaryPolicy",
       "UpdatePrincipalAccessBoundaryPolicyRequest",
       op,
       {"principal_access_boundary_policy,update_mask"},
       "PrincipalAccessBoundaryPolicy",
       md},
      {"PrincipalAccessBoundaryPolicies",
       "DeletePrincipalAccessBoundaryPolicy",
       "DeletePrincipalAccessBoundaryPolicyRequest",
       op,
       {"name"},
       empty,
       md},
      {"PrincipalAccessBoundaryPolicies",
       "ListPrincipalAccessBoundaryPolicies",
       "ListPrincipalAccessBoundaryPoliciesRequest",
       "wendax.iam.v3.ListPrincipalAccessBoundaryPoliciesResponse",
       {"parent"},
       "",
       ""},
      {"PrincipalAccessBoundaryPolicies",
       "SearchPrincipalAccessBoundaryPolicyBindings",
       "SearchPrincipalAccessBoundaryPolicyBindingsRequest",
       "wendax.iam.v3.SearchPrincipalAccessBoundaryPolicyBindingsResponse",
       {"name"},
       "",
       ""},

      {"AccessPolicies",
       "CreateAccessPolicy",
       "CreateAccessPolicyRequest",
       op,
       {"parent,access_policy,access_policy_id"},
       "AccessPolicy",
       md},
      {"AccessPolicies",
       "GetAccessPolicy",
       "GetAccessPolicyRequest",
       "wendax.iam.v3.AccessPolicy",
       {"name"},
       "",
       ""},
      {"AccessPolicies",
       "UpdateAccessPolicy",
       "UpdateAccessPolicyRequest",
       op,
       {},
       "AccessPolicy",
       md},
      {"AccessPolicies",
       "DeleteAccessPolicy",
       "DeleteAccessPolicyRequest",
       op,
       {"name"},
       empty,
       md},
      {"AccessPolicies",
       "ListAccessPolicies",
       "ListAccessPoliciesRequest",
       "wendax.iam.v3.ListAccessPoliciesResponse",
       {"parent"},
       "",
       ""},
      {"AccessPolicies",
       "SearchAccessPolicyBindings",
       "SearchAccessPolicyBindingsRequest",
       "wendax.iam.v3.SearchAccessPolicyBindingsResponse",
       {"name"},
       "",
       ""},
  };
  return *kRows;
}

// Checks what the three services have in common. The method count here, together with the index
// check in the next test, ensures that a method without a row is noticed.
TEST(IamV3Descriptor, ServicesAndTheirAnnotations) {
  for (auto const* name : {"PolicyBindings", "PrincipalAccessBoundaryPolicies",
                           "AccessPolicies"}) {
    SCOPED_TRACE(name);
    auto const* s =
        Pool().FindServiceByName(std::string("wendax.iam.v3.") + name);
    ASSERT_NE(s, nullptr);
    // The extension returns a std::string, so these two checks compare text and not the addresses
    // of the constants.
    EXPECT_EQ(s->options().GetExtension(wendax::api::default_host), kDomain);
    EXPECT_EQ(s->options().GetExtension(wendax::api::oauth_scopes), kScope);
    EXPECT_EQ(s->method_count(), 6);
  }
}

TEST(IamV3Descriptor, MethodsSignaturesAndOperationInfo) {
  // Holds the index expected next for each service. A service seen for the first time starts at 0,
  // because operator[] inserts a zero for a new key.
  std::map<std::string, int> next_index;
  for (auto const& row : MethodRows()) {
    SCOPED_TRACE(row.method);
    auto const* s = Pool().FindServiceByName("wendax.iam.v3." + row.service);
    ASSERT_NE(s, nullptr);
    auto const* m = s->FindMethodByName(row.method);
    ASSERT_NE(m, nullptr);
    // Rows are in declaration order.
    EXPECT_EQ(m->index(), next_index[row.service]++);
    EXPECT_EQ(m->input_type()->full_name(), "wendax.iam.v3." + row.request);
    EXPECT_EQ(m->output_type()->full_name(), row.response);
    // All methods take one request and return one response, so neither direction may stream.
    EXPECT_FALSE(m->client_streaming());
    EXPECT_FALSE(m->server_streaming());

    auto const& options = m->options();
    // Copies the repeated extension into a vector so that it can be matched as a whole;
    // UpdateAccessPolicy gives an empty vector and needs no special case.
    std::vector<std::string> signatures;
    for (int i = 0; i != options.ExtensionSize(wendax::api::method_signature);
         ++i) {
      signatures.push_back(
          options.GetExtension(wendax::api::method_signature, i));
    }
    EXPECT_THAT(signatures, ElementsAreArray(row.signatures));

    if (row.lro_response.empty()) {
      EXPECT_FALSE(options.HasExtension(wendax::longrunning::operation_info));
      // Checks the table, not the schema: a row that returns Operation must also name its LRO
      // types, so leaving them out cannot pass as a method that is not long-running.
      EXPECT_NE(row.response, "wendax.longrunning.Operation");
    } else {
      ASSERT_TRUE(options.HasExtension(wendax::longrunning::operation_info));
      auto const& info =
          options.GetExtension(wendax::longrunning::operation_info);
      // The annotation's text is compared as written, without resolving it. "PolicyBinding" and
      // "wendax.iam.v3.PolicyBinding" would be different here even though both could be resolved
      // below.
      EXPECT_EQ(info.response_type(), row.lro_response);
      EXPECT_EQ(info.metadata_type(), row.lro_metadata);
      // Both names resolve, relative to the package or fully qualified.
      for (auto const& type : {info.response_type(), info.metadata_type()}) {
        // Tries the name as fully qualified first. "google.protobuf.Empty" is found at once,
        // whereas "OperationMetadata" gives null and is found on the second attempt with the
        // package in front.
        auto const* resolved = Pool().FindMessageTypeByName(type);
        if (resolved == nullptr) {
          resolved = Pool().FindMessageTypeByName("wendax.iam.v3." + type);
        }
        EXPECT_NE(resolved, nullptr) << type;
      }
    }
  }
  // Six rows with indexes 0 to 5 per service, against a method count of 6 in the previous test,
  // leave no method uncovered.
  EXPECT_EQ(next_index["PolicyBindings"], 6);
  EXPECT_EQ(next_index["PrincipalAccessBoundaryPolicies"], 6);
  EXPECT_EQ(next_index["AccessPolicies"], 6);
}

// One expected HTTP binding. A method with several bindings has several rows, which the test
// groups by method name alone, so method names must be unique across the three services.
struct BindingRow {
  std::string method;
  int binding;  // 1 is the primary binding
  // Spelled as VerbAndPath returns it, in capitals.
  std::string verb;
  std::string path;
  // Names the request field sent as the HTTP body; empty for the GET and DELETE rows.
  std::string body;
};

// Lists 42 bindings: three for each method of PolicyBindings and AccessPolicies, and one for each
// method of PrincipalAccessBoundaryPolicies. Rows of one method must be in binding order, with the
// primary binding first.
std::vector<BindingRow> const& BindingRows() {
  // Methods with three bindings go projects, folders, organizations, except
  // SearchAccessPolicyBindings, which starts with organizations and ends with projects. Sorting
  // its rows like the others would break the comparison by index.
  static auto const* const kRows = new std::vector<BindingRow>{
      // PolicyBindings
      {"CreatePolicyBinding", 1, "POST",
       "/v3/{parent=projects/*/locations/*}/policyBindings", "policy_binding"},
      {"CreatePolicyBinding", 2, "POST",
       "/v3/{parent=folders/*/locations/*}/policyBindings", "policy_binding"},
      {"CreatePolicyBinding", 3, "POST",
       "/v3/{parent=organizations/*/locations/*}/policyBindings",
       "policy_binding"},
      {"GetPolicyBinding", 1, "GET",
       "/v3/{name=projects/*/locations/*/policyBindings/*}", ""},
      {"GetPolicyBinding", 2, "GET",
       "/v3/{name=folders/*/locations/*/policyBindings/*}", ""},
      {"GetPolicyBinding", 3, "GET",
       "/v3/{name=organizations/*/locations/*/policyBindings/*}", ""},
      {"UpdatePolicyBinding", 1, "PATCH",
       "/v3/{policy_binding.name=projects/*/locations/*/policyBindings/*}",
       "policy_binding"},
      {"UpdatePolicyBinding", 2, "PATCH",
       "/v3/{policy_binding.name=folders/*/locations/*/policyBindings/*}",
       "policy_binding"},
      {"UpdatePolicyBinding", 3, "PATCH",
       "/v3/{policy_binding.name=organizations/*/locations/*/policyBindings/*}",
       "policy_binding"},
      {"DeletePolicyBinding", 1, "DELETE",
       "/v3/{name=projects/*/locations/*/policyBindings/*}", ""},
      {"DeletePolicyBinding", 2, "DELETE",
       "/v3/{name=folders/*/locations/*/policyBindings/*}", ""},
      {"DeletePolicyBinding", 3, "DELETE",
       "/v3/{name=organizations/*/locations/*/policyBindings/*}", ""},
      {"ListPolicyBindings", 1, "GET",
       "/v3/{parent=projects/*/locations/*}/policyBindings", ""},
      {"ListPolicyBindings", 2, "GET",
       "/v3/{parent=folders/*/locations/*}/policyBindings", ""},
      {"ListPolicyBindings", 3, "GET",
       "/v3/{parent=organizations/*/locations/*}/policyBindings", ""},
      {"SearchTargetPolicyBindings", 1, "GET",
       "/v3/{parent=projects/*/locations/*}/"
       "policyBindings:searchTargetPolicyBindings",
       ""},
      {"SearchTargetPolicyBindings", 2, "GET",
       "/v3/{parent=folders/*/locations/*}/"
       "policyBindings:searchTargetPolicyBindings",
       ""},
      {"SearchTargetPolicyBindings", 3, "GET",
       "/v3/{parent=organizations/*/locations/*}/"
       "policyBindings:searchTargetPolicyBindings",
       ""},
      // PrincipalAccessBoundaryPolicies
      {"CreatePrincipalAccessBoundaryPolicy", 1, "POST",
       "/v3/{parent=organizations/*/locations/*}/"
       "principalAccessBoundaryPolicies",
       "principal_access_boundary_policy"},
      {"GetPrincipalAccessBoundaryPolicy", 1, "GET",
       "/v3/{name=organizations/*/locations/*/"
       "principalAccessBoundaryPolicies/*}",
       ""},
      {"UpdatePrincipalAccessBoundaryPolicy", 1, "PATCH",
       "/v3/{principal_access_boundary_policy.name=organizations/*/locations/"
       "*/principalAccessBoundaryPolicies/*}",
       "principal_access_boundary_policy"},
      {"DeletePrincipalAccessBoundaryPolicy", 1, "DELETE",
       "/v3/{name=organizations/*/locations/*/"
       "principalAccessBoundaryPolicies/*}",
       ""},
      {"ListPrincipalAccessBoundaryPolicies", 1, "GET",
       "/v3/{parent=organizations/*/locations/*}/"
       "principalAccessBoundaryPolicies",
       ""},
      {"SearchPrincipalAccessBoundaryPolicyBindings", 1, "GET",
       "/v3/{name=organizations/*/locations/*/"
       "principalAccessBoundaryPolicies/*}:searchPolicyBindings",
       ""},
      // AccessPolicies
      {"CreateAccessPolicy", 1, "POST",
       "/v3/{parent=projects/*/locations/*}/accessPolicies", "access_policy"},
      {"CreateAccessPolicy", 2, "POST",
       "/v3/{parent=folders/*/locations/*}/accessPolicies", "access_policy"},
      {"CreateAccessPolicy", 3, "POST",
       "/v3/{parent=organizations/*/locations/*}/accessPolicies",
       "access_policy"},
      {"GetAccessPolicy", 1, "GET",
       "/v3/{name=projects/*/locations/*/accessPolicies/*}", ""},
      {"GetAccessPolicy", 2, "GET",
       "/v3/{name=folders/*/locations/*/accessPolicies/*}", ""},
      {"GetAccessPolicy", 3, "GET",
       "/v3/{name=organizations/*/locations/*/accessPolicies/*}", ""},
      {"UpdateAccessPolicy", 1, "PATCH",
       "/v3/{access_policy.name=projects/*/locations/*/accessPolicies/*}",
       "access_policy"},
      {"UpdateAccessPolicy", 2, "PATCH",
       "/v3/{access_policy.name=folders/*/locations/*/accessPolicies/*}",
       "access_policy"},
      {"UpdateAccessPolicy", 3, "PATCH",
       "/v3/{access_policy.name=organizations/*/locations/*/accessPolicies/*}",
       "access_policy"},
      {"DeleteAccessPolicy", 1, "DELETE",
       "/v3/{name=projects/*/locations/*/accessPolicies/*}", ""},
      {"DeleteAccessPolicy", 2, "DELETE",
       "/v3/{name=folders/*/locations/*/accessPolicies/*}", ""},
      {"DeleteAccessPolicy", 3, "DELETE",
       "/v3/{name=organizations/*/locations/*/accessPolicies/*}", ""},
      {"ListAccessPolicies", 1, "GET",
       "/v3/{parent=projects/*/locations/*}/accessPolicies", ""},
      {"ListAccessPolicies", 2, "GET",
       "/v3/{parent=folders/*/locations/*}/accessPolicies", ""},
      {"ListAccessPolicies", 3, "GET",
       "/v3/{parent=organizations/*/locations/*}/accessPolicies", ""},
      {"SearchAccessPolicyBindings", 1, "GET",
       "/v3/{name=organizations/*/locations/*/accessPolicies/*}"
       ":searchPolicyBindings",
       ""},
      {"SearchAccessPolicyBindings", 2, "GET",
       "/v3/{name=folders/*/locations/*/accessPolicies/*}:searchPolicyBindings",
       ""},
      {"SearchAccessPolicyBindings", 3, "GET",
       "/v3/{name=projects/*/locations/*/accessPolicies/*}"
       ":searchPolicyBindings",
       ""},
  };
  return *kRows;
}

// The verb and path template of one binding; "" when no standard verb is set.
std::pair<std::string, std::string> VerbAndPath(
    wendax::api::HttpRule const& r) {
  // The verbs share a oneof, so at most one path is set and its case also tells the verb.
  switch (r.pattern_case()) {
    case wendax::api::HttpRule::kGet:
      return {"GET", r.get()};
    case wendax::api::HttpRule::kPost:
      return {"POST", r.post()};
    case wendax::api::HttpRule::kPatch:
      return {"PATCH", r.patch()};
    case wendax::api::HttpRule::kDelete:
      // The accessor has a trailing underscore because `delete` is a C++ keyword.
      return {"DELETE", r.delete_()};
    // No row expects PUT. Handling it anyway lets a failure show the actual verb and path instead
    // of two empty strings.
    case wendax::api::HttpRule::kPut:
      return {"PUT", r.put()};
    // Covers a rule with no pattern and one with a custom verb. Every row has a verb, so the empty
    // result fails the comparison.
    default:
      return {"", ""};
  }
}

// Visits the methods through the service descriptors and strikes each one off the expected map.
// What remains at the end are rows that no method answered to.
TEST(IamV3Descriptor, HttpBindingsOfEveryMethod) {
  std::map<std::string, std::vector<BindingRow>> expected;
  // Appending keeps the table's order within each method, which the comparison by index below
  // needs.
  for (auto const& row : BindingRows()) expected[row.method].push_back(row);

  // Counts across the three services; it is increased in the inner loop's header together with the
  // index.
  int methods = 0;
  for (auto const* name : {"PolicyBindings", "PrincipalAccessBoundaryPolicies",
                           "AccessPolicies"}) {
    auto const* s =
        Pool().FindServiceByName(std::string("wendax.iam.v3.") + name);
    ASSERT_NE(s, nullptr);
    for (int i = 0; i != s->method_count(); ++i, ++methods) {
      auto const* m = s->method(i);
      SCOPED_TRACE(m->full_name());
      ASSERT_TRUE(m->options().HasExtension(wendax::api::http));
      auto const& primary = m->options().GetExtension(wendax::api::http);
      // The rule sits on the method it describes, so it names no selector. It also names no
      // response field, which means the whole response message is the HTTP body.
      EXPECT_TRUE(primary.selector().empty());
      EXPECT_TRUE(primary.response_body().empty());
      // Puts the primary rule at index 0 and the additional ones after it, so that position b
      // corresponds to binding number b + 1 in the table.
      std::vector<wendax::api::HttpRule> bindings = {primary};
      for (auto const& extra : primary.additional_bindings()) {
        // Additional bindings must not hold further ones. This loop goes one level deep, so deeper
        // bindings would otherwise go unnoticed.
        EXPECT_EQ(extra.additional_bindings_size(), 0);
        bindings.push_back(extra);
      }
      // operator[] creates an empty list for a method that has no rows. The size check then fails,
      // since there is at least the primary binding.
      auto const& rows = expected[m->name()];
      // Fatal, because the loop uses one index on both vectors.
      ASSERT_EQ(bindings.size(), rows.size());
      for (std::size_t b = 0; b != rows.size(); ++b) {
        SCOPED_TRACE("binding " + std::to_string(rows[b].binding));
        // Guards the table itself: the numbers of a method's rows must run 1, 2, 3 without gaps or
        // swaps.
        EXPECT_EQ(rows[b].binding, static_cast<int>(b) + 1);
        auto const vp = VerbAndPath(bindings[b]);
        EXPECT_EQ(vp.first, rows[b].verb);
        EXPECT_EQ(vp.second, rows[b].path);
        EXPECT_EQ(bindings[b].body(), rows[b].body);
        // Additional bindings repeat the primary's verb and body.
        EXPECT_EQ(vp.first, VerbAndPath(primary).first);
        EXPECT_EQ(bindings[b].body(), primary.body());
        // With start position 0, rfind can match only at the beginning and gives npos otherwise,
        // so this tests for the "/v3/" prefix.
        EXPECT_EQ(vp.second.rfind("/v3/", 0), 0U);
      }
      // Comes after the loop because `rows` refers to the vector inside this map entry and would
      // dangle once the entry is erased.
      expected.erase(m->name());
    }
  }
  // Three services with six methods each; it shows that the loops visited them all.
  EXPECT_EQ(methods, 18);
  // A leftover entry is a row whose method name matches nothing in the three services, for example
  // after a rename.
  EXPECT_THAT(expected, IsEmpty());
}

}  // namespace
// Closes the inline namespace, and has to come after the brace that ends the unnamed namespace
// inside it.
WENDAX_CLOUD_INLINE_NAMESPACE_END
}  // namespace cloud
}  // namespace wendax
