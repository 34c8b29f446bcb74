// Arbitrary OpenTelemetry attributes from fuzz input: keys that the library
// looks for as often as random ones, values of every alternative (both the
// API's views and the SDK's owned values), texts of any bytes.
#ifndef WENDAX_CLOUD_FUZZ_FUZZ_ATTRIBUTES_H_
#define WENDAX_CLOUD_FUZZ_FUZZ_ATTRIBUTES_H_

#include <fuzzer/FuzzedDataProvider.h>
#include <opentelemetry/common/attribute_value.h>
#include <opentelemetry/common/key_value_iterable.h>
#include <opentelemetry/nostd/function_ref.h>
#include <opentelemetry/sdk/common/attribute_utils.h>
#include <opentelemetry/sdk/resource/resource.h>
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <limits>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace wendax {
namespace fuzz {

// Keys and values that steer the monitored-resource mapping, the detector's
// attributes and the span attribute renaming.
inline char const* const kKnownKeys[] = {
    "cloud.platform",    "cloud.availability_zone",
    "cloud.region",      "cloud.account.id",
    "host.id",           "host.name",
    "k8s.cluster.name",  "k8s.namespace.name",
    "k8s.pod.name",      "k8s.container.name",
    "k8s.node.name",     "service.name",
    "service.namespace", "service.instance.id",
    "faas.name",         "faas.version",
    "faas.instance",     "http.method",
    "http.target",       "http.status_code",
    "http.url",          "http.route",
    "/http/path",        "otel.scope.name",
};
// ConsumeStringValue draws from these half of the time whatever the key is, so a platform name
// also turns up under unrelated keys.
inline char const* const kKnownValues[] = {
    "wdx_vm_hosting",
    "wdx_cluster_hosting",
    "wdx_web_hosting",
    "aws_ec2",
    "wdx_serverless_containers",
    "wdx_serverless_handlers",
    "area-east1-b",
    "area-east1",
};

// The most elements of an array value and entries of an attribute map; more
// would slow the fuzzer down without reaching new code.
inline constexpr std::size_t kMaxElements = 40;
// The longest random text: beyond every limit of the library (256 bytes).
inline constexpr std::size_t kMaxText = 600;

// The string ends at a backslash followed by any other byte, at `max_length` or at the end of the
// input, and two backslashes in a row give one. The input thus decides the length, and an
// exhausted input gives an empty string.
inline std::string ConsumeText(FuzzedDataProvider& in,
                               std::size_t max_length = kMaxText) {
  return in.ConsumeRandomLengthString(max_length);
}

// `N` is deduced from the array, so a list can grow without a change here. The upper bound of the
// range is inclusive, hence `N - 1`.
template <std::size_t N>
std::string ConsumeOneOf(FuzzedDataProvider& in,
                         char const* const (&known)[N]) {
  return known[in.ConsumeIntegralInRange<std::size_t>(0, N - 1)];
}

// A known key half of the time, otherwise any text.
inline std::string ConsumeKey(FuzzedDataProvider& in) {
  if (in.ConsumeBool()) return ConsumeOneOf(in, kKnownKeys);
  // Once the input is exhausted, ConsumeBool returns false and this line returns the empty key.
  return ConsumeText(in, 200);
}

inline std::string ConsumeStringValue(FuzzedDataProvider& in) {
  // The choice doesn't look at the key that the value will belong to, so known keys also receive
  // random bytes and random keys known values.
  if (in.ConsumeBool()) return ConsumeOneOf(in, kKnownValues);
  return ConsumeText(in);
}

// Doubles that matter more often than random bits would give them.
inline double ConsumeDouble(FuzzedDataProvider& in) {
  // Six of the eight selector values pick a special case; 6 and 7 share the default. An exhausted
  // input selects 0, so it yields NaN.
  switch (in.ConsumeIntegralInRange(0, 7)) {
    case 0:
      return std::numeric_limits<double>::quiet_NaN();
    case 1:
      return std::numeric_limits<double>::infinity();
    case 2:
      return -std::numeric_limits<double>::infinity();
    case 3:
      return std::numeric_limits<double>::max();
    case 4:
      return std::numeric_limits<double>::denorm_min();
    case 5:
      // Whole numbers as doubles; magnitudes above 2^53 may be rounded by the conversion.
      return static_cast<double>(in.ConsumeIntegral<std::int64_t>());
    default:
      // ConsumeFloatingPoint returns finite values only, which is why NaN and the infinities have
      // cases of their own.
      return in.ConsumeFloatingPoint<double>();
  }
}

// Draws the length first, then that many elements. If the input runs out in between, the remaining
// elements take the values of an exhausted provider: false, zero, NaN or an empty string. An input
// that is already exhausted gives an empty vector.
template <typename T>
std::vector<T> ConsumeVector(FuzzedDataProvider& in) {
  std::vector<T> v;
  auto const n = in.ConsumeIntegralInRange<std::size_t>(0, kMaxElements);
  for (std::size_t i = 0; i != n; ++i) {
    // The branch is chosen at compile time because ConsumeIntegral doesn't compile for doubles or
    // strings. Doubles go through ConsumeDouble so that arrays hold NaN and infinities too.
    if constexpr (std::is_same_v<T, bool>) {
      v.push_back(in.ConsumeBool());
    } else if constexpr (std::is_same_v<T, double>) {
      v.push_back(ConsumeDouble(in));
    } else if constexpr (std::is_same_v<T, std::string>) {
      // Short texts keep an array small: at most 40 elements of 40 bytes, 1600 bytes in all.
      v.push_back(ConsumeText(in, 40));
    } else {
      v.push_back(in.ConsumeIntegral<T>());
    }
  }
  return v;
}

// An owned value of any of the SDK's alternatives.
inline opentelemetry::sdk::common::OwnedAttributeValue ConsumeOwnedValue(
    FuzzedDataProvider& in) {
  // The upper bound must grow with the cases: a new case 14 without a bound of 15 would take the
  // place of the string default. The static type of each returned expression picks the
  // alternative, so the exact integer widths matter.
  switch (in.ConsumeIntegralInRange(0, 14)) {
    case 0:
      return in.ConsumeBool();
    case 1:
      return in.ConsumeIntegral<std::int32_t>();
    case 2:
      return in.ConsumeIntegral<std::uint32_t>();
    case 3:
      return in.ConsumeIntegral<std::int64_t>();
    case 4:
      return ConsumeDouble(in);
    case 5:
      return ConsumeVector<bool>(in);
    case 6:
      return ConsumeVector<std::int32_t>(in);
    case 7:
      return ConsumeVector<std::uint32_t>(in);
    case 8:
      return ConsumeVector<std::int64_t>(in);
    case 9:
      return ConsumeVector<double>(in);
    case 10:
      return ConsumeVector<std::string>(in);
    case 11:
      return in.ConsumeIntegral<std::uint64_t>();
    case 12:
      return ConsumeVector<std::uint64_t>(in);
    case 13:
      return ConsumeVector<std::uint8_t>(in);
    default:
      return ConsumeStringValue(in);
  }
}

// `Map` needs only a default constructor and `operator[]`, which lets the same routine fill the
// SDK's AttributeMap and its ResourceAttributes.
template <typename Map>
Map ConsumeAttributeMap(FuzzedDataProvider& in,
                        std::size_t max_entries = kMaxElements) {
  Map map;
  auto const n = in.ConsumeIntegralInRange<std::size_t>(0, max_entries);
  // Without the check of the remaining bytes, an exhausted input would go on assigning false to
  // the empty key until `n` is reached.
  for (std::size_t i = 0; i != n && in.remaining_bytes() != 0; ++i) {
    auto key = ConsumeKey(in);
    // A key drawn twice keeps its last value, so the map can hold fewer than `n` entries.
    map[std::move(key)] = ConsumeOwnedValue(in);
  }
  return map;
}

// A resource of arbitrary attributes, made the way applications make theirs.
// The SDK's `Resource::Create` reads "process.executable.name" as a string
// when it names an unknown service (and throws otherwise), so that one key
// keeps a string value.
inline opentelemetry::sdk::resource::Resource ConsumeResource(
    FuzzedDataProvider& in, std::size_t max_entries = kMaxElements) {
  auto attributes =
      ConsumeAttributeMap<opentelemetry::sdk::resource::ResourceAttributes>(
          in, max_entries);
  // This key isn't among kKnownKeys, so it appears only when random text happens to spell it.
  auto it = attributes.find("process.executable.name");
  if (it != attributes.end() &&
      !opentelemetry::nostd::holds_alternative<std::string>(it->second)) {
    it->second = std::string("fuzzed");
  }
  // Create merges in the SDK's default attributes, so the resource can hold more than
  // `max_entries`.
  return opentelemetry::sdk::resource::Resource::Create(attributes);
}

// An API attribute value of any alternative, with the storage it views.
class ApiValue {
 public:
  explicit ApiValue(FuzzedDataProvider& in) : value_(Make(in)) {}
  // A copy's `value_` would still point into the storage of the original. Deleting the copy
  // operations also leaves the class without a move, so holders keep it behind a pointer.
  ApiValue(ApiValue const&) = delete;
  ApiValue& operator=(ApiValue const&) = delete;

  // Arrays and texts in the result are views into this object and are valid only while it lives.
  opentelemetry::common::AttributeValue const& get() const { return value_; }

 private:
  // Moves `v` into the member and returns a view of that member. The span has to be taken from
  // `storage` after the move, since `v` no longer holds the elements by then.
  template <typename T>
  opentelemetry::nostd::span<T const> Keep(std::vector<T> v,
                                           std::vector<T>& storage) {
    storage = std::move(v);
    return {storage.data(), storage.size()};
  }

  opentelemetry::common::AttributeValue Make(FuzzedDataProvider& in) {
    // Sixteen selector values: 0 to 14 have cases and 15 falls to the default. Strings appear
    // twice, as a C string in case 5 and as a string_view in the default.
    switch (in.ConsumeIntegralInRange(0, 15)) {
      case 0:
        return in.ConsumeBool();
      case 1:
        return in.ConsumeIntegral<std::int32_t>();
      case 2:
        return in.ConsumeIntegral<std::int64_t>();
      case 3:
        return in.ConsumeIntegral<std::uint32_t>();
      case 4:
        return ConsumeDouble(in);
      case 5:
        text_ = ConsumeStringValue(in);
        // A reader of the C string stops at the first zero byte: the five bytes "ab\0cd" arrive as
        // "ab" here, while the string_view of the default case keeps all five.
        return text_.c_str();
      case 6: {
        // std::vector<bool> packs its bits and has no array of bool to point a span at, so the
        // bits are copied into a real one.
        auto const bits = ConsumeVector<bool>(in);
        bools_ = std::make_unique<bool[]>(bits.size());
        std::copy(bits.begin(), bits.end(), bools_.get());
        return opentelemetry::nostd::span<bool const>(bools_.get(),
                                                      bits.size());
      }
      case 7:
        return Keep(ConsumeVector<std::int32_t>(in), i32_);
      case 8:
        return Keep(ConsumeVector<std::int64_t>(in), i64_);
      case 9:
        return Keep(ConsumeVector<std::uint32_t>(in), u32_);
      case 10:
        return Keep(ConsumeVector<double>(in), doubles_);
      case 11:
        texts_ = ConsumeVector<std::string>(in);
        // The views are made once `texts_` is complete. Short strings can keep their bytes inside
        // the string object, so growing the vector afterwards could leave views dangling.
        for (auto const& t : texts_) views_.emplace_back(t.data(), t.size());
        return opentelemetry::nostd::span<
            opentelemetry::nostd::string_view const>(views_.data(),
                                                     views_.size());
      case 12:
        return in.ConsumeIntegral<std::uint64_t>();
      case 13:
        return Keep(ConsumeVector<std::uint64_t>(in), u64_);
      case 14:
        return Keep(ConsumeVector<std::uint8_t>(in), u8_);
      default:
        text_ = ConsumeStringValue(in);
        return opentelemetry::nostd::string_view(text_.data(), text_.size());
    }
  }

  // Storage behind the views. A value fills just the members its alternative needs; the others
  // stay empty.
  std::string text_;
  std::vector<std::string> texts_;
  std::vector<opentelemetry::nostd::string_view> views_;
  std::unique_ptr<bool[]> bools_;
  std::vector<std::int32_t> i32_;
  std::vector<std::int64_t> i64_;
  std::vector<std::uint32_t> u32_;
  std::vector<std::uint64_t> u64_;
  std::vector<std::uint8_t> u8_;
  std::vector<double> doubles_;
  // Must stay the last member: members are initialised in order of declaration, and Make writes to
  // the storage above while it initialises this one. Declared earlier, it would have Make use
  // members that aren't constructed yet.
  opentelemetry::common::AttributeValue value_;
};

// Key-value pairs as the SDK hands them to events and links.
class KeyValues : public opentelemetry::common::KeyValueIterable {
 public:
  // Draws up to `max_entries` pairs and stops early when the input runs out. Unlike
  // ConsumeAttributeMap it keeps duplicate keys, so consumers see the same key more than once.
  KeyValues(FuzzedDataProvider& in, std::size_t max_entries) {
    auto const n = in.ConsumeIntegralInRange<std::size_t>(0, max_entries);
    for (std::size_t i = 0; i != n && in.remaining_bytes() != 0; ++i) {
      // Drawn in a statement of its own, because the evaluation order of function arguments is
      // unspecified and the key must be read from the input before the value.
      auto key = ConsumeKey(in);
      entries_.emplace_back(std::move(key), std::make_unique<ApiValue>(in));
    }
  }

  bool ForEachKeyValue(opentelemetry::nostd::function_ref<
                       bool(opentelemetry::nostd::string_view,
                            opentelemetry::common::AttributeValue)>
                           callback) const noexcept override {
    for (auto const& [key, value] : entries_) {
      // The callback gets views of the key and the value, not copies of their bytes; they stay
      // valid as long as this object does.
      if (!callback(opentelemetry::nostd::string_view(key.data(), key.size()),
                    value->get())) {
        // A callback that returns false ends the iteration, and the caller sees that in the
        // result.
        return false;
      }
    }
    return true;
  }

  // Counts pairs with duplicates included, so it can exceed the number of distinct keys.
  std::size_t size() const noexcept override { return entries_.size(); }

 private:
  // ApiValue can't be moved, so the vector holds pointers: it can grow while each value and the
  // storage it views stay in place.
  std::vector<std::pair<std::string, std::unique_ptr<ApiValue>>> entries_;
};

}  // namespace fuzz
}  // namespace wendax

#endif  // WENDAX_CLOUD_FUZZ_FUZZ_ATTRIBUTES_H_
