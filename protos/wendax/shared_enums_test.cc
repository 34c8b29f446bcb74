// Checks the four shared enumerations against their published definitions:
// declaration order, numbers, validity tests and the generated limits.

#include <gmock/gmock.h>
#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <climits>
#include <set>
#include <string>
#include <utility>
#include <vector>
#include "wendax/api/error_reason.pb.h"
#include "wendax/cloud/version.h"
#include "wendax/rpc/code.pb.h"
#include "wendax/type/calendar_period.pb.h"
#include "wendax/type/month.pb.h"

namespace wendax {
namespace cloud {
WENDAX_CLOUD_INLINE_NAMESPACE_BEGIN
namespace {

using ::google::protobuf::EnumDescriptor;

// One row of the table that the looping tests share. The generated functions and constants of each
// enumeration have their own names, so function pointers and plain ints bring them into one shape.
// Rows are filled by position, so moving a field here means moving it in each row as well; `min`,
// `max` and `array_size` are all ints, and a swap among them would still compile.
struct EnumCase {
  std::string name;
  std::string full_name;
  // The path under which the generated code registers the file; it is the lookup key for the
  // descriptor pool, so it must match character for character.
  std::string file;
  EnumDescriptor const* (*descriptor)();
  bool (*is_valid)(int);
  int min;
  int max;
  // The highest number plus one, not a count of the values: ErrorReason has 44 values but an array
  // size of 48, because its numbers have gaps.
  int array_size;
  // Values in declaration order.
  std::vector<std::pair<std::string, int>> values;
};

// Builds the table on the first call and hands out the same object afterwards, so references into
// it stay good for the whole run.
std::vector<EnumCase> const& Cases() {
  // Allocated once and never deleted, so no destructor runs at exit. The static local makes the
  // first construction happen exactly once, even with concurrent callers.
  static auto const* const kCases = new std::vector<EnumCase>{
      {"ErrorReason",
       "wendax.api.ErrorReason",
       "wendax/api/error_reason.proto",
       &wendax::api::ErrorReason_descriptor,
       &wendax::api::ErrorReason_IsValid,
       wendax::api::ErrorReason_MIN,
       wendax::api::ErrorReason_MAX,
       wendax::api::ErrorReason_ARRAYSIZE,
       {
           {"ERROR_REASON_UNSPECIFIED", 0},
           {"SERVICE_DISABLED", 1},
           {"BILLING_DISABLED", 2},
           {"API_KEY_INVALID", 3},
           {"API_KEY_SERVICE_BLOCKED", 4},
           {"API_KEY_HTTP_REFERRER_BLOCKED", 7},
           {"API_KEY_IP_ADDRESS_BLOCKED", 8},
           {"API_KEY_TELVANO_APP_BLOCKED", 9},
           {"API_KEY_IOS_APP_BLOCKED", 13},
           {"RATE_LIMIT_EXCEEDED", 5},
           {"RESOURCE_QUOTA_EXCEEDED", 6},
           {"LOCATION_TAX_POLICY_VIOLATED", 10},
           {"USER_PROJECT_DENIED", 11},
           {"CONSUMER_SUSPENDED", 12},
           {"CONSUMER_INVALID", 14},
           {"SECURITY_POLICY_VIOLATED", 15},
           {"ACCESS_TOKEN_EXPIRED", 16},
           {"ACCESS_TOKEN_SCOPE_INSUFFICIENT", 17},
           {"ACCOUNT_STATE_INVALID", 18},
           {"ACCESS_TOKEN_TYPE_UNSUPPORTED", 19},
           {"CREDENTIALS_MISSING", 20},
           {"RESOURCE_PROJECT_INVALID", 21},
           {"SESSION_COOKIE_INVALID", 23},
           {"USER_BLOCKED_BY_ADMIN", 24},
           {"RESOURCE_USAGE_RESTRICTION_VIOLATED", 25},
           {"SYSTEM_PARAMETER_UNSUPPORTED", 26},
           {"ORG_RESTRICTION_VIOLATION", 27},
           {"ORG_RESTRICTION_HEADER_INVALID", 28},
           {"SERVICE_NOT_VISIBLE", 29},
           {"WDX_SUSPENDED", 30},
           {"LOCATION_POLICY_VIOLATED", 31},
           {"MISSING_ORIGIN", 33},
           {"OVERLOADED_CREDENTIALS", 34},
           {"LOCATION_ORG_POLICY_VIOLATED", 35},
           {"TLS_ORG_POLICY_VIOLATED", 36},
           {"EMULATOR_QUOTA_EXCEEDED", 38},
           {"CREDENTIAL_TELVANO_APP_INVALID", 39},
           {"IAM_PERMISSION_DENIED", 41},
           {"JWT_TOKEN_INVALID", 42},
           {"CREDENTIAL_TYPE_UNSUPPORTED", 43},
           {"ACCOUNT_TYPE_UNSUPPORTED", 44},
           {"ENDPOINT_USAGE_RESTRICTION_VIOLATED", 45},
           {"TLS_CIPHER_RESTRICTION_VIOLATED", 46},
           {"MCP_SERVER_DISABLED", 47},
       }},
      {"CalendarPeriod",
       "wendax.type.CalendarPeriod",
       "wendax/type/calendar_period.proto",
       &wendax::type::CalendarPeriod_descriptor,
       &wendax::type::CalendarPeriod_IsValid,
       wendax::type::CalendarPeriod_MIN,
       wendax::type::CalendarPeriod_MAX,
       wendax::type::CalendarPeriod_ARRAYSIZE,
       {{"CALENDAR_PERIOD_UNSPECIFIED", 0},
        {"DAY", 1},
        {"WEEK", 2},
        {"FORTNIGHT", 3},
        {"MONTH", 4},
        {"QUARTER", 5},
        {"HALF", 6},
        {"YEAR", 7}}},
      {"Month",
       "wendax.type.Month",
       "wendax/type/month.proto",
       &wendax::type::Month_descriptor,
       &wendax::type::Month_IsValid,
       wendax::type::Month_MIN,
       wendax::type::Month_MAX,
       wendax::type::Month_ARRAYSIZE,
       {{"MONTH_UNSPECIFIED", 0},
        {"JANUARY", 1},
        {"FEBRUARY", 2},
        {"MARCH", 3},
        {"APRIL", 4},
        {"MAY", 5},
        {"JUNE", 6},
        {"JULY", 7},
        {"AUGUST", 8},
        {"SEPTEMBER", 9},
        {"OCTOBER", 10},
        {"NOVEMBER", 11},
        {"DECEMBER", 12}}},
      {"Code",
       "wendax.rpc.Code",
       "wendax/rpc/code.proto",
       &wendax::rpc::Code_descriptor,
       &wendax::rpc::Code_IsValid,
       wendax::rpc::Code_MIN,
       wendax::rpc::Code_MAX,
       wendax::rpc::Code_ARRAYSIZE,
       {{"OK", 0},
        {"CANCELLED", 1},
        {"UNKNOWN", 2},
        {"INVALID_ARGUMENT", 3},
        {"DEADLINE_EXCEEDED", 4},
        {"NOT_FOUND", 5},
        {"ALREADY_EXISTS", 6},
        {"PERMISSION_DENIED", 7},
        {"UNAUTHENTICATED", 16},
        {"RESOURCE_EXHAUSTED", 8},
        {"FAILED_PRECONDITION", 9},
        {"ABORTED", 10},
        {"OUT_OF_RANGE", 11},
        {"UNIMPLEMENTED", 12},
        {"INTERNAL", 13},
        {"UNAVAILABLE", 14},
        {"DATA_LOSS", 15}}},
  };
  return *kCases;
}

// Compares by position, not by number. In ErrorReason, for example, position 5 holds number 7 and
// position 9 holds number 5, so sorting a row's values would break this test.
TEST(SharedEnums, DescriptorListsValuesInDeclarationOrder) {
  for (auto const& c : Cases()) {
    SCOPED_TRACE(c.name);
    auto const* d = c.descriptor();
    // An ASSERT leaves the whole test, so later enumerations go unchecked; it is needed because
    // the pointer is dereferenced next.
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->full_name(), c.full_name);
    // Must be fatal: the loop below indexes `c.values` by the descriptor's count and would run
    // past the end if the table were shorter.
    ASSERT_EQ(d->value_count(), static_cast<int>(c.values.size()));
    for (int i = 0; i != d->value_count(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(d->value(i)->name(), c.values[i].first);
      EXPECT_EQ(d->value(i)->number(), c.values[i].second);
      // A serialized size of zero means that no option is set on the value, without naming the
      // possible options one by one. Marking a value deprecated, for instance, would make it
      // nonzero.
      EXPECT_EQ(d->value(i)->options().ByteSizeLong(), 0U);
    }
    EXPECT_EQ(d->options().ByteSizeLong(), 0U);
  }
}

TEST(SharedEnums, FileHoldsOnlyTheEnumeration) {
  for (auto const& c : Cases()) {
    SCOPED_TRACE(c.name);
    // Finds the file by its path instead of through the enumeration, which gives a second,
    // independent route to the same descriptor.
    auto const* file =
        google::protobuf::DescriptorPool::generated_pool()->FindFileByName(
            c.file);
    ASSERT_NE(file, nullptr);
    // Comparing pointers is enough, since a pool keeps a single descriptor for each file.
    EXPECT_EQ(file, c.descriptor()->file());
    EXPECT_EQ(file->syntax(), google::protobuf::FileDescriptor::SYNTAX_PROTO3);
    EXPECT_EQ(file->dependency_count(), 0);
    EXPECT_EQ(file->message_type_count(), 0);
    EXPECT_EQ(file->service_count(), 0);
    EXPECT_EQ(file->extension_count(), 0);
    // This counts top-level enumerations only; together with the zero message count above, it also
    // rules out nested ones.
    EXPECT_EQ(file->enum_type_count(), 1);
    EXPECT_EQ(file->options().ByteSizeLong(), 0U);
  }
}

// Checks both directions: declared numbers must be accepted, and probed numbers that the table
// lacks must be refused.
TEST(SharedEnums, IsValidAcceptsExactlyTheDeclaredNumbers) {
  for (auto const& c : Cases()) {
    SCOPED_TRACE(c.name);
    std::set<int> declared;
    for (auto const& v : c.values) declared.insert(v.second);
    // Far-off values and both ends of int, where a range check or a bitmap lookup could go wrong
    // by overflow or wrap-around.
    std::vector<int> probes = {INT_MIN,     INT_MIN + 1, -1000, INT_MAX,
                               INT_MAX - 1, 1000,        64,    1 << 20};
    // Covers every declared number, the largest being 47, along with the gaps and a margin on both
    // sides. 64 is probed twice, which does no harm.
    for (int n = -70; n <= 70; ++n) probes.push_back(n);
    for (int n : probes) {
      EXPECT_EQ(c.is_valid(n), declared.count(n) == 1) << "number=" << n;
    }
  }
}

TEST(SharedEnums, GeneratedLimits) {
  // The limits are written out as literals because the table takes its own from the generated
  // constants, which would otherwise be compared with nothing independent.
  struct Expected {
    std::string name;
    int min;
    int max;
    int array_size;
  };
  // Must keep the order of `Cases()`, since rows are paired by index; the name comparison below
  // exposes a mismatch.
  std::vector<Expected> const expected = {
      {"ErrorReason", 0, 47, 48},
      {"CalendarPeriod", 0, 7, 8},
      {"Month", 0, 12, 13},
      {"Code", 0, 16, 17},
  };
  ASSERT_EQ(expected.size(), Cases().size());
  for (std::size_t i = 0; i != expected.size(); ++i) {
    auto const& c = Cases()[i];
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.name, expected[i].name);
    EXPECT_EQ(c.min, expected[i].min);
    EXPECT_EQ(c.max, expected[i].max);
    EXPECT_EQ(c.array_size, expected[i].array_size);
  }
}

TEST(SharedEnums, ErrorReasonGapsAndOrder) {
  // The numbers 0 to 47 make 48, less the four gaps 22, 32, 37 and 40, which leaves 44.
  EXPECT_EQ(wendax::api::ErrorReason_descriptor()->value_count(), 44);
  // The four gaps come first, then numbers outside the range, starting right at its edges with -1
  // and 48.
  for (int n : {22, 32, 37, 40, -1, 48, 49, 63, 64}) {
    EXPECT_FALSE(wendax::api::ErrorReason_IsValid(n)) << "number=" << n;
  }
  auto const* d = wendax::api::ErrorReason_descriptor();
  // `index()` is the place in the declaration: 8 for the first name and 9 for the second. Their
  // numbers, 13 and 5, would compare the other way round.
  EXPECT_LT(d->FindValueByName("API_KEY_IOS_APP_BLOCKED")->index(),
            d->FindValueByName("RATE_LIMIT_EXCEEDED")->index());
}

TEST(SharedEnums, CodeUnauthenticatedIsNinthButLargest) {
  EXPECT_TRUE(wendax::rpc::Code_IsValid(16));
  EXPECT_FALSE(wendax::rpc::Code_IsValid(17));
  auto const* value = wendax::rpc::Code_descriptor()->FindValueByNumber(
      wendax::rpc::UNAUTHENTICATED);
  ASSERT_NE(value, nullptr);
  // Indexes start at zero, so 8 is the ninth place, although the value's number is 16.
  EXPECT_EQ(value->index(), 8);
  // The neighbours on both sides pin the position. The value at index 9 has number 8, so from here
  // on index and number differ by one.
  EXPECT_EQ(wendax::rpc::Code_descriptor()->value(7)->name(),
            "PERMISSION_DENIED");
  EXPECT_EQ(wendax::rpc::Code_descriptor()->value(9)->name(),
            "RESOURCE_EXHAUSTED");
}

TEST(SharedEnums, NameAndParse) {
  EXPECT_EQ(wendax::api::ErrorReason_Name(wendax::api::MCP_SERVER_DISABLED),
            "MCP_SERVER_DISABLED");
  EXPECT_EQ(wendax::rpc::Code_Name(wendax::rpc::UNAUTHENTICATED),
            "UNAUTHENTICATED");
  EXPECT_EQ(wendax::type::Month_Name(wendax::type::DECEMBER), "DECEMBER");
  EXPECT_EQ(wendax::type::CalendarPeriod_Name(wendax::type::FORTNIGHT),
            "FORTNIGHT");

  // Left uninitialized because a successful parse writes it; it is not read after the failed parse
  // below.
  wendax::type::CalendarPeriod period;
  EXPECT_TRUE(wendax::type::CalendarPeriod_Parse("QUARTER", &period));
  EXPECT_EQ(period, wendax::type::QUARTER);
  // Parsing is case-sensitive, so the lower-case spelling of a declared name is refused.
  EXPECT_FALSE(wendax::type::CalendarPeriod_Parse("quarter", &period));
  wendax::rpc::Code code;
  EXPECT_TRUE(wendax::rpc::Code_Parse("DATA_LOSS", &code));
  EXPECT_EQ(code, wendax::rpc::DATA_LOSS);
  // A plausible name that is not declared; the enumeration has UNAUTHENTICATED instead.
  EXPECT_FALSE(wendax::rpc::Code_Parse("UNAUTHORIZED", &code));
  // CalendarPeriod's MONTH and the enumeration Month share a package but
  // differ in case, so both names resolve.
  EXPECT_EQ(wendax::type::MONTH, 4);
  EXPECT_EQ(wendax::type::Month_descriptor()->full_name(), "wendax.type.Month");
}

}  // namespace
WENDAX_CLOUD_INLINE_NAMESPACE_END
}  // namespace cloud
}  // namespace wendax
