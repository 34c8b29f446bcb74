// Connection options resolved once per connection, and the factories'
// warning about options they do not read.
#include "wendax/cloud/opentelemetry/internal/connection_options.h"
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>
#include "absl/strings/ascii.h"
#include "absl/strings/match.h"
#include "absl/strings/numbers.h"
#include "absl/strings/str_join.h"
#include "absl/strings/strip.h"
#include "wendax/cloud/common_options.h"
#include "wendax/cloud/credentials.h"
#include "wendax/cloud/credentials_options.h"
#include "wendax/cloud/grpc_options.h"
#include "wendax/cloud/internal/credentials_impl.h"
#include "wendax/cloud/internal/getenv.h"
#include "wendax/cloud/internal/host_port.h"
#include "wendax/cloud/internal/quoted.h"
#include "wendax/cloud/log.h"
#include "wendax/cloud/opentelemetry/basic_tracing.h"
#include "wendax/cloud/opentelemetry/buffer_options.h"
#include "wendax/cloud/opentelemetry/exporter_options.h"
#include "wendax/cloud/opentelemetry/internal/monitoring_exporter.h"
#include "wendax/cloud/opentelemetry/monitoring_exporter.h"
#include "wendax/cloud/opentelemetry/resource_detector.h"
#include "wendax/cloud/retry_options.h"

