#pragma once
// Socket addresses as the test tools take them on their command lines.

#include <optional>
#include <string>

#include "veltra_proto/token/socket_address.hpp"

namespace quic_impair {

// "192.0.2.1:443" or "[2001:db8::1]:443".
std::optional<veltra_proto::SocketAddress> parse_address(const std::string& text);

}  // namespace quic_impair
