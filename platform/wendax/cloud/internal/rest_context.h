// The per-attempt state of a REST call. Its options override the client's
// for this call only (for example a shorter RestTimeoutOption).
#ifndef WENDAX_CLOUD_INTERNAL_REST_CONTEXT_H_
#define WENDAX_CLOUD_INTERNAL_REST_CONTEXT_H_

#include <utility>
#include "wendax/cloud/options.h"
#include "wendax/cloud/version.h"

namespace wendax {
namespace cloud {
WENDAX_CLOUD_INLINE_NAMESPACE_BEGIN
namespace rest_internal {

class RestContext {
 public:
  explicit RestContext(Options options = {}) : options_(std::move(options)) {}

  Options const& options() const { return options_; }

 private:
  Options options_;
};

}  // namespace rest_internal
WENDAX_CLOUD_INLINE_NAMESPACE_END
}  // namespace cloud
}  // namespace wendax

#endif  // WENDAX_CLOUD_INTERNAL_REST_CONTEXT_H_
