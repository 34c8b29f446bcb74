// Sets (or unsets) an environment variable for the lifetime of the object
// and restores the previous value afterwards.
#ifndef WENDAX_CLOUD_TESTING_UTIL_SCOPED_ENVIRONMENT_H_
#define WENDAX_CLOUD_TESTING_UTIL_SCOPED_ENVIRONMENT_H_

#include <optional>
#include <string>
#include "wendax/cloud/version.h"

namespace wendax {
namespace cloud {
WENDAX_CLOUD_INLINE_NAMESPACE_BEGIN
namespace testing_util {

class ScopedEnvironment {
 public:
  // A `std::nullopt` value unsets the variable.
  ScopedEnvironment(std::string name, std::optional<std::string> const& value);
  ~ScopedEnvironment();
  ScopedEnvironment(ScopedEnvironment const&) = delete;
  ScopedEnvironment& operator=(ScopedEnvironment const&) = delete;

 private:
  std::string name_;
  std::optional<std::string> previous_;
};

}  // namespace testing_util
WENDAX_CLOUD_INLINE_NAMESPACE_END
}  // namespace cloud
}  // namespace wendax

#endif  // WENDAX_CLOUD_TESTING_UTIL_SCOPED_ENVIRONMENT_H_
