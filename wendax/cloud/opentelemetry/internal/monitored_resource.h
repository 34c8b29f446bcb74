// Maps OpenTelemetry resource attributes to the monitored resource (type and
// labels) by which the monitoring and tracing services identify the source of
// telemetry, and renders attribute values as label text.
#ifndef WENDAX_CLOUD_OPENTELEMETRY_INTERNAL_MONITORED_RESOURCE_H_
#define WENDAX_CLOUD_OPENTELEMETRY_INTERNAL_MONITORED_RESOURCE_H_

#include <string>
#include <unordered_map>
#include "opentelemetry/sdk/common/attribute_utils.h"
#include "wendax/cloud/version.h"

namespace wendax {
namespace cloud {
WENDAX_CLOUD_INLINE_NAMESPACE_BEGIN
namespace otel_internal {

// A monitored resource type and every label that belongs to it.
struct MappedMonitoredResource {
  std::string type;
  std::unordered_map<std::string, std::string> labels;
};

// Renders any attribute value as text: numbers in decimal (doubles with six
// significant digits), strings unchanged but made valid UTF-8, arrays as
// "[a, b]".
std::string AsString(
    opentelemetry::sdk::common::OwnedAttributeValue const& value);

// Chooses the monitored resource type from "cloud.platform" and the presence of
// the Kubernetes, service and faas keys, then fills in all of its labels.
MappedMonitoredResource ToMonitoredResource(
    opentelemetry::sdk::common::AttributeMap const& attributes);

}  // namespace otel_internal
WENDAX_CLOUD_INLINE_NAMESPACE_END
}  // namespace cloud
}  // namespace wendax

#endif  // WENDAX_CLOUD_OPENTELEMETRY_INTERNAL_MONITORED_RESOURCE_H_
