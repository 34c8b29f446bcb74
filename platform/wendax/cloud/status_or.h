// Either a value of type T or the non-OK `Status` that explains its absence.
#ifndef WENDAX_CLOUD_STATUS_OR_H_
#define WENDAX_CLOUD_STATUS_OR_H_

#include <optional>
#include <stdexcept>
#include <type_traits>
#include <utility>
#include "wendax/cloud/status.h"
#include "wendax/cloud/version.h"

namespace wendax {
namespace cloud {
WENDAX_CLOUD_INLINE_NAMESPACE_BEGIN

template <typename T>
class StatusOr {
 public:
  using value_type = T;

  // A default-constructed StatusOr holds no value and an UNKNOWN status.
  StatusOr() : status_(StatusCode::kUnknown, "default-constructed StatusOr") {}

  // Implicit, so that functions can `return status;`. An OK status carries
  // no value and is turned into an INTERNAL error.
  StatusOr(Status status)  // NOLINT(google-explicit-constructor)
      : status_(std::move(status)) {
    if (status_.ok()) {
      status_ = Status(StatusCode::kInternal, "StatusOr built from OK status");
    }
  }

  // Implicit, so that functions can `return value;`.
  template <typename U = T,
            typename std::enable_if_t<
                std::is_constructible_v<T, U&&> &&
                    !std::is_same_v<std::decay_t<U>, StatusOr> &&
                    !std::is_same_v<std::decay_t<U>, Status>,
                int> = 0>
  StatusOr(U&& value)  // NOLINT(google-explicit-constructor)
      : value_(std::forward<U>(value)) {}

  bool ok() const { return value_.has_value(); }
  explicit operator bool() const { return ok(); }
  Status const& status() const& { return status_; }
  Status&& status() && { return std::move(status_); }

  T& value() & {
    Check();
    return *value_;
  }
  T const& value() const& {
    Check();
    return *value_;
  }
  T&& value() && {
    Check();
    return *std::move(value_);
  }

  T& operator*() & { return *value_; }
  T const& operator*() const& { return *value_; }
  T&& operator*() && { return *std::move(value_); }
  T* operator->() { return &*value_; }
  T const* operator->() const { return &*value_; }

 private:
  void Check() const {
    if (!value_) throw std::runtime_error("StatusOr holds no value");
  }

  Status status_;
  std::optional<T> value_;
};

WENDAX_CLOUD_INLINE_NAMESPACE_END
}  // namespace cloud
}  // namespace wendax

#endif  // WENDAX_CLOUD_STATUS_OR_H_
