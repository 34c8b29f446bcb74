#include "wendax/cloud/opentelemetry/internal/connection_options.h"
#include <gmock/gmock.h>
#include <grpcpp/security/credentials.h>
#include <chrono>
#include <optional>
#include <string>
#include <vector>
#include "wendax/cloud/common_options.h"
#include "wendax/cloud/grpc_options.h"
#include "wendax/cloud/opentelemetry/basic_tracing.h"
#include "wendax/cloud/opentelemetry/exporter_options.h"
#include "wendax/cloud/opentelemetry/internal/monitoring_exporter.h"
#include "wendax/cloud/opentelemetry/monitoring_exporter.h"
#include "wendax/cloud/opentelemetry/resource_detector.h"
#include "wendax/cloud/testing_util/scoped_environment.h"
#include "wendax/cloud/testing_util/scoped_log.h"

namespace wendax {
namespace cloud {
WENDAX_CLOUD_INLINE_NAMESPACE_BEGIN
namespace otel_internal {
namespace {

using std::chrono::milliseconds;
using ::testing::AllOf;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Matcher;
using ::wendax::cloud::testing_util::ScopedEnvironment;
using ::wendax::cloud::testing_util::ScopedLog;

// The connection variables, set for the lifetime of the object.
class ConnectionEnvironment {
 public:
  ConnectionEnvironment(std::optional<std::string> endpoint,
                        std::optional<std::string> plaintext,
                        std::optional<std::string> timeout)
      : trace_("WENDAX_TRACE_ENDPOINT", endpoint),
        monitoring_("WENDAX_MONITORING_ENDPOINT", std::nullopt),
        plaintext_("WENDAX_PLAINTEXT", plaintext),
        timeout_("WENDAX_CALL_TIMEOUT_MS", timeout) {}

