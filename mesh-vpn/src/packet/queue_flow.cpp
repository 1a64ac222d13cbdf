/*
 * Turns a flow into the fixed 41-byte key that the hash reads: two addresses of 17 bytes each,
 * then the optional protocol and ports.
 */
#include "packet/queue_flow.hpp"

namespace mesh_vpn::packet::queue_flow {

namespace queue_flow_detail {

std::size_t put_address(std::array<std::uint8_t, QueueFlow::KEY_BYTES>& out, std::size_t at,
                        platform::net::IpAddr address) noexcept {
  out[at++] = static_cast<std::uint8_t>(address.family());
  const auto octets = address.bytes();
  // An address with fewer than 16 octets is filled up with zeros, so the fields after it keep the
  // same offsets in every key.
  for (std::size_t i = 0; i < 16; ++i) out[at++] = i < octets.size() ? octets[i] : 0;
  return at;
}

}  // namespace queue_flow_detail

std::array<std::uint8_t, QueueFlow::KEY_BYTES> QueueFlow::key_bytes() const noexcept {
  std::array<std::uint8_t, KEY_BYTES> out{};
  std::size_t at = queue_flow_detail::put_address(out, 0, source);
  at = queue_flow_detail::put_address(out, at, destination);
  // The presence byte keeps an absent protocol apart from protocol 0.
  out[at++] = protocol.has_value() ? 1 : 0;
  out[at++] = protocol.value_or(0);
  out[at++] = ports.has_value() ? 1 : 0;
  const PortPair pair = ports.value_or(PortPair{0, 0});
  out[at++] = static_cast<std::uint8_t>(pair.first >> 8);
  out[at++] = static_cast<std::uint8_t>(pair.first);
  out[at++] = static_cast<std::uint8_t>(pair.second >> 8);
  out[at] = static_cast<std::uint8_t>(pair.second);
  return out;
}

}  // namespace mesh_vpn::packet::queue_flow
