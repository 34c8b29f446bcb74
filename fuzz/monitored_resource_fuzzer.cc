// The monitored-resource mapping over arbitrary attribute maps: every input
// yields one of the known types with exactly that type's labels, every label
// value is valid UTF-8, and a label taken from valid text keeps it unchanged.
#include <fuzzer/FuzzedDataProvider.h>
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>
#include "fuzz/fuzz_attributes.h"
#include "fuzz/fuzz_checks.h"
#include "opentelemetry/nostd/variant.h"
#include "wendax/cloud/opentelemetry/internal/monitored_resource.h"

namespace {

using ::opentelemetry::sdk::common::AttributeMap;
using ::wendax::fuzz::Escaped;
using ::wendax::fuzz::IsValidUtf8;

// The rule for one label: the first of `keys` present among the attributes supplies the value, and
// `fallback` applies only when none of them is present.
struct Label {
  std::vector<std::string> keys;  // most preferred first
  std::string fallback;
};

// Where each label of each type takes its value from.
std::map<std::string, std::map<std::string, Label>> const& Types() {
  // Built on the first call and kept for the life of the process, so later inputs reuse the table
  // and no destructor runs at exit.
  static auto const* const kTypes = [] {
    // The zone wins over the region: with "area-east1-b" and "area-east1" both present, the
    // location is "area-east1-b".
    std::vector<std::string> const location = {"cloud.availability_zone",
                                               "cloud.region"};
    // The expected mapping, written out apart from the code under test. It has to change together
    // with ToMonitoredResource: a new type, label or key order there fails the checks below until
    // it is entered here too.
    auto* t = new std::map<std::string, std::map<std::string, Label>>{
        {"wvm_instance",
         {{"zone", {{"cloud.availability_zone"}, ""}},
          {"instance_id", {{"host.id"}, ""}}}},
        {"aws_ec2_instance",
         {{"instance_id", {{"host.id"}, ""}},
          {"region", {location, ""}},
          {"aws_account", {{"cloud.account.id"}, ""}}}},
        {"wsh_instance",
         {{"location", {location, ""}},
          {"module_id", {{"faas.name"}, ""}},
          {"version_id", {{"faas.version"}, ""}},
          {"instance_id", {{"faas.instance"}, ""}}}},
        {"k8s_container",
         {{"location", {location, ""}},
          {"cluster_name", {{"k8s.cluster.name"}, ""}},
          {"namespace_name", {{"k8s.namespace.name"}, ""}},
          {"pod_name", {{"k8s.pod.name"}, ""}},
          {"container_name", {{"k8s.container.name"}, ""}}}},
        {"k8s_pod",
         {{"location", {location, ""}},
          {"cluster_name", {{"k8s.cluster.name"}, ""}},
          {"namespace_name", {{"k8s.namespace.name"}, ""}},
          {"pod_name", {{"k8s.pod.name"}, ""}}}},
        {"k8s_node",
         {{"location", {location, ""}},
          {"cluster_name", {{"k8s.cluster.name"}, ""}},
          {"node_name", {{"k8s.node.name"}, ""}}}},
        {"k8s_cluster",
         {{"location", {location, ""}},
          {"cluster_name", {{"k8s.cluster.name"}, ""}}}},
        {"generic_task",
         {{"location", {location, "global"}},
          {"namespace", {{"service.namespace"}, ""}},
          {"job", {{"service.name", "faas.name"}, ""}},
          {"task_id", {{"service.instance.id", "faas.instance"}, ""}}}},
        {"generic_node",
         {{"location", {location, "global"}},
          {"namespace", {{"service.namespace"}, ""}},
          {"node_id", {{"host.id", "host.name"}, ""}}}},
    };
    return t;
  }();
  return *kTypes;
}

}  // namespace

// Builds a map of at most 40 attributes, maps it once and compares the outcome with the table
// label by label. A mismatch aborts in FUZZ_CHECK, so reaching the end means the input passed.
extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data,
                                      std::size_t size) {
  namespace otel_internal = ::wendax::cloud::otel_internal;
  FuzzedDataProvider in(data, size);
  auto const attributes = wendax::fuzz::ConsumeAttributeMap<AttributeMap>(in);

  auto const mapped = otel_internal::ToMonitoredResource(attributes);

  auto const type = Types().find(mapped.type);
  // Comes first because the checks below dereference `type`.
  FUZZ_CHECK(type != Types().end()) << "unknown type " << Escaped(mapped.type);
  // Together with the lookup of each expected name below, equal counts rule out extra labels.
  FUZZ_CHECK(mapped.labels.size() == type->second.size())
      << mapped.labels.size() << " labels for " << mapped.type;
  for (auto const& [name, rule] : type->second) {
    auto const label = mapped.labels.find(name);
    FUZZ_CHECK(label != mapped.labels.end())
        << mapped.type << " lacks the label " << name;
    auto const& value = label->second;
    // Applies whatever the source was, so numbers, arrays and invalid text must also end up as
    // valid UTF-8.
    FUZZ_CHECK(IsValidUtf8(value))
        << mapped.type << "/" << name << " = \"" << Escaped(value) << "\"";
    // The first key present supplies the value; valid text passes unchanged.
    auto source = attributes.end();
    // Presence alone decides, not the type or content of the value. If "service.name" holds a
    // number, the job label still comes from it and "faas.name" isn't consulted.
    for (auto const& key : rule.keys) {
      source = attributes.find(key);
      if (source != attributes.end()) break;
    }
    // A generic_task with neither zone nor region must have the location "global"; labels with an
    // empty fallback must be empty. The `continue` keeps the end iterator from being dereferenced
    // below.
    if (source == attributes.end()) {
      FUZZ_CHECK(value == rule.fallback)
          << mapped.type << "/" << name << " = \"" << Escaped(value)
          << "\" without any of its keys";
      continue;
    }
    // Null when the attribute holds something other than a string.
    auto const* text =
        opentelemetry::nostd::get_if<std::string>(&source->second);
    // Only valid text has to pass through unchanged. For other alternatives and for invalid bytes
    // the exact rendering isn't compared; the UTF-8 check above is all they must meet.
    if (text != nullptr && IsValidUtf8(*text)) {
      FUZZ_CHECK(value == *text)
          << mapped.type << "/" << name << " = \"" << Escaped(value)
          << "\" from \"" << Escaped(*text) << "\"";
    }
  }

  // Every value renders as text, whatever its alternative.
  for (auto const& [key, value] : attributes) {
    (void)otel_internal::AsString(value);
  }
  // Zero tells libFuzzer that the input may be kept in the corpus.
  return 0;
}
