// The emulator's readable summary of what it received: each trace as a tree
// of spans, a table of the latest value of every time series, and the count
// of requests by method and answer.
#ifndef WENDAX_CLOUD_EMULATOR_SUMMARY_H_
#define WENDAX_CLOUD_EMULATOR_SUMMARY_H_

#include <string>
#include "emulator/recorder.h"
#include "wendax/cloud/version.h"

namespace wendax {
namespace cloud {
WENDAX_CLOUD_INLINE_NAMESPACE_BEGIN
namespace emulator {

// One block per trace, in order of arrival: every span indented under its
// parent (children by start time) with kind, duration, status, its most
// useful attributes and its events; root spans also show their monitored
// resource and detected resource attributes. A span whose parent never
// arrived is shown as a root, marked as such.
std::string RenderTraces(Recording const& recording);

// One row per time series (metric type, labels and monitored resource), with
// kind, value type, the value of its latest point (count and mean for a
// distribution) and the number of writes; then the monitored resources.
std::string RenderTimeSeries(Recording const& recording);

// Requests by method, with the number of each answer and, for gRPC calls,
// how many carried a valid, expired, unknown or missing access token.
std::string RenderRequests(Recording const& recording);

// All three, with headings.
std::string RenderSummary(Recording const& recording);

}  // namespace emulator
WENDAX_CLOUD_INLINE_NAMESPACE_END
}  // namespace cloud
}  // namespace wendax

#endif  // WENDAX_CLOUD_EMULATOR_SUMMARY_H_
