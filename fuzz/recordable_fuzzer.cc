// Span recordables fed with arbitrary calls in any order (identities, names,
// attributes of every value type, events, links, statuses, kinds, resources,
// times and scopes), then a batch of them exported through the trace exporter
// under an arbitrary request budget. Every request must stay within the
// budget and parse again on the receiving side; every span must arrive or be
// reported as dropped, hold only valid UTF-8, keep every limit of the tracing
// service (key and text lengths, attributes, events and links per span),
// account for everything it left out, and keep its first and last events.
// Array attributes far beyond the value limit are cut like their whole
// rendering.
#include <fuzzer/FuzzedDataProvider.h>
#include <opentelemetry/sdk/instrumentationscope/instrumentation_scope.h>
#include <opentelemetry/sdk/resource/resource.h>
#include <opentelemetry/trace/span_context.h>
#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>
#include "absl/strings/str_cat.h"
#include "fuzz/fuzz_attributes.h"
#include "fuzz/fuzz_checks.h"
#include "wendax/cloud/common_options.h"
#include "wendax/cloud/log.h"
#include "wendax/cloud/opentelemetry/internal/attributes.h"
#include "wendax/cloud/opentelemetry/internal/recordable.h"
#include "wendax/cloud/opentelemetry/internal/request_budget.h"
#include "wendax/cloud/opentelemetry/trace_exporter.h"
#include "wendax/cloud/trace/v2/trace_connection.h"

namespace {

namespace otel_internal = ::wendax::cloud::otel_internal;
namespace trace_api = ::opentelemetry::trace;
namespace v2 = ::wendax::devtools::spanvault::v2;
using ::opentelemetry::common::SystemTimestamp;
using ::wendax::fuzz::ApiValue;
using ::wendax::fuzz::ConsumeText;
using ::wendax::fuzz::Escaped;
using ::wendax::fuzz::KeyValues;

constexpr char kProject[] = "fuzz-project";
// Time stamps the service accepts: years 1 to 9999.
constexpr std::int64_t kMinSeconds = -62135596800;
constexpr std::int64_t kMaxSeconds = 253402300799;

template <std::size_t N>
std::string Hex(std::uint8_t const (&bytes)[N]) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (auto b : bytes) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 0x0F]);
  }
  return out;
}

struct Ids {
  std::uint8_t trace[trace_api::TraceId::kSize];
  std::uint8_t span[trace_api::SpanId::kSize];
};

// Any ids, but the last byte of the span id tells the spans of a batch
// apart.
Ids ConsumeIds(FuzzedDataProvider& in, std::uint8_t index) {
  Ids ids{};
  in.ConsumeData(ids.trace, sizeof(ids.trace));
  in.ConsumeData(ids.span, sizeof(ids.span));
  ids.span[trace_api::SpanId::kSize - 1] = static_cast<std::uint8_t>(index + 1);
  return ids;
}

trace_api::SpanContext ToContext(Ids const& ids, FuzzedDataProvider& in) {
  return trace_api::SpanContext(
      trace_api::TraceId(ids.trace), trace_api::SpanId(ids.span),
      trace_api::TraceFlags(in.ConsumeIntegral<std::uint8_t>()),
      in.ConsumeBool());
}

// The time stamp of `nanos` after the epoch, rounded down to the second.
std::pair<std::int64_t, std::int32_t> Split(std::int64_t nanos) {
  auto seconds = nanos / 1000000000;
  auto rest = nanos % 1000000000;
  if (rest < 0) {
    rest += 1000000000;
    --seconds;
  }
  return {seconds, static_cast<std::int32_t>(rest)};
}

void CheckTimestamp(google::protobuf::Timestamp const& t, char const* what) {
  FUZZ_CHECK(t.seconds() >= kMinSeconds && t.seconds() <= kMaxSeconds &&
             t.nanos() >= 0 && t.nanos() < 1000000000)
      << what << " = " << t.seconds() << " s " << t.nanos() << " ns";
}

void CheckText(v2::TruncatableString const& s, std::size_t limit,
               char const* what) {
  FUZZ_CHECK(s.value().size() <= limit)
      << what << " of " << s.value().size() << " bytes";
  FUZZ_CHECK(s.truncated_byte_count() >= 0)
      << what << " truncated by " << s.truncated_byte_count();
}

