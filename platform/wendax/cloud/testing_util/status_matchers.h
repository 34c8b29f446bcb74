// GoogleMock matchers for `Status` and `StatusOr<T>`:
//
//   EXPECT_THAT(status, StatusIs(StatusCode::kNotFound, HasSubstr("x")));
//   EXPECT_THAT(status_or, IsOkAndHolds(Eq(42)));
#ifndef WENDAX_CLOUD_TESTING_UTIL_STATUS_MATCHERS_H_
#define WENDAX_CLOUD_TESTING_UTIL_STATUS_MATCHERS_H_

#include <gmock/gmock.h>
#include <ostream>
#include <utility>
#include "wendax/cloud/status.h"
#include "wendax/cloud/status_or.h"
#include "wendax/cloud/version.h"

namespace wendax {
namespace cloud {
// Lets tests match a Status and a StatusOr with the same matchers and print both readably on
// failure. StatusIs returns a small object that holds the code and message matchers and becomes a
// real matcher once the type of the tested value is known; GetStatus then gives it a Status from
// either type.
WENDAX_CLOUD_INLINE_NAMESPACE_BEGIN

// Lets GoogleTest print statuses and the codes inside failure messages.
inline void PrintTo(Status const& s, std::ostream* os) { *os << s; }
inline void PrintTo(StatusCode c, std::ostream* os) { *os << c; }
template <typename T>
void PrintTo(StatusOr<T> const& s, std::ostream* os) {
  // Dereferencing needs a value, so the error case must leave first.
  if (!s.ok()) {
    *os << s.status();
    return;
  }
  *os << "OK holding " << ::testing::PrintToString(*s);
}

namespace testing_util {
namespace internal {

inline Status const& GetStatus(Status const& s) { return s; }
template <typename T>
Status const& GetStatus(StatusOr<T> const& s) {
  // Allocated once and never deleted, so the returned reference stays valid even during program
  // exit.
  static auto const* const kOk = new Status();
  return s.ok() ? *kOk : s.status();
}

template <typename CodeMatcher, typename MessageMatcher>
class StatusIsMatcher {
 public:
  StatusIsMatcher(CodeMatcher code, MessageMatcher message)
      : code_(std::move(code)), message_(std::move(message)) {}

  // Converts on demand, so one StatusIs(...) fits Status and StatusOr<T> for any T.
  template <typename T>
  operator ::testing::Matcher<T>() const {  // NOLINT
    // The Matcher takes ownership of the new Impl. Matching through a const reference avoids a
    // copy, which a StatusOr of a move-only type would not allow.
    return ::testing::Matcher<T>(new Impl<T const&>(code_, message_));
  }

 private:
  template <typename T>
  class Impl : public ::testing::MatcherInterface<T> {
   public:
    // The casts let plain values stand in for matchers: StatusCode::kNotFound or "empty" then
    // means equality.
    Impl(CodeMatcher const& code, MessageMatcher const& message)
        : code_(::testing::SafeMatcherCast<StatusCode const&>(code)),
          message_(::testing::SafeMatcherCast<std::string const&>(message)) {}

    bool MatchAndExplain(
        T actual, ::testing::MatchResultListener* listener) const override {
      auto const& s = GetStatus(actual);
      *listener << "whose status is " << s;
      // The message is not examined when the code already differs.
      return code_.Matches(s.code()) && message_.Matches(s.message());
    }
    void DescribeTo(std::ostream* os) const override {
      *os << "has a status code that ";
      code_.DescribeTo(os);
      *os << " and a message that ";
      message_.DescribeTo(os);
    }

   private:
    ::testing::Matcher<StatusCode const&> code_;
    ::testing::Matcher<std::string const&> message_;
  };

  CodeMatcher code_;
  MessageMatcher message_;
};

}  // namespace internal

template <typename CodeMatcher, typename MessageMatcher>
internal::StatusIsMatcher<CodeMatcher, MessageMatcher> StatusIs(
    CodeMatcher code, MessageMatcher message) {
  return {std::move(code), std::move(message)};
}

template <typename CodeMatcher>
auto StatusIs(CodeMatcher code) {
  // The wildcard accepts any message, including an empty one.
  return StatusIs(std::move(code), ::testing::_);
}

inline auto IsOk() { return StatusIs(StatusCode::kOk); }

MATCHER_P(IsOkAndHolds, value_matcher, "is OK and holds a matching value") {
  if (!arg.ok()) {
    *result_listener << "whose status is " << arg.status();
    return false;
  }
  // Reached only with a value present, as *arg is unchecked. Passing the listener on keeps the
  // inner matcher's explanation in the failure message.
  return ::testing::ExplainMatchResult(value_matcher, *arg, result_listener);
}

}  // namespace testing_util
WENDAX_CLOUD_INLINE_NAMESPACE_END
}  // namespace cloud
}  // namespace wendax

#endif  // WENDAX_CLOUD_TESTING_UTIL_STATUS_MATCHERS_H_
