// Options of the monitoring exporter (monitoring_exporter.h): how metric
// types are named, which write method is used, and a monitored resource that
// replaces the one mapped from each collection's resource.
//
//   auto exporter = wendax::cloud::otel::MakeMonitoringExporter(
//       wendax::cloud::Project("my-project"),
//       wendax::cloud::Options{}
//           .set<wendax::cloud::otel::MetricNameFormatterOption>(
//               [](std::string name) { return "custom.wendax.cloud/" + name;
//               }));
#ifndef WENDAX_CLOUD_OPENTELEMETRY_MONITORING_EXPORTER_OPTIONS_H_
#define WENDAX_CLOUD_OPENTELEMETRY_MONITORING_EXPORTER_OPTIONS_H_

#include <functional>
#include <string>
#include "wendax/cloud/version.h"

namespace wendax {
namespace api {
// Declared in "wendax/api/monitored_resource.pb.h".
class MonitoredResource;
}  // namespace api

namespace cloud {
WENDAX_CLOUD_INLINE_NAMESPACE_BEGIN
namespace otel {

// Makes the metric type of every time series from the instrument name. When
// absent, the type is "workload.wendax.cloud/" followed by the instrument
// name. Must not be set to an empty function.
struct MetricNameFormatterOption {
  using Type = std::function<std::string(std::string)>;
};

// When true, time series are written with `CreateServiceTimeSeries` instead of
// `CreateTimeSeries`. Absent means false.
struct ServiceTimeSeriesOption {
  using Type = bool;
};

// The monitored resource of every time series. When absent, it is mapped from
// the resource attributes of each collection. Setting it needs the message's
// own header, "wendax/api/monitored_resource.pb.h".
struct MonitoredResourceOption {
  using Type = wendax::api::MonitoredResource;
};

}  // namespace otel
WENDAX_CLOUD_INLINE_NAMESPACE_END
}  // namespace cloud
}  // namespace wendax

#endif  // WENDAX_CLOUD_OPENTELEMETRY_MONITORING_EXPORTER_OPTIONS_H_