void CheckAttributes(v2::Span::Attributes const& attributes, std::size_t limit,
                     char const* what) {
  FUZZ_CHECK(static_cast<std::size_t>(attributes.attribute_map_size()) <= limit)
      << attributes.attribute_map_size() << " " << what;
  FUZZ_CHECK(attributes.dropped_attributes_count() >= 0)
      << what << ": " << attributes.dropped_attributes_count() << " dropped";
  for (auto const& [key, value] : attributes.attribute_map()) {
    FUZZ_CHECK(key.size() <= otel_internal::kAttributeKeyLimit)
        << what << ": key of " << key.size() << " bytes";
    if (value.has_string_value()) {
      CheckText(value.string_value(), otel_internal::kAttributeValueLimit,
                "attribute value");
    }
  }
}

// What the fuzzer offered, to compare with what the span kept.
struct Offered {
  std::optional<Ids> identity;
  std::int64_t events = 0;
  std::optional<std::pair<std::int64_t, std::int32_t>> first_event_time;
  std::optional<std::pair<std::int64_t, std::int32_t>> last_event_time;
  std::size_t first_event_attributes = 0;
  std::size_t last_event_attributes = 0;
  std::multiset<std::size_t> event_attributes;
  std::vector<std::size_t> link_attributes;  // of the links kept, in order
  std::int64_t links = 0;
};

// The free attribute routine with an arbitrary limit of its own.
void FuzzAttributeLimit(FuzzedDataProvider& in) {
  auto const limit = in.ConsumeIntegralInRange<std::size_t>(0, 40);
  v2::Span::Attributes attributes;
  auto const n = in.ConsumeIntegralInRange(0, 50);
  for (int i = 0; i != n && in.remaining_bytes() != 0; ++i) {
    auto const key = wendax::fuzz::ConsumeKey(in);
    ApiValue value(in);
    otel_internal::AddAttribute(attributes, key, value.get(), limit);
  }
  CheckAttributes(attributes, limit, "attributes under an arbitrary limit");
  wendax::fuzz::CheckAcceptedByParser(attributes);
}

// The whole rendering of `pattern` repeated `repeats` times, as the length
// of that rendering and its first `prefix` bytes or more, built from the
// elements' plain text.
struct Rendering {
  std::size_t size = 0;
  std::string prefix;
};
template <typename T>
Rendering RenderRepeated(std::vector<T> const& pattern, std::size_t repeats,
                         std::size_t prefix) {
  bool const text = std::is_same_v<T, std::string>;
  std::vector<std::string> elements;
  for (auto const& e : pattern) elements.push_back(absl::StrCat(e));
  std::size_t pattern_size = 0;
  for (auto const& e : elements) pattern_size += e.size();
  auto const n = pattern.size() * repeats;
  std::string_view const sep = text ? "\", \"" : ", ";
  Rendering r;
  if (n == 0) {
    r.size = 2;
    r.prefix = "[]";
    return r;
  }
  r.size = (text ? 4 : 2) + pattern_size * repeats + sep.size() * (n - 1);
  r.prefix = text ? "[\"" : "[";
  for (std::size_t i = 0; i != n && r.prefix.size() < prefix; ++i) {
    if (i != 0) r.prefix.append(sep);
    r.prefix.append(elements[i % elements.size()]);
  }
  if (r.prefix.size() < prefix) r.prefix.append(text ? "\"]" : "]");
  return r;
}

// An array far larger than the value limit (up to a hundred thousand
// elements, a fuzzed pattern repeated; the benchmark times ten million) is
// stored as the cut of its whole rendering, with
// the count of every byte cut off, while only the kept part is rendered.
template <typename T, typename View>
void FuzzHugeArray(FuzzedDataProvider& in, std::size_t max_elements) {
  auto const pattern = wendax::fuzz::ConsumeVector<T>(in);
  auto const repeats =
      pattern.empty()
          ? 1
          : in.ConsumeIntegralInRange<std::size_t>(
                1, (std::max)(std::size_t{1}, max_elements / pattern.size()));
  std::vector<View> values;
  values.reserve(pattern.size() * repeats);
  for (std::size_t i = 0; i != repeats; ++i) {
    for (auto const& e : pattern) values.emplace_back(e);
  }
  v2::Span::Attributes attributes;
  otel_internal::AddAttribute(
      attributes, "huge",
      opentelemetry::nostd::span<View const>(values.data(), values.size()), 32);
  auto const& stored = attributes.attribute_map().at("huge").string_value();

  // More than the limit plus the longest UTF-8 sequence decides the cut.
  auto const whole =
      RenderRepeated(pattern, repeats, otel_internal::kAttributeValueLimit + 8);
  v2::TruncatableString expected;
  otel_internal::SetTruncatableString(expected, whole.prefix,
                                      otel_internal::kAttributeValueLimit);
  auto const kept = whole.prefix.size() -
                    static_cast<std::size_t>(expected.truncated_byte_count());
  FUZZ_CHECK(stored.value() == expected.value())
      << values.size() << " elements: \"" << Escaped(stored.value())
      << "\", expected \"" << Escaped(expected.value()) << "\"";
  FUZZ_CHECK(static_cast<std::size_t>(stored.truncated_byte_count()) ==
             whole.size - kept)
      << values.size() << " elements: " << stored.truncated_byte_count()
      << " bytes cut, expected " << whole.size - kept;
}

