#include "emulator/summary.h"
#include <algorithm>
#include <initializer_list>
#include <map>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>
#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_join.h"
#include "absl/strings/str_split.h"
#include "wendax/cloud/internal/time_utils.h"

namespace wendax {
namespace cloud {
WENDAX_CLOUD_INLINE_NAMESPACE_BEGIN
namespace emulator {
namespace {

namespace v2 = ::wendax::devtools::spanvault::v2;
namespace v3 = ::wendax::monitoring::v3;
using Labels = std::vector<std::pair<std::string, std::string>>;

// Long values would break the layout of the summary; the JSON Lines output
// has them whole.
std::string Shorten(std::string text, std::size_t max = 48) {
  if (text.size() <= max) return text;
  return text.substr(0, max - 3) + "...";
}

void AppendShortened(std::string& out, absl::string_view text,
                     std::size_t max = 48) {
  if (text.size() <= max) {
    out.append(text.data(), text.size());
    return;
  }
  out.append(text.data(), max - 3).append("...");
}

// "{k1=v1, k2=v2}" of any sequence of key and value pairs.
template <typename Pairs>
void AppendBraced(std::string& out, Pairs const& labels) {
  out.push_back('{');
  char const* separator = "";
  for (auto const& kv : labels) {
    out.append(separator);
    separator = ", ";
    out.append(kv.first.data(), kv.first.size()).push_back('=');
    AppendShortened(out, kv.second);
  }
  out.push_back('}');
}

template <typename Pairs>
std::string Braced(Pairs const& labels) {
  std::string out;
  AppendBraced(out, labels);
  return out;
}

Labels Sorted(google::protobuf::Map<std::string, std::string> const& map) {
  Labels labels(map.begin(), map.end());
  std::sort(labels.begin(), labels.end());
  return labels;
}

// The path segment that follows `collection` in a resource name such as
// "projects/p/traces/t/spans/s".
absl::string_view Segment(absl::string_view name,
                          absl::string_view collection) {
  for (std::size_t begin = 0;;) {
    auto const end = name.find('/', begin);
    if (end == absl::string_view::npos) return {};
    if (name.substr(begin, end - begin) == collection) {
      auto const next = name.find('/', end + 1);
      return name.substr(end + 1, next == absl::string_view::npos
                                      ? absl::string_view::npos
                                      : next - end - 1);
    }
    begin = end + 1;
  }
}

std::string ValueText(v2::AttributeValue const& value) {
  switch (value.value_case()) {
    case v2::AttributeValue::kStringValue:
      return value.string_value().value();
    case v2::AttributeValue::kIntValue:
      return absl::StrCat(value.int_value());
    case v2::AttributeValue::kBoolValue:
      return value.bool_value() ? "true" : "false";
    default:
      return {};
  }
}

bool HasPrefix(absl::string_view key,
               std::initializer_list<absl::string_view> prefixes) {
  for (auto const prefix : prefixes) {
    if (absl::StartsWith(key, prefix)) return true;
  }
  return false;
}

bool IsDetectedAttribute(absl::string_view key) {
  return HasPrefix(key, {"cloud.", "host.", "k8s.", "faas."});
}

// Attributes that every root span carries and that say little about it.
bool IsBoilerplate(absl::string_view key) {
  return HasPrefix(key, {"telemetry.", "otel.scope.", "service.", "process.",
                         "os.", "container.", "deployment."});
}

std::string StatusText(v2::Span const& span) {
  if (!span.has_status()) return "UNSET";
  if (span.status().code() == 0) return "OK";
  auto text = StatusCodeToString(static_cast<StatusCode>(span.status().code()));
  if (!span.status().message().empty()) {
    absl::StrAppend(&text, ": ", Shorten(span.status().message()));
  }
  return absl::StrCat("ERROR (", text, ")");
}

std::string DurationText(absl::Duration d) {
  return absl::FormatDuration(absl::Trunc(d, absl::Microseconds(1)));
}

std::string KindText(v2::Span const& span) {
  if (span.span_kind() == v2::Span::SPAN_KIND_UNSPECIFIED) return "UNSPECIFIED";
  return v2::Span::SpanKind_Name(span.span_kind());
}

// A span with what the renderer needs of it more than once.
struct SpanRef {
  v2::Span const* span;
  absl::Time start;
};

class TraceRenderer {
 public:
  TraceRenderer(std::vector<v2::Span const*> const& spans, std::string* out)
      : out_(*out) {
    by_id_.reserve(spans.size());
    for (auto const* s : spans) by_id_.emplace(s->span_id(), s);
    for (auto const* s : spans) {
      SpanRef const ref{s, internal::ToAbslTime(s->start_time())};
      auto const& parent = s->parent_span_id();
      if (!parent.empty() && by_id_.count(parent) != 0) {
        children_[parent].push_back(ref);
      } else {
        roots_.push_back(ref);
      }
    }
    auto by_start = [](SpanRef const& a, SpanRef const& b) {
      return a.start < b.start;
    };
    std::stable_sort(roots_.begin(), roots_.end(), by_start);
    for (auto& kv : children_) {
      std::stable_sort(kv.second.begin(), kv.second.end(), by_start);
    }
  }

