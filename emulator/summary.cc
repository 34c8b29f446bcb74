// The readable summary of a recording: trace trees, time-series tables and the
// request counts.
#include "emulator/summary.h"
#include <algorithm>
#include <array>
#include <cstdint>
#include <map>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>
#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "absl/strings/str_join.h"
#include "absl/strings/str_split.h"
#include "emulator/escape.h"
#include "wendax/cloud/internal/time_utils.h"

namespace wendax {
namespace cloud {
WENDAX_CLOUD_INLINE_NAMESPACE_BEGIN
namespace emulator {
namespace {

namespace v2 = ::wendax::devtools::spanvault::v2;
namespace v3 = ::wendax::monitoring::v3;
using Labels = std::vector<std::pair<std::string, std::string>>;

// Long values would break the layout of the summary (the JSON Lines output
// has them whole); every text a client chose is escaped on its way in.
std::string Shorten(std::string_view text, std::size_t max = 48) {
  return Escaped(text, max);
}

void AppendShortened(std::string& out, std::string_view text,
                     std::size_t max = 48) {
  AppendEscaped(out, text, max);
}

// Keys and names: escaped, and long ones shortened generously.
void AppendName(std::string& out, std::string_view text) {
  AppendEscaped(out, text, 128);
}

// "{k1=v1, k2=v2}" of any sequence of key and value pairs.
template <typename Pairs>
void AppendBraced(std::string& out, Pairs const& labels) {
  out.push_back('{');
  char const* separator = "";
  for (auto const& kv : labels) {
    out.append(separator);
    separator = ", ";
    AppendName(out, kv.first);
    out.push_back('=');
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
std::string_view Segment(std::string_view name, std::string_view collection) {
  for (std::size_t begin = 0;;) {
    auto const end = name.find('/', begin);
    if (end == std::string_view::npos) return {};
    if (name.substr(begin, end - begin) == collection) {
      auto const next = name.find('/', end + 1);
      return name.substr(end + 1, next == std::string_view::npos
                                      ? std::string_view::npos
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

// The text of ValueText(), shortened, appended without a copy of it.
void AppendValue(std::string& out, v2::AttributeValue const& value) {
  switch (value.value_case()) {
    case v2::AttributeValue::kStringValue:
      AppendShortened(out, value.string_value().value());
      return;
    case v2::AttributeValue::kIntValue:
      absl::StrAppend(&out, value.int_value());
      return;
    case v2::AttributeValue::kBoolValue:
      out.append(value.bool_value() ? "true" : "false");
      return;
    default:
      return;
  }
}

enum class AttributeClass { kOwn, kDetected, kBoilerplate };

// Detected attributes are shown apart; boilerplate ones, which every root
// span carries and which say little about it, not at all. Monitored resource
// labels ("<domain>/r/<type>/<label>") are told apart by the caller.
AttributeClass Classify(std::string_view key) {
  auto starts = [key](std::string_view prefix) {
    return key.substr(0, prefix.size()) == prefix;
  };
  if (key.empty()) return AttributeClass::kOwn;
  switch (key.front()) {
    case 'c':
      if (starts("cloud.")) return AttributeClass::kDetected;
      if (starts("container.")) return AttributeClass::kBoilerplate;
      break;
    case 'h':
      if (starts("host.")) return AttributeClass::kDetected;
      break;
    case 'k':
      if (starts("k8s.")) return AttributeClass::kDetected;
      break;
    case 'f':
      if (starts("faas.")) return AttributeClass::kDetected;
      break;
    case 't':
      if (starts("telemetry.")) return AttributeClass::kBoilerplate;
      break;
    case 'o':
      if (starts("otel.scope.") || starts("os.")) {
        return AttributeClass::kBoilerplate;
      }
      break;
    case 's':
      if (starts("service.")) return AttributeClass::kBoilerplate;
      break;
    case 'p':
      if (starts("process.")) return AttributeClass::kBoilerplate;
      break;
    case 'd':
      if (starts("deployment.")) return AttributeClass::kBoilerplate;
      break;
    default:
      break;
  }
  return AttributeClass::kOwn;
}

// absl::FormatDuration() of `d` truncated to whole microseconds. Durations
// within a million hours are written from their integer count of
// microseconds, which gives the same text without the floating point and
// the temporary string; longer ones, and infinite ones, are left to Abseil.
void AppendDuration(std::string& out, absl::Duration d) {
  auto const limit = absl::Hours(1000000);
  if (d >= limit || d <= -limit) {
    out.append(absl::FormatDuration(absl::Trunc(d, absl::Microseconds(1))));
    return;
  }
  std::int64_t us = absl::ToInt64Microseconds(d);  // rounds toward zero
  if (us == 0) {
    out.push_back('0');
    return;
  }
  if (us < 0) {
    out.push_back('-');
    us = -us;
  }
  // "<whole>[.<fraction without trailing zeros>]<unit>"
  auto number = [&out](std::int64_t whole, std::int64_t fraction, int digits,
                       char const* unit) {
    absl::StrAppend(&out, whole);
    if (fraction != 0) {
      char buffer[8];
      for (int i = digits - 1; i >= 0; --i, fraction /= 10) {
        buffer[i] = static_cast<char>('0' + fraction % 10);
      }
      while (buffer[digits - 1] == '0') --digits;
      out.push_back('.');
      out.append(buffer, static_cast<std::size_t>(digits));
    }
    out.append(unit);
  };
  constexpr std::int64_t kMillisecond = 1000;
  constexpr std::int64_t kSecond = 1000 * kMillisecond;
  constexpr std::int64_t kMinute = 60 * kSecond;
  constexpr std::int64_t kHour = 60 * kMinute;
  if (us < kMillisecond) return number(us, 0, 0, "us");
  if (us < kSecond) {
    return number(us / kMillisecond, us % kMillisecond, 3, "ms");
  }
  if (us >= kHour) {
    absl::StrAppend(&out, us / kHour);
    out.push_back('h');
    us %= kHour;
  }
  if (us >= kMinute) {
    absl::StrAppend(&out, us / kMinute);
    out.push_back('m');
    us %= kMinute;
  }
  if (us != 0) number(us / kSecond, us % kSecond, 6, "s");
}

void AppendStatus(std::string& out, v2::Span const& span) {
  if (!span.has_status()) {
    out.append("UNSET");
    return;
  }
  if (span.status().code() == 0) {
    out.append("OK");
    return;
  }
  out.append("ERROR (").append(
      StatusCodeToString(static_cast<StatusCode>(span.status().code())));
  if (!span.status().message().empty()) {
    out.append(": ");
    AppendShortened(out, span.status().message());
  }
  out.push_back(')');
}

std::string_view KindText(v2::Span const& span) {
  auto const kind = span.span_kind();
  if (kind == v2::Span::SPAN_KIND_UNSPECIFIED) return "UNSPECIFIED";
  // A look-up in the enum's descriptor costs more than the rest of the line;
  // the names of the kinds are taken from it once.
  static auto const* const kNames = [] {
    auto* names = new std::vector<std::string>;
    for (int k = v2::Span::SpanKind_MIN; k <= v2::Span::SpanKind_MAX; ++k) {
      names->push_back(v2::Span::SpanKind_Name(k));
    }
    return names;
  }();
  auto const i = static_cast<std::size_t>(kind - v2::Span::SpanKind_MIN);
  if (kind >= v2::Span::SpanKind_MIN && i < kNames->size()) return (*kNames)[i];
  return v2::Span::SpanKind_Name(kind);
}

// Renders traces one after the other into one text, reusing its buffers from
// trace to trace: a full window holds tens of thousands of small traces.
class TraceRenderer {
 public:
  explicit TraceRenderer(std::string& out) : out_(out) {}

  // The spans of one trace, in order of arrival.
  void Render(v2::Span const* const* spans, std::size_t n) {
    spans_ = spans;
    // Children are found by the id of their parent; a repeated id stands for
    // the first span that has it. The ids are sorted and searched by halving,
    // which needs no allocation from one trace to the next.
    ids_.clear();
    for (std::size_t i = 0; i != n; ++i) {
      ids_.push_back(Id{spans[i]->span_id(), ToIndex(i)});
    }
    std::sort(ids_.begin(), ids_.end(), [](Id const& a, Id const& b) {
      if (a.id != b.id) return a.id < b.id;
      return a.index < b.index;
    });
    info_.resize(n);
    for (std::size_t j = 0; j != n; ++j) {
      auto const same = j != 0 && ids_[j].id == ids_[j - 1].id;
      info_[ids_[j].index].key =
          same ? info_[ids_[j - 1].index].key : ids_[j].index;
    }
    // Children under the first span with their parent's id, roots (no parent,
    // or one that never arrived) in a group of their own; each by start time,
    // then by arrival.
    auto const roots = ToIndex(n);
    nodes_.clear();
    for (std::size_t i = 0; i != n; ++i) {
      auto const& span = *spans[i];
      auto const start = internal::ToAbslTime(span.start_time());
      auto group = roots;
      auto const& parent = span.parent_span_id();
      if (!parent.empty()) {
        auto const it = std::lower_bound(
            ids_.begin(), ids_.end(), std::string_view(parent),
            [](Id const& e, std::string_view id) { return e.id < id; });
        if (it != ids_.end() && it->id == parent) group = it->index;
      }
      info_[i].start = start;
      info_[i].orphan = group == roots && !parent.empty();
      nodes_.push_back(Node{group, start, ToIndex(i)});
    }
    std::sort(nodes_.begin(), nodes_.end(), [](Node const& a, Node const& b) {
      if (a.group != b.group) return a.group < b.group;
      if (a.start != b.start) return a.start < b.start;
      return a.index < b.index;
    });
    group_begin_.assign(n + 2, 0);
    for (auto const& node : nodes_) ++group_begin_[node.group + 1];
    for (std::size_t g = 1; g != group_begin_.size(); ++g) {
      group_begin_[g] += group_begin_[g - 1];
    }
    visited_.assign(n, 0);
    for (auto i = group_begin_[roots]; i != group_begin_[roots + 1]; ++i) {
      Tree(nodes_[i].index);
    }
  }

 private:
  using Index = std::uint32_t;
  struct Id {
    std::string_view id;
    Index index;
  };
  struct Info {
    absl::Time start;
    Index key;    // the first span with the same id
    bool orphan;  // has a parent that never arrived
  };
  struct Node {
    Index group;  // the parent's key, or the number of spans for roots
    absl::Time start;
    Index index;
  };
  struct Attribute {
    std::string_view key;
    v2::AttributeValue const* value;
  };
  struct ResourceLabel {
    std::string_view type;
    std::string_view label;
    v2::AttributeValue const* value;
  };

  // The children of one span still to render, and their depth.
  struct Frame {
    Index next;
    Index end;
    int depth;
  };

  // Deeper spans are indented as this deep, and their lines say their level:
  // a long chain of spans would otherwise make text that grows with the
  // square of its length.
  static constexpr int kDeepestIndent = 2 + 64;

  // Names and event descriptions past this are shortened like values, so
  // that the text stays small next to a recording of large spans.
  static constexpr std::size_t kMaxNameSize = 128;

  static Index ToIndex(std::size_t i) { return static_cast<Index>(i); }

  void Indent(int depth) {
    out_.append(2 * static_cast<std::size_t>((std::min)(depth, kDeepestIndent)),
                ' ');
  }

  // The span at `root` and every span below it, depth first, each child
  // before its next sibling. The walk keeps its own stack, since a trace may
  // nest deeper than a thread's stack would take.
  void Tree(Index root) {
    if (!Span(root, 2)) return;
    stack_.clear();
    Push(root, 3);
    while (!stack_.empty()) {
      auto& frame = stack_.back();
      if (frame.next == frame.end) {
        stack_.pop_back();
        continue;
      }
      auto const index = nodes_[frame.next++].index;
      auto const depth = frame.depth;
      if (Span(index, depth)) Push(index, depth + 1);
    }
  }

  void Push(Index parent, int depth) {
    auto const key = info_[parent].key;
    if (group_begin_[key] == group_begin_[key + 1]) return;
    stack_.push_back(Frame{group_begin_[key], group_begin_[key + 1], depth});
  }

  // "{k1=v1, k2=v2}", sorted by key (keys of one map are unique).
  void AppendSorted(std::vector<Attribute>& attributes) {
    std::sort(
        attributes.begin(), attributes.end(),
        [](Attribute const& a, Attribute const& b) { return a.key < b.key; });
    out_.push_back('{');
    char const* separator = "";
    for (auto const& a : attributes) {
      out_.append(separator);
      AppendName(out_, a.key);
      out_.push_back('=');
      separator = ", ";
      AppendValue(out_, *a.value);
    }
    out_.push_back('}');
  }

  // The lines of one span; false if it was shown before (ids that repeat or
  // form a cycle).
  bool Span(Index index, int depth) {
    if (visited_[index]) return false;
    visited_[index] = 1;
    auto const& span = *spans_[index];
    auto const& info = info_[index];
    Indent(depth);
    if (depth > kDeepestIndent) {
      absl::StrAppend(&out_, "(level ", depth - 1, ") ");
    }
    AppendShortened(out_, span.display_name().value(), kMaxNameSize);
    out_.append("  ");
    auto const kind = KindText(span);
    out_.append(kind.data(), kind.size()).append("  ");
    AppendDuration(out_, internal::ToAbslTime(span.end_time()) - info.start);
    out_.append("  ");
    AppendStatus(out_, span);
    own_.clear();
    detected_.clear();
    resources_.clear();
    for (auto const& kv : span.attributes().attribute_map()) {
      std::string_view const key = kv.first;
      auto const marker = key.find("/r/");
      if (marker != std::string_view::npos) {
        auto const rest = key.substr(marker + 3);
        auto const slash = rest.find('/');
        if (slash != std::string_view::npos &&
            rest.find('/', slash + 1) == std::string_view::npos) {
          resources_.push_back(ResourceLabel{
              rest.substr(0, slash), rest.substr(slash + 1), &kv.second});
        }
        continue;
      }
      switch (Classify(key)) {
        case AttributeClass::kOwn:
          own_.push_back(Attribute{key, &kv.second});
          break;
        case AttributeClass::kDetected:
          detected_.push_back(Attribute{key, &kv.second});
          break;
        default:
          break;
      }
    }
    if (!own_.empty()) {
      out_.append("  ");
      AppendSorted(own_);
    }
    if (info.orphan) {
      out_.append("  (parent ")
          .append(span.parent_span_id())
          .append(" not received)");
    }
    out_.push_back('\n');
    if (!resources_.empty()) Resources(depth);
    if (!detected_.empty()) {
      Indent(depth);
      out_.append("  detected ");
      AppendSorted(detected_);
      out_.push_back('\n');
    }
    for (auto const& event : span.time_events().time_event()) {
      if (!event.has_annotation()) continue;
      Indent(depth);
      out_.append("  event +");
      AppendDuration(out_, internal::ToAbslTime(event.time()) - info.start);
      out_.append(" \"");
      AppendShortened(out_, event.annotation().description().value(),
                      kMaxNameSize);
      out_.push_back('"');
      auto const& map = event.annotation().attributes().attribute_map();
      if (!map.empty()) {
        event_attributes_.clear();
        for (auto const& kv : map) {
          event_attributes_.push_back(Attribute{kv.first, &kv.second});
        }
        out_.push_back(' ');
        AppendSorted(event_attributes_);
      }
      out_.push_back('\n');
    }
    return true;
  }

  // One line per resource type, in order of type; its labels in order of
  // label, then of value (two domains may give the same label).
  void Resources(int depth) {
    std::sort(resources_.begin(), resources_.end(),
              [](ResourceLabel const& a, ResourceLabel const& b) {
                if (a.type != b.type) return a.type < b.type;
                if (a.label != b.label) return a.label < b.label;
                return ValueText(*a.value) < ValueText(*b.value);
              });
    for (std::size_t i = 0; i != resources_.size();) {
      auto const type = resources_[i].type;
      Indent(depth);
      out_.append("  resource ");
      AppendName(out_, type);
      out_.append(" {");
      char const* separator = "";
      for (; i != resources_.size() && resources_[i].type == type; ++i) {
        auto const& r = resources_[i];
        out_.append(separator);
        AppendName(out_, r.label);
        out_.push_back('=');
        separator = ", ";
        AppendValue(out_, *r.value);
      }
      out_.append("}\n");
    }
  }

  std::string& out_;
  v2::Span const* const* spans_ = nullptr;
  std::vector<Id> ids_;             // by id, then arrival; they view the spans
  std::vector<Info> info_;          // by arrival
  std::vector<Node> nodes_;         // by group, start time and arrival
  std::vector<Index> group_begin_;  // where each group starts in nodes_
  std::vector<char> visited_;
  std::vector<Frame> stack_;
  // Reused from span to span.
  std::vector<Attribute> own_;
  std::vector<Attribute> detected_;
  std::vector<Attribute> event_attributes_;
  std::vector<ResourceLabel> resources_;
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

std::string ResourceText(wendax::api::MonitoredResource const& resource) {
  return absl::StrCat(resource.type().empty() ? "(none)" : resource.type(), " ",
                      Braced(Sorted(resource.labels())));
}

}  // namespace

namespace {

// The spans of every trace, the traces in order of arrival (of their first
// span), the spans of each in order of arrival.
struct Traces {
  std::vector<std::string_view> ids;
  std::vector<std::size_t> begin;  // of each trace in `spans`, and the end
  std::vector<v2::Span const*> spans;

  std::size_t size() const { return ids.size(); }
};

Traces GroupTraces(Recording const& recording) {
  std::size_t total = 0;
  for (auto const& batch : recording.span_batches) total += batch.spans_size();
  Traces traces;
  // Keys view the names inside the spans, which outlive the grouping.
  std::unordered_map<std::string_view, std::uint32_t> index;
  index.reserve(total);  // at most one trace per span
  std::vector<std::uint32_t> trace_of;
  trace_of.reserve(total);
  for (auto const& batch : recording.span_batches) {
    for (auto const& span : batch.spans()) {
      auto const ins =
          index.try_emplace(Segment(span.name(), "traces"),
                            static_cast<std::uint32_t>(traces.ids.size()));
      if (ins.second) {
        traces.ids.push_back(ins.first->first);
        traces.begin.push_back(0);
      }
      ++traces.begin[ins.first->second];
      trace_of.push_back(ins.first->second);
    }
  }
  // Counts into offsets, then each span into the next place of its trace.
  std::size_t offset = 0;
  for (auto& b : traces.begin) {
    auto const count = b;
    b = offset;
    offset += count;
  }
  traces.begin.push_back(offset);
  traces.spans.resize(total);
  std::vector<std::size_t> next(traces.begin.begin(), traces.begin.end() - 1);
  std::size_t i = 0;
  for (auto const& batch : recording.span_batches) {
    for (auto const& span : batch.spans()) {
      traces.spans[next[trace_of[i++]]++] = &span;
    }
  }
  return traces;
}

void AppendCounted(std::string& out, std::size_t n, char const* noun) {
  absl::StrAppend(&out, n, " ", noun, n == 1 ? "" : "s");
}

// "123 bytes", "4.5 KiB", "256.0 MiB", "1.2 GiB".
void AppendBytes(std::string& out, std::size_t n) {
  if (n < 1024) {
    AppendCounted(out, n, "byte");
    return;
  }
  auto value = static_cast<double>(n) / 1024;
  char const* unit = "KiB";
  for (char const* next : {"MiB", "GiB"}) {
    if (value < 1024) break;
    value /= 1024;
    unit = next;
  }
  out.append(absl::StrFormat("%.1f %s", value, unit));
}

void RenderTraces(Traces const& traces, std::string& out) {
  // About a line and a half per span; growing a large text by doubling
  // costs more than the rendering of its lines.
  out.reserve(out.size() + traces.spans.size() * 128);
  TraceRenderer renderer(out);
  for (std::size_t t = 0; t != traces.size(); ++t) {
    auto const* spans = traces.spans.data() + traces.begin[t];
    auto const n = traces.begin[t + 1] - traces.begin[t];
    auto const id = traces.ids[t];
    auto const project = Segment(spans[0]->name(), "projects");
    out.append("  trace ")
        .append(id.data(), id.size())
        .append("  project ")
        .append(project.data(), project.size())
        .append("  ");
    AppendCounted(out, n, "span");
    out.push_back('\n');
    renderer.Render(spans, n);
  }
}

}  // namespace

std::string RenderTraces(Recording const& recording) {
  std::string out;
  RenderTraces(GroupTraces(recording), out);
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
  // A fleet can write from thousands of resources; a scan of the list for
  // each series would make the table quadratic in them.
  std::unordered_set<std::string> seen_resources;
  for (auto const& write : recording.time_series) {
    for (auto const& ts : write.request.time_series()) {
      auto const resource = ResourceText(ts.resource());
      if (seen_resources.insert(resource).second) {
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
  struct Row {
    std::map<std::string, std::size_t> answers;
    std::array<std::size_t, kTokenStates> tokens{};
  };
  std::vector<std::string> order;
  std::map<std::string, Row> rows;
  for (auto const& e : recording.earlier.requests) {
    auto& row = rows[e.method];
    if (row.answers.empty()) order.push_back(e.method);
    for (auto const& a : e.answers) {
      row.answers[StatusCodeToString(a.first)] += a.second;
    }
    for (std::size_t i = 0; i != kTokenStates; ++i) {
      row.tokens[i] += e.tokens[i];
    }
  }
  for (auto const& r : recording.requests) {
    auto& row = rows[r.method];
    if (row.answers.empty()) order.push_back(r.method);
    ++row.answers[StatusCodeToString(r.answer)];
    if (r.token != TokenState::kNotChecked) {
      ++row.tokens[static_cast<std::size_t>(r.token) - 1];
    }
  }
  std::vector<std::vector<std::string>> table{
      {"METHOD", "REQUESTS", "ANSWERS", "TOKENS"}};
  for (auto const& method : order) {
    auto const& row = rows[method];
    std::size_t total = 0;
    std::vector<std::string> parts;
    for (auto const& kv : row.answers) {
      total += kv.second;
      parts.push_back(absl::StrCat(kv.first, " ", kv.second));
    }
    // The tokens of gRPC calls, in a fixed order; HTTP requests have none.
    std::vector<std::string> tokens;
    for (std::size_t i = 0; i != kTokenStates; ++i) {
      if (row.tokens[i] == 0) continue;
      tokens.push_back(absl::StrCat(ToString(static_cast<TokenState>(i + 1)),
                                    " ", row.tokens[i]));
    }
    table.push_back({Escaped(method, kMaxRecordedTargetSize),
                     absl::StrCat(total), absl::StrJoin(parts, ", "),
                     tokens.empty() ? "-" : absl::StrJoin(tokens, ", ")});
  }
  return order.empty() ? std::string{} : Table(table, "  ");
}

// One line on the bytes of the gRPC requests, and how they are derived.
void RenderWireBytes(WireTotals const& wire, std::string& out) {
  if (wire.requests == 0) return;
  absl::StrAppend(
      &out, "  Bytes on the wire of the ", wire.requests, " gRPC request",
      wire.requests == 1 ? "" : "s", ": ", wire.plain_bytes, " uncompressed, ",
      wire.gzip_bytes,
      " with gzip (derived from the messages, re-serialised and compressed as "
      "gRPC does: gRPC does not tell which were sent compressed; HTTP/2 "
      "framing not counted)\n");
}

std::string RenderSummary(Recording const& recording) {
  auto const traces = GroupTraces(recording);
  auto const& earlier = recording.earlier;
  std::string out = "== Traces (";
  AppendCounted(out, traces.size(), "trace");
  out.append(", ");
  AppendCounted(out, recording.SpanCount(), "span");
  out.append(")\n");
  // Past the recorder's window the totals still count everything, while the
  // traces and the table show only what is still kept.
  if (earlier.spans != 0) {
    out.append("  (");
    AppendCounted(out, earlier.spans, "earlier span");
    out.append(
        " counted but no longer kept; the traces below are the latest)\n");
  }
  // A resend after an answer that was lost delivers its spans again.
  if (recording.duplicates.spans != 0) {
    out.append("  (");
    AppendCounted(out, recording.duplicates.spans, "span");
    absl::StrAppend(&out, " received more than once, among the latest ",
                    recording.duplicates.window,
                    " span names: resent after an answer that was lost)\n");
  }
  if (traces.size() == 0) {
    out.append("  (none)\n");
  } else {
    RenderTraces(traces, out);
  }
  absl::StrAppend(&out, "\n== Time series (", recording.TimeSeriesCount(),
                  " written in ");
  AppendCounted(out, recording.time_series.size() + earlier.time_series_writes,
                "request");
  out.append(")\n");
  if (earlier.time_series_writes != 0) {
    out.append("  (");
    AppendCounted(out, earlier.time_series_writes, "earlier request");
    out.append(
        " counted but no longer kept; LATEST and WRITES cover the latest)\n");
  }
  auto const series = RenderTimeSeries(recording);
  out.append(series.empty() ? "  (none)\n" : series);
  out.append("\n== Requests\n");
  auto const requests = RenderRequests(recording);
  out.append(requests.empty() ? "  (none)\n" : requests);
  if (earlier.accepted_requests != 0) {
    out.append("\n== Evicted\n  ");
    AppendCounted(out, earlier.accepted_requests, "accepted request");
    out.append(" (");
    AppendBytes(out, earlier.bytes);
    out.append(") left the recording to keep it within its bounds; ");
    AppendCounted(out,
                  recording.span_batches.size() + recording.time_series.size(),
                  "request");
    out.append(" (");
    AppendBytes(out, recording.bytes);
    out.append(") kept\n");
  }
  RenderWireBytes(recording.wire, out);
  return out;
}

}  // namespace emulator
WENDAX_CLOUD_INLINE_NAMESPACE_END
}  // namespace cloud
}  // namespace wendax
