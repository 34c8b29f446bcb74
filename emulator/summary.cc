#include "emulator/summary.h"
#include <algorithm>
#include <map>
#include <set>
#include <unordered_map>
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

std::string Braced(Labels const& labels) {
  return absl::StrCat("{",
                      absl::StrJoin(labels, ", ",
                                    [](std::string* out, auto const& kv) {
                                      absl::StrAppend(out, kv.first, "=",
                                                      Shorten(kv.second));
                                    }),
                      "}");
}

Labels Sorted(google::protobuf::Map<std::string, std::string> const& map) {
  Labels labels(map.begin(), map.end());
  std::sort(labels.begin(), labels.end());
  return labels;
}

// The path segment that follows `collection` in a resource name such as
// "projects/p/traces/t/spans/s".
std::string Segment(std::string const& name, absl::string_view collection) {
  std::vector<absl::string_view> parts = absl::StrSplit(name, '/');
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    if (parts[i] == collection) return std::string(parts[i + 1]);
  }
  return {};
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

// Monitored resource labels are stored as "<domain>/r/<type>/<label>".
bool IsResourceLabel(std::string const& key) {
  return absl::StrContains(key, "/r/");
}

bool IsDetectedAttribute(std::string const& key) {
  for (auto const* prefix : {"cloud.", "host.", "k8s.", "faas."}) {
    if (absl::StartsWith(key, prefix)) return true;
  }
  return false;
}