// Records one span with arbitrary calls until the input says the span is
// done (or runs out).
void Record(FuzzedDataProvider& in, otel_internal::Recordable& recordable,
            Offered& offered, std::uint8_t index) {
  while (in.remaining_bytes() != 0) {
    switch (in.ConsumeIntegralInRange(0, 14)) {
      case 0: {
        auto const ids = ConsumeIds(in, index);
        std::uint8_t parent[trace_api::SpanId::kSize] = {};
        if (in.ConsumeBool()) in.ConsumeData(parent, sizeof(parent));
        recordable.SetIdentity(ToContext(ids, in), trace_api::SpanId(parent));
        offered.identity = ids;
        break;
      }
      case 1:
      case 2: {
        auto const key = wendax::fuzz::ConsumeKey(in);
        ApiValue value(in);
        recordable.SetAttribute(key, value.get());
        break;
      }
      case 3: {
        auto const name = ConsumeText(in);
        auto const nanos = in.ConsumeIntegral<std::int64_t>();
        KeyValues attributes(in, 8);
        recordable.AddEvent(
            name, SystemTimestamp(std::chrono::nanoseconds(nanos)), attributes);
        if (offered.events++ == 0) {
          offered.first_event_time = Split(nanos);
          offered.first_event_attributes = attributes.size();
        }
        offered.last_event_time = Split(nanos);
        offered.last_event_attributes = attributes.size();
        offered.event_attributes.insert(attributes.size());
        break;
      }
      case 4: {
        auto const ids = ConsumeIds(in, index);
        auto const context = ToContext(ids, in);
        KeyValues attributes(in, 40);
        recordable.AddLink(context, attributes);
        if (offered.links++ < otel_internal::kSpanLinkLimit) {
          offered.link_attributes.push_back(attributes.size());
        }
        break;
      }
      case 5: {
        auto const code = static_cast<trace_api::StatusCode>(
            in.ConsumeIntegral<std::uint8_t>() % 4);
        recordable.SetStatus(code, ConsumeText(in));
        break;
      }
      case 6:
        recordable.SetName(ConsumeText(in));
        break;
      case 7:
        recordable.SetSpanKind(static_cast<trace_api::SpanKind>(
            in.ConsumeIntegral<std::int8_t>()));
        break;
      case 8:
        recordable.SetResource(wendax::fuzz::ConsumeResource(in));
        break;
      case 9:
        recordable.SetStartTime(SystemTimestamp(
            std::chrono::nanoseconds(in.ConsumeIntegral<std::int64_t>())));
        break;
      case 10:
        recordable.SetDuration(
            std::chrono::nanoseconds(in.ConsumeIntegral<std::int64_t>()));
        break;
      case 11: {
        auto const name = ConsumeText(in, 100);
        auto const version = ConsumeText(in, 100);
        auto const scope = opentelemetry::sdk::instrumentationscope::
            InstrumentationScope::Create(name, version);
        recordable.SetInstrumentationScope(*scope);
        break;
      }
      case 12:
        FuzzAttributeLimit(in);
        break;
      case 13:
        if (in.ConsumeBool()) {
          FuzzHugeArray<std::int64_t, std::int64_t>(in, 100000);
        } else {
          FuzzHugeArray<std::string, opentelemetry::nostd::string_view>(in,
                                                                        10000);
        }
        break;
      default:
        return;  // the next span of the batch
    }
  }
}

