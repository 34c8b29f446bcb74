// A type-keyed bag of settings. Each setting is a tag type with a nested
// `Type`; `get<T>()` of an absent setting yields a default-constructed value.
#ifndef WENDAX_CLOUD_OPTIONS_H_
#define WENDAX_CLOUD_OPTIONS_H_

#include <memory>
#include <typeindex>
#include <typeinfo>
#include <unordered_map>
#include <utility>
#include "wendax/cloud/version.h"

namespace wendax {
namespace cloud {
WENDAX_CLOUD_INLINE_NAMESPACE_BEGIN
namespace internal {

// The value that `Options::get<T>()` yields when T is absent.
template <typename T>
T const& DefaultValue() {
  static auto const* const kDefault = new T{};
  return *kDefault;
}

}  // namespace internal

template <typename T>
using OptionValueType = typename T::Type;

class Options {
 public:
  Options() = default;
  Options(Options const& other) { *this = other; }
  Options& operator=(Options const& other) {
    if (this == &other) return *this;
    Map copy;
    for (auto const& [key, holder] : other.values_) {
      copy.emplace(key, holder->Clone());
    }
    values_ = std::move(copy);
    return *this;
  }
  Options(Options&&) = default;
  Options& operator=(Options&&) = default;

  template <typename T>
  bool has() const {
    return values_.find(typeid(T)) != values_.end();
  }

  template <typename T>
  Options& set(OptionValueType<T> value) & {
    values_[typeid(T)] = std::make_unique<Data<T>>(std::move(value));
    return *this;
  }
  template <typename T>
  Options&& set(OptionValueType<T> value) && {
    return std::move(set<T>(std::move(value)));
  }

  template <typename T>
  void unset() {
    values_.erase(typeid(T));
  }

  // The stored value, or the default value of the type when T is absent.
  template <typename T>
  OptionValueType<T> const& get() const {
    auto it = values_.find(typeid(T));
    if (it == values_.end()) {
      return internal::DefaultValue<OptionValueType<T>>();
    }
    return static_cast<Data<T> const&>(*it->second).value;
  }

  // The stored value, inserting `value` first when T is absent.
  template <typename T>
  OptionValueType<T>& lookup(OptionValueType<T> value = {}) {
    auto& holder = values_[typeid(T)];
    if (!holder) holder = std::make_unique<Data<T>>(std::move(value));
    return static_cast<Data<T>&>(*holder).value;
  }

 private:
  struct DataHolder {
    virtual ~DataHolder() = default;
    virtual std::unique_ptr<DataHolder> Clone() const = 0;
  };
  template <typename T>
  struct Data : DataHolder {
    explicit Data(OptionValueType<T> v) : value(std::move(v)) {}
    std::unique_ptr<DataHolder> Clone() const override {
      return std::make_unique<Data<T>>(value);
    }
    OptionValueType<T> value;
  };
  using Map = std::unordered_map<std::type_index, std::unique_ptr<DataHolder>>;

  Map values_;
};

WENDAX_CLOUD_INLINE_NAMESPACE_END
}  // namespace cloud
}  // namespace wendax

#endif  // WENDAX_CLOUD_OPTIONS_H_
