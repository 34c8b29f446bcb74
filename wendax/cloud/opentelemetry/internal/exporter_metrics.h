// The exporters' own metrics, named and shaped as OpenTelemetry's semantic
// conventions for SDK metrics have them: the spans or metric points exported
// (`otel.sdk.exporter.*.exported`, with `error.type` on those lost), those in
// flight (`otel.sdk.exporter.*.inflight`) and the duration of each export
// (`otel.sdk.exporter.operation.duration`, in seconds).
//
//   ExporterMetrics metrics(ExportedItem::kSpan, "my_span_exporter",
//                           connection_options);
//   // In Export():
//   auto operation = metrics.Start(spans.size());
//   operation.Failed(1, kErrorTooLarge);        // dropped before sending
//   operation.Finished(sent, status);           // after the last attempt
//   // Whatever was not accounted for counts as failed when it goes.
#ifndef WENDAX_CLOUD_OPENTELEMETRY_INTERNAL_EXPORTER_METRICS_H_
#define WENDAX_CLOUD_OPENTELEMETRY_INTERNAL_EXPORTER_METRICS_H_

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include "absl/strings/string_view.h"
#include "opentelemetry/metrics/meter_provider.h"
#include "wendax/cloud/options.h"
#include "wendax/cloud/status.h"
#include "wendax/cloud/version.h"

namespace wendax {
namespace cloud {
WENDAX_CLOUD_INLINE_NAMESPACE_BEGIN
namespace otel_internal {

// What an exporter exports, which chooses its counters.
enum class ExportedItem { kSpan, kMetricDataPoint };

// `error.type` values of our own, for items that are lost without the
// service ever answering for them.
// Larger than a request may be, even after cutting its texts.
inline constexpr char kErrorTooLarge[] = "too_large";
// A value that the service would refuse (NaN sums, bounds out of order...).
inline constexpr char kErrorInvalidValue[] = "invalid_value";
// A span that its recordable could not build.
inline constexpr char kErrorInvalidSpan[] = "invalid_span";
// Left the delivery buffer unsent: the oldest, to make room; older than the
// buffer's age bound; a kept request that could not be read back; still
// buffered when the exporter shut down without a directory to leave it in.
inline constexpr char kErrorBufferFull[] = "buffer_full";
inline constexpr char kErrorTooOld[] = "too_old";
inline constexpr char kErrorUnreadable[] = "unreadable";
inline constexpr char kErrorShutdown[] = "shutdown";
// Anything else; the conventions reserve this value for it.
inline constexpr char kErrorOther[] = "_OTHER";

// The scope of the meter that records the exporters' metrics.
inline constexpr char kExporterMetricsScope[] = "wendax_otel_export";

// "host" and port of a gRPC target such as "host:443", "[::1]:443" or
// "dns:///host:443"; the port is -1 when the target names none.
struct ServerAddress {
  std::string address;
  std::int64_t port = -1;
};
ServerAddress ParseServerAddress(absl::string_view endpoint);

// The metrics of one exporter instance. Each export takes the meter provider
// of `ExporterMeterProviderOption` when the options had one (and it still
// lives), else OpenTelemetry's global meter provider as it is then. The
// instruments are made once per meter and shared by all exporters.
class ExporterMetrics {
 public:
  // `options` are the exporter's connection options: `EndpointOption` gives
  // `server.address` and `server.port`. `component_type` is
  // `otel.component.type`; `otel.component.name` is that type followed by
  // "/" and a number unique among the instances of the type.
  ExporterMetrics(ExportedItem item, absl::string_view component_type,
                  Options const& options);

  // One export of a batch of items. Every item is counted exactly once, as
  // exported or as failed; items not accounted for when the operation ends
  // count as failed with `kErrorOther`. Ending it records the export's
  // duration, with the first failure's `error.type`, and takes its items
  // out of flight. Not thread-safe: an exporter exports one batch at a time.
  class Operation {
   public:
    Operation(Operation&&) noexcept;
    Operation& operator=(Operation&&) = delete;
    Operation(Operation const&) = delete;
    Operation& operator=(Operation const&) = delete;
    ~Operation();

    // `n` items that the service accepted.
    void Succeeded(std::size_t n);
    // `n` items lost for `error_type`.
    void Failed(std::size_t n, absl::string_view error_type);
    // `n` items of a request that ended with `status`, after its last
    // attempt: failed ones carry the status code's name.
    void Finished(std::size_t n, Status const& status);
    // `n` items of this export kept in the delivery buffer: they are counted
    // when they leave it, by a later operation.
    void Kept(std::size_t n);
    // `n` items that left the delivery buffer: delivered when `error_type`
    // is empty, else lost for it. Not items of this export's batch.
    void Settled(std::size_t n, absl::string_view error_type);
    // What the delivery buffer holds now, after this export.
    void BufferHolds(std::uint64_t items, std::uint64_t bytes);

   private:
    friend class ExporterMetrics;
    struct Recorder;
    Operation(std::unique_ptr<Recorder> recorder, std::size_t items);
    void Count(std::size_t n, absl::string_view error_type);

    // Null when nothing is recorded (and after a move).
    std::unique_ptr<Recorder> recorder_;
    std::size_t items_;
    std::size_t left_;
    std::string error_type_;
    std::chrono::steady_clock::time_point start_;
  };

  // Starts the export of `items` items: they are in flight until the
  // operation ends.
  Operation Start(std::size_t items) const;

  std::string const& component_name() const { return component_name_; }

 private:
  // What the buffer's up-down counters were last moved to; operations of
  // one exporter never overlap.
  mutable std::int64_t buffer_items_ = 0;
  mutable std::int64_t buffer_bytes_ = 0;
  ExportedItem item_;
  std::string component_type_;
  std::string component_name_;
  ServerAddress server_;
  bool has_provider_;
  std::weak_ptr<opentelemetry::metrics::MeterProvider> provider_;
};

// The metric of a span processor, `otel.sdk.processor.span.processed`: the
// spans it handed to its exporter and those it lost. Recorded into the same
// provider as the exporters' metrics.
class ProcessorMetrics {
 public:
  ProcessorMetrics(absl::string_view component_type, Options const& options);

  // `succeeded` spans handed on, and `failed` ones lost for `error_type`.
  void Processed(std::size_t succeeded, std::size_t failed = 0,
                 absl::string_view error_type = {}) const;

  std::string const& component_name() const { return component_name_; }

 private:
  std::string component_type_;
  std::string component_name_;
  bool has_provider_;
  std::weak_ptr<opentelemetry::metrics::MeterProvider> provider_;
};

}  // namespace otel_internal
WENDAX_CLOUD_INLINE_NAMESPACE_END
}  // namespace cloud
}  // namespace wendax

#endif  // WENDAX_CLOUD_OPENTELEMETRY_INTERNAL_EXPORTER_METRICS_H_
