// The span recordable: OpenTelemetry span data into the tracing service's span.
#include "wendax/cloud/opentelemetry/internal/recordable.h"
#include <opentelemetry/common/key_value_iterable.h>
#include <opentelemetry/sdk/resource/resource.h>
#include <opentelemetry/trace/span_context.h>
#include <algorithm>
#include <atomic>
#include <exception>
#include <string>
#include <string_view>
#include <utility>
#include "wendax/cloud/internal/noexcept_action.h"
#include "wendax/cloud/opentelemetry/internal/monitored_resource.h"
#include "wendax/cloud/opentelemetry/internal/utf8.h"

namespace wendax {
namespace cloud {
// Turns the calls OpenTelemetry makes while a span is recorded into one tracing-service span
// message, built in place. Each setter runs its work through `Guarded`, so an exception marks the
// recordable invalid and later steps are skipped. `SetIdentity` has to come before `SetResource`,
// because the parent id it stores decides whether the span is a root, and `SetStartTime` before
// `SetDuration`, which adds to the stored start. Resource attributes are written straight from the
// resource or replayed from steps that the recordables of an exporter share through a cache.
// `release_proto` adds the instrumentation scope and gives up the message.
WENDAX_CLOUD_INLINE_NAMESPACE_BEGIN
namespace otel_internal {
namespace {

namespace v2 = ::wendax::devtools::spanvault::v2;
namespace nostd = ::opentelemetry::nostd;

// Appends the bytes as lowercase hexadecimal digits, high nibble first. The
// digits are formed on the stack and appended in one go, which is cheaper
// than growing `out` first and overwriting the filler.
template <std::size_t N>
void AppendHex(std::string& out, nostd::span<std::uint8_t const, N> bytes) {
  // Indexed by a nibble: the byte 0xa5 gives kDigits[10] and kDigits[5], "a5".
  static constexpr char kDigits[] = "0123456789abcdef";
  char buffer[2 * N];
  char* p = buffer;
  for (auto const b : bytes) {
    *p++ = kDigits[b >> 4];
    *p++ = kDigits[b & 0x0F];
  }
  // The buffer has no terminating NUL, so its size is passed: 32 digits for a 16-byte trace id, 16
  // for an 8-byte span id.
  out.append(buffer, sizeof(buffer));
}

constexpr std::int64_t kNanosPerSecond = 1000000000;

// Sets `target` to `seconds` plus `nanos` after the epoch, with the nanoseconds
// brought into [0, 1e9) and the seconds floored, in integer arithmetic.
void SetTimestamp(google::protobuf::Timestamp& target, std::int64_t seconds,
                  std::int64_t nanos) {
  // Whole seconds move over first. For 11 s and 1300000000 ns this gives 12 s, and the remainder
  // below leaves 300000000 ns.
  seconds += nanos / kNanosPerSecond;
  nanos %= kNanosPerSecond;
  // Division and remainder truncate toward zero, so a negative input leaves a negative remainder.
  // One second is borrowed to make it positive: 0 s and -1 ns become -1 s and 999999999 ns.
  if (nanos < 0) {
    nanos += kNanosPerSecond;
    --seconds;
  }
  target.set_seconds(seconds);
  target.set_nanos(static_cast<std::int32_t>(nanos));
}

// Passes the whole count since the epoch as nanoseconds and leaves the split into seconds to the
// overload above.
void SetTimestamp(google::protobuf::Timestamp& target,
                  opentelemetry::common::SystemTimestamp t) {
  SetTimestamp(
      target, 0,
      std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch())
          .count());
}

// Copies at most `limit` of the given key-value pairs into `target` and
// counts the rest as dropped. The iteration callback must not throw, so an
// exception is carried past it and rethrown here, for the recordable's guard.
void FillAttributes(v2::Span::Attributes& target,
                    opentelemetry::common::KeyValueIterable const& attributes,
                    std::size_t limit) {
  std::exception_ptr error;
  // Fresh for each event or link, so which HTTP name wins is settled within that block and does
  // not depend on the span's own attributes.
  CurrentHttpKeys current_http_keys;
  attributes.ForEachKeyValue(
      [&](nostd::string_view key,
          opentelemetry::common::AttributeValue const& value) noexcept {
        try {
          AddAttributeImpl(target, key, value, limit, &current_http_keys);
        } catch (...) {
          // Returning false ends the iteration, so no later pair is added after the failure.
          error = std::current_exception();
          return false;
        }
        // Stops as soon as the block is full. The pairs not visited still enter the count below,
        // which starts from the number offered.
        return target.attribute_map_size() < static_cast<int>(limit);
      });
  // Must follow the iteration directly: a failed block gets no dropped count, and the exception
  // reaches `Guarded`, which invalidates the recordable.
  if (error) std::rethrow_exception(error);
  // The count is set rather than added to: pairs offered minus entries stored. Six pairs under a
  // limit of 4 give 2.
  target.set_dropped_attributes_count(static_cast<std::int32_t>(
      attributes.size() -
      static_cast<std::size_t>(target.attribute_map_size())));
}

}  // namespace

Recordable::Recordable(Project project, RandomIndexFunction generator)
    : Recordable(std::make_shared<Project const>(std::move(project)),
                 std::move(generator)) {}

// A null cache makes `SetResource` derive the attributes itself.
Recordable::Recordable(std::shared_ptr<Project const> project,
                       RandomIndexFunction generator)
    : Recordable(std::move(project), std::move(generator), nullptr) {}

Recordable::Recordable(std::shared_ptr<Project const> project,
                       RandomIndexFunction generator,
                       std::shared_ptr<ResourceAttributeCache> resource_cache)
    : project_(std::move(project)),
      span_(std::make_unique<v2::Span>()),
      generator_(std::move(generator)),
      resource_cache_(std::move(resource_cache)) {}

std::shared_ptr<ResourceAttributeCache::Derived const>
ResourceAttributeCache::Get(
    opentelemetry::sdk::resource::Resource const& resource) {
  // Threads may replace the entry at any moment. The loaded pointer keeps this one alive while it
  // is compared and, if it matches, for the caller.
  auto current = std::atomic_load(&current_);
  // The address is compared first because it is cheap and rules out most mismatches before the
  // full attribute comparison. The old resource is not dereferenced, since it may be gone; the
  // entry holds its own copy of the attributes.
  if (current && current->resource == &resource &&
      current->attributes == resource.GetAttributes()) {
    return current;
  }
  auto fresh = std::make_shared<Derived const>(
      Derived{&resource, resource.GetAttributes(), Derive(resource)});
  // There is one entry, and the last store wins. Two threads that miss together both derive, and
  // each returns its own result, so a race costs repeated work but mixes no data.
  std::atomic_store(&current_, fresh);
  return fresh;
}

std::vector<ResourceAttributeCache::Step> ResourceAttributeCache::Derive(
    opentelemetry::sdk::resource::Resource const& resource) {
  std::vector<Step> steps;
  // Each step runs the attribute routine on an empty block: what it stores
  // there (or drops) is what it stores in a span, limits aside, which apply
  // when the steps are replayed.
  auto record = [&steps](auto const& key, auto const& value) {
    // A new block for each attribute, so the limit cannot be reached here and an empty map
    // afterwards means that the routine refused the attribute.
    v2::Span::Attributes scratch;
    AddAttributeImpl(scratch, key, value, kSpanAttributeLimit);
    Step step;
    if (scratch.attribute_map().empty()) {
      step.dropped = true;
    } else {
      auto& entry = *scratch.mutable_attribute_map()->begin();
      // The stored key, which may differ from the one given, for example after invalid bytes are
      // replaced.
      step.key = entry.first;
      step.value = std::move(entry.second);
    }
    steps.push_back(std::move(step));
  };
  for (auto const& kv : resource.GetAttributes()) {
    // A key stored under another name is kept with its original value. Its outcome depends on the
    // HTTP names a span already holds, so it cannot be settled ahead of time.
    if (StoredAttributeKey(kv.first) != kv.first) {
      Step step;
      step.http = true;
      step.key = kv.first;
      step.original = kv.second;
      steps.push_back(std::move(step));
      continue;
    }
    record(kv.first, kv.second);
  }
  // Labels follow the resource's own attributes, the same order as the path without a cache. Order
  // matters, because a span near its limit drops what comes last.
  auto const mapped = ToMonitoredResource(resource.GetAttributes());
  std::string key;
  for (auto const& label : mapped.labels) {
    key.assign(kResourceLabelPrefix)
        .append(mapped.type)
        .append("/")
        .append(label.first);
    record(nostd::string_view(key), opentelemetry::common::AttributeValue(
                                        nostd::string_view(label.second)));
  }
  return steps;
}

Recordable::~Recordable() = default;

template <typename F>
void Recordable::Guarded(F&& step) noexcept {
  if (!valid_) return;
  // After a failure `valid_` stays false, since the check above keeps it from being assigned
  // again.
  valid_ = internal::NoExceptAction(std::forward<F>(step));
}

v2::Span Recordable::as_proto() && {
  return std::move(*std::move(*this).release_proto());
}

std::unique_ptr<v2::Span> Recordable::release_proto() && {
  // The scope is added last, so a full span drops it before any attribute set during recording.
  if (is_root()) {
    if (!scope_name_.empty()) {
      SetAttribute("otel.scope.name", nostd::string_view(scope_name_));
    }
    if (!scope_version_.empty()) {
      SetAttribute("otel.scope.version", nostd::string_view(scope_version_));
    }
  }
  // Leaves `span_` null. Even `is_root` reads through it, so no other call may follow.
  return std::move(span_);
}

void Recordable::SetIdentity(
    opentelemetry::trace::SpanContext const& span_context,
    opentelemetry::trace::SpanId parent_span_id) noexcept {
  Guarded([&] { SetIdentityImpl(span_context, parent_span_id); });
}

void Recordable::SetIdentityImpl(
    opentelemetry::trace::SpanContext const& span_context,
    opentelemetry::trace::SpanId parent_span_id) {
  static constexpr std::string_view kProjects = "projects/";
  static constexpr std::string_view kTraces = "/traces/";
  static constexpr std::string_view kSpans = "/spans/";
  auto const& project_id = project_->project_id();
  // The name has the form "projects/p1/traces/<32 digits>/spans/<16 digits>". It is cleared first,
  // so that a second call replaces it, and reserved to its exact length, so that it is allocated
  // once.
  auto& name = *span_->mutable_name();
  name.clear();
  name.reserve(kProjects.size() + project_id.size() + kTraces.size() +
               2 * opentelemetry::trace::TraceId::kSize + kSpans.size() +
               2 * opentelemetry::trace::SpanId::kSize);
  name.append(kProjects).append(project_id).append(kTraces);
  AppendHex(name, span_context.trace_id().Id());
  name.append(kSpans);
  AppendHex(name, span_context.span_id().Id());

  auto& span_id = *span_->mutable_span_id();
  span_id.clear();
  AppendHex(span_id, span_context.span_id().Id());

  // An invalid parent id leaves the field empty, which is what `is_root` tests.
  if (parent_span_id.IsValid()) {
    auto& parent = *span_->mutable_parent_span_id();
    parent.clear();
    AppendHex(parent, parent_span_id.Id());
  }
}

void Recordable::SetAttribute(
    nostd::string_view key,
    opentelemetry::common::AttributeValue const& value) noexcept {
  Guarded([&] { SetAttributeImpl(key, value); });
}

void Recordable::SetAttributeImpl(
    nostd::string_view key,
    opentelemetry::common::AttributeValue const& value) {
  // `current_http_keys_` belongs to the whole span, so an HTTP name set here also competes with
  // those from the resource.
  AddAttributeImpl(*span_->mutable_attributes(), key, value,
                   kSpanAttributeLimit, &current_http_keys_);
}

void Recordable::AddEvent(
    nostd::string_view name, opentelemetry::common::SystemTimestamp timestamp,
    opentelemetry::common::KeyValueIterable const& attributes) noexcept {
  Guarded([&] { AddEventImpl(name, timestamp, attributes); });
}

void Recordable::AddEventImpl(
    nostd::string_view name, opentelemetry::common::SystemTimestamp timestamp,
    opentelemetry::common::KeyValueIterable const& attributes) {
  // Counted before the draw, so that the range includes the new event: the 33rd event draws from
  // [0, 33).
  ++event_count_;
  auto& time_events = *span_->mutable_time_events();
  auto& events = *time_events.mutable_time_event();
  if (events.size() >= kSpanEventLimit) {
    // Evict a random event other than the first, so that a long-lived span
    // keeps its first event and a uniform sample of the others.
    time_events.set_dropped_annotations_count(
        CountOneMore(time_events.dropped_annotations_count()));
    // The drop is already counted here, so a draw that throws leaves the count raised and no event
    // removed.
    auto const r = generator_(EvictionDrawRange(event_count_));
    // Adding 1 spares index 0. With 32 events held, draws 0 to 30 pick index 1 to 31; any other
    // draw skips the swap and the last event goes.
    if (r >= 0 && r + 1 < events.size()) {
      events.SwapElements(r + 1, events.size() - 1);
    }
    // Swapping before removal avoids shifting the elements, but the stored events are then no
    // longer in order of time.
    events.RemoveLast();
  }
  auto& event = *events.Add();
  SetTimestamp(*event.mutable_time(), timestamp);
  auto& annotation = *event.mutable_annotation();
  SetTruncatableString(*annotation.mutable_description(), AsStringView(name),
                       kEventDescriptionLimit);
  FillAttributes(*annotation.mutable_attributes(), attributes,
                 kEventAttributeLimit);
}

void Recordable::AddLink(
    opentelemetry::trace::SpanContext const& span_context,
    opentelemetry::common::KeyValueIterable const& attributes) noexcept {
  Guarded([&] { AddLinkImpl(span_context, attributes); });
}

void Recordable::AddLinkImpl(
    opentelemetry::trace::SpanContext const& span_context,
    opentelemetry::common::KeyValueIterable const& attributes) {
  auto& links = *span_->mutable_links();
  // Unlike events, links are kept on a first-come basis: the first 128 stay and later ones are
  // only counted.
  if (links.link_size() >= kSpanLinkLimit) {
    links.set_dropped_links_count(CountOneMore(links.dropped_links_count()));
    return;
  }
  auto& link = *links.add_link();
  AppendHex(*link.mutable_trace_id(), span_context.trace_id().Id());
  AppendHex(*link.mutable_span_id(), span_context.span_id().Id());
  FillAttributes(*link.mutable_attributes(), attributes, kLinkAttributeLimit);
}

void Recordable::SetStatus(opentelemetry::trace::StatusCode code,
                           nostd::string_view description) noexcept {
  Guarded([&] {
    switch (code) {
      // Returns before `mutable_status`, which would make the field present.
      case opentelemetry::trace::StatusCode::kUnset:
        return;
      case opentelemetry::trace::StatusCode::kOk:
        // Code 0 is the default value, but touching the message records that a status was set. The
        // description is not used.
        span_->mutable_status()->set_code(0);
        return;
      default:
        break;
    }
    // UNKNOWN: the tracing service has no code for a generic error.
    auto& status = *span_->mutable_status();
    status.set_code(2);
    AssignValidUtf8(*status.mutable_message(), AsStringView(description));
  });
}

void Recordable::SetName(nostd::string_view name) noexcept {
  Guarded([&] {
    SetTruncatableString(*span_->mutable_display_name(), AsStringView(name),
                         kDisplayNameLimit);
  });
}

void Recordable::SetSpanKind(
    opentelemetry::trace::SpanKind span_kind) noexcept {
  Guarded([&] {
    using Kind = opentelemetry::trace::SpanKind;
    switch (span_kind) {
      case Kind::kInternal:
        span_->set_span_kind(v2::Span::INTERNAL);
        return;
      case Kind::kServer:
        span_->set_span_kind(v2::Span::SERVER);
        return;
      case Kind::kClient:
        span_->set_span_kind(v2::Span::CLIENT);
        return;
      case Kind::kProducer:
        span_->set_span_kind(v2::Span::PRODUCER);
        return;
      case Kind::kConsumer:
        span_->set_span_kind(v2::Span::CONSUMER);
        return;
    }
    // Reached by values outside the enumeration; the switch has no default case.
    span_->set_span_kind(v2::Span::SPAN_KIND_UNSPECIFIED);
  });
}

void Recordable::SetResource(
    opentelemetry::sdk::resource::Resource const& resource) noexcept {
  // Child spans carry no resource. Before `SetIdentity` the parent id is empty and every span
  // counts as a root.
  if (!is_root()) return;
  if (resource_cache_) {
    // The pointer that `Get` returns lives until the end of this statement, so the steps stay
    // valid even if another thread replaces the entry meanwhile.
    Guarded([&] { ApplyResourceSteps(resource_cache_->Get(resource)->steps); });
    return;
  }
  MappedMonitoredResource mapped;
  Guarded([&] {
    SetResourceImpl(resource);
    mapped = ToMonitoredResource(resource.GetAttributes());
  });
  // After a failure `mapped` may be empty or incomplete, so it is not used.
  if (!valid_ || mapped.labels.empty()) return;
  // Every key is "<prefix><type>/<label>": one buffer, sized once for the
  // longest label, holds each key in turn with the common head kept.
  static constexpr std::string_view kPrefix = kResourceLabelPrefix;
  std::size_t longest = 0;
  for (auto const& label : mapped.labels) {
    longest = (std::max)(longest, label.first.size());
  }
  std::string key;
  Guarded([&] {
    // For type "generic_task" and longest label "namespace" this is 15 + 12 + 1 + 9 = 37 bytes.
    // The allocation can throw, hence the guard in this noexcept method.
    key.reserve(kPrefix.size() + mapped.type.size() + 1 + longest);
    key.append(kPrefix).append(mapped.type).push_back('/');
  });
  auto const head = key.size();
  // Each label is a guarded attribute step of its own: after a failure the
  // remaining labels are skipped.
  for (auto const& label : mapped.labels) {
    Guarded([&] {
      // Cuts the previous label off and keeps "<prefix><type>/".
      key.resize(head);
      key.append(label.first);
      SetAttributeImpl(key, nostd::string_view(label.second));
    });
  }
}

// Replays derived steps with the limit of the span, exactly as the
// attribute routine applies it.
void Recordable::ApplyResourceSteps(
    std::vector<ResourceAttributeCache::Step> const& steps) {
  auto& attributes = *span_->mutable_attributes();
  auto& map = *attributes.mutable_attribute_map();
  for (auto const& step : steps) {
    // Goes through the routine with the span's own record of HTTP names, so the result depends on
    // what was set before.
    if (step.http) {
      AddAttributeImpl(attributes, step.key, step.original, kSpanAttributeLimit,
                       &current_http_keys_);
      continue;
    }
    if (!step.dropped) {
      // Below the limit a step inserts or overwrites. In a full map it may still overwrite a key
      // already present, which needs no new entry; otherwise it counts as dropped.
      if (map.size() < kSpanAttributeLimit) {
        map[step.key] = step.value;
        continue;
      }
      auto const it = map.find(step.key);
      if (it != map.end()) {
        it->second = step.value;
        continue;
      }
    }
    attributes.set_dropped_attributes_count(
        CountOneMore(attributes.dropped_attributes_count()));
  }
}

void Recordable::SetResourceImpl(
    opentelemetry::sdk::resource::Resource const& resource) {
  auto& attributes = *span_->mutable_attributes();
  for (auto const& kv : resource.GetAttributes()) {
    AddAttributeImpl(attributes, kv.first, kv.second, kSpanAttributeLimit,
                     &current_http_keys_);
  }
}

void Recordable::SetStartTime(
    opentelemetry::common::SystemTimestamp start_time) noexcept {
  Guarded([&] { SetTimestamp(*span_->mutable_start_time(), start_time); });
}

void Recordable::SetDuration(std::chrono::nanoseconds duration) noexcept {
  Guarded([&] {
    // Without a start time this reads the default message, zero seconds and nanoseconds, so the
    // end counts from the epoch.
    auto const& start = span_->start_time();
    auto const d =
        std::chrono::duration_cast<std::chrono::nanoseconds>(duration).count();
    // Seconds and nanoseconds are added separately and `SetTimestamp` carries: 10.8 s plus 1.5 s
    // gives 11 s and 1300000000 ns, stored as 12 s and 300000000 ns.
    SetTimestamp(*span_->mutable_end_time(),
                 start.seconds() + d / kNanosPerSecond,
                 std::int64_t{start.nanos()} + d % kNanosPerSecond);
  });
}

void Recordable::SetInstrumentationScope(
    opentelemetry::sdk::instrumentationscope::InstrumentationScope const&
        instrumentation_scope) noexcept {
  Guarded([&] {
    // Copied now and turned into attributes in `release_proto`.
    scope_name_ = instrumentation_scope.GetName();
    scope_version_ = instrumentation_scope.GetVersion();
  });
}

}  // namespace otel_internal
WENDAX_CLOUD_INLINE_NAMESPACE_END
}  // namespace cloud
}  // namespace wendax
