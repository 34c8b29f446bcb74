// The span recordable of the trace exporter: builds the tracing service's span
// message in place while OpenTelemetry records a span, so that export only
// has to move finished messages into a request.
#ifndef WENDAX_CLOUD_OPENTELEMETRY_INTERNAL_RECORDABLE_H_
#define WENDAX_CLOUD_OPENTELEMETRY_INTERNAL_RECORDABLE_H_

#include <opentelemetry/sdk/common/attribute_utils.h>
#include <opentelemetry/sdk/resource/resource.h>
#include <opentelemetry/sdk/trace/recordable.h>
#include <opentelemetry/version.h>
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>
#include "wendax/cloud/opentelemetry/internal/attributes.h"
#include "wendax/cloud/opentelemetry/internal/random_index.h"
#include "wendax/cloud/project.h"
#include "wendax/cloud/version.h"
#include "wendax/devtools/spanvault/v2/trace.pb.h"

namespace wendax {
namespace cloud {
WENDAX_CLOUD_INLINE_NAMESPACE_BEGIN
namespace otel_internal {

// Longest span name, in bytes.
inline constexpr std::size_t kDisplayNameLimit = 128;
// Longest event description, in bytes.
inline constexpr std::size_t kEventDescriptionLimit = 256;
// Most attributes of a span, an event and a link.
inline constexpr std::size_t kSpanAttributeLimit = 32;
inline constexpr std::size_t kEventAttributeLimit = 4;
inline constexpr std::size_t kLinkAttributeLimit = 32;
// Most events and links of a span.
inline constexpr int kSpanEventLimit = 32;
inline constexpr int kSpanLinkLimit = 128;

// Resource labels become span attributes under this prefix, followed by the
// monitored resource type, "/" and the label name.
inline constexpr char kResourceLabelPrefix[] = "wendax.cloud/r/";

// The range [0, n) from which the event to evict is drawn once
// `events_offered` events have been offered: the count itself, capped at the
// largest range the random-index function takes. A span may see more than
// 2^31 events; past that the sample of kept events is no longer exactly
// uniform, by a margin no one can observe.
inline int EvictionDrawRange(std::int64_t events_offered) {
  return static_cast<int>((std::min)(
      events_offered, std::int64_t{(std::numeric_limits<int>::max)()}));
}

// The span attributes that a resource gives every root span (its own
// attributes, then its monitored resource's labels), derived once per
// distinct resource and shared by the recordables of one exporter, which
// record on many threads. Every span of a provider carries the same resource
// object; the cache still compares the attributes themselves, so a resource
// freed and another made at the same address is never mistaken for it.
class ResourceAttributeCache {
 public:
  // One attribute step: the stored key and value, or (no key) a dropped
  // attribute.
  struct Step {
    std::string key;
    wendax::devtools::spanvault::v2::AttributeValue value;
    bool dropped = false;
    // An HTTP name, whose effect depends on the names the span already
    // holds: replayed through the attribute routine from the original.
    bool http = false;
    opentelemetry::sdk::common::OwnedAttributeValue original;
  };
  struct Derived {
    opentelemetry::sdk::resource::Resource const* resource;  // a filter only
    opentelemetry::sdk::common::AttributeMap attributes;     // what decides
    std::vector<Step> steps;
  };

  // The steps of `resource`, from the cache when it holds them.
  std::shared_ptr<Derived const> Get(
      opentelemetry::sdk::resource::Resource const& resource);

  // The steps of `resource`, derived afresh.
  static std::vector<Step> Derive(
      opentelemetry::sdk::resource::Resource const& resource);

 private:
  // Read and replaced with the atomic shared pointer functions.
  std::shared_ptr<Derived const> current_;
};

class Recordable final : public opentelemetry::sdk::trace::Recordable {
 public:
  Recordable(Project project, RandomIndexFunction generator);
  // Shares the exporter's project, so that making a recordable copies no
  // project id.
  Recordable(std::shared_ptr<Project const> project,
             RandomIndexFunction generator);
  // As above, with the exporter's resource cache; without one, a root span
  // derives its resource's attributes itself.
  Recordable(std::shared_ptr<Project const> project,
             RandomIndexFunction generator,
             std::shared_ptr<ResourceAttributeCache> resource_cache);
  ~Recordable() override;

