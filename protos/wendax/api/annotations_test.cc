// Checks the `http` method annotation: its declaration, its registration
// with the extension registry and its wire form.

#include <gmock/gmock.h>
#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/wire_format_lite.h>
#include <cstdint>
#include <string>
#include "wendax/api/annotations.pb.h"
#include "wendax/api/http.pb.h"
#include "wendax/cloud/version.h"
#include "wendax/iam/v3/policy_bindings_service.pb.h"

namespace wendax {
namespace cloud {
// The tests compare literal expectations with two sources: the descriptors in the generated pool
// and the typed `http` extension on MethodOptions. The first two look at the schema alone, the
// third reads the annotation from a real service method, and the last two work on option values
// built in memory. They share no state beyond one constant, so they can run in any order.
WENDAX_CLOUD_INLINE_NAMESPACE_BEGIN
namespace {

using ::google::protobuf::DescriptorPool;
using ::google::protobuf::FieldDescriptor;
using ::google::protobuf::MethodOptions;
using ::google::protobuf::internal::WireFormatLite;

// The number is part of the wire tag, so a change would turn options serialised earlier into
// unknown fields. Both the declaration test and the wire test compare against it.
constexpr int kHttpExtensionNumber = 72295728;

TEST(HttpAnnotation, Declaration) {
  EXPECT_EQ(wendax::api::http.number(), kHttpExtensionNumber);

  // The lookup gives null for a file that is not registered, hence the fatal check before the
  // first dereference.
  auto const* file = DescriptorPool::generated_pool()->FindFileByName(
      "wendax/api/annotations.proto");
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(file->package(), "wendax.api");
  EXPECT_EQ(file->syntax(), google::protobuf::FileDescriptor::SYNTAX_PROTO3);
  // Fatal, because the two indexed reads below are valid only when two dependencies exist.
  ASSERT_EQ(file->dependency_count(), 2);
  EXPECT_EQ(file->dependency(0)->name(), "wendax/api/http.proto");
  EXPECT_EQ(file->dependency(1)->name(), "google/protobuf/descriptor.proto");
  EXPECT_EQ(file->message_type_count(), 0);
  EXPECT_EQ(file->enum_type_count(), 0);
  EXPECT_EQ(file->service_count(), 0);
  EXPECT_EQ(file->options().ByteSizeLong(), 0U);

  ASSERT_EQ(file->extension_count(), 1);
  auto const* ext = file->extension(0);
  EXPECT_EQ(ext->full_name(), "wendax.api.http");
  EXPECT_EQ(ext->number(), kHttpExtensionNumber);
  // Descriptors are compared by address: within one pool a message type has a single Descriptor
  // object.
  EXPECT_EQ(ext->containing_type(), MethodOptions::descriptor());
  EXPECT_EQ(ext->label(), FieldDescriptor::LABEL_OPTIONAL);
  EXPECT_EQ(ext->type(), FieldDescriptor::TYPE_MESSAGE);
  EXPECT_EQ(ext->message_type(), wendax::api::HttpRule::descriptor());
  EXPECT_FALSE(ext->is_packed());
}

TEST(HttpAnnotation, HttpRuleFieldsUsedByTheServices) {
  struct Case {
    char const* name;
    int number;
  };
  Case const cases[] = {{"get", 2},   {"post", 4}, {"delete", 5},
                        {"patch", 6}, {"body", 7}, {"additional_bindings", 11}};
  auto const* d = wendax::api::HttpRule::descriptor();
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    auto const* f = d->FindFieldByName(c.name);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->number(), c.number);
  }
  EXPECT_TRUE(d->FindFieldByName("additional_bindings")->is_repeated());
  // The field's type is HttpRule itself, so an extra binding has the same shape as the rule that
  // holds it.
  EXPECT_EQ(d->FindFieldByName("additional_bindings")->message_type(), d);
  // The four verbs exclude each other.
  auto const* verbs = d->FindFieldByName("get")->containing_oneof();
  ASSERT_NE(verbs, nullptr);
  for (char const* verb : {"post", "delete", "patch"}) {
    EXPECT_EQ(d->FindFieldByName(verb)->containing_oneof(), verbs) << verb;
  }
}

TEST(HttpAnnotation, PresentOnCreatePolicyBindingThroughTheGeneratedPool) {
  // Naming a class of the service's file keeps its library linked, so the
  // file is registered with the generated pool.
  (void)wendax::iam::v3::CreatePolicyBindingRequest::descriptor();
  auto const* method = DescriptorPool::generated_pool()->FindMethodByName(
      "wendax.iam.v3.PolicyBindings.CreatePolicyBinding");
  ASSERT_NE(method, nullptr);
  auto const& options = method->options();
  ASSERT_TRUE(options.HasExtension(wendax::api::http));
  auto const& rule = options.GetExtension(wendax::api::http);
  EXPECT_EQ(rule.pattern_case(), wendax::api::HttpRule::kPost);
  EXPECT_EQ(rule.post(), "/v3/{parent=projects/*/locations/*}/policyBindings");
  EXPECT_EQ(rule.body(), "policy_binding");
  // Two additional bindings plus the primary one make three for this method.
  EXPECT_EQ(rule.additional_bindings_size(), 2);
  // Typed, not left among the unknown fields.
  EXPECT_EQ(options.unknown_fields().field_count(), 0);
}

TEST(HttpAnnotation, AbsentOnEmptyMethodOptions) {
  MethodOptions options;
  EXPECT_FALSE(options.HasExtension(wendax::api::http));
  // Reading an unset message extension yields the shared default instance and does not set the
  // field, which is why the options still serialise to zero bytes below.
  auto const& rule = options.GetExtension(wendax::api::http);
  EXPECT_EQ(&rule, &wendax::api::HttpRule::default_instance());
  EXPECT_EQ(rule.pattern_case(), wendax::api::HttpRule::PATTERN_NOT_SET);
  EXPECT_EQ(rule.ByteSizeLong(), 0U);
  EXPECT_EQ(options.ByteSizeLong(), 0U);
}

TEST(HttpAnnotation, SerialisedAsLengthDelimitedField) {
  MethodOptions options;
  // The options own this rule, so the pointer is used only before ClearExtension at the end of the
  // test.
  auto* rule = options.MutableExtension(wendax::api::http);
  rule->set_get("/v3/{name=things/*}");
  EXPECT_TRUE(options.HasExtension(wendax::api::http));
  std::string const bytes = options.SerializeAsString();

  // The bytes are decoded by hand as tag, length and payload. The tag is 72295728 * 8 + 2 =
  // 578365826, a five-byte varint. The path has 19 characters, so the payload is 21 bytes with its
  // own tag and length, and the whole message is 5 + 1 + 21 = 27 bytes.
  google::protobuf::io::CodedInputStream in(
      reinterpret_cast<std::uint8_t const*>(bytes.data()),
      static_cast<int>(bytes.size()));
  std::uint32_t const tag = in.ReadTag();
  EXPECT_EQ(WireFormatLite::GetTagFieldNumber(tag), kHttpExtensionNumber);
  EXPECT_EQ(WireFormatLite::GetTagWireType(tag),
            WireFormatLite::WIRETYPE_LENGTH_DELIMITED);
  std::uint32_t length = 0;
  ASSERT_TRUE(in.ReadVarint32(&length));
  std::string payload;
  ASSERT_TRUE(in.ReadString(&payload, static_cast<int>(length)));
  EXPECT_EQ(payload, rule->SerializeAsString());
  // Nothing may follow the single field, so a second copy or a stray option would fail here.
  EXPECT_TRUE(in.ExpectAtEnd());

  // Parsing turns the field back into a typed extension.
  MethodOptions parsed;
  ASSERT_TRUE(parsed.ParseFromString(bytes));
  ASSERT_TRUE(parsed.HasExtension(wendax::api::http));
  EXPECT_EQ(parsed.GetExtension(wendax::api::http).get(),
            "/v3/{name=things/*}");
  EXPECT_EQ(parsed.unknown_fields().field_count(), 0);

  // Clearing must remove the tag and length too, not just empty the payload.
  options.ClearExtension(wendax::api::http);
  EXPECT_FALSE(options.HasExtension(wendax::api::http));
  EXPECT_EQ(options.ByteSizeLong(), 0U);
}

}  // namespace
// Expands to the closing brace of the inline namespace, so it must stay paired with the opening
// macro.
WENDAX_CLOUD_INLINE_NAMESPACE_END
}  // namespace cloud
}  // namespace wendax