 private:
  ScopedEnvironment trace_;
  ScopedEnvironment monitoring_;
  ScopedEnvironment plaintext_;
  ScopedEnvironment timeout_;
};

TEST(ConnectionOptionsFromEnvironment, FillsWhatTheCallerLeftOpen) {
  struct Case {
    std::string name;
    std::optional<std::string> endpoint, plaintext, timeout;
    std::optional<std::string> expected_endpoint;
    bool expected_plaintext;
    std::optional<milliseconds> expected_timeout;
    std::vector<Matcher<std::string>> expected_lines;
  };
  auto const unset = std::nullopt;
  std::vector<Case> cases = {
      {"nothing set", unset, unset, unset, unset, false, unset, {}},
      {"empty values count as unset", "", "", "", unset, false, unset, {}},
      {"the emulator's lines",
       "127.0.0.1:4000",
       "1",
       "2500",
       "127.0.0.1:4000",
       true,
       milliseconds(2500),
       {AllOf(HasSubstr("tracing service connection to 127.0.0.1:4000"),
              HasSubstr("plaintext"), HasSubstr("WENDAX_PLAINTEXT=1"))}},
      {"plaintext off", unset, "0", unset, unset, false, unset, {}},
      {"plaintext only with 1 exactly",
       unset,
       "true",
       unset,
       unset,
       false,
       unset,
       {AllOf(HasSubstr("WENDAX_PLAINTEXT=\"true\" is ignored"),
              HasSubstr("uses TLS"))}},
      {"a URL is not an endpoint",
       "http://127.0.0.1:4000",
       unset,
       unset,
       unset,
       false,
       unset,
       {HasSubstr(
           "WENDAX_TRACE_ENDPOINT=\"http://127.0.0.1:4000\" is ignored")}},
      {"control characters are escaped in the warning",
       "a\nb",
       unset,
       unset,
       unset,
       false,
       unset,
       {HasSubstr("WENDAX_TRACE_ENDPOINT=\"a\\nb\" is ignored")}},
      {"a gRPC target URI is an endpoint",
       "dns:///tracing.internal:443",
       unset,
       unset,
       "dns:///tracing.internal:443",
       false,
       unset,
       {}},
  };
  for (auto const* bad_timeout :
       {"abc", "10ms", "-5", "0", "86400001", "99999999999999999999"}) {
    cases.push_back({std::string("timeout ") + bad_timeout,
                     unset,
                     unset,
                     bad_timeout,
                     unset,
                     false,
                     unset,
                     {AllOf(HasSubstr(std::string("WENDAX_CALL_TIMEOUT_MS=\"") +
                                      bad_timeout + "\" is ignored"),
                            HasSubstr("default deadline"))}});
  }
  for (auto const& c : cases) {
    SCOPED_TRACE("case: " + c.name);
    ConnectionEnvironment env(c.endpoint, c.plaintext, c.timeout);
    ScopedLog log;
    auto const options =
        ConnectionOptionsFromEnvironment(Options{}, Service::kTracing);
    EXPECT_EQ(options.has<EndpointOption>(), c.expected_endpoint.has_value());
    if (c.expected_endpoint) {
      EXPECT_EQ(options.get<EndpointOption>(), *c.expected_endpoint);
    }
    EXPECT_EQ(options.has<GrpcCredentialOption>(), c.expected_plaintext);
    EXPECT_EQ(options.has<CallTimeoutOption>(), c.expected_timeout.has_value());
    if (c.expected_timeout) {
      EXPECT_EQ(options.get<CallTimeoutOption>(), *c.expected_timeout);
    }
    EXPECT_THAT(log.ExtractLines(), ElementsAreArray(c.expected_lines));
  }
}

TEST(ConnectionOptionsFromEnvironment, ExplicitOptionsWinWithoutWarnings) {
  // Malformed values are not even read when the caller has set the option.
  ConnectionEnvironment env("http://wrong", "yes", "abc");
  ScopedLog log;
  auto const credentials = grpc::InsecureChannelCredentials();
  auto const options = ConnectionOptionsFromEnvironment(
      Options{}
          .set<EndpointOption>("explicit:1")
          .set<GrpcCredentialOption>(credentials)
          .set<CallTimeoutOption>(milliseconds(7)),
      Service::kTracing);
  EXPECT_EQ(options.get<EndpointOption>(), "explicit:1");
  EXPECT_EQ(options.get<GrpcCredentialOption>(), credentials);
  EXPECT_EQ(options.get<CallTimeoutOption>(), milliseconds(7));
  EXPECT_THAT(log.ExtractLines(), IsEmpty());
}

TEST(ConnectionOptionsFromEnvironment, EachServiceHasItsEndpoint) {
  ScopedEnvironment trace("WENDAX_TRACE_ENDPOINT", "trace:1");
  ScopedEnvironment monitoring("WENDAX_MONITORING_ENDPOINT", "monitoring:2");
  EXPECT_EQ(ConnectionOptionsFromEnvironment(Options{}, Service::kTracing)
                .get<EndpointOption>(),
            "trace:1");
  EXPECT_EQ(ConnectionOptionsFromEnvironment(Options{}, Service::kMonitoring)
                .get<EndpointOption>(),
            "monitoring:2");
}

TEST(WarnAboutUnreadOptions, NamesWhatTheFactoryIgnores) {
  struct Case {
    std::string name;
    Options options;
    Factory factory;
    std::vector<std::string> expected;
  };
  std::vector<Case> const cases = {
      {"connection options on a connection factory",
       Options{}.set<EndpointOption>("e").set<CallTimeoutOption>(
           milliseconds(1)),
       Factory::kTraceExporter,
       {}},
      {"connection options where the caller made the connection",
       Options{}
           .set<EndpointOption>("e")
           .set<GrpcCredentialOption>(grpc::InsecureChannelCredentials())
           .set<otel::ServiceTimeSeriesOption>(true)
           .set<otel::ExporterMeterProviderOption>({}),
       Factory::kMonitoringExporterOnConnection,
       {"MakeMonitoringExporter(project, connection, options) does not read "
        "EndpointOption, GrpcCredentialOption; they have no effect there"}},
      {"a tracing option on a metric exporter",
       Options{}.set<otel::BasicTracingRateOption>(0.5),
       Factory::kMonitoringExporter,
       {"MakeMonitoringExporter(project, options) does not read "
        "BasicTracingRateOption; it has no effect there"}},
      {"metric options on the tracing set-up",
       Options{}
           .set<otel::BasicTracingRateOption>(0.5)
           .set<otel::MetadataHostOption>("h")
           .set<ResourceFilterDataFnOption>({}),
       Factory::kBasicTracing,
       {"ConfigureBasicTracing does not read ResourceFilterDataFnOption; it "
        "has no effect there"}},
      {"the detector reads its server only",
       Options{}
           .set<otel::MetadataHostOption>("h")
           .set<EndpointOption>("e")
           .set<otel::ExporterMeterProviderOption>({}),
       Factory::kResourceDetector,
       {"MakeResourceDetector does not read EndpointOption, "
        "ExporterMeterProviderOption; they have no effect there"}},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE("case: " + c.name);
    ScopedLog log;
    WarnAboutUnreadOptions(c.options, c.factory);
    EXPECT_EQ(log.ExtractLines(), c.expected);
  }
}

}  // namespace
}  // namespace otel_internal
WENDAX_CLOUD_INLINE_NAMESPACE_END
}  // namespace cloud
}  // namespace wendax
