// Tests of the metadata server's address from options and the environment.
#include "wendax/cloud/internal/wvm_metadata.h"
#include <gmock/gmock.h>
#include <optional>
#include <string>
#include "wendax/cloud/testing_util/scoped_environment.h"
#include "wendax/cloud/testing_util/status_matchers.h"

namespace wendax {
namespace cloud {
// Sets WENDAX_METADATA_SCHEME and WENDAX_METADATA_HOST and checks the scheme, host and base URL
// that come back, or the error for a refused value. The tests need the functions to read the
// environment at each call: a result kept from the first call would fail the later cases. Host
// checks run twice, once through the variable and once with the host passed by the caller, and the
// error must name whichever source held the bad value.
WENDAX_CLOUD_INLINE_NAMESPACE_BEGIN
namespace internal {
namespace {

using ::testing::AllOf;
using ::testing::HasSubstr;
using ::testing::Not;
using ::wendax::cloud::testing_util::IsOkAndHolds;
using ::wendax::cloud::testing_util::ScopedEnvironment;
using ::wendax::cloud::testing_util::StatusIs;

TEST(WvmMetadataTest, DefaultsForUnsetAndEmptyValues) {
  // An unset variable and one set to an empty string must give the same defaults.
  for (std::optional<std::string> value :
       {std::optional<std::string>(), std::optional<std::string>("")}) {
    ScopedEnvironment scheme("WENDAX_METADATA_SCHEME", value);
    ScopedEnvironment host("WENDAX_METADATA_HOST", value);
    EXPECT_THAT(WvmMetadataScheme(), IsOkAndHolds("http"));
    EXPECT_THAT(WvmMetadataHostname(),
                IsOkAndHolds("metadata.wendax.internal"));
    EXPECT_THAT(WvmMetadataBaseUrl(),
                IsOkAndHolds("http://metadata.wendax.internal"));
  }
}

TEST(WvmMetadataTest, EnvironmentAndHostArgumentOverride) {
  // Upper case on purpose: the scheme comes back in lower case, HTTPS as https.
  ScopedEnvironment scheme("WENDAX_METADATA_SCHEME", "HTTPS");
  ScopedEnvironment host("WENDAX_METADATA_HOST", "127.0.0.1:8123");
  EXPECT_THAT(WvmMetadataScheme(), IsOkAndHolds("https"));
  EXPECT_THAT(WvmMetadataHostname(), IsOkAndHolds("127.0.0.1:8123"));
  EXPECT_THAT(WvmMetadataBaseUrl(), IsOkAndHolds("https://127.0.0.1:8123"));
  // The argument replaces only the host; the scheme still comes from the environment.
  EXPECT_THAT(WvmMetadataBaseUrl("[::1]:80"), IsOkAndHolds("https://[::1]:80"));
}

TEST(WvmMetadataTest, RefusesSchemesOtherThanHttp) {
  for (std::string const value : {"ftp", "file", "http://", "https ", "h"}) {
    SCOPED_TRACE(value);
    ScopedEnvironment scheme("WENDAX_METADATA_SCHEME", value);
    EXPECT_THAT(WvmMetadataScheme(),
                StatusIs(StatusCode::kInvalidArgument,
                         HasSubstr("WENDAX_METADATA_SCHEME=\"")));
    // A refused scheme fails the URL: it does not fall back to http.
    EXPECT_THAT(WvmMetadataBaseUrl("127.0.0.1:1"),
                StatusIs(StatusCode::kInvalidArgument));
  }
}

// Ports run from 1 to 65535, so 0 and 65536 fail. A label between dots may have 63 characters but
// not 64. An IPv6 address needs both brackets: [::1] passes, ::1 and [::1 do not.
TEST(WvmMetadataTest, ChecksHostAndPort) {
  struct Case {
    std::string value;
    bool valid;
  } const cases[] = {
      {"metadata.wendax.internal", true},
      {"localhost:1", true},
      {"127.0.0.1:65535", true},
      {"my_host-1.example", true},
      {"[::1]", true},
      {"[::ffff:127.0.0.1]:8080", true},
      {std::string(63, 'a') + "." + std::string(63, 'b'), true},
      {"host:0", false},
      {"host:65536", false},
      {"host:", false},
      {"host:+80", false},
      {"host:8o", false},
      {":80", false},
      {"-1", false},
      {"a-:80", false},
      {"a..b", false},
      {"host.", false},
      {std::string(64, 'a'), false},
      {std::string(64 * 1024, 'a'), false},
      {"http://host", false},
      {"host/path", false},
      {"user@host", false},
      {"host name", false},
      {"::1", false},
      {"[::1", false},
      {"[g::1]", false},
      {"host\r\n[Warning] forged", false},
      {"\x1b[31mred", false},
      {"h\xc3\xa9te", false},
  };
  for (auto const& c : cases) {
    // Cut to 80 characters because one of the values is 64 KiB long.
    SCOPED_TRACE(c.value.substr(0, 80));
    ScopedEnvironment host("WENDAX_METADATA_HOST", c.value);
    if (c.valid) {
      // An accepted host comes back unchanged, port and brackets included.
      EXPECT_THAT(WvmMetadataHostname(), IsOkAndHolds(c.value));
      EXPECT_THAT(ValidateWvmMetadataHost("MetadataHostOption", c.value),
                  StatusIs(StatusCode::kOk));
      continue;
    }
    EXPECT_THAT(WvmMetadataHostname(),
                StatusIs(StatusCode::kInvalidArgument,
                         HasSubstr("WENDAX_METADATA_HOST=\"")));
    // The same check for a host given by the caller, named as such.
    EXPECT_THAT(WvmMetadataBaseUrl(c.value),
                StatusIs(StatusCode::kInvalidArgument,
                         HasSubstr("MetadataHostOption=\"")));
  }
}

// A refused value is shown escaped and cut: no control character or stray
// byte reaches a log line, and a huge value does not make a huge message.
TEST(WvmMetadataTest, RefusedValuesAreEscaped) {
  ScopedEnvironment host("WENDAX_METADATA_HOST", "a\r\nb\x1b[31m\xff");
  // The raw string spells the escapes out as text, so the message must hold a backslash and an n
  // where the value had a line feed, and the Not matchers prove that no real control character is
  // left.
  EXPECT_THAT(
      WvmMetadataHostname(),
      StatusIs(StatusCode::kInvalidArgument,
               AllOf(HasSubstr(R"(WENDAX_METADATA_HOST="a\r\nb\x1b[31m\xff")"),
                     Not(HasSubstr("\n")), Not(HasSubstr("\x1b")))));

  ScopedEnvironment huge("WENDAX_METADATA_HOST", std::string(65536, 'x'));
  auto const status = WvmMetadataHostname().status();
  EXPECT_THAT(status, StatusIs(StatusCode::kInvalidArgument,
                               HasSubstr("(65536 bytes)")));
  // The limit is far below the 65536 bytes of the value, so the message can only pass if it shows
  // a part of it; the full size is given as a number instead.
  EXPECT_LT(status.message().size(), 600);
}

}  // namespace
}  // namespace internal
WENDAX_CLOUD_INLINE_NAMESPACE_END
}  // namespace cloud
}  // namespace wendax