// Attributes that every root span carries and that say little about it.
bool IsBoilerplate(std::string const& key) {
  for (auto const* prefix : {"telemetry.", "otel.scope.", "service.",
                             "process.", "os.", "container.", "deployment."}) {
    if (absl::StartsWith(key, prefix)) return true;
  }
  return false;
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

absl::Time StartOf(v2::Span const& span) {
  return internal::ToAbslTime(span.start_time());
}

class TraceRenderer {
 public:
  TraceRenderer(std::vector<v2::Span const*> spans, std::string* out)
      : out_(*out) {
    for (auto const* s : spans) by_id_.emplace(s->span_id(), s);
    for (auto const* s : spans) {
      auto const& parent = s->parent_span_id();
      if (!parent.empty() && by_id_.count(parent) != 0) {
        children_[parent].push_back(s);
      } else {
        roots_.push_back(s);
      }
    }
    auto by_start = [](v2::Span const* a, v2::Span const* b) {
      return StartOf(*a) < StartOf(*b);
    };
    std::stable_sort(roots_.begin(), roots_.end(), by_start);
    for (auto& kv : children_) {
      std::stable_sort(kv.second.begin(), kv.second.end(), by_start);
    }
  }

  void Render() {
    for (auto const* root : roots_) Span(*root, 2);
  }

 private:
  void Span(v2::Span const& span, int depth) {
    if (!visited_.insert(&span).second) return;
    auto const indent = std::string(2 * depth, ' ');
    auto line = absl::StrCat(
        indent, span.display_name().value(), "  ", KindText(span), "  ",
        DurationText(internal::ToAbslTime(span.end_time()) - StartOf(span)),
        "  ", StatusText(span));
    Labels own;
    Labels detected;
    std::map<std::string, Labels> resources;
    for (auto const& kv : span.attributes().attribute_map()) {
      auto const& key = kv.first;
      auto value = ValueText(kv.second);
      if (IsResourceLabel(key)) {
        std::vector<std::string> parts =
            absl::StrSplit(key.substr(key.find("/r/") + 3), '/');
        if (parts.size() == 2) {
          resources[parts[0]].emplace_back(parts[1], std::move(value));
        }
      } else if (IsDetectedAttribute(key)) {
        detected.emplace_back(key, std::move(value));
      } else if (!IsBoilerplate(key)) {
        own.emplace_back(key, std::move(value));
      }
    }
    std::sort(own.begin(), own.end());
    std::sort(detected.begin(), detected.end());
    if (!own.empty()) absl::StrAppend(&line, "  ", Braced(own));
    if (!span.parent_span_id().empty() &&
        by_id_.count(span.parent_span_id()) == 0) {
      absl::StrAppend(&line, "  (parent ", span.parent_span_id(),
                      " not received)");
    }
    absl::StrAppend(&out_, line, "\n");
    for (auto& kv : resources) {
      std::sort(kv.second.begin(), kv.second.end());
      absl::StrAppend(&out_, indent, "  resource ", kv.first, " ",
                      Braced(kv.second), "\n");
    }
    if (!detected.empty()) {
      absl::StrAppend(&out_, indent, "  detected ", Braced(detected), "\n");
    }
    for (auto const& event : span.time_events().time_event()) {
      if (!event.has_annotation()) continue;
      Labels attributes;
      for (auto const& kv : event.annotation().attributes().attribute_map()) {
        attributes.emplace_back(kv.first, ValueText(kv.second));
      }
      std::sort(attributes.begin(), attributes.end());
      absl::StrAppend(
          &out_, indent, "  event +",
          DurationText(internal::ToAbslTime(event.time()) - StartOf(span)),
          " \"", event.annotation().description().value(), "\"",
          attributes.empty() ? "" : " ",
          attributes.empty() ? "" : Braced(attributes), "\n");
    }
    auto it = children_.find(span.span_id());
    if (it == children_.end()) return;
    for (auto const* child : it->second) Span(*child, depth + 1);
  }

  std::string& out_;
  std::unordered_map<std::string, v2::Span const*> by_id_;
  std::unordered_map<std::string, std::vector<v2::Span const*>> children_;
  std::vector<v2::Span const*> roots_;
  std::set<v2::Span const*> visited_;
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

std::string RenderTraces(Recording const& recording) {
  std::vector<std::string> order;
  std::unordered_map<std::string, std::vector<v2::Span const*>> traces;
  for (auto const& batch : recording.span_batches) {
    for (auto const& span : batch.spans()) {
      auto id = Segment(span.name(), "traces");
      auto& spans = traces[id];
      if (spans.empty()) order.push_back(id);
      spans.push_back(&span);
    }
  }
  std::string out;
  for (auto const& id : order) {
    auto const& spans = traces[id];
    absl::StrAppend(&out, "  trace ", id, "  project ",
                    Segment(spans.front()->name(), "projects"), "  ",
                    Counted(spans.size(), "span"), "\n");
    TraceRenderer(spans, &out).Render();
  }
  return out;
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
  std::map<std::string, std::map<std::string, int>> answers;
  for (auto const& r : recording.requests) {
    auto& by_code = answers[r.method];
    if (by_code.empty()) order.push_back(r.method);
    ++by_code[StatusCodeToString(r.answer)];
  }
  std::vector<std::vector<std::string>> table{
      {"METHOD", "REQUESTS", "ANSWERS"}};
  for (auto const& method : order) {
    int total = 0;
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
  std::set<std::string> trace_ids;
  for (auto const& b : recording.span_batches) {
    for (auto const& s : b.spans()) {
      trace_ids.insert(Segment(s.name(), "traces"));
    }
  }
  auto traces = RenderTraces(recording);
  auto series = RenderTimeSeries(recording);
  auto requests = RenderRequests(recording);
  return absl::StrCat("== Traces (", Counted(trace_ids.size(), "trace"), ", ",
                      Counted(recording.SpanCount(), "span"), ")\n",
                      traces.empty() ? "  (none)\n" : traces,
                      "\n== Time series (", recording.TimeSeriesCount(),
                      " written in ",
                      Counted(recording.time_series.size(), "request"), ")\n",
                      series.empty() ? "  (none)\n" : series, "\n== Requests\n",
                      requests.empty() ? "  (none)\n" : requests);
}

}  // namespace emulator
WENDAX_CLOUD_INLINE_NAMESPACE_END
}  // namespace cloud
}  // namespace wendax
