// Tests of how outside values, URLs and secrets are shown in messages.
#include "wendax/cloud/internal/quoted.h"
#include <gmock/gmock.h>
#include <string>
#include <vector>

namespace wendax {
namespace cloud {
WENDAX_CLOUD_INLINE_NAMESPACE_BEGIN
namespace internal {
namespace {

TEST(Quoted, EscapesAndCuts) {
  EXPECT_EQ(Quoted("a\r\nb", 16), R"("a\r\nb")");
  EXPECT_EQ(Quoted(std::string(10, 'x'), 4), R"("xxxx"... (10 bytes))");
}

TEST(RedactedUrl, HidesUserinfoQueryAndFragment) {
  struct Case {
    std::string url;
    std::string shown;
  };
  std::vector<Case> const cases = {
      {"https://host/token", "https://host/token"},
      {"https://user:pass@host:443/token", "https://<redacted>@host:443/token"},
      // The userinfo may itself hold '@'; the last one of the authority ends
      // it.
      {"https://a@b:p@ss@host/x", "https://<redacted>@host/x"},
      {"http://[::1]:8080/t", "http://[::1]:8080/t"},
      {"https://u:p@[::1]/t", "https://<redacted>@[::1]/t"},
      // An '@' after the authority is part of the path.
      {"https://host/users/a@b", "https://host/users/a@b"},
      {"https://host/t?key=secret#frag", "https://host/t"},
      {"https://u:p@host?x=@y", "https://<redacted>@host"},
      {"not a url", "not a url"},
  };
  for (auto const& c : cases) {
    EXPECT_EQ(RedactedUrl(c.url), c.shown) << "url: " << c.url;
  }
  EXPECT_EQ(QuotedUrl("https://u:p@host/\n"),
            R"("https://<redacted>@host/\n")");
}

TEST(Scrubbed, RemovesSecretsAndLongPiecesOfThem) {
  auto const assertion =
      std::string("eyJhbGciOiJSUzI1NiJ9.eyJpc3MiOiJ4In0.c2lnbmF0dXJlLXBhcnQx");
  struct Case {
    std::string name;
    std::string text;
    std::string scrubbed;
  };
  std::vector<Case> const cases = {
      {"whole token", "refused ya29.tok-en ya29.tok-en",
       "refused <redacted> <redacted>"},
      {"whole assertion", "bad " + assertion, "bad <redacted>"},
      {"a part of the signature", "bad c2lnbmF0dXJl here",
       "bad <redacted> here"},
      // Short runs are words, not secrets.
      {"a short common run", "eyJpc3 is fine", "eyJpc3 is fine"},
      {"unrelated text", "invalid_grant_for_this_key",
       "invalid_grant_for_this_key"},
  };
  for (auto const& c : cases) {
    EXPECT_EQ(Scrubbed(c.text, {"ya29.tok-en", assertion}), c.scrubbed)
        << "case: " << c.name;
  }
  EXPECT_EQ(Scrubbed("nothing", {""}), "nothing");
}

}  // namespace
}  // namespace internal
WENDAX_CLOUD_INLINE_NAMESPACE_END
}  // namespace cloud
}  // namespace wendax
