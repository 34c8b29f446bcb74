#include "wendax/cloud/opentelemetry/internal/monitored_resource.h"
#include <cstdint>
#include <vector>
#include "absl/strings/str_cat.h"
#include "absl/strings/str_join.h"
#include "absl/strings/string_view.h"
#include "absl/types/span.h"
#include "opentelemetry/nostd/variant.h"

namespace wendax {
namespace cloud {
WENDAX_CLOUD_INLINE_NAMESPACE_BEGIN
namespace otel_internal {
namespace {

// Appends one scalar, as a value of its own or as an array element.
struct ScalarFormatter {
  void operator()(std::string* out, bool v) const {
    out->append(v ? "true" : "false");
  }
  // Bytes are numbers here, not characters.
  void operator()(std::string* out, std::uint8_t v) const {
    absl::StrAppend(out, static_cast<unsigned>(v));
  }
  template <typename T>
  void operator()(std::string* out, T const& v) const {
    absl::StrAppend(out, v);
  }
};

struct AsStringVisitor {
  template <typename T>
  std::string operator()(std::vector<T> const& v) const {
    return absl::StrCat("[", absl::StrJoin(v, ", ", ScalarFormatter{}), "]");
  }
  template <typename T>
  std::string operator()(T const& v) const {
    std::string out;
    ScalarFormatter{}(&out, v);
    return out;
  }
};

// One label of a monitored resource type: the attribute keys that may supply
// its value (most preferred first) and the value used when none is present.
struct LabelRule {
  char const* label;
  absl::Span<char const* const> otel_keys;
  char const* fallback;
};

struct TypeRule {
  char const* type;
  absl::Span<LabelRule const> labels;
};

constexpr char const* kLocationKeys[] = {"cloud.availability_zone",
                                         "cloud.region"};
constexpr char const* kZoneKeys[] = {"cloud.availability_zone"};
constexpr char const* kHostIdKeys[] = {"host.id"};
constexpr char const* kAccountKeys[] = {"cloud.account.id"};
constexpr char const* kFaasNameKeys[] = {"faas.name"};
constexpr char const* kFaasVersionKeys[] = {"faas.version"};
constexpr char const* kFaasInstanceKeys[] = {"faas.instance"};
constexpr char const* kClusterKeys[] = {"k8s.cluster.name"};
constexpr char const* kNamespaceKeys[] = {"k8s.namespace.name"};
constexpr char const* kPodKeys[] = {"k8s.pod.name"};
constexpr char const* kContainerKeys[] = {"k8s.container.name"};
constexpr char const* kNodeKeys[] = {"k8s.node.name"};
constexpr char const* kServiceNamespaceKeys[] = {"service.namespace"};
constexpr char const* kJobKeys[] = {"service.name", "faas.name"};
constexpr char const* kTaskIdKeys[] = {"service.instance.id", "faas.instance"};
constexpr char const* kNodeIdKeys[] = {"host.id", "host.name"};

constexpr LabelRule kWvmInstance[] = {
    {"zone", kZoneKeys, ""},
    {"instance_id", kHostIdKeys, ""},
};
constexpr LabelRule kAwsEc2Instance[] = {
    {"instance_id", kHostIdKeys, ""},
    {"region", kLocationKeys, ""},
    {"aws_account", kAccountKeys, ""},
};
constexpr LabelRule kWshInstance[] = {
    {"location", kLocationKeys, ""},
    {"module_id", kFaasNameKeys, ""},
    {"version_id", kFaasVersionKeys, ""},
    {"instance_id", kFaasInstanceKeys, ""},
};
constexpr LabelRule kK8sContainer[] = {
    {"location", kLocationKeys, ""},        {"cluster_name", kClusterKeys, ""},
    {"namespace_name", kNamespaceKeys, ""}, {"pod_name", kPodKeys, ""},
    {"container_name", kContainerKeys, ""},
};
constexpr LabelRule kK8sPod[] = {
    {"location", kLocationKeys, ""},
    {"cluster_name", kClusterKeys, ""},
    {"namespace_name", kNamespaceKeys, ""},
    {"pod_name", kPodKeys, ""},
};
constexpr LabelRule kK8sNode[] = {
    {"location", kLocationKeys, ""},
    {"cluster_name", kClusterKeys, ""},
    {"node_name", kNodeKeys, ""},
};
constexpr LabelRule kK8sCluster[] = {
    {"location", kLocationKeys, ""},
    {"cluster_name", kClusterKeys, ""},
};
constexpr LabelRule kGenericTask[] = {
    {"location", kLocationKeys, "global"},
    {"namespace", kServiceNamespaceKeys, ""},
    {"job", kJobKeys, ""},
    {"task_id", kTaskIdKeys, ""},
};
constexpr LabelRule kGenericNode[] = {
    {"location", kLocationKeys, "global"},
    {"namespace", kServiceNamespaceKeys, ""},
    {"node_id", kNodeIdKeys, ""},
};

constexpr TypeRule kWvmInstanceType{"wvm_instance", kWvmInstance};
constexpr TypeRule kAwsEc2InstanceType{"aws_ec2_instance", kAwsEc2Instance};
constexpr TypeRule kWshInstanceType{"wsh_instance", kWshInstance};
constexpr TypeRule kK8sContainerType{"k8s_container", kK8sContainer};
constexpr TypeRule kK8sPodType{"k8s_pod", kK8sPod};
constexpr TypeRule kK8sNodeType{"k8s_node", kK8sNode};
constexpr TypeRule kK8sClusterType{"k8s_cluster", kK8sCluster};
constexpr TypeRule kGenericTaskType{"generic_task", kGenericTask};
constexpr TypeRule kGenericNodeType{"generic_node", kGenericNode};

bool Has(opentelemetry::sdk::common::AttributeMap const& attributes,
         char const* key) {
  return attributes.find(key) != attributes.end();
}

TypeRule const& ChooseType(
    opentelemetry::sdk::common::AttributeMap const& attributes) {
  auto const p = attributes.find("cloud.platform");
  auto const platform =
      p == attributes.end() ? std::string() : AsString(p->second);
  if (platform == "wdx_vm_hosting") return kWvmInstanceType;
  if (platform == "wdx_cluster_hosting") {
    if (Has(attributes, "k8s.container.name")) return kK8sContainerType;
    if (Has(attributes, "k8s.pod.name")) return kK8sPodType;
    if (Has(attributes, "k8s.node.name")) return kK8sNodeType;
    return kK8sClusterType;
  }
  if (platform == "wdx_web_hosting") return kWshInstanceType;
  if (platform == "aws_ec2") return kAwsEc2InstanceType;
  if ((Has(attributes, "service.name") &&
       Has(attributes, "service.instance.id")) ||
      (Has(attributes, "faas.name") && Has(attributes, "faas.instance"))) {
    return kGenericTaskType;
  }
  return kGenericNodeType;
}

}  // namespace

std::string AsString(
    opentelemetry::sdk::common::OwnedAttributeValue const& value) {
  return opentelemetry::nostd::visit(AsStringVisitor{}, value);
}

MappedMonitoredResource ToMonitoredResource(
    opentelemetry::sdk::common::AttributeMap const& attributes) {
  auto const& rule = ChooseType(attributes);
  MappedMonitoredResource result{rule.type, {}};
  for (auto const& label : rule.labels) {
    std::string value = label.fallback;
    for (auto const* key : label.otel_keys) {
      auto const a = attributes.find(key);
      if (a == attributes.end()) continue;
      value = AsString(a->second);
      break;
    }
    result.labels.emplace(label.label, std::move(value));
  }
  return result;
}

}  // namespace otel_internal
WENDAX_CLOUD_INLINE_NAMESPACE_END
}  // namespace cloud
}  // namespace wendax
