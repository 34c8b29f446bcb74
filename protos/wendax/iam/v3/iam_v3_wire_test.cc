// Checks the wire behaviour of the access-policy API's messages: field order,
// oneofs, presence, open enumerations, unknown fields, map order and UTF-8.

#include <gmock/gmock.h>
#include <google/protobuf/arena.h>
#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>
#include <google/protobuf/stubs/logging.h>
#include <google/protobuf/util/json_util.h>
#include <google/protobuf/wire_format_lite.h>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>
#include "wendax/cloud/version.h"
#include "wendax/iam/v3/access_policies_service.pb.h"
#include "wendax/iam/v3/access_policy_resources.pb.h"
#include "wendax/iam/v3/policy_binding_resources.pb.h"
#include "wendax/iam/v3/policy_bindings_service.pb.h"
#include "wendax/iam/v3/principal_access_boundary_policies_service.pb.h"
#include "wendax/iam/v3/principal_access_boundary_policy_resources.pb.h"

namespace wendax {
namespace cloud {
WENDAX_CLOUD_INLINE_NAMESPACE_BEGIN
namespace {

namespace v3 = ::wendax::iam::v3;
using ::google::protobuf::Message;
using ::google::protobuf::internal::WireFormatLite;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;

// One top-level field as it appears on the wire.
struct WireField {
  int number;
  WireFormatLite::WireType type;
  // Left empty for the other wire types, whose values are skipped.
  std::string payload;  // the bytes of length-delimited fields
};

// Reads one level only. Nested messages stay as raw bytes in `payload`, which can be passed in
// again, as MapKeys does. Repeated fields give one entry per occurrence, in wire order. Bytes that
// cannot be read add a test failure, and the fields read before them are returned.
std::vector<WireField> ReadFields(std::string const& bytes) {
  std::vector<WireField> fields;
  google::protobuf::io::CodedInputStream in(
      reinterpret_cast<std::uint8_t const*>(bytes.data()),
      static_cast<int>(bytes.size()));
  // ReadTag returns 0 at the end of the input, and 0 is no valid tag because field numbers start
  // at 1.
  while (auto tag = in.ReadTag()) {
    WireField f{static_cast<int>(WireFormatLite::GetTagFieldNumber(tag)),
                WireFormatLite::GetTagWireType(tag),
                {}};
    if (f.type == WireFormatLite::WIRETYPE_LENGTH_DELIMITED) {
      std::uint32_t length = 0;
      if (!in.ReadVarint32(&length) ||
          !in.ReadString(&f.payload, static_cast<int>(length))) {
        ADD_FAILURE() << "truncated field " << f.number;
        break;
      }
    } else if (!WireFormatLite::SkipField(&in, tag)) {
      ADD_FAILURE() << "unreadable field " << f.number;
      break;
    }
    fields.push_back(std::move(f));
  }
  return fields;
}

// Duplicates are kept, so the tests below put a single element into each repeated or map field to
// get each number once.
std::vector<int> FieldNumbers(std::string const& bytes) {
  std::vector<int> numbers;
  for (auto const& f : ReadFields(bytes)) numbers.push_back(f.number);
  return numbers;
}

// Encodes seven bits per byte, lowest group first, with the top bit set on all but the last byte:
// 300 becomes AC 02.
std::string Varint(std::uint64_t value) {
  std::string out;
  google::protobuf::io::StringOutputStream stream(&out);
  google::protobuf::io::CodedOutputStream coded(&stream);
  coded.WriteVarint64(value);
  // The coded stream takes more buffer from the string than it uses. Trim gives the rest back;
  // without it `out` would end in surplus bytes.
  coded.Trim();
  return out;
}

// The tag is the field number shifted left by three, plus the wire type, which is 0 here.
// VarintField(3, 1) is therefore 18 01.
std::string VarintField(int number, std::uint64_t value) {
  return Varint(
             WireFormatLite::MakeTag(number, WireFormatLite::WIRETYPE_VARINT)) +
         Varint(value);
}

// Wire type 2: tag, length in bytes, then the bytes, so StringField(2, "r") is 12 01 72. Nested
// messages use the same form, so `value` may itself be an encoded message.
std::string StringField(int number, std::string const& value) {
  return Varint(WireFormatLite::MakeTag(
             number, WireFormatLite::WIRETYPE_LENGTH_DELIMITED)) +
         Varint(value.size()) + value;
}

// Sets every field that the number-order test expects, with one annotation so that the map gives a
// single entry.
v3::PolicyBinding FullPolicyBinding() {
  v3::PolicyBinding b;
  b.set_name("projects/p/locations/global/policyBindings/b");
  b.set_uid("3f0c2a4e-8d1b-4c6a-9e2f-5b7d1a0c9e84");
  b.set_etag("e");
  b.set_display_name("d");
  (*b.mutable_annotations())["k"] = "v";
  b.mutable_target()->set_principal_set("//iam.wendax.cloud/sets/s");
  // Field 11, set here ahead of lower-numbered fields, so the order of the setters differs from
  // the order expected on the wire.
  b.set_policy_kind(v3::PolicyBinding::ACCESS);
  b.set_policy("projects/p/locations/global/accessPolicies/a");
  b.set_policy_uid("u");
  b.mutable_condition()->set_expression("true");
  b.mutable_create_time()->set_seconds(1);
  b.mutable_update_time()->set_seconds(2);
  return b;
}

TEST(IamV3Wire, PolicyBindingSerialisesInNumberOrder) {
  auto const bytes = FullPolicyBinding().SerializeAsString();
  // ElementsAre compares the full list, so a missing, repeated or misplaced field fails.
  EXPECT_THAT(FieldNumbers(bytes),
              ElementsAre(1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12));
}

TEST(IamV3Wire, NumberOrderOfRequestsWithUnusedNumbers) {
  v3::SearchTargetPolicyBindingsRequest target;
  target.set_target("//things/t");
  target.set_page_size(10);
  target.set_page_token("t");
  target.set_parent("projects/p/locations/global");
  target.set_filter("f");
  // Number 4 is absent although every field set above is written. The unknown-field test below
  // sends that number to this same message.
  EXPECT_THAT(FieldNumbers(target.SerializeAsString()),
              ElementsAre(1, 2, 3, 5, 6));

  v3::SearchPrincipalAccessBoundaryPolicyBindingsRequest pab;
  pab.set_name(
      "organizations/o/locations/global/principalAccessBoundaryPolicies/p");
  pab.set_page_size(10);
  pab.set_page_token("t");
  EXPECT_THAT(FieldNumbers(pab.SerializeAsString()), ElementsAre(1, 3, 4));

  v3::PrincipalAccessBoundaryPolicyDetails details;
  details.add_rules()->add_resources("r");
  details.set_enforcement_version("latest");
  EXPECT_THAT(FieldNumbers(details.SerializeAsString()), ElementsAre(1, 4));

  v3::AccessPolicyRule rule;
  rule.set_description("d");
  rule.set_effect(v3::AccessPolicyRule::DENY);
  rule.add_principals("p");
  rule.add_excluded_principals("x");
  // Operation is field 10 and conditions is field 9, so these two are set in the reverse of their
  // wire order.
  rule.mutable_operation()->add_permissions("things.get");
  (*rule.mutable_conditions())["c"].set_expression("true");
  EXPECT_THAT(FieldNumbers(rule.SerializeAsString()),
              ElementsAre(1, 2, 3, 4, 9, 10));
}

// Setting one member of the oneof clears the other, and only the active member is written. Reading
// an inactive member gives its default and does not change the case.
TEST(IamV3Wire, TargetOneofSwitches) {
  v3::PolicyBinding::Target target;
  EXPECT_EQ(target.target_case(), v3::PolicyBinding::Target::TARGET_NOT_SET);
  target.set_principal_set("sets/s");
  EXPECT_EQ(target.target_case(), v3::PolicyBinding::Target::kPrincipalSet);
  target.set_resource("//things/t");
  EXPECT_EQ(target.target_case(), v3::PolicyBinding::Target::kResource);
  EXPECT_FALSE(target.has_principal_set());
  EXPECT_TRUE(target.has_resource());
  EXPECT_EQ(target.principal_set(), "");
  EXPECT_EQ(target.SerializeAsString(), StringField(2, "//things/t"));

  // The last field on the wire wins.
  v3::PolicyBinding::Target parsed;
  // Field 2, the resource, comes first in these bytes and field 1 second. The result follows the
  // position in the input, not the field number.
  ASSERT_TRUE(
      parsed.ParseFromString(StringField(2, "r") + StringField(1, "s")));
  EXPECT_EQ(parsed.target_case(), v3::PolicyBinding::Target::kPrincipalSet);
  EXPECT_EQ(parsed.principal_set(), "s");

  // Clears whichever member is active, here the resource.
  target.clear_target();
  EXPECT_EQ(target.target_case(), v3::PolicyBinding::Target::TARGET_NOT_SET);
  EXPECT_EQ(target.ByteSizeLong(), 0U);
}

// These fields record whether they were set, apart from their value, so a default that was set
// explicitly is written and survives parsing.
TEST(IamV3Wire, ExplicitPresenceInAccessPolicyRule) {
  v3::AccessPolicyRule rule;
  EXPECT_FALSE(rule.has_description());
  EXPECT_FALSE(rule.has_effect());
  EXPECT_EQ(rule.ByteSizeLong(), 0U);

  rule.set_description("");
  rule.set_effect(v3::AccessPolicyRule::EFFECT_UNSPECIFIED);
  EXPECT_TRUE(rule.has_description());
  EXPECT_TRUE(rule.has_effect());
  auto const bytes = rule.SerializeAsString();
  // Four bytes, 0A 00 10 00: an empty string in field 1 and a zero in field 2.
  EXPECT_EQ(bytes, StringField(1, "") + VarintField(2, 0));

  v3::AccessPolicyRule parsed;
  ASSERT_TRUE(parsed.ParseFromString(bytes));
  EXPECT_TRUE(parsed.has_description());
  EXPECT_TRUE(parsed.has_effect());

  parsed.clear_effect();
  EXPECT_FALSE(parsed.has_effect());
  // Only the effect is gone; the empty description still counts as set.
  EXPECT_EQ(parsed.SerializeAsString(), StringField(1, ""));
}

// Unlike the rule in the test above, this one writes a scalar only when it differs from its
// default, so setting "" or 0 cannot be told apart from not setting it.
TEST(IamV3Wire, ImplicitPresenceInPrincipalAccessBoundaryPolicyRule) {
  v3::PrincipalAccessBoundaryPolicyRule rule;
  rule.set_description("");
  rule.set_effect(v3::PrincipalAccessBoundaryPolicyRule::EFFECT_UNSPECIFIED);
  EXPECT_EQ(rule.ByteSizeLong(), 0U);
  EXPECT_EQ(rule.SerializeAsString(), "");

  // Defaults arriving on the wire leave nothing to write back.
  v3::PrincipalAccessBoundaryPolicyRule parsed;
  ASSERT_TRUE(parsed.ParseFromString(StringField(1, "") + VarintField(3, 0)));
  EXPECT_EQ(parsed.SerializeAsString(), "");

  rule.set_effect(v3::PrincipalAccessBoundaryPolicyRule::ALLOW);
  // ALLOW is 1 and not the default, so it is written, as 18 01.
  EXPECT_EQ(rule.SerializeAsString(), VarintField(3, 1));
}

// The same number means opposite things: 1 is DENY in an access policy rule and ALLOW in a
// principal access boundary rule. An effect must therefore be converted by name, not by casting
// its number from one enum to the other.
TEST(IamV3Wire, EffectNumbersDifferBetweenRuleKinds) {
  EXPECT_EQ(v3::AccessPolicyRule::ALLOW, 2);
  EXPECT_EQ(v3::AccessPolicyRule::DENY, 1);
  EXPECT_EQ(v3::PrincipalAccessBoundaryPolicyRule::ALLOW, 1);
  EXPECT_EQ(v3::PrincipalAccessBoundaryPolicyRule_Effect_descriptor()
                ->FindValueByName("DENY"),
            nullptr);
  EXPECT_EQ(v3::PolicyBinding::ACCESS, 2);
  EXPECT_EQ(v3::PolicyBinding::PRINCIPAL_ACCESS_BOUNDARY, 1);
}

// A number that the enum does not define stays in the field itself and is written back unchanged,
// so code that switches on these enums has to expect values outside the named ones.
TEST(IamV3Wire, UnknownEnumNumbersSurviveARoundTrip) {
  struct Case {
    std::string name;
    // Returns the base class, so one loop can handle all message types through reflection.
    std::function<std::unique_ptr<Message>()> make;
    int field;
    bool (*is_valid)(int);
    // The loop expects every number from 0 up to this one to be defined.
    int max_valid;
  };
  std::vector<Case> const cases = {
      {"PolicyBinding.policy_kind",
       [] { return std::make_unique<v3::PolicyBinding>(); }, 11,
       &v3::PolicyBinding_PolicyKind_IsValid, 2},
      {"AccessPolicyRule.effect",
       [] { return std::make_unique<v3::AccessPolicyRule>(); }, 2,
       &v3::AccessPolicyRule_Effect_IsValid, 2},
      {"PrincipalAccessBoundaryPolicyRule.effect",
       [] { return std::make_unique<v3::PrincipalAccessBoundaryPolicyRule>(); },
       3, &v3::PrincipalAccessBoundaryPolicyRule_Effect_IsValid, 1},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    for (int n = 0; n <= c.max_valid; ++n) EXPECT_TRUE(c.is_valid(n)) << n;
    // Gives 7 for the enums that end at 2, and 6 for the one that ends at 1.
    int const unknown = c.max_valid + 5;
    EXPECT_FALSE(c.is_valid(unknown));
    EXPECT_FALSE(c.is_valid(-1));

    auto const bytes = VarintField(c.field, unknown);
    auto message = c.make();
    ASSERT_TRUE(message->ParseFromString(bytes));
    auto const* field = message->GetDescriptor()->FindFieldByNumber(c.field);
    ASSERT_NE(field, nullptr);
    // GetEnumValue returns the plain number, so it also works where no enum value descriptor
    // exists.
    EXPECT_EQ(message->GetReflection()->GetEnumValue(*message, field), unknown);
    // Zero shows that the number was stored in the field and not moved to the unknown fields.
    EXPECT_EQ(
        message->GetReflection()->GetUnknownFields(*message).field_count(), 0);
    EXPECT_EQ(message->SerializeAsString(), bytes);
  }
}

TEST(IamV3Wire, UnknownFieldsAreCarriedAndWrittenBack) {
  struct Case {
    std::string name;
    std::function<std::unique_ptr<Message>()> make;
    // Must be encoded as the serializer would write it, since the output is compared byte for
    // byte.
    std::string known;
    // Exactly one field, with a number that the message does not define.
    std::string unknown;
  };
  std::vector<Case> const cases = {
      // The policy bindings service's delete request has no `force`.
      {"DeletePolicyBindingRequest.4",
       [] { return std::make_unique<v3::DeletePolicyBindingRequest>(); },
       StringField(1, "projects/p/locations/global/policyBindings/b"),
       VarintField(4, 1)},
      // Access policies are updated without a mask.
      {"UpdateAccessPolicyRequest.3",
       [] { return std::make_unique<v3::UpdateAccessPolicyRequest>(); },
       VarintField(2, 1), StringField(3, StringField(1, "display_name"))},
      // Numbers left unused stay unused.
      {"SearchTargetPolicyBindingsRequest.4",
       [] { return std::make_unique<v3::SearchTargetPolicyBindingsRequest>(); },
       StringField(1, "//things/t"), StringField(4, "x")},
      {"PrincipalAccessBoundaryPolicyDetails.2",
       [] {
         return std::make_unique<v3::PrincipalAccessBoundaryPolicyDetails>();
       },
       StringField(4, "latest"), VarintField(2, 7)},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    auto message = c.make();
    ASSERT_TRUE(message->ParseFromString(c.known + c.unknown));
    auto const& unknown = message->GetReflection()->GetUnknownFields(*message);
    ASSERT_EQ(unknown.field_count(), 1);
    EXPECT_EQ(unknown.field(0).number(), FieldNumbers(c.unknown).front());
    // Unknown fields are written after the known ones whatever their numbers: in the last case
    // field 4 comes out before field 2. This is why the input puts `known` first.
    EXPECT_EQ(message->SerializeAsString(), c.known + c.unknown);
  }
  EXPECT_EQ(
      v3::DeletePolicyBindingRequest::descriptor()->FindFieldByName("force"),
      nullptr);
  // Both of these requests define `force` as 4, the number that the policy binding request above
  // carries only as an unknown field.
  EXPECT_EQ(v3::DeletePrincipalAccessBoundaryPolicyRequest::descriptor()
                ->FindFieldByName("force")
                ->number(),
            4);
  EXPECT_EQ(v3::DeleteAccessPolicyRequest::descriptor()
                ->FindFieldByName("force")
                ->number(),
            4);
}

// Map order is otherwise unspecified, so output that is compared byte for byte, or whose keys are
// read in order, has to go through here.
std::string Deterministic(Message const& m) {
  std::string out;
  google::protobuf::io::StringOutputStream stream(&out);
  google::protobuf::io::CodedOutputStream coded(&stream);
  // Has to be set before the message is written, as it governs how the maps are emitted.
  coded.SetSerializationDeterministic(true);
  EXPECT_TRUE(m.SerializeToCodedStream(&coded));
  coded.Trim();
  return out;
}

// The keys of the map entries of field `number`, in wire order.
std::vector<std::string> MapKeys(std::string const& bytes, int number) {
  std::vector<std::string> keys;
  for (auto const& entry : ReadFields(bytes)) {
    if (entry.number != number) continue;
    // A map entry is encoded as a small message with the key in field 1 and the value in field 2,
    // so the first inner field holds the key.
    auto const inner = ReadFields(entry.payload);
    EXPECT_FALSE(inner.empty());
    // EXPECT_FALSE lets the function go on after a failure, so front() needs its own guard.
    if (!inner.empty()) keys.push_back(inner.front().payload);
  }
  return keys;
}

// Keys are sorted by byte value: the empty key first, "Z" before the lowercase letters, and "a0"
// before "alpha" because '0' is less than 'l'.
TEST(IamV3Wire, DeterministicSerialisationOrdersMapKeys) {
  std::vector<std::string> const inserted = {"zeta",  "alpha", "mu", "beta",
                                             "omega", "",      "Z",  "a0"};
  std::vector<std::string> const sorted = {"",     "Z",  "a0",    "alpha",
                                           "beta", "mu", "omega", "zeta"};

  v3::PolicyBinding binding;
  v3::PrincipalAccessBoundaryPolicy pab;
  v3::AccessPolicy policy;
  v3::AccessPolicyRule rule;
  // Fills the four maps with the same keys in the same unsorted order, so one expected list serves
  // all cases.
  for (auto const& k : inserted) {
    (*binding.mutable_annotations())[k] = "v" + k;
    (*pab.mutable_annotations())[k] = "v" + k;
    (*policy.mutable_annotations())[k] = "v" + k;
    (*rule.mutable_conditions())[k].set_expression("e" + k);
  }
  struct Case {
    std::string name;
    // Points at the locals above, which outlive the table.
    Message const* message;
    int field;
  };
  for (auto const& c :
       {Case{"PolicyBinding.annotations", &binding, 5},
        Case{"PrincipalAccessBoundaryPolicy.annotations", &pab, 5},
        Case{"AccessPolicy.annotations", &policy, 5},
        Case{"AccessPolicyRule.conditions", &rule, 9}}) {
    SCOPED_TRACE(c.name);
    auto const bytes = Deterministic(*c.message);
    EXPECT_THAT(MapKeys(bytes, c.field), ElementsAreArray(sorted));
    EXPECT_EQ(Deterministic(*c.message), bytes);
  }
}

// Collects protobuf's log output while it lives.
class ScopedProtobufLog {
 public:
  // Use one instance at a time. The handler is a plain function without a context argument, so the
  // collected lines are static and shared, and the end of a nested instance would also clear what
  // the outer one had gathered.
  ScopedProtobufLog() {
    previous_ = google::protobuf::SetLogHandler(&ScopedProtobufLog::Handle);
  }
  ~ScopedProtobufLog() {
    // The old handler is put back first, so that later messages do not land in the list once it is
    // cleared. The next instance then starts empty.
    google::protobuf::SetLogHandler(previous_);
    std::lock_guard<std::mutex> lk(mu_);
    lines_.clear();
  }
  std::vector<std::string> Lines() const {
    std::lock_guard<std::mutex> lk(mu_);
    // Returns a copy made under the lock, so the caller can keep it after this object is gone.
    return lines_;
  }

