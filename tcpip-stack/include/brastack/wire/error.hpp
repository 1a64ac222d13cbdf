#pragma once
// The one error of every wire parser: the packet is malformed or refused. Callers log which
// check failed by the call that failed and drop the packet.

#include <expected>
#include <string_view>

namespace brastack::wire {

struct Error {
  friend constexpr bool operator==(Error, Error) noexcept { return true; }
};

// "wire::Error"
std::string_view to_string(Error);
// "Error"
std::string_view debug_string(Error);

template <class T>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> malformed() {
  return std::unexpected(Error{});
}

}  // namespace brastack::wire