namespace wendax {
namespace cloud {
// Fills in connection options from WENDAX_* variables and supplies connections that answer their
// calls with a fixed status. ResolveConnectionOptions() passes one Options object through the
// *FromEnvironment() steps, and a step leaves alone what is already set. A bad endpoint or CA file
// comes back as an error status; other malformed values are logged and dropped. Order matters: the
// endpoint step precedes the plaintext step, which logs the endpoint, and the default credentials
// come last. Separately, a table of options and reader bits drives WarnAboutUnreadOptions().
WENDAX_CLOUD_INLINE_NAMESPACE_BEGIN
namespace otel_internal {
namespace {

// Longer deadlines are surely a typo, and would overflow the deadline
// arithmetic long before they could matter.
constexpr std::int64_t kMaxCallTimeoutMs = 24 * 60 * 60 * 1000;

// Longer values are no host name (253 bytes at most) with a port.
constexpr std::size_t kMaxEndpointBytes = 261;

// A refused value as it goes into a message: escaped, and cut when long.
std::string Shown(std::string const& value) {
  return internal::Quoted(value, 64);
}

// Used for message text only. Whatever is not kTracing is called "monitoring", so a new Service
// value would need its own case here.
char const* ServiceName(Service service) {
  return service == Service::kTracing ? "tracing" : "monitoring";
}

// Back-off delays longer than a minute would outlast any sensible deadline.
constexpr std::int64_t kMaxBackoffMs = 60 * 1000;

// Sets `T` from the whole number of milliseconds in `variable` (1 to
// kMaxBackoffMs) unless the caller set it.
template <typename T>
void BackoffFromEnvironment(Options& options, char const* variable,
                            Service service) {
  // A caller's value ends the step before the variable is read, so a malformed variable goes
  // unreported in that case.
  if (options.has<T>()) return;
  auto value = internal::GetNonEmptyEnv(variable);
  if (!value) return;
  std::int64_t ms = 0;
  // SimpleAtoi fails on text that is not an integer and on overflow, and the short circuit keeps
  // `ms` from being used after a failure. "60000" is accepted; "0", "60001" and "1.5" fall through
  // to the warning and leave the option unset.
  if (absl::SimpleAtoi(*value, &ms) && ms > 0 && ms <= kMaxBackoffMs) {
    options.set<T>(std::chrono::milliseconds(ms));
    return;
  }
  WENDAX_LOG(kWarning) << variable << "=" << Shown(*value)
                       << " is ignored: it is not a whole number of "
                          "milliseconds from 1 to "
                       << kMaxBackoffMs << "; the " << ServiceName(service)
                       << " service calls use the default";
}

}  // namespace

bool IsValidEndpoint(std::string const& value) {
  if (value.empty() || value.size() > kMaxEndpointBytes) return false;
  absl::string_view rest = value;
  // gRPC's own form of a DNS target is as good as the plain one.
  absl::ConsumePrefix(&rest, "dns:///");
  // The view is rebuilt from pointer and size because absl::string_view and std::string_view can
  // be distinct types, depending on how Abseil is built.
  return internal::IsHostAndPort(std::string_view(rest.data(), rest.size()));
}

// An OK status covers three outcomes: the caller set the endpoint, the variable is unset or empty,
// or its value was stored. A caller's endpoint is not validated here. On an error `options` stays
// without an endpoint, so the caller must heed the status, or the connection could go to the
// default one.
Status EndpointFromEnvironment(Options& options, Service service) {
  if (options.has<EndpointOption>()) return Status{};
  auto const* variable = service == Service::kTracing
                             ? "WENDAX_TRACE_ENDPOINT"
                             : "WENDAX_MONITORING_ENDPOINT";
  auto endpoint = internal::GetNonEmptyEnv(variable);
  if (!endpoint) return Status{};
  if (IsValidEndpoint(*endpoint)) {
    options.set<EndpointOption>(*std::move(endpoint));
    return Status{};
  }
  // Built once, so that the log and the status that failing calls return show the same text.
  auto const message =
      std::string(variable) + "=" + Shown(*endpoint) +
      " is refused: it is not a host or host:port with a port from 1 to "
      "65535; the " +
      ServiceName(service) +
      " connection sends nothing, rather than fall back to the default "
      "endpoint, until it is corrected or unset";
  WENDAX_LOG(kWarning) << message;
  return Status(StatusCode::kInvalidArgument, message);
}

void PlaintextFromEnvironment(Options& options, Service service) {
  // A GrpcCredentialOption counts by its presence, a CredentialsOption only when it is not null.
  // CredentialsFromEnvironment() uses the same test; the two must agree on what counts as
  // credentials named by the caller.
  if (options.has<GrpcCredentialOption>() ||
      options.get<CredentialsOption>() != nullptr) {
    return;
  }
  auto plaintext = internal::GetNonEmptyEnv("WENDAX_PLAINTEXT");
  if (!plaintext) return;
  // The comparison is exact, so "true", "yes" or "1 " does not turn TLS off but ends in the
  // warning below.
  if (*plaintext == "1") {
    options.set<CredentialsOption>(MakeInsecureCredentials());
    // The endpoint is named only if the options already hold it, from the caller or from
    // EndpointFromEnvironment(). Run before that step, this message would omit an endpoint that
    // comes from the environment.
    WENDAX_LOG(kInfo) << "The " << ServiceName(service) << " service connection"
                      << (options.has<EndpointOption>()
                              ? " to " + options.get<EndpointOption>()
                              : std::string{})
                      << " uses plaintext, without TLS, because "
                         "WENDAX_PLAINTEXT=1";
  } else if (*plaintext != "0") {
    WENDAX_LOG(kWarning) << "WENDAX_PLAINTEXT=" << Shown(*plaintext)
                         << " is ignored: only 1 switches TLS off (0 keeps "
                            "it); the "
                         << ServiceName(service)
                         << " service connection uses TLS";
  }
}

void CallTimeoutFromEnvironment(Options& options, Service service) {
  if (options.has<CallTimeoutOption>()) return;
  auto timeout = internal::GetNonEmptyEnv("WENDAX_CALL_TIMEOUT_MS");
  if (!timeout) return;
  std::int64_t ms = 0;
  // Out-of-range values are dropped, not cut to the limit as the OTEL_BSP_* durations are:
  // "86400000" is stored, while "86400001" leaves the option unset.
  if (absl::SimpleAtoi(*timeout, &ms) && ms > 0 && ms <= kMaxCallTimeoutMs) {
    options.set<CallTimeoutOption>(std::chrono::milliseconds(ms));
    return;
  }
  WENDAX_LOG(kWarning)
      << "WENDAX_CALL_TIMEOUT_MS=" << Shown(*timeout)
      << " is ignored: it is not a whole number of milliseconds from 1 to "
      << kMaxCallTimeoutMs << "; the " << ServiceName(service)
      << " service calls use their default deadline";
}

// Takes no Service, since one variable serves both services and the message names neither. As with
// the endpoint, OK also means that nothing had to be done.
Status CaCertFileFromEnvironment(Options& options) {
  if (options.has<CaCertFileOption>()) return Status{};
  auto file = internal::GetNonEmptyEnv("WENDAX_CA_CERT_FILE");
  if (!file) return Status{};
  // The file is read here only to find out early whether it is usable. The contents are then
  // discarded and the option stores the path.
  auto roots = internal::ReadTrustedRoots(*file);
  if (!roots) {
    auto const message = "WENDAX_CA_CERT_FILE=" + Shown(*file) +
                         " is refused: " + roots.status().message();
    WENDAX_LOG(kWarning) << message;
    return Status(StatusCode::kInvalidArgument, message);
  }
  options.set<CaCertFileOption>(*std::move(file));
  return Status{};
}

// Must run after PlaintextFromEnvironment(). In the reverse order the default credentials would
// already be set, and WENDAX_PLAINTEXT=1 would be passed over without a word.
void CredentialsFromEnvironment(Options& options,
                                std::string const& metadata_host) {
  if (options.has<GrpcCredentialOption>() ||
      options.get<CredentialsOption>() != nullptr) {
    return;
  }
  options.set<CredentialsOption>(
      internal::MakeDefaultCredentials(metadata_host));
}

// The three settings are handled independently, so a malformed attempt count does not keep the
// back-off variables from being read, and each malformed value gets its own warning.
void RetryFromEnvironment(Options& options, Service service) {
  if (!options.has<RetryMaxAttemptsOption>()) {
    if (auto value = internal::GetNonEmptyEnv("WENDAX_RETRY_MAX_ATTEMPTS")) {
      int attempts = 0;
      // "1" and "5" are the ends of the accepted range; "0" and "6" are refused and leave the
      // option unset.
      if (absl::SimpleAtoi(*value, &attempts) && attempts >= 1 &&
          attempts <= 5) {
        options.set<RetryMaxAttemptsOption>(attempts);
      } else {
        WENDAX_LOG(kWarning)
            << "WENDAX_RETRY_MAX_ATTEMPTS=" << Shown(*value)
            << " is ignored: it is not a whole number from 1 to 5; the "
            << ServiceName(service) << " service calls make up to 5 attempts";
      }
    }
  }
  BackoffFromEnvironment<RetryInitialBackoffOption>(
      options, "WENDAX_RETRY_INITIAL_BACKOFF_MS", service);
  BackoffFromEnvironment<RetryMaxBackoffOption>(
      options, "WENDAX_RETRY_MAX_BACKOFF_MS", service);
}

void CompressionFromEnvironment(Options& options, Service service) {
  if (options.has<CompressionOption>()) return;
  auto value = internal::GetNonEmptyEnv("WENDAX_COMPRESSION");
  if (!value) return;
  // Lower case serves the comparison only; the warning shows the value as it was written. Spaces
  // are not trimmed, so "GZIP" matches but " gzip" does not.
  auto const lower = absl::AsciiStrToLower(*value);
  if (lower == "gzip") {
    options.set<CompressionOption>(Compression::kGzip);
  } else if (lower == "none") {
    options.set<CompressionOption>(Compression::kNone);
  } else {
    WENDAX_LOG(kWarning) << "WENDAX_COMPRESSION=" << Shown(*value)
                         << " is ignored: it is neither gzip nor none; the "
                         << ServiceName(service)
                         << " service requests are not compressed";
  }
}

void BufferFromEnvironment(Options& options) {
  if (!options.has<otel::BufferMaxBytesOption>()) {
    if (auto value = internal::GetNonEmptyEnv("WENDAX_BUFFER_MAX_BYTES")) {
      std::uint64_t bytes = 0;
      // Zero is accepted here, unlike in the timeout and back-off variables. The target is
      // unsigned, so "-1" fails to parse instead of wrapping to a huge bound.
      if (absl::SimpleAtoi(*value, &bytes) && bytes <= kMaxBufferBytes) {
        options.set<otel::BufferMaxBytesOption>(
            static_cast<std::size_t>(bytes));
      } else {
        WENDAX_LOG(kWarning)
            << "WENDAX_BUFFER_MAX_BYTES=" << Shown(*value)
            << " is ignored: it is not a whole number of bytes from 0 to "
            << kMaxBufferBytes << "; the delivery buffer holds up to "
            << kDefaultBufferMaxBytes << " bytes";
      }
    }
  }
  if (!options.has<otel::BufferDirectoryOption>()) {
    // The directory is stored as given, with no check here that it exists or can be written.
    if (auto value = internal::GetNonEmptyEnv("WENDAX_BUFFER_DIR")) {
      options.set<otel::BufferDirectoryOption>(*std::move(value));
    }
  }
}

// `options` is taken by value, so the steps edit a private copy and the caller's object keeps its
// state.
StatusOr<Options> ResolveConnectionOptions(Options options, Service service,
                                           std::string const& metadata_host) {
  // Every variable is read, so that each malformed one is reported.
  auto endpoint = EndpointFromEnvironment(options, service);
  PlaintextFromEnvironment(options, service);
  CallTimeoutFromEnvironment(options, service);
  RetryFromEnvironment(options, service);
  CompressionFromEnvironment(options, service);
  // The delivery buffer belongs to tracing connections, so for monitoring its variables are
  // neither read nor reported.
  if (service == Service::kTracing) BufferFromEnvironment(options);
  auto roots = CaCertFileFromEnvironment(options);
  // Both checks wait until the variables have been read. If the endpoint and the CA file are both
  // bad, both are in the log, but the returned status is the endpoint's.
  if (!endpoint.ok()) return endpoint;
  if (!roots.ok()) return roots;
  // Placed after the error returns, so no default credentials are made for a connection that will
  // not be used.
  CredentialsFromEnvironment(options, metadata_host);
  return options;
}

namespace {

// Stands in for a real connection when the options cannot be resolved: it ignores the request and
// returns a copy of the stored status. The status should be an error, because an OK one would
// report spans as written that were never sent.
class FailingTraceConnection : public trace_v2::TraceServiceConnection {
 public:
  explicit FailingTraceConnection(Status status) : status_(std::move(status)) {}
  Status BatchWriteSpans(
      wendax::devtools::spanvault::v2::BatchWriteSpansRequest const&) override {
    return status_;
  }