// Checks one span as the service receives it against what was offered.
void CheckSpan(v2::Span const& span, Offered const& offered) {
  if (offered.identity) {
    auto const span_id = Hex(offered.identity->span);
    FUZZ_CHECK(span.name() == std::string("projects/") + kProject + "/traces/" +
                                  Hex(offered.identity->trace) + "/spans/" +
                                  span_id)
        << "name " << Escaped(span.name());
    FUZZ_CHECK(span.span_id() == span_id) << "span id " << span.span_id();
  }
  CheckText(span.display_name(), otel_internal::kDisplayNameLimit, "name");
  CheckAttributes(span.attributes(), otel_internal::kSpanAttributeLimit,
                  "span attributes");
  if (span.has_start_time()) CheckTimestamp(span.start_time(), "start time");
  if (span.has_end_time()) CheckTimestamp(span.end_time(), "end time");
  FUZZ_CHECK(span.span_kind() >= 0 && span.span_kind() <= 5)
      << "kind " << span.span_kind();
  if (span.has_status()) {
    FUZZ_CHECK(span.status().code() == 0 || span.status().code() == 2)
        << "status code " << span.status().code();
  }

  // Events: at most 32 kept, the rest counted, the first and the last kept.
  auto const& events = span.time_events().time_event();
  FUZZ_CHECK(events.size() <= otel_internal::kSpanEventLimit)
      << events.size() << " events";
  FUZZ_CHECK(events.size() + span.time_events().dropped_annotations_count() ==
             offered.events)
      << events.size() << " events kept and "
      << span.time_events().dropped_annotations_count() << " dropped of "
      << offered.events;
  for (auto const& event : events) {
    CheckTimestamp(event.time(), "event time");
    CheckText(event.annotation().description(),
              otel_internal::kEventDescriptionLimit, "event description");
    auto const& attributes = event.annotation().attributes();
    CheckAttributes(attributes, otel_internal::kEventAttributeLimit,
                    "event attributes");
    auto const total =
        static_cast<std::size_t>(attributes.attribute_map_size() +
                                 attributes.dropped_attributes_count());
    FUZZ_CHECK(offered.event_attributes.count(total) != 0)
        << "an event accounts for " << total << " attributes";
  }
  if (offered.events != 0) {
    auto check_event = [](v2::Span::TimeEvent const& event,
                          std::pair<std::int64_t, std::int32_t> time,
                          std::size_t attributes, char const* which) {
      FUZZ_CHECK(event.time().seconds() == time.first &&
                 event.time().nanos() == time.second)
          << "the " << which << " event offered is not in its place";
      auto const& kept = event.annotation().attributes();
      FUZZ_CHECK(static_cast<std::size_t>(kept.attribute_map_size() +
                                          kept.dropped_attributes_count()) ==
                 attributes)
          << "the " << which << " event keeps " << kept.attribute_map_size()
          << " and drops " << kept.dropped_attributes_count() << " of "
          << attributes << " attributes";
    };
    check_event(events[0], *offered.first_event_time,
                offered.first_event_attributes, "first");
    check_event(events[events.size() - 1], *offered.last_event_time,
                offered.last_event_attributes, "last");
  }

  // Links: the first 128 kept in order, the rest counted.
  auto const& links = span.links().link();
  FUZZ_CHECK(static_cast<std::size_t>(links.size()) ==
             offered.link_attributes.size())
      << links.size() << " links kept";
  FUZZ_CHECK(links.size() + span.links().dropped_links_count() == offered.links)
      << links.size() << " links kept and "
      << span.links().dropped_links_count() << " dropped of " << offered.links;
  for (int i = 0; i != links.size(); ++i) {
    auto const& link = links[i];
    FUZZ_CHECK(link.trace_id().size() == 32 && link.span_id().size() == 16)
        << "link ids " << Escaped(link.trace_id()) << " "
        << Escaped(link.span_id());
    CheckAttributes(link.attributes(), otel_internal::kLinkAttributeLimit,
                    "link attributes");
    auto const total =
        static_cast<std::size_t>(link.attributes().attribute_map_size() +
                                 link.attributes().dropped_attributes_count());
    FUZZ_CHECK(total == offered.link_attributes[i])
        << "link " << i << " accounts for " << total << " of "
        << offered.link_attributes[i] << " attributes";
  }
}