  void Render() {
    for (auto const& root : roots_) Span(root, 2);
  }

 private:
  using Views = std::vector<std::pair<absl::string_view, std::string>>;

  void Span(SpanRef const& ref, int depth) {
    auto const& span = *ref.span;
    if (!visited_.insert(&span).second) return;
    auto const indent = std::string(2 * depth, ' ');
    absl::StrAppend(
        &out_, indent, span.display_name().value(), "  ", KindText(span), "  ",
        DurationText(internal::ToAbslTime(span.end_time()) - ref.start), "  ",
        StatusText(span));
    own_.clear();
    detected_.clear();
    // Monitored resource labels are stored as "<domain>/r/<type>/<label>".
    std::map<absl::string_view, Views> resources;
    for (auto const& kv : span.attributes().attribute_map()) {
      absl::string_view const key = kv.first;
      auto const marker = key.find("/r/");
      if (marker != absl::string_view::npos) {
        auto const rest = key.substr(marker + 3);
        auto const slash = rest.find('/');
        if (slash != absl::string_view::npos &&
            rest.find('/', slash + 1) == absl::string_view::npos) {
          resources[rest.substr(0, slash)].emplace_back(rest.substr(slash + 1),
                                                        ValueText(kv.second));
        }
      } else if (IsDetectedAttribute(key)) {
        detected_.emplace_back(key, ValueText(kv.second));
      } else if (!IsBoilerplate(key)) {
        own_.emplace_back(key, ValueText(kv.second));
      }
    }
    std::sort(own_.begin(), own_.end());
    std::sort(detected_.begin(), detected_.end());
    if (!own_.empty()) {
      out_.append("  ");
      AppendBraced(out_, own_);
    }
    if (!span.parent_span_id().empty() &&
        by_id_.count(span.parent_span_id()) == 0) {
      absl::StrAppend(&out_, "  (parent ", span.parent_span_id(),
                      " not received)");
    }
    out_.push_back('\n');
    for (auto& kv : resources) {
      std::sort(kv.second.begin(), kv.second.end());
      absl::StrAppend(&out_, indent, "  resource ", kv.first, " ");
      AppendBraced(out_, kv.second);
      out_.push_back('\n');
    }
    if (!detected_.empty()) {
      absl::StrAppend(&out_, indent, "  detected ");
      AppendBraced(out_, detected_);
      out_.push_back('\n');
    }
    for (auto const& event : span.time_events().time_event()) {
      if (!event.has_annotation()) continue;
      Views attributes;
      for (auto const& kv : event.annotation().attributes().attribute_map()) {
        attributes.emplace_back(kv.first, ValueText(kv.second));
      }
      std::sort(attributes.begin(), attributes.end());
      absl::StrAppend(
          &out_, indent, "  event +",
          DurationText(internal::ToAbslTime(event.time()) - ref.start), " \"",
          event.annotation().description().value(), "\"");
      if (!attributes.empty()) {
        out_.push_back(' ');
        AppendBraced(out_, attributes);
      }
      out_.push_back('\n');
    }
    auto it = children_.find(span.span_id());
    if (it == children_.end()) return;
    for (auto const& child : it->second) Span(child, depth + 1);
  }

