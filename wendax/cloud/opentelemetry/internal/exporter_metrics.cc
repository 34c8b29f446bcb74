// The exporters' own metrics: instruments shared per meter, attributes of
// each exporter instance, and the accounting of one export.
#include "wendax/cloud/opentelemetry/internal/exporter_metrics.h"
#include <algorithm>
#include <array>
#include <map>
#include <mutex>
#include <utility>
#include <vector>
#include "absl/functional/function_ref.h"
#include "absl/strings/match.h"
#include "absl/strings/numbers.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/strip.h"
#include "opentelemetry/common/key_value_iterable_view.h"
#include "opentelemetry/context/context.h"
#include "opentelemetry/metrics/meter.h"
#include "opentelemetry/metrics/noop.h"
#include "opentelemetry/metrics/provider.h"
#include "opentelemetry/metrics/sync_instruments.h"
#include "opentelemetry/nostd/span.h"
#include "wendax/cloud/common_options.h"
#include "wendax/cloud/opentelemetry/exporter_options.h"

namespace wendax {
namespace cloud {
// Accounts for exports in OpenTelemetry instruments. Start resolves the meter provider, raises the
// inflight count and returns an Operation; the exporter reports outcomes on it, and its destructor
// counts unreported items as failed, lowers the inflight count and records the duration.
// Instruments come from a process-wide cache keyed by meter. Without a usable provider an
// Operation has no recorder and only keeps its own tally. ProcessorMetrics resolves its provider
// the same way but records at once. An Operation refers back to its ExporterMetrics, which must
// outlive it.
WENDAX_CLOUD_INLINE_NAMESPACE_BEGIN
namespace otel_internal {
namespace {

namespace metrics_api = ::opentelemetry::metrics;
namespace nostd = ::opentelemetry::nostd;
using Attribute =
    std::pair<nostd::string_view, opentelemetry::common::AttributeValue>;
using AttributeView =
    opentelemetry::common::KeyValueIterableView<nostd::span<Attribute const>>;

// Meters whose instruments are kept. Each distinct meter provider that the
// exporters have reported to takes one entry; a program changes its global
// provider rarely, if ever.
constexpr std::size_t kMaxCachedMeters = 16;

// The instruments of one meter. Creating them again from the same meter
// would register them twice, so every exporter shares them. The meter is
// held so that its address, the key of the cache, is not reused; an SDK
// meter does not keep its provider alive.
struct Instruments {
  nostd::shared_ptr<metrics_api::Meter> meter;
  // By `ExportedItem`.
  std::array<nostd::unique_ptr<metrics_api::Counter<std::uint64_t>>, 2>
      exported;
  // Indexed like `exported`: 0 for spans, 1 for metric data points.
  std::array<nostd::unique_ptr<metrics_api::UpDownCounter<std::int64_t>>, 2>
      inflight;
  // From here on one instrument serves both kinds of item; the component attributes tell the
  // exporters apart.
  nostd::unique_ptr<metrics_api::Histogram<double>> duration;
  nostd::unique_ptr<metrics_api::Counter<std::uint64_t>> processed;
  nostd::unique_ptr<metrics_api::UpDownCounter<std::int64_t>> buffer_items;
  nostd::unique_ptr<metrics_api::UpDownCounter<std::int64_t>> buffer_bytes;
};

std::shared_ptr<Instruments const> MakeInstruments(
    nostd::shared_ptr<metrics_api::Meter> meter) {
  auto i = std::make_shared<Instruments>();
  auto& m = *meter;
  // Recording uses the numeric value of ExportedItem as the index, so the order here must match
  // its enumerators.
  i->exported[0] = m.CreateUInt64Counter(
      "otel.sdk.exporter.span.exported",
      "The number of spans for which the export has finished, either "
      "successful or failed",
      "{span}");
  i->inflight[0] = m.CreateInt64UpDownCounter(
      "otel.sdk.exporter.span.inflight",
      "The number of spans which were passed to the exporter, but that have "
      "not been exported yet (neither successful, nor failed)",
      "{span}");
  i->exported[1] = m.CreateUInt64Counter(
      "otel.sdk.exporter.metric_data_point.exported",
      "The number of metric data points for which the export has finished, "
      "either successful or failed",
      "{data_point}");
  i->inflight[1] = m.CreateInt64UpDownCounter(
      "otel.sdk.exporter.metric_data_point.inflight",
      "The number of metric data points which were passed to the exporter, "
      "but that have not been exported yet (neither successful, nor failed)",
      "{data_point}");
  i->duration = m.CreateDoubleHistogram(
      "otel.sdk.exporter.operation.duration",
      "The duration of exporting a batch of telemetry records.", "s");
  i->processed = m.CreateUInt64Counter(
      "otel.sdk.processor.span.processed",
      "The number of spans for which the processing has finished, either "
      "successful or failed",
      "{span}");
  i->buffer_items = m.CreateInt64UpDownCounter(
      "wendax.exporter.buffer.items",
      "The number of spans or metric data points that the exporter keeps in "
      "its delivery buffer, to send again",
      "{item}");
  i->buffer_bytes = m.CreateInt64UpDownCounter(
      "wendax.exporter.buffer.bytes",
      "The bytes of serialized requests that the exporter keeps in its "
      "delivery buffer",
      "By");
  // Moved last, since `m` refers to the meter; the object itself lives on in the result.
  i->meter = std::move(meter);
  return i;
}

std::shared_ptr<Instruments const> InstrumentsOf(
    nostd::shared_ptr<metrics_api::Meter> meter) {
  struct Cache {
    std::mutex mu;
    // The most recently made first.
    std::vector<std::shared_ptr<Instruments const>> entries;
  };
  // Never destroyed: exporters may still export while the program exits.
  static auto& cache = *new Cache;
  // Held while the instruments are made too, so two threads that meet a new meter together cannot
  // both create them.
  std::lock_guard<std::mutex> lk(cache.mu);
  for (auto const& e : cache.entries) {
    // Comparing addresses is sound because each entry holds its meter, so a live entry's address
    // cannot belong to another one.
    if (e->meter.get() == meter.get()) return e;
  }
  auto made = MakeInstruments(std::move(meter));
  cache.entries.insert(cache.entries.begin(), made);
  // A 17th meter pushes out the entry made first, however recently it was used. Operations that
  // hold the evicted instruments keep them alive; a later export to that meter makes them anew.
  if (cache.entries.size() > kMaxCachedMeters) cache.entries.pop_back();
  return made;
}

std::string const& LibraryVersion() {
  // Never destroyed, so the reference stays valid while the program exits.
  static auto const& version = *new std::string(
      absl::StrCat(WENDAX_CLOUD_VERSION_MAJOR, ".", WENDAX_CLOUD_VERSION_MINOR,
                   ".", WENDAX_CLOUD_VERSION_PATCH));
  return version;
}

// "<type>/<n>", with n counting the instances of each type from 0.
std::string UniqueComponentName(absl::string_view type) {
  static std::mutex mu;
  // The transparent comparison lets find take the view without building a string.
  static auto& counts = *new std::map<std::string, int, std::less<>>;
  std::lock_guard<std::mutex> lk(mu);
  auto it = counts.find(type);
  if (it == counts.end()) it = counts.emplace(std::string(type), 0).first;
  // The old count goes into the name: the first two instances of a type "x" are "x/0" and "x/1".
  // Numbers are not given out again when an instance is destroyed.
  return absl::StrCat(type, "/", it->second++);
}

// False for a null provider as well, so callers must test for null themselves.
bool IsNoop(metrics_api::MeterProvider* provider) {
  return dynamic_cast<metrics_api::NoopMeterProvider*>(provider) != nullptr;
}

// Refers to the characters of `s` without copying them, so they must outlive the view.
nostd::string_view View(absl::string_view s) { return {s.data(), s.size()}; }

// Calls `f` with a component's attributes: its type and name, the server
// when there is one, and `error_type` when it is not empty.
void WithAttributes(std::string const& type, std::string const& name,
                    ServerAddress const& server, absl::string_view error_type,
                    absl::FunctionRef<void(AttributeView const&)> f) {
  // Room for the most attributes there can be: type, name, address, port and error type. The array
  // and the views in it are valid only until `f` returns.
  std::array<Attribute, 5> a;
  std::size_t n = 0;
  a[n++] = {"otel.component.type", View(type)};
  a[n++] = {"otel.component.name", View(name)};
  if (!server.address.empty()) {
    a[n++] = {"server.address", View(server.address)};
    // A negative port means that none is known; a port is never reported without its address.
    if (server.port >= 0) a[n++] = {"server.port", server.port};
  }
  if (!error_type.empty()) a[n++] = {"error.type", View(error_type)};
  f(AttributeView(nostd::span<Attribute const>(a.data(), n)));
}

// The provider that one export records into, held until it ends, and its
// instruments; both null when nothing is recorded.
struct Target {
  // Held for the whole export because the instruments do not keep the provider alive.
  nostd::shared_ptr<metrics_api::MeterProvider> provider;
  std::shared_ptr<Instruments const> instruments;
};

// The provider given as an option (`has_provider`), or else the global one.
Target Resolve(bool has_provider,
               std::weak_ptr<metrics_api::MeterProvider> const& given) {
  Target t;
  // An option that was given but has expired must not fall back to the global provider, which is
  // why `has_provider` is passed separately from the pointer.
  if (has_provider) {
    // A provider that is gone (or going: it may be exporting its last
    // collection through the exporter that reports to it) records nothing.
    auto p = given.lock();
    if (!p) return t;
    t.provider = nostd::shared_ptr<metrics_api::MeterProvider>(std::move(p));
  } else {
    // Looked up at each export, so a provider that the application installs later is used from the
    // next export on.
    t.provider = metrics_api::Provider::GetMeterProvider();
    // Until the application installs a provider there is nothing to do.
    if (!t.provider || IsNoop(t.provider.get())) return Target{};
  }
  // The SDK returns the same meter for the same scope and version, so repeated calls find their
  // instruments in the cache.
  auto meter = t.provider->GetMeter(kExporterMetricsScope, LibraryVersion());
  // A fresh Target lets go of the provider too, so that it is never held without instruments.
  if (!meter) return Target{};
  t.instruments = InstrumentsOf(std::move(meter));
  return t;
}

}  // namespace

ServerAddress ParseServerAddress(absl::string_view endpoint) {
  auto target = endpoint;
  if (absl::ConsumePrefix(&target, "dns:")) {
    // "dns://authority/host:port" names the resolver first.
    if (absl::ConsumePrefix(&target, "//")) {
      // With an empty authority the text is now "/host:443" and the slash is at 0. Without a slash
      // nothing follows the authority, so the address stays empty.
      auto const slash = target.find('/');
      target = slash == absl::string_view::npos ? absl::string_view()
                                                : target.substr(slash + 1);
    }
  } else if (absl::ConsumePrefix(&target, "ipv4:") ||
             absl::ConsumePrefix(&target, "ipv6:")) {
    // A list of addresses is reduced to its first; without a comma, find returns npos and substr
    // keeps the whole text.
    target = target.substr(0, target.find(','));
  } else if (absl::StartsWith(target, "unix:") ||
             absl::StartsWith(target, "unix-abstract:")) {
    // A socket has no port, and its scheme stays part of the address.
    return ServerAddress{std::string(endpoint), -1};
  }
  ServerAddress result;
  absl::string_view port;
  if (absl::StartsWith(target, "[")) {
    // Brackets mark an IPv6 address, whose colons would otherwise be taken for the port's:
    // "[a::b]:443" gives "a::b" and 443. Without a closing bracket the text is kept whole.
    auto const close = target.find(']');
    if (close == absl::string_view::npos) {
      return ServerAddress{std::string(target), -1};
    }
    result.address = std::string(target.substr(1, close - 1));
    auto rest = target.substr(close + 1);
    if (absl::ConsumePrefix(&rest, ":")) port = rest;
  } else if (auto const colon = target.find(':');
             colon != absl::string_view::npos &&
             target.find(':', colon + 1) == absl::string_view::npos) {
    // Reached only with exactly one colon; two or more outside brackets mean an IPv6 address
    // without a port.
    result.address = std::string(target.substr(0, colon));
    port = target.substr(colon + 1);
  } else {
    // No port, or a bare IPv6 address.
    result.address = std::string(target);
  }
  std::int64_t n = 0;
  // An empty, non-numeric or out-of-range port, such as 65536, leaves the default in place, and
  // the address is still used.
  if (absl::SimpleAtoi(port, &n) && n >= 0 && n <= 65535) result.port = n;
  return result;
}

// What an operation records into, held for the export's duration.
struct ExporterMetrics::Operation::Recorder {
  // Keeps provider and instruments alive until the operation ends, even if the cache evicts the
  // entry meanwhile.
  Target target;
  // Not owned; its names and buffer totals are used up to the end of the operation.
  ExporterMetrics const* metrics;
  std::size_t index;

