#pragma once
// Copies of state held by unique ownership, for copying a whole connection or endpoint (a
// fuzz target starts every input from a copy of an established one). DeepCopy<T> is a T
// whose copy holds deep_copy(value): an owned object is copied by its clone() (or
// clone_box()) when it has one, else by its copy constructor; an optional copies what it
// holds the same way. Types that hold owned objects in their own fields (key sets) add a
// deep_copy overload next to them. Moving a DeepCopy<T> moves the T, and code that expects
// a T takes it as one.

#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

namespace veltra_proto {

template <class T>
  requires std::is_copy_constructible_v<T>
T deep_copy(const T& value) {
  return value;
}

template <class T>
std::unique_ptr<T> deep_copy(const std::unique_ptr<T>& owned) {
  if (!owned) return nullptr;
  if constexpr (requires { owned->clone(); }) {
    return owned->clone();
  } else if constexpr (requires { owned->clone_box(); }) {
    return owned->clone_box();
  } else {
    return std::make_unique<T>(*owned);
  }
}

template <class T>
std::optional<T> deep_copy(const std::optional<T>& value) {
  if (!value) return std::nullopt;
  return std::optional<T>(deep_copy(*value));
}

template <class T>
class DeepCopy : public T {
 public:
  using T::T;
  using T::operator=;

  DeepCopy() = default;
  DeepCopy(T&& value) : T(std::move(value)) {}  // NOLINT: a T is taken as it is
  DeepCopy(const DeepCopy& other) : T(deep_copy(static_cast<const T&>(other))) {}
  DeepCopy(DeepCopy&&) noexcept = default;
  DeepCopy& operator=(DeepCopy&&) noexcept = default;
  DeepCopy& operator=(const DeepCopy& other) {
    if (this != &other) T::operator=(deep_copy(static_cast<const T&>(other)));
    return *this;
  }
  ~DeepCopy() = default;
};

}  // namespace veltra_proto