 private:
  Status status_;
};

// The metric counterpart of FailingTraceConnection. Both ways of writing time series return the
// same status, so it makes no difference to the result which one an exporter uses.
class FailingMetricConnection : public monitoring_v3::MetricServiceConnection {
 public:
  explicit FailingMetricConnection(Status status)
      : status_(std::move(status)) {}
  Status CreateTimeSeries(
      wendax::monitoring::v3::CreateTimeSeriesRequest const&) override {
    return status_;
  }
  Status CreateServiceTimeSeries(
      wendax::monitoring::v3::CreateTimeSeriesRequest const&) override {
    return status_;
  }

 private:
  Status status_;
};

}  // namespace

// Callers get the base interface, so they can use the result wherever a real connection is
// expected while the class stays private to this source.
std::shared_ptr<trace_v2::TraceServiceConnection> MakeFailingTraceConnection(
    Status status) {
  return std::make_shared<FailingTraceConnection>(std::move(status));
}

std::shared_ptr<monitoring_v3::MetricServiceConnection>
MakeFailingMetricConnection(Status status) {
  return std::make_shared<FailingMetricConnection>(std::move(status));
}

namespace {

// Bits of the factories that read an option.
constexpr unsigned Bit(Factory f) { return 1u << static_cast<unsigned>(f); }
// The factories that make their own connection. With the enumerators numbered from 0, the bits are
// 1, 2 and 8, so the mask is 11.
constexpr unsigned kConnection = Bit(Factory::kTraceExporter) |
                                 Bit(Factory::kMonitoringExporter) |
                                 Bit(Factory::kBasicTracing);
// Both overloads of the monitoring exporter factory: 2 | 4 = 6.
constexpr unsigned kMetrics = Bit(Factory::kMonitoringExporter) |
                              Bit(Factory::kMonitoringExporterOnConnection);

// One row of the table below: the name as the warning prints it, a test for presence, and a mask
// with one bit per factory that reads the option.
struct KnownOption {
  char const* name;
  bool (*present)(Options const&);
  unsigned readers;
};

// Options are looked up by type at compile time. Instantiating this template for an option gives a
// plain function pointer, so that a run-time table can ask about options of different types.
template <typename T>
bool Has(Options const& options) {
  return options.has<T>();
}

// WarnAboutUnreadOptions() knows only the options listed here, so a new option needs a row, and a
// factory that starts or stops reading one needs its bit changed. The row order is the order of
// names in the warning.
KnownOption const kKnownOptions[] = {
    {"EndpointOption", Has<EndpointOption>, kConnection},
    {"GrpcCredentialOption", Has<GrpcCredentialOption>, kConnection},
    {"CredentialsOption", Has<CredentialsOption>, kConnection},
    {"CaCertFileOption", Has<CaCertFileOption>, kConnection},
    // The exporter on a caller's connection bounds each export with it.
    {"CallTimeoutOption", Has<CallTimeoutOption>,
     kConnection | Bit(Factory::kMonitoringExporterOnConnection)},
    {"UserAgentProductsOption", Has<UserAgentProductsOption>, kConnection},
    {"RetryMaxAttemptsOption", Has<RetryMaxAttemptsOption>, kConnection},
    {"RetryInitialBackoffOption", Has<RetryInitialBackoffOption>, kConnection},
    {"RetryMaxBackoffOption", Has<RetryMaxBackoffOption>, kConnection},
    {"CompressionOption", Has<CompressionOption>, kConnection},
    {"MaxRequestBytesOption", Has<MaxRequestBytesOption>,
     kConnection | Bit(Factory::kMonitoringExporterOnConnection)},
    {"BufferMaxBytesOption", Has<otel::BufferMaxBytesOption>,
     Bit(Factory::kTraceExporter) | Bit(Factory::kBasicTracing)},
    {"BufferDirectoryOption", Has<otel::BufferDirectoryOption>,
     Bit(Factory::kTraceExporter) | Bit(Factory::kBasicTracing)},
    {"BasicTracingRateOption", Has<otel::BasicTracingRateOption>,
     Bit(Factory::kBasicTracing)},
    {"BasicTracingResourceOption", Has<otel::BasicTracingResourceOption>,
     Bit(Factory::kBasicTracing)},
    {"BasicTracingSamplerOption", Has<otel::BasicTracingSamplerOption>,
     Bit(Factory::kBasicTracing)},
    {"MetricNameFormatterOption", Has<otel::MetricNameFormatterOption>,
     kMetrics},
    {"ServiceTimeSeriesOption", Has<otel::ServiceTimeSeriesOption>, kMetrics},
    {"MonitoredResourceOption", Has<otel::MonitoredResourceOption>, kMetrics},
    {"ResourceFilterDataFnOption", Has<ResourceFilterDataFnOption>, kMetrics},
    {"ExporterMeterProviderOption", Has<otel::ExporterMeterProviderOption>,
     kConnection | Bit(Factory::kMonitoringExporterOnConnection)},
    {"MetadataHostOption", Has<otel::MetadataHostOption>,
     Bit(Factory::kBasicTracing) | Bit(Factory::kResourceDetector)},
};

// Tells the two MakeMonitoringExporter overloads apart by their parameters, since they read
// different options. The switch has no default, so compilers can warn when a new Factory value
// lacks a case.
char const* FactoryName(Factory factory) {
  switch (factory) {
    case Factory::kTraceExporter:
      return "MakeTraceExporter";
    case Factory::kMonitoringExporter:
      return "MakeMonitoringExporter(project, options)";
    case Factory::kMonitoringExporterOnConnection:
      return "MakeMonitoringExporter(project, connection, options)";
    case Factory::kBasicTracing:
      return "ConfigureBasicTracing";
    case Factory::kResourceDetector:
      return "MakeResourceDetector";
  }
  return "";
}

}  // namespace

// For example, with EndpointOption and BufferDirectoryOption given to
// kMonitoringExporterOnConnection (bit 4), the masks 11 and 9 both lack that bit, so one warning
// names the two. CallTimeoutOption has the mask 11 | 4 = 15 and would not be listed.
void WarnAboutUnreadOptions(Options const& options, Factory factory) {
  std::vector<char const*> unread;
  for (auto const& o : kKnownOptions) {
    // Presence alone counts: an option set to its default value is still reported.
    if ((o.readers & Bit(factory)) == 0 && o.present(options)) {
      unread.push_back(o.name);
    }
  }
  if (unread.empty()) return;
  WENDAX_LOG(kWarning) << FactoryName(factory) << " does not read "
                       << absl::StrJoin(unread, ", ")
                       << (unread.size() == 1 ? "; it has" : "; they have")
                       << " no effect there";
}

}  // namespace otel_internal
WENDAX_CLOUD_INLINE_NAMESPACE_END
}  // namespace cloud
}  // namespace wendax
