// The mapping rules from resource attributes to monitored resources, and the
// mapping itself.
#include "wendax/cloud/opentelemetry/internal/monitored_resource.h"
#include <cstdint>
#include <type_traits>
#include <vector>
#include "absl/strings/str_cat.h"
#include "absl/strings/str_join.h"
#include "absl/strings/string_view.h"
#include "opentelemetry/nostd/variant.h"
#include "wendax/cloud/opentelemetry/internal/utf8.h"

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

// Label values are string fields: text is made valid UTF-8. Separators are
// ASCII, so repairing a joined array equals repairing each element.
struct AsStringVisitor {
  std::string operator()(std::string const& v) const { return ToValidUtf8(v); }
  template <typename T>
  std::string operator()(std::vector<T> const& v) const {
    auto out =
        absl::StrCat("[", absl::StrJoin(v, ", ", ScalarFormatter{}), "]");
    if constexpr (std::is_same_v<T, std::string>) MakeValidUtf8(out);
    return out;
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
// Every text is a std::string built once, so that looking a key up in an
// AttributeMap (keyed by std::string) constructs no temporary key.
struct LabelRule {
  std::string label;
  std::vector<std::string> otel_keys;
  std::string fallback;
};

struct TypeRule {
  std::string type;
  std::vector<LabelRule> labels;
};

// The mapping, built on first use and never destroyed.
struct Rules {
  // The keys that choose the type.
  std::string cloud_platform = "cloud.platform";
  std::string k8s_container_name = "k8s.container.name";
  std::string k8s_pod_name = "k8s.pod.name";
  std::string k8s_node_name = "k8s.node.name";
  std::string service_name = "service.name";
  std::string service_instance_id = "service.instance.id";
  std::string faas_name = "faas.name";
  std::string faas_instance = "faas.instance";

  TypeRule wvm_instance{"wvm_instance",
                        {
                            {"zone", {"cloud.availability_zone"}, ""},
                            {"instance_id", {"host.id"}, ""},
                        }};
  TypeRule aws_ec2_instance{
      "aws_ec2_instance",
      {
          {"instance_id", {"host.id"}, ""},
          {"region", {"cloud.availability_zone", "cloud.region"}, ""},
          {"aws_account", {"cloud.account.id"}, ""},
      }};
  TypeRule wsh_instance{
      "wsh_instance",
      {
          {"location", {"cloud.availability_zone", "cloud.region"}, ""},
          {"module_id", {"faas.name"}, ""},
          {"version_id", {"faas.version"}, ""},
          {"instance_id", {"faas.instance"}, ""},
      }};
  TypeRule k8s_container{
      "k8s_container",
      {
          {"location", {"cloud.availability_zone", "cloud.region"}, ""},
          {"cluster_name", {"k8s.cluster.name"}, ""},
          {"namespace_name", {"k8s.namespace.name"}, ""},
          {"pod_name", {"k8s.pod.name"}, ""},
          {"container_name", {"k8s.container.name"}, ""},
      }};
  TypeRule k8s_pod{
      "k8s_pod",
      {
          {"location", {"cloud.availability_zone", "cloud.region"}, ""},
          {"cluster_name", {"k8s.cluster.name"}, ""},
          {"namespace_name", {"k8s.namespace.name"}, ""},
          {"pod_name", {"k8s.pod.name"}, ""},
      }};
  TypeRule k8s_node{
      "k8s_node",
      {
          {"location", {"cloud.availability_zone", "cloud.region"}, ""},
          {"cluster_name", {"k8s.cluster.name"}, ""},
          {"node_name", {"k8s.node.name"}, ""},
      }};
  TypeRule k8s_cluster{
      "k8s_cluster",
      {
          {"location", {"cloud.availability_zone", "cloud.region"}, ""},
          {"cluster_name", {"k8s.cluster.name"}, ""},
      }};
  TypeRule generic_task{
      "generic_task",
      {
          {"location", {"cloud.availability_zone", "cloud.region"}, "global"},
          {"namespace", {"service.namespace"}, ""},
          {"job", {"service.name", "faas.name"}, ""},
          {"task_id", {"service.instance.id", "faas.instance"}, ""},
      }};
  TypeRule generic_node{
      "generic_node",
      {
          {"location", {"cloud.availability_zone", "cloud.region"}, "global"},
          {"namespace", {"service.namespace"}, ""},
          {"node_id", {"host.id", "host.name"}, ""},
      }};
};

Rules const& GetRules() {
  static auto const* const kRules = new Rules;
  return *kRules;
}

bool Has(opentelemetry::sdk::common::AttributeMap const& attributes,
         std::string const& key) {
  return attributes.find(key) != attributes.end();
}

// Only a text value can name one of the platforms below, so the value is
// compared in place rather than rendered.
bool IsPlatform(opentelemetry::sdk::common::OwnedAttributeValue const* platform,
                absl::string_view name) {
  if (platform == nullptr) return false;
  auto const* text = opentelemetry::nostd::get_if<std::string>(platform);
  return text != nullptr && *text == name;
}

TypeRule const& ChooseType(
    opentelemetry::sdk::common::AttributeMap const& attributes) {
  auto const& rules = GetRules();
  auto const p = attributes.find(rules.cloud_platform);
  auto const* platform = p == attributes.end() ? nullptr : &p->second;
  if (IsPlatform(platform, "wdx_vm_hosting")) return rules.wvm_instance;
  if (IsPlatform(platform, "wdx_cluster_hosting")) {
    if (Has(attributes, rules.k8s_container_name)) return rules.k8s_container;
    if (Has(attributes, rules.k8s_pod_name)) return rules.k8s_pod;
    if (Has(attributes, rules.k8s_node_name)) return rules.k8s_node;
    return rules.k8s_cluster;
  }
  if (IsPlatform(platform, "wdx_web_hosting")) return rules.wsh_instance;
  if (IsPlatform(platform, "aws_ec2")) return rules.aws_ec2_instance;
  if ((Has(attributes, rules.service_name) &&
       Has(attributes, rules.service_instance_id)) ||
      (Has(attributes, rules.faas_name) &&
       Has(attributes, rules.faas_instance))) {
    return rules.generic_task;
  }
  return rules.generic_node;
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
    auto value = [&] {
      for (auto const& key : label.otel_keys) {
        auto const a = attributes.find(key);
        if (a != attributes.end()) return AsString(a->second);
      }
      return label.fallback;
    }();
    result.labels.emplace(label.label, std::move(value));
  }
  return result;
}

}  // namespace otel_internal
WENDAX_CLOUD_INLINE_NAMESPACE_END
}  // namespace cloud
}  // namespace wendax
