// The randomness of the trace exporter, all of it for one choice: which
// event a span drops when it has more events than it may keep. Every
// recordable of an exporter draws through a copy of the exporter's
// random-index function from one thread-safe, entropy-seeded generator.
//
//   auto g = std::make_shared<ThreadSafeGenerator>();
//   RandomIndexFunction index([g](int n) { return (*g)(n); });
//   int i = index(10);  // uniform over 0..9
#ifndef WENDAX_CLOUD_OPENTELEMETRY_INTERNAL_RANDOM_INDEX_H_
#define WENDAX_CLOUD_OPENTELEMETRY_INTERNAL_RANDOM_INDEX_H_

#include <functional>
#include <memory>
#include <mutex>
#include <random>
#include <type_traits>
#include <utility>
#include "wendax/cloud/version.h"

namespace wendax {
namespace cloud {
WENDAX_CLOUD_INLINE_NAMESPACE_BEGIN
namespace internal {

// The generator type used by the export library.
using DefaultPRNG = std::mt19937_64;

// A freshly seeded generator: 64 words of operating-system entropy go through
// the standard seed sequence, which fills the whole generator state.
DefaultPRNG MakeDefaultPRNG();

}  // namespace internal

namespace otel_internal {

// One generator for all recordables of an exporter, which live on many
// application threads.
class ThreadSafeGenerator {
 public:
  ThreadSafeGenerator() : generator_(internal::MakeDefaultPRNG()) {}

  // An integer drawn uniformly from [0, n); n >= 1.
  int operator()(int n) {
    std::lock_guard<std::mutex> lk(mu_);
    return std::uniform_int_distribution<int>(0, n - 1)(generator_);
  }

 private:
  std::mutex mu_;
  internal::DefaultPRNG generator_;
};

// Returns an integer drawn uniformly from [0, n). Copies share one function,
// so that every recordable of an exporter draws from the exporter's generator
// and copying it for each span allocates nothing. Any callable `int(int)`
// converts to it, so that a lambda can be passed where one is expected.
class RandomIndexFunction {
 public:
  template <typename F, typename std::enable_if<
                            !std::is_same<typename std::decay<F>::type,
                                          RandomIndexFunction>::value &&
                                std::is_invocable_r<int, F&, int>::value,
                            int>::type = 0>
  RandomIndexFunction(F&& f)
      : f_(std::make_shared<std::function<int(int)> const>(
            std::forward<F>(f))) {}

  int operator()(int n) const { return (*f_)(n); }

 private:
  std::shared_ptr<std::function<int(int)> const> f_;
};

}  // namespace otel_internal
WENDAX_CLOUD_INLINE_NAMESPACE_END
}  // namespace cloud
}  // namespace wendax

#endif  // WENDAX_CLOUD_OPENTELEMETRY_INTERNAL_RANDOM_INDEX_H_
