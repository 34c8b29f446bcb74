// Checks shared by the fuzz targets: a failed check prints what went wrong
// and aborts, which libFuzzer reports as a crash and keeps the input.
#ifndef WENDAX_CLOUD_FUZZ_FUZZ_CHECKS_H_
#define WENDAX_CLOUD_FUZZ_FUZZ_CHECKS_H_

#include <google/protobuf/message.h>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>

namespace wendax {
namespace fuzz {

// Prints `message` and aborts.
[[noreturn]] void Fail(std::string const& message);

// Whether `text` is UTF-8 as protobuf's parser (and so a service) accepts it.
bool IsValidUtf8(std::string_view text);

// The path of the first string in `message` (at any depth, map keys
// included) that is not valid UTF-8, or nothing when all of them are.
std::optional<std::string> FindInvalidUtf8(
    google::protobuf::Message const& message);

// Fails unless every string of `message` is valid UTF-8 and its serialised
// form parses again, as it would on the receiving side.
void CheckAcceptedByParser(google::protobuf::Message const& message);

// Renders a few bytes of `text` readably for a failure message.
std::string Escaped(std::string_view text);

}  // namespace fuzz
}  // namespace wendax

// FUZZ_CHECK(condition) << "details"; aborts with the details when the
// condition does not hold.
#define FUZZ_CHECK(condition)                                               \
  for (bool wendax_fuzz_ok = static_cast<bool>(condition); !wendax_fuzz_ok; \
       wendax_fuzz_ok = true)                                               \
  ::wendax::fuzz::internal::FailStream(__FILE__, __LINE__, #condition).stream()

namespace wendax {
namespace fuzz {
namespace internal {

// Collects the details of a failed check and fails when it goes away.
class FailStream {
 public:
  FailStream(char const* file, int line, char const* condition) {
    stream_ << file << ":" << line << ": check failed: " << condition << ": ";
  }
  ~FailStream() { Fail(stream_.str()); }
  std::ostream& stream() { return stream_; }

 private:
  std::ostringstream stream_;
};

}  // namespace internal
}  // namespace fuzz
}  // namespace wendax

#endif  // WENDAX_CLOUD_FUZZ_FUZZ_CHECKS_H_