// Keeps every request (answering OK) and asks for a request budget.
class Capture : public wendax::cloud::trace_v2::TraceServiceConnection {
 public:
  explicit Capture(std::size_t budget) : budget_(budget) {}
  wendax::cloud::Options options() override {
    return wendax::cloud::Options{}.set<wendax::cloud::MaxRequestBytesOption>(
        budget_);
  }
  wendax::cloud::Status BatchWriteSpans(
      v2::BatchWriteSpansRequest const& request) override {
    requests.push_back(request);
    return {};
  }

  std::vector<v2::BatchWriteSpansRequest> requests;

 private:
  std::size_t budget_;
};

// Counts the spans that the exporter reports as dropped for their size.
class DropCounter : public wendax::cloud::LogBackend {
 public:
  void Process(wendax::cloud::LogRecord const& record) override {
    static constexpr std::string_view kDropped = "Spanvault Export dropped ";
    std::string_view message = record.message;
    if (message.substr(0, kDropped.size()) != kDropped) return;
    message.remove_prefix(kDropped.size());
    dropped += std::stoi(std::string(message.substr(0, message.find(' '))));
  }
  int dropped = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data,
                                      std::size_t size) {
  static auto* const drops = [] {
    auto backend = std::make_shared<DropCounter>();
    wendax::cloud::LogSink::Instance().AddBackend(backend);
    return backend.get();
  }();
  drops->dropped = 0;

  FuzzedDataProvider in(data, size);
  // A small request budget now and then, so that spans get trimmed.
  auto const budget = in.ConsumeBool()
                          ? in.ConsumeIntegralInRange<std::size_t>(512, 16384)
                          : otel_internal::kDefaultMaxRequestBytes;
  auto const count = in.ConsumeIntegralInRange<std::uint8_t>(1, 3);
  otel_internal::RandomIndexFunction generator([&in](auto n) {
    FUZZ_CHECK(n > 0) << "random index drawn from " << n << " events";
    return in.ConsumeIntegralInRange<decltype(n)>(0, n - 1);
  });
  std::vector<std::unique_ptr<opentelemetry::sdk::trace::Recordable>> batch;
  std::vector<Offered> offered(count);
  for (std::uint8_t i = 0; i != count; ++i) {
    auto recordable = std::make_unique<otel_internal::Recordable>(
        wendax::cloud::Project(kProject), generator);
    // As the SDK does, the identity comes first; each span of the batch has
    // an id of its own.
    Ids ids{};
    ids.span[trace_api::SpanId::kSize - 1] = static_cast<std::uint8_t>(i + 1);
    recordable->SetIdentity(ToContext(ids, in), trace_api::SpanId());
    offered[i].identity = ids;
    Record(in, *recordable, offered[i], i);
    // No input makes a step fail: a failed step would drop the span unseen.
    FUZZ_CHECK(recordable->valid()) << "span " << int{i} << " turned invalid";
    batch.push_back(std::move(recordable));
  }

  auto capture = std::make_shared<Capture>(budget);
  auto exporter = otel_internal::MakeTraceExporter(
      wendax::cloud::Project(kProject), capture);
  auto const result =
      exporter->Export(opentelemetry::nostd::span<
                       std::unique_ptr<opentelemetry::sdk::trace::Recordable>>(
          batch.data(), batch.size()));

  // Every span arrives within the budget or is reported as dropped.
  int sent = 0;
  for (auto const& request : capture->requests) {
    FUZZ_CHECK(request.ByteSizeLong() <= budget)
        << "a request of " << request.ByteSizeLong() << " bytes, budget "
        << budget;
    FUZZ_CHECK(request.name() == std::string("projects/") + kProject)
        << "request name " << Escaped(request.name());
    wendax::fuzz::CheckAcceptedByParser(request);
    for (auto const& span : request.spans()) {
      auto const index =
          span.span_id().empty()
              ? 0
              : std::stoi(span.span_id().substr(14), nullptr, 16) - 1;
      FUZZ_CHECK(index >= 0 && index < count) << "span id " << span.span_id();
      CheckSpan(span, offered[index]);
      ++sent;
    }
  }
  FUZZ_CHECK(sent + drops->dropped == count)
      << sent << " spans sent and " << drops->dropped << " dropped of "
      << count;
  // The service takes every request, so only a dropped span fails the export.
  FUZZ_CHECK(
      result ==
      (drops->dropped == 0
           ? opentelemetry::sdk::common::ExportResult::kSuccess
           : opentelemetry::sdk::common::ExportResult::kFailureInvalidArgument))
      << "export result " << static_cast<int>(result) << " with "
      << drops->dropped << " span(s) dropped";
  return 0;
}