 private:
  static void Handle(google::protobuf::LogLevel /*level*/,
                     char const* /*filename*/, int /*line*/,
                     std::string const& message) {
    std::lock_guard<std::mutex> lk(mu_);
    lines_.push_back(message);
  }

  google::protobuf::LogHandler* previous_;
  // Guards `lines_`, which the handler may be appending to on another thread.
  static std::mutex mu_;
  static std::vector<std::string> lines_;
};

std::mutex ScopedProtobufLog::mu_;
std::vector<std::string> ScopedProtobufLog::lines_;

// The two directions differ: serializing succeeds, writes the bad bytes and logs the field's name,
// while parsing the same bytes fails. A successful write is therefore no proof that the receiver
// can read the message.
TEST(IamV3Wire, InvalidUtf8IsWrittenButRejectedOnParse) {
  std::string const bad = "caf\xc3";  // a truncated two-byte sequence
  struct Case {
    // The full name as protobuf logs it. For a map value it goes through the generated entry type,
    // here AnnotationsEntry.
    std::string field;
    std::function<std::unique_ptr<Message>()> make;
  };
  std::vector<Case> const cases = {
      {"wendax.iam.v3.PolicyBinding.etag",
       [&] {
         auto m = std::make_unique<v3::PolicyBinding>();
         m->set_etag(bad);
         return m;
       }},
      {"wendax.iam.v3.PolicyBinding.Target.principal_set",
       [&] {
         auto m = std::make_unique<v3::PolicyBinding>();
         m->mutable_target()->set_principal_set(bad);
         return m;
       }},
      {"wendax.iam.v3.PolicyBinding.AnnotationsEntry.value",
       [&] {
         auto m = std::make_unique<v3::PolicyBinding>();
         (*m->mutable_annotations())["k"] = bad;
         return m;
       }},
      {"wendax.iam.v3.AccessPolicyRule.description",
       [&] {
         auto m = std::make_unique<v3::AccessPolicyRule>();
         m->set_description(bad);
         return m;
       }},
      {"wendax.iam.v3.AccessPolicyRule.principals",
       [&] {
         auto m = std::make_unique<v3::AccessPolicyRule>();
         // A valid element comes first, so the case shows that later elements are checked as well.
         m->add_principals("ok");
         m->add_principals(bad);
         return m;
       }},
      {"wendax.iam.v3.PrincipalAccessBoundaryPolicyRule.resources",
       [&] {
         auto m = std::make_unique<v3::PrincipalAccessBoundaryPolicyRule>();
         m->add_resources(bad);
         return m;
       }},
      {"wendax.iam.v3.CreatePolicyBindingRequest.parent",
       [&] {
         auto m = std::make_unique<v3::CreatePolicyBindingRequest>();
         m->set_parent(bad);
         return m;
       }},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.field);
    auto message = c.make();
    std::string bytes;
    {
      // Each step has its own block, so this collector is gone and its lines are cleared before
      // the next one is installed.
      ScopedProtobufLog log;
      ASSERT_TRUE(message->SerializeToString(&bytes));
      EXPECT_THAT(bytes, HasSubstr(bad));
      auto const lines = log.Lines();
      ASSERT_FALSE(lines.empty());
      // The quotes are part of the search text, so a longer name that merely contains this one
      // does not match.
      EXPECT_THAT(lines.front(), HasSubstr("'" + c.field + "'"));
    }
    {
      // Collects what the parser logs, which this step does not examine.
      ScopedProtobufLog log;
      // make() is used only to get the right message type; Clear removes the bad value it comes
      // with.
      auto parsed = c.make();
      parsed->Clear();
      EXPECT_FALSE(parsed->ParseFromString(bytes));
    }
  }
}

TEST(IamV3Wire, ArenaAndJson) {
  google::protobuf::Arena arena;
  // The arena owns this message and frees it when it goes out of scope, so it must not be deleted.
  auto* binding =
      google::protobuf::Arena::CreateMessage<v3::PolicyBinding>(&arena);
  *binding = FullPolicyBinding();
  EXPECT_EQ(binding->GetArena(), &arena);
  // The assignment copies from a message outside the arena, yet the nested target is allocated in
  // the arena of its parent.
  EXPECT_EQ(binding->mutable_target()->GetArena(), &arena);

  v3::CreatePolicyBindingRequest request;
  request.set_parent("projects/p/locations/global");
  request.set_policy_binding_id("b");
  request.mutable_policy_binding()->set_policy_kind(v3::PolicyBinding::ACCESS);
  std::string json;
  // Default options: field names turn into lowerCamelCase, enum values are written by name, unset
  // fields are left out and no whitespace is added.
  ASSERT_TRUE(google::protobuf::util::MessageToJsonString(request, &json).ok());
  EXPECT_EQ(
      json,
      R"({"parent":"projects/p/locations/global",)"
      R"("policyBindingId":"b","policyBinding":{"policyKind":"ACCESS"}})");
}

}  // namespace
WENDAX_CLOUD_INLINE_NAMESPACE_END
}  // namespace cloud
}  // namespace wendax