  void WithAttributes(absl::string_view error_type,
                      absl::FunctionRef<void(AttributeView const&)> f) const {
    // Qualified because this member hides the function of the same name in the namespace.
    otel_internal::WithAttributes(metrics->component_type_,
                                  metrics->component_name_, metrics->server_,
                                  error_type, f);
  }
};

// Takes the next instance number for its type, so two exporters of one type report under different
// names. Whether a provider was given is stored apart from the pointer, for Resolve to tell an
// expired one from none.
ExporterMetrics::ExporterMetrics(ExportedItem item,
                                 absl::string_view component_type,
                                 Options const& options)
    : item_(item),
      component_type_(component_type),
      component_name_(UniqueComponentName(component_type)),
      server_(ParseServerAddress(options.has<EndpointOption>()
                                     ? options.get<EndpointOption>()
                                     : std::string())),
      has_provider_(options.has<otel::ExporterMeterProviderOption>()),
      provider_(options.get<otel::ExporterMeterProviderOption>()) {}

ExporterMetrics::Operation ExporterMetrics::Start(std::size_t items) const {
  auto target = Resolve(has_provider_, provider_);
  // Nothing to record into, yet the operation can be used as usual.
  if (!target.instruments) return Operation(nullptr, items);
  auto recorder = std::make_unique<Operation::Recorder>();
  recorder->target = std::move(target);
  recorder->metrics = this;
  recorder->index = static_cast<std::size_t>(item_);
  auto const& inflight =
      recorder->target.instruments->inflight[recorder->index];
  if (inflight && items != 0) {
    recorder->WithAttributes({}, [&](AttributeView const& attributes) {
      // The explicit empty context keeps the measurement from being tied to whatever span is
      // active in the calling thread.
      inflight->Add(static_cast<std::int64_t>(items), attributes,
                    opentelemetry::context::Context{});
    });
  }
  return Operation(std::move(recorder), items);
}

// All items start as unreported in `left_`. The clock is read only when there is a recorder to use
// it.
ExporterMetrics::Operation::Operation(std::unique_ptr<Recorder> recorder,
                                      std::size_t items)
    : recorder_(std::move(recorder)),
      items_(items),
      left_(items),
      start_(recorder_ ? std::chrono::steady_clock::now()
                       : std::chrono::steady_clock::time_point()) {}

// Moving the recorder leaves `other` without one, so its destructor returns at once and the export
// is accounted for only once.
ExporterMetrics::Operation::Operation(Operation&& other) noexcept
    : recorder_(std::move(other.recorder_)),
      items_(other.items_),
      left_(other.left_),
      error_type_(std::move(other.error_type_)),
      start_(other.start_) {}

ExporterMetrics::Operation::~Operation() {
  if (!recorder_) return;
  // Must precede the duration, as it may set the error type recorded there. After Start(10) and
  // Succeeded(7), the remaining 3 are counted as failed here.
  if (left_ != 0) Count(left_, kErrorOther);
  auto const& r = *recorder_;
  auto const& inflight = r.target.instruments->inflight[r.index];
  if (inflight && items_ != 0) {
    // The attributes must equal those used in Start, without an error type; otherwise the two
    // amounts would land in different series and never cancel out.
    r.WithAttributes({}, [&](AttributeView const& attributes) {
      // Takes back all the items that Start added, whatever became of them. The cast comes before
      // the minus because negating an unsigned value would wrap around.
      inflight->Add(-static_cast<std::int64_t>(items_), attributes,
                    opentelemetry::context::Context{});
    });
  }
  if (auto const& duration = r.target.instruments->duration) {
    auto const seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start_)
            .count();
    // Carries the first error of the operation, or no error attribute when none was reported.
    r.WithAttributes(error_type_, [&](AttributeView const& attributes) {
      duration->Record(seconds, attributes, opentelemetry::context::Context{});
    });
  }
}

// An empty error type stands for success and leaves the error attribute out.
void ExporterMetrics::Operation::Succeeded(std::size_t n) { Count(n, {}); }

void ExporterMetrics::Operation::Failed(std::size_t n,
                                        absl::string_view error_type) {
  // An empty type would be counted as a success, so it is replaced.
  Count(n, error_type.empty() ? absl::string_view(kErrorOther) : error_type);
}

void ExporterMetrics::Operation::Finished(std::size_t n, Status const& status) {
  if (status.ok()) return Succeeded(n);
  // The code's name is only spelt out when it is recorded.
  if (!recorder_) return Count(n, kErrorOther);
  Failed(n, StatusCodeToString(status.code()));
}

void ExporterMetrics::Operation::Kept(std::size_t n) {
  // Kept items leave the tally without being counted as exported, so the destructor does not
  // report them as failed. The minimum stops the unsigned count from wrapping: with 3 left,
  // keeping 5 leaves 0.
  left_ -= (std::min)(n, left_);
}

void ExporterMetrics::Operation::Settled(std::size_t n,
                                         absl::string_view error_type) {
  // Unlike Count, this neither checks nor lowers `left_`, so `n` may exceed what this operation
  // still has to report. An empty error type means success here.
  if (!recorder_ || n == 0) return;
  if (!error_type.empty() && error_type_.empty()) {
    error_type_ = std::string(error_type);
  }
  auto const& r = *recorder_;
  auto const& exported = r.target.instruments->exported[r.index];
  if (!exported) return;
  r.WithAttributes(error_type, [&](AttributeView const& attributes) {
    exported->Add(static_cast<std::uint64_t>(n), attributes,
                  opentelemetry::context::Context{});
  });
}

void ExporterMetrics::Operation::BufferHolds(std::uint64_t items,
                                             std::uint64_t bytes) {
  if (!recorder_) return;
  auto const& r = *recorder_;
  // An up-down counter takes changes, not totals: if 30 was reported and 12 are held now, it adds
  // -18. The reported totals live in the ExporterMetrics and so carry over between operations;
  // they are plain integers, so calls for one exporter must not overlap.
  auto const move = [&](auto const& counter, std::int64_t& reported,
                        std::uint64_t now) {
    auto const delta = static_cast<std::int64_t>(now) - reported;
    // Returns before `reported` is updated, so without a counter the change stays due.
    if (!counter || delta == 0) return;
    reported = static_cast<std::int64_t>(now);
    r.WithAttributes({}, [&](AttributeView const& attributes) {
      counter->Add(delta, attributes, opentelemetry::context::Context{});
    });
  };
  move(r.target.instruments->buffer_items, r.metrics->buffer_items_, items);
  move(r.target.instruments->buffer_bytes, r.metrics->buffer_bytes_, bytes);
}

void ExporterMetrics::Operation::Count(std::size_t n,
                                       absl::string_view error_type) {
  // An item is counted once, however often an exporter reports it.
  n = (std::min)(n, left_);
  // Lowered even when nothing is recorded. With 10 items, Succeeded(8) followed by Failed(5)
  // counts 8 and then 2.
  left_ -= n;
  if (!recorder_) return;
  // Comes before the check for zero, so a failure reported for an empty export, or after all items
  // were counted, still marks the duration.
  if (!error_type.empty() && error_type_.empty()) {
    error_type_ = std::string(error_type);
  }
  if (n == 0) return;
  auto const& r = *recorder_;
  auto const& exported = r.target.instruments->exported[r.index];
  if (!exported) return;
  r.WithAttributes(error_type, [&](AttributeView const& attributes) {
    exported->Add(static_cast<std::uint64_t>(n), attributes,
                  opentelemetry::context::Context{});
  });
}

// Instance numbers come from the same table that the exporters use, keyed by type.
ProcessorMetrics::ProcessorMetrics(absl::string_view component_type,
                                   Options const& options)
    : component_type_(component_type),
      component_name_(UniqueComponentName(component_type)),
      has_provider_(options.has<otel::ExporterMeterProviderOption>()),
      provider_(options.get<otel::ExporterMeterProviderOption>()) {}

void ProcessorMetrics::Processed(std::size_t succeeded, std::size_t failed,
                                 absl::string_view error_type) const {
  if (succeeded == 0 && failed == 0) return;
  // Resolved for each call; the local target holds the provider until the counts are added.
  auto const target = Resolve(has_provider_, provider_);
  if (!target.instruments || !target.instruments->processed) return;
  auto const& processed = target.instruments->processed;
  auto const record = [&](std::size_t n, absl::string_view type) {
    if (n == 0) return;
    // The empty address leaves out the server attributes, as a processor talks to no server.
    WithAttributes(component_type_, component_name_, ServerAddress{}, type,
                   [&](AttributeView const& attributes) {
                     processed->Add(static_cast<std::uint64_t>(n), attributes,
                                    opentelemetry::context::Context{});
                   });
  };
  // Successes and failures go to the same counter and differ only in the error attribute; a part
  // that is zero adds nothing.
  record(succeeded, {});
  record(failed,
         error_type.empty() ? absl::string_view(kErrorOther) : error_type);
}

}  // namespace otel_internal
WENDAX_CLOUD_INLINE_NAMESPACE_END
}  // namespace cloud
}  // namespace wendax