  Recordable(Recordable const&) = delete;
  Recordable& operator=(Recordable const&) = delete;
  Recordable(Recordable&&) = delete;
  Recordable& operator=(Recordable&&) = delete;

  // False once any step has failed; the span is then not exported.
  bool valid() const { return valid_; }

  // Moves the finished message out, after adding the instrumentation scope
  // to root spans. The recordable is not used afterwards.
  wendax::devtools::spanvault::v2::Span as_proto() &&;
  // As `as_proto`, but hands over the message object itself, so that it can
  // join a request without being moved again.
  std::unique_ptr<wendax::devtools::spanvault::v2::Span> release_proto() &&;

  void SetIdentity(
      opentelemetry::trace::SpanContext const& span_context,
      opentelemetry::trace::SpanId parent_span_id) noexcept override;
  void SetAttribute(
      opentelemetry::nostd::string_view key,
      opentelemetry::common::AttributeValue const& value) noexcept override;
  void AddEvent(opentelemetry::nostd::string_view name,
                opentelemetry::common::SystemTimestamp timestamp,
                opentelemetry::common::KeyValueIterable const&
                    attributes) noexcept override;
  void AddLink(opentelemetry::trace::SpanContext const& span_context,
               opentelemetry::common::KeyValueIterable const&
                   attributes) noexcept override;
  void SetStatus(
      opentelemetry::trace::StatusCode code,
      opentelemetry::nostd::string_view description) noexcept override;
  void SetName(opentelemetry::nostd::string_view name) noexcept override;
  // The tracing service has no use for the trace flags.
  void SetTraceFlags(opentelemetry::trace::TraceFlags) noexcept override {}
  void SetSpanKind(opentelemetry::trace::SpanKind span_kind) noexcept override;
  void SetResource(
      opentelemetry::sdk::resource::Resource const& resource) noexcept override;
  void SetStartTime(
      opentelemetry::common::SystemTimestamp start_time) noexcept override;
  void SetDuration(std::chrono::nanoseconds duration) noexcept override;
  // Span limits, where the SDK passes them, are left to the base class: the
  // tracing service's own limits apply.
  void SetInstrumentationScope(
      opentelemetry::sdk::instrumentationscope::InstrumentationScope const&
          instrumentation_scope) noexcept override;

  using opentelemetry::sdk::trace::Recordable::AddEvent;
  using opentelemetry::sdk::trace::Recordable::AddLink;

 private:
  // Runs `step` unless a step has failed before; an exception escaping it
  // makes the recordable invalid for good.
  template <typename F>
  void Guarded(F&& step) noexcept;

  bool is_root() const { return span_->parent_span_id().empty(); }

  void SetIdentityImpl(opentelemetry::trace::SpanContext const& span_context,
                       opentelemetry::trace::SpanId parent_span_id);
  void SetAttributeImpl(opentelemetry::nostd::string_view key,
                        opentelemetry::common::AttributeValue const& value);
  void AddEventImpl(opentelemetry::nostd::string_view name,
                    opentelemetry::common::SystemTimestamp timestamp,
                    opentelemetry::common::KeyValueIterable const& attributes);
  void AddLinkImpl(opentelemetry::trace::SpanContext const& span_context,
                   opentelemetry::common::KeyValueIterable const& attributes);
  void SetResourceImpl(opentelemetry::sdk::resource::Resource const& resource);
  void ApplyResourceSteps(
      std::vector<ResourceAttributeCache::Step> const& steps);

  std::shared_ptr<Project const> project_;
  // Allocated on its own, so that export hands the object over as it is.
  std::unique_ptr<wendax::devtools::spanvault::v2::Span> span_;
  bool valid_ = true;
  std::string scope_name_;
  std::string scope_version_;
  RandomIndexFunction generator_;
  // The span's HTTP attributes set under a current OpenTelemetry name.
  CurrentHttpKeys current_http_keys_;
  // Every event offered, kept or not; 64 bits, so that it cannot wrap.
  std::int64_t event_count_ = 0;
  std::shared_ptr<ResourceAttributeCache> resource_cache_;
};

}  // namespace otel_internal
WENDAX_CLOUD_INLINE_NAMESPACE_END
}  // namespace cloud
}  // namespace wendax

#endif  // WENDAX_CLOUD_OPENTELEMETRY_INTERNAL_RECORDABLE_H_
