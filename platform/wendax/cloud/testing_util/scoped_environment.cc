// The scoped setting of an environment variable for tests.
#include "wendax/cloud/testing_util/scoped_environment.h"
#include <cstdlib>

namespace wendax {
namespace cloud {
WENDAX_CLOUD_INLINE_NAMESPACE_BEGIN
namespace testing_util {
namespace {

void Set(std::string const& name, std::optional<std::string> const& value) {
  if (value) {
    ::setenv(name.c_str(), value->c_str(), 1);
  } else {
    ::unsetenv(name.c_str());
  }
}

}  // namespace

ScopedEnvironment::ScopedEnvironment(std::string name,
                                     std::optional<std::string> const& value)
    : name_(std::move(name)) {
  if (auto const* v = std::getenv(name_.c_str())) previous_ = v;
  Set(name_, value);
}

ScopedEnvironment::~ScopedEnvironment() { Set(name_, previous_); }

}  // namespace testing_util
WENDAX_CLOUD_INLINE_NAMESPACE_END
}  // namespace cloud
}  // namespace wendax
