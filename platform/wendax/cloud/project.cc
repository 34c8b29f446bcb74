// Printing a platform project.
#include "wendax/cloud/project.h"
#include <ostream>

namespace wendax {
namespace cloud {
WENDAX_CLOUD_INLINE_NAMESPACE_BEGIN

std::ostream& operator<<(std::ostream& os, Project const& p) {
  return os << p.FullName();
}

WENDAX_CLOUD_INLINE_NAMESPACE_END
}  // namespace cloud
}  // namespace wendax
