// The configuration that the library's public factories share: connection
// options resolved once (the environment, then the credentials), connections
// that fail when they cannot be, and a warning for options that a factory is
// given but never reads.
#ifndef WENDAX_CLOUD_OPENTELEMETRY_INTERNAL_CONNECTION_OPTIONS_H_
#define WENDAX_CLOUD_OPENTELEMETRY_INTERNAL_CONNECTION_OPTIONS_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include "wendax/cloud/monitoring/v3/metric_connection.h"
#include "wendax/cloud/options.h"
#include "wendax/cloud/status.h"
#include "wendax/cloud/status_or.h"
#include "wendax/cloud/trace/v2/trace_connection.h"
#include "wendax/cloud/version.h"

namespace wendax {
namespace cloud {
WENDAX_CLOUD_INLINE_NAMESPACE_BEGIN
namespace otel_internal {

// The service whose connection a factory makes.
enum class Service { kTracing, kMonitoring };

// The finished options of a connection to `service`, resolved once where
// the connection is made: each connection option that `options` lacks taken
// from its variable (the functions below, in order), then the credentials.
// Options already set win; a variable that is unset or empty is not used.
// A malformed endpoint or CA file is an error (INVALID_ARGUMENT naming the
// variable and the escaped value, also logged once as a warning): the
// connection then fails every call rather than reach another endpoint. The
// default credentials ask the metadata server at `metadata_host` when it is
// not empty.
StatusOr<Options> ResolveConnectionOptions(
    Options options, Service service, std::string const& metadata_host = {});

// The variables, one function each. An endpoint is a host or host:port
// (port 1 to 65535, optionally after "dns:///"), at most 261 bytes.
Status EndpointFromEnvironment(Options& options, Service service);
// Plaintext without a token when WENDAX_PLAINTEXT is exactly "1" (logged once
// as information); "0" keeps TLS; anything else keeps TLS with a warning.
void PlaintextFromEnvironment(Options& options, Service service);
// `CallTimeoutOption` from WENDAX_CALL_TIMEOUT_MS (1 to 86400000); a malformed
// value is ignored with one warning.
void CallTimeoutFromEnvironment(Options& options, Service service);
// The retry options from WENDAX_RETRY_MAX_ATTEMPTS (1 to 5),
// WENDAX_RETRY_INITIAL_BACKOFF_MS and WENDAX_RETRY_MAX_BACKOFF_MS (1 to
// 60000); a malformed value is ignored with one warning.
void RetryFromEnvironment(Options& options, Service service);
// `CompressionOption` from WENDAX_COMPRESSION ("gzip" or "none", in any
// case); anything else is ignored with one warning.
void CompressionFromEnvironment(Options& options, Service service);
// The delivery buffer's options of a tracing connection:
// `BufferMaxBytesOption` from WENDAX_BUFFER_MAX_BYTES (0 to 2^40; a
// malformed value is ignored with one warning) and `BufferDirectoryOption`
// from WENDAX_BUFFER_DIR.
void BufferFromEnvironment(Options& options);
// The delivery buffer's bound when `BufferMaxBytesOption` is absent.
inline constexpr std::size_t kDefaultBufferMaxBytes = std::size_t{64} << 20;
// Larger bounds are surely a typo.
inline constexpr std::uint64_t kMaxBufferBytes = std::uint64_t{1} << 40;
// `CaCertFileOption` from WENDAX_CA_CERT_FILE, which must name a readable PEM
// file of certificates.
Status CaCertFileFromEnvironment(Options& options);
// The default credentials (WENDAX_APPLICATION_CREDENTIALS, else the metadata
// server) unless the options name credentials or plaintext.
void CredentialsFromEnvironment(Options& options,
                                std::string const& metadata_host);

// Whether `value` is a host or host:port endpoint as described above.
bool IsValidEndpoint(std::string const& value);

// Connections that fail every call with `status`.
std::shared_ptr<trace_v2::TraceServiceConnection> MakeFailingTraceConnection(
    Status status);
std::shared_ptr<monitoring_v3::MetricServiceConnection>
MakeFailingMetricConnection(Status status);

// The public factories, each of which reads only some of the library's
// options.
enum class Factory {
  kTraceExporter,
  kMonitoringExporter,
  kMonitoringExporterOnConnection,
  kBasicTracing,
  kResourceDetector,
};

// Logs one warning naming the library's options that `options` holds and
// `factory` never reads, so that a misplaced option is not silently lost.
void WarnAboutUnreadOptions(Options const& options, Factory factory);

}  // namespace otel_internal
WENDAX_CLOUD_INLINE_NAMESPACE_END
}  // namespace cloud
}  // namespace wendax

#endif  // WENDAX_CLOUD_OPENTELEMETRY_INTERNAL_CONNECTION_OPTIONS_H_
