// The list of known WENDAX_ variables and the warning for unknown ones.
#include "wendax/cloud/internal/known_variables.h"
#include <algorithm>
#include <cstddef>
#include <mutex>
#include "absl/strings/ascii.h"
#include "absl/strings/str_cat.h"
#include "wendax/cloud/internal/getenv.h"
#include "wendax/cloud/internal/quoted.h"
#include "wendax/cloud/log.h"

namespace wendax {
namespace cloud {
WENDAX_CLOUD_INLINE_NAMESPACE_BEGIN
namespace internal {
namespace {

constexpr char const* kKnownVariables[] = {
    // The connections of the exporters and of `MakeServiceChannel`.
    "WENDAX_TRACE_ENDPOINT",
    "WENDAX_MONITORING_ENDPOINT",
    "WENDAX_PLAINTEXT",
    "WENDAX_CA_CERT_FILE",
    "WENDAX_CALL_TIMEOUT_MS",
    "WENDAX_RETRY_MAX_ATTEMPTS",
    "WENDAX_RETRY_INITIAL_BACKOFF_MS",
    "WENDAX_RETRY_MAX_BACKOFF_MS",
    "WENDAX_COMPRESSION",
    // The trace exporter's delivery buffer.
    "WENDAX_BUFFER_DIR",
    "WENDAX_BUFFER_MAX_BYTES",
    // The credentials and the metadata server.
    "WENDAX_APPLICATION_CREDENTIALS",
    "WENDAX_METADATA_HOST",
    "WENDAX_METADATA_SCHEME",
    // The log.
    "WENDAX_CLOUD_ENABLE_CLOG",
    // The emulator, the examples and the development tools.
    "WENDAX_PROJECT",
    "WENDAX_DEV_BIND",
    "WENDAX_DEV_CACHE",
    "WENDAX_DEV_FORCE_ROOTFS",
    "WENDAX_DEV_PRESET",
    "WENDAX_FUZZ_JOBS",
    "WENDAX_BENCH_CPU",
};

constexpr std::string_view kPrefix = "WENDAX_";
// tools/dev reads its own family of variables, which may grow.
constexpr std::string_view kDevToolsPrefix = "WENDAX_DEV_";

// The optimal-string-alignment distance: insertions, deletions,
// substitutions and swaps of neighbouring characters each count one.
std::size_t EditDistance(std::string_view a, std::string_view b) {
  std::vector<std::vector<std::size_t>> d(
      a.size() + 1, std::vector<std::size_t>(b.size() + 1));
  for (std::size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
  for (std::size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    for (std::size_t j = 1; j <= b.size(); ++j) {
      auto const cost = a[i - 1] == b[j - 1] ? 0 : 1;
      d[i][j] =
          std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + cost});
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) {
        d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
      }
    }
  }
  return d[a.size()][b.size()];
}

// Longer names are no misspelling of a known one and are not compared, so
// that the distance table stays small.
constexpr std::size_t kMaxComparedBytes = 64;

}  // namespace

absl::Span<char const* const> KnownVariables() { return kKnownVariables; }

std::string ClosestKnownVariable(std::string_view name) {
  if (name.size() > kMaxComparedBytes) return {};
  auto const upper =
      absl::AsciiStrToUpper(absl::string_view(name.data(), name.size()));
  // The part after the prefix: a third of it may be wrong, at least one
  // character and at most three, so that short names are not matched to
  // anything at all.
  auto const suffix = upper.size() > kPrefix.size()
                          ? upper.size() - kPrefix.size()
                          : std::size_t{0};
  auto const cutoff = std::clamp<std::size_t>(suffix / 3, 1, 3);
  std::string best;
  auto best_distance = cutoff + 1;
  for (auto const* known : kKnownVariables) {
    auto const distance = EditDistance(upper, known);
    if (distance < best_distance) {
      best_distance = distance;
      best = known;
    }
  }
  return best;
}

std::vector<std::string> UnknownVariableWarnings(
    std::vector<std::string> const& names) {
  std::vector<std::string> unknown;
  for (auto const& name : names) {
    if (name.rfind(kPrefix, 0) != 0 || name.rfind(kDevToolsPrefix, 0) == 0) {
      continue;
    }
    auto const* known =
        std::find_if(std::begin(kKnownVariables), std::end(kKnownVariables),
                     [&](char const* k) { return name == k; });
    if (known == std::end(kKnownVariables)) unknown.push_back(name);
  }
  std::sort(unknown.begin(), unknown.end());
  std::vector<std::string> warnings;
  for (auto const& name : unknown) {
    if (warnings.size() + 1 == kMaxUnknownVariableWarnings &&
        unknown.size() > kMaxUnknownVariableWarnings) {
      warnings.push_back(
          absl::StrCat(unknown.size() - warnings.size(),
                       " more WENDAX_ variables are set that the libraries do "
                       "not read; they have no effect"));
      break;
    }
    auto warning = absl::StrCat(
        "The environment variable ", Quoted(name, 64),
        " is set, but the libraries do not read it; it has no effect");
    auto const closest = ClosestKnownVariable(name);
    if (!closest.empty()) {
      absl::StrAppend(&warning, ": did you mean ", closest, "?");
    }
    warnings.push_back(std::move(warning));
  }
  return warnings;
}

void WarnAboutUnknownVariablesOnce() {
  static std::once_flag once;
  std::call_once(once, [] {
    for (auto const& w : UnknownVariableWarnings(EnvNamesWithPrefix(kPrefix))) {
      WENDAX_LOG(kWarning) << w;
    }
  });
}

}  // namespace internal
WENDAX_CLOUD_INLINE_NAMESPACE_END
}  // namespace cloud
}  // namespace wendax
