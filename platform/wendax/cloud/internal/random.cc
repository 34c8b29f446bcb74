// Entropy from the operating system for seeding pseudo-random generators.
#include "wendax/cloud/internal/random.h"
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <functional>
#include <random>

namespace wendax {
namespace cloud {
WENDAX_CLOUD_INLINE_NAMESPACE_BEGIN
namespace internal {
namespace {

// getentropy() hands out at most this many bytes per call.
constexpr std::size_t kMaxEntropyChunk = 256;

}  // namespace

std::vector<std::uint32_t> FetchEntropy(std::size_t n) {
  std::vector<std::uint32_t> words(n);
  auto* bytes = reinterpret_cast<unsigned char*>(words.data());
  auto remaining = n * sizeof(std::uint32_t);
  while (remaining != 0) {
    auto const chunk = std::min(remaining, kMaxEntropyChunk);
    if (::getentropy(bytes, chunk) != 0) {
      if (errno == EINTR) continue;
      // The system call is missing or failed: take the rest from the
      // standard library's non-deterministic source, which also reads the
      // operating system's entropy.
      std::random_device rd;
      auto const first = words.size() - remaining / sizeof(std::uint32_t);
      std::generate(words.begin() + first, words.end(), std::ref(rd));
      return words;
    }
    bytes += chunk;
    remaining -= chunk;
  }
  return words;
}

}  // namespace internal
WENDAX_CLOUD_INLINE_NAMESPACE_END
}  // namespace cloud
}  // namespace wendax
