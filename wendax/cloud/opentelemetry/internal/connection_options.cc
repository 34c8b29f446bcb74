#include "wendax/cloud/opentelemetry/internal/connection_options.h"
#include <grpcpp/security/credentials.h>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>
#include "absl/strings/ascii.h"
#include "absl/strings/escaping.h"
#include "absl/strings/match.h"
#include "absl/strings/numbers.h"
#include "absl/strings/str_join.h"
#include "wendax/cloud/common_options.h"
#include "wendax/cloud/grpc_options.h"
#include "wendax/cloud/internal/getenv.h"
#include "wendax/cloud/log.h"
#include "wendax/cloud/opentelemetry/basic_tracing.h"
#include "wendax/cloud/opentelemetry/exporter_options.h"
#include "wendax/cloud/opentelemetry/internal/monitoring_exporter.h"
#include "wendax/cloud/opentelemetry/monitoring_exporter.h"
#include "wendax/cloud/opentelemetry/resource_detector.h"

namespace wendax {
namespace cloud {
WENDAX_CLOUD_INLINE_NAMESPACE_BEGIN
namespace otel_internal {
namespace {

// Longer deadlines are surely a typo, and would overflow the deadline
// arithmetic long before they could matter.
constexpr std::int64_t kMaxCallTimeoutMs = 24 * 60 * 60 * 1000;

// A variable's value as it goes into a log line: quoted, with control
// characters escaped.
std::string Quoted(std::string const& value) {
  return "\"" + absl::CHexEscape(value) + "\"";
}

// The variable's value when it is set and not empty.
std::optional<std::string> NonEmptyEnv(char const* name) {
  auto value = internal::GetEnv(name);
  if (!value || value->empty()) return std::nullopt;
  return value;
}

// A gRPC target: "host:port", or a target URI of gRPC's own ("dns:///...");
// never an http(s) URL, and nothing with spaces or control characters.
bool IsEndpoint(std::string const& value) {
  for (char c : value) {
    if (absl::ascii_isspace(static_cast<unsigned char>(c)) ||
        absl::ascii_iscntrl(static_cast<unsigned char>(c))) {
      return false;
    }
  }
  auto const lower = absl::AsciiStrToLower(value);
  return !absl::StartsWith(lower, "http://") &&
         !absl::StartsWith(lower, "https://");
}

}  // namespace

Options ConnectionOptionsFromEnvironment(Options options, Service service) {
  auto const* endpoint_variable = service == Service::kTracing
                                      ? "WENDAX_TRACE_ENDPOINT"
                                      : "WENDAX_MONITORING_ENDPOINT";
  auto const* service_name =
      service == Service::kTracing ? "tracing" : "monitoring";

  if (!options.has<EndpointOption>()) {
    if (auto endpoint = NonEmptyEnv(endpoint_variable)) {
      if (IsEndpoint(*endpoint)) {
        options.set<EndpointOption>(*std::move(endpoint));
      } else {
        WENDAX_LOG(kWarning)
            << endpoint_variable << "=" << Quoted(*endpoint)
            << " is ignored: it is not a host:port; the " << service_name
            << " service's default endpoint is used";
      }
    }
  }

  if (!options.has<GrpcCredentialOption>()) {
    if (auto plaintext = NonEmptyEnv("WENDAX_PLAINTEXT")) {
      if (*plaintext == "1") {
        options.set<GrpcCredentialOption>(grpc::InsecureChannelCredentials());
        WENDAX_LOG(kInfo)
            << "The " << service_name << " service connection"
            << (options.has<EndpointOption>()
                    ? " to " + options.get<EndpointOption>()
                    : std::string{})
            << " uses plaintext, without TLS, because WENDAX_PLAINTEXT=1";
      } else if (*plaintext != "0") {
        WENDAX_LOG(kWarning)
            << "WENDAX_PLAINTEXT=" << Quoted(*plaintext)
            << " is ignored: only 1 switches TLS off (0 keeps it); the "
            << service_name << " service connection uses TLS";
      }
    }
  }

  if (!options.has<CallTimeoutOption>()) {
    if (auto timeout = NonEmptyEnv("WENDAX_CALL_TIMEOUT_MS")) {
      std::int64_t ms = 0;
      if (absl::SimpleAtoi(*timeout, &ms) && ms > 0 &&
          ms <= kMaxCallTimeoutMs) {
        options.set<CallTimeoutOption>(std::chrono::milliseconds(ms));
      } else {
        WENDAX_LOG(kWarning)
            << "WENDAX_CALL_TIMEOUT_MS=" << Quoted(*timeout)
            << " is ignored: it is not a whole number of milliseconds from 1 "
               "to "
            << kMaxCallTimeoutMs << "; the " << service_name
            << " service calls use their default deadline";
      }
    }
  }
  return options;
}

namespace {

// Bits of the factories that read an option.
constexpr unsigned Bit(Factory f) { return 1u << static_cast<unsigned>(f); }
constexpr unsigned kConnection = Bit(Factory::kTraceExporter) |
                                 Bit(Factory::kMonitoringExporter) |
                                 Bit(Factory::kBasicTracing);
constexpr unsigned kMetrics = Bit(Factory::kMonitoringExporter) |
                              Bit(Factory::kMonitoringExporterOnConnection);

struct KnownOption {
  char const* name;
  bool (*present)(Options const&);
  unsigned readers;
};

template <typename T>
bool Has(Options const& options) {
  return options.has<T>();
}

KnownOption const kKnownOptions[] = {
    {"EndpointOption", Has<EndpointOption>, kConnection},
    {"GrpcCredentialOption", Has<GrpcCredentialOption>, kConnection},
    // The exporter on a caller's connection bounds each export with it.
    {"CallTimeoutOption", Has<CallTimeoutOption>,
     kConnection | Bit(Factory::kMonitoringExporterOnConnection)},
    {"UserAgentProductsOption", Has<UserAgentProductsOption>, kConnection},
    {"MaxRequestBytesOption", Has<MaxRequestBytesOption>,
     kConnection | Bit(Factory::kMonitoringExporterOnConnection)},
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

void WarnAboutUnreadOptions(Options const& options, Factory factory) {
  std::vector<char const*> unread;
  for (auto const& o : kKnownOptions) {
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
