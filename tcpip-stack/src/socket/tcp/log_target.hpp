#pragma once
// The log target of the TCP socket's events.

#include <string_view>

namespace brastack::socket::tcp {

inline constexpr std::string_view TCP_LOG = "brastack::socket::tcp";

}  // namespace brastack::socket::tcp