  std::string& out_;
  // Keys view the ids inside the spans, which outlive the renderer.
  std::unordered_map<std::string_view, v2::Span const*> by_id_;
  std::unordered_map<std::string_view, std::vector<SpanRef>> children_;
  std::vector<SpanRef> roots_;
  std::unordered_set<v2::Span const*> visited_;
  Views own_;  // reused from span to span
  Views detected_;
};

// Renders rows as columns separated by two blanks, the first row a heading.
std::string Table(std::vector<std::vector<std::string>> const& rows,
                  std::string const& indent) {
  std::vector<std::size_t> widths;
  for (auto const& row : rows) {
    widths.resize(std::max(widths.size(), row.size()));
    for (std::size_t i = 0; i != row.size(); ++i) {
      widths[i] = std::max(widths[i], row[i].size());
    }
  }
  std::string out;
  for (auto const& row : rows) {
    std::string line = indent;
    for (std::size_t i = 0; i != row.size(); ++i) {
      absl::StrAppend(&line, row[i]);
      if (i + 1 != row.size()) {
        line.append(widths[i] - row[i].size() + 2, ' ');
      }
    }
    absl::StrAppend(&out, line, "\n");
  }
  return out;
}

std::string ValueText(v3::TypedValue const& value) {
  switch (value.value_case()) {
    case v3::TypedValue::kBoolValue:
      return value.bool_value() ? "true" : "false";
    case v3::TypedValue::kInt64Value:
      return absl::StrCat(value.int64_value());
    case v3::TypedValue::kDoubleValue:
      return absl::StrCat(value.double_value());
    case v3::TypedValue::kStringValue:
      return Shorten(value.string_value());
    case v3::TypedValue::kDistributionValue:
      return absl::StrCat("count=", value.distribution_value().count(),
                          " mean=", value.distribution_value().mean());
    default:
      return "-";
  }
}

std::string Counted(std::size_t n, char const* noun) {
  return absl::StrCat(n, " ", noun, n == 1 ? "" : "s");
}

std::string ResourceText(wendax::api::MonitoredResource const& resource) {
  return absl::StrCat(resource.type().empty() ? "(none)" : resource.type(), " ",
                      Braced(Sorted(resource.labels())));
}

}  // namespace

namespace {

// The traces in order of arrival, with their spans.
struct Traces {
  std::vector<std::string_view> order;
  std::unordered_map<std::string_view, std::vector<v2::Span const*>> spans;
};

Traces GroupTraces(Recording const& recording) {
  Traces traces;
  for (auto const& batch : recording.span_batches) {
    for (auto const& span : batch.spans()) {
      auto const segment = Segment(span.name(), "traces");
      std::string_view const id(segment.data(), segment.size());
      auto& spans = traces.spans[id];
      if (spans.empty()) traces.order.push_back(id);
      spans.push_back(&span);
    }
  }
  return traces;
}

std::string RenderTraces(Traces const& traces) {
  std::string out;
  // About a line and a half per span; growing a large text by doubling
  // costs more than the rendering of its lines.
  std::size_t spans = 0;
  for (auto const& kv : traces.spans) spans += kv.second.size();
  out.reserve(spans * 128);
  for (auto const& id : traces.order) {
    auto const& spans = traces.spans.at(id);
    absl::StrAppend(&out, "  trace ", absl::string_view(id.data(), id.size()),
                    "  project ", Segment(spans.front()->name(), "projects"),
                    "  ", Counted(spans.size(), "span"), "\n");
    TraceRenderer(spans, &out).Render();
  }
  return out;
}

}  // namespace

std::string RenderTraces(Recording const& recording) {
  return RenderTraces(GroupTraces(recording));
}

std::string RenderTimeSeries(Recording const& recording) {
  struct Row {
    v3::TimeSeries const* series;
    v3::Point const* latest = nullptr;
    int writes = 0;
  };
  std::vector<std::string> order;
  std::unordered_map<std::string, Row> rows;
  std::vector<std::string> resources;
  for (auto const& write : recording.time_series) {
    for (auto const& ts : write.request.time_series()) {
      auto const resource = ResourceText(ts.resource());
      if (std::find(resources.begin(), resources.end(), resource) ==
          resources.end()) {
        resources.push_back(resource);
      }
      auto key = absl::StrCat(ts.metric().type(),
                              Braced(Sorted(ts.metric().labels())), resource);
      auto ins = rows.emplace(key, Row{&ts});
      if (ins.second) order.push_back(key);
      auto& row = ins.first->second;
      ++row.writes;
      for (auto const& p : ts.points()) {
        if (row.latest == nullptr ||
            internal::ToAbslTime(p.interval().end_time()) >=
                internal::ToAbslTime(row.latest->interval().end_time())) {
          row.series = &ts;
          row.latest = &p;
        }
      }
    }
  }
  if (order.empty()) return {};
  std::vector<std::vector<std::string>> table{{"METRIC TYPE", "LABELS", "KIND",
                                               "VALUE TYPE", "LATEST", "WRITES",
                                               "RESOURCE"}};
  for (auto const& key : order) {
    auto const& row = rows[key];
    auto const& ts = *row.series;
    table.push_back(
        {ts.metric().type(), Braced(Sorted(ts.metric().labels())),
         wendax::api::MetricDescriptor::MetricKind_Name(ts.metric_kind()),
         wendax::api::MetricDescriptor::ValueType_Name(ts.value_type()),
         row.latest ? ValueText(row.latest->value()) : "-",
         absl::StrCat(row.writes),
         ts.resource().type().empty() ? "(none)" : ts.resource().type()});
  }
  auto out = Table(table, "  ");
  absl::StrAppend(&out, "  monitored resources:\n");
  for (auto const& r : resources) absl::StrAppend(&out, "    ", r, "\n");
  return out;
}

std::string RenderRequests(Recording const& recording) {
  std::vector<std::string> order;
  std::map<std::string, std::map<std::string, std::size_t>> answers;
  for (auto const& e : recording.earlier.requests) {
    auto& by_code = answers[e.method];
    if (by_code.empty()) order.push_back(e.method);
    for (auto const& a : e.answers) {
      by_code[StatusCodeToString(a.first)] += a.second;
    }
  }
  for (auto const& r : recording.requests) {
    auto& by_code = answers[r.method];
    if (by_code.empty()) order.push_back(r.method);
    ++by_code[StatusCodeToString(r.answer)];
  }
  std::vector<std::vector<std::string>> table{
      {"METHOD", "REQUESTS", "ANSWERS"}};
  for (auto const& method : order) {
    std::size_t total = 0;
    std::vector<std::string> parts;
    for (auto const& kv : answers[method]) {
      total += kv.second;
      parts.push_back(absl::StrCat(kv.first, " ", kv.second));
    }
    table.push_back({method, absl::StrCat(total), absl::StrJoin(parts, ", ")});
  }
  return order.empty() ? std::string{} : Table(table, "  ");
}

std::string RenderSummary(Recording const& recording) {
  auto const grouped = GroupTraces(recording);
  auto traces = RenderTraces(grouped);
  auto series = RenderTimeSeries(recording);
  auto requests = RenderRequests(recording);
  auto const& earlier = recording.earlier;
  // Past the recorder's window the totals still count everything, while the
  // traces and the table show only what is still kept.
  std::string const traces_note =
      earlier.spans == 0
          ? ""
          : absl::StrCat("  (", Counted(earlier.spans, "earlier span"),
                         " counted but no longer kept; the traces below are "
                         "the latest)\n");
  std::string const series_note =
      earlier.time_series_writes == 0
          ? ""
          : absl::StrCat("  (",
                         Counted(earlier.time_series_writes, "earlier request"),
                         " counted but no longer kept; LATEST and WRITES "
                         "cover the latest)\n");
  return absl::StrCat(
      "== Traces (", Counted(grouped.order.size(), "trace"), ", ",
      Counted(recording.SpanCount(), "span"), ")\n", traces_note,
      traces.empty() ? "  (none)\n" : traces, "\n== Time series (",
      recording.TimeSeriesCount(), " written in ",
      Counted(recording.time_series.size() + earlier.time_series_writes,
              "request"),
      ")\n", series_note, series.empty() ? "  (none)\n" : series,
      "\n== Requests\n", requests.empty() ? "  (none)\n" : requests);
}

}  // namespace emulator
WENDAX_CLOUD_INLINE_NAMESPACE_END
}  // namespace cloud
}  // namespace wendax
