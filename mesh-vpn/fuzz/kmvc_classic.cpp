// Classic control messages arrive from any device on the mesh.

#include <cstddef>
#include <cstdint>

#include "mesh_vpn/control.hpp"
#include "mesh_vpn/control/classic.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const platform::ByteView bytes(data, size);
  const auto classified = mesh_vpn::control::decode(bytes);
  const auto message = mesh_vpn::control::classic::decode(bytes);
  // Both entry points agree on what is not a control message.
  const bool not_control = classified && *classified == mesh_vpn::control::ControlClass::NotControl;
  if (not_control != (message && !message->has_value())) __builtin_trap();
  if (!message || !*message) return 0;
  // A decoded response encodes back to a message that decodes to the same value.
  if (const auto* accepted = std::get_if<mesh_vpn::control::classic::Accepted>(&**message)) {
    auto encoded = mesh_vpn::control::classic::encode_accepted(accepted->tunnel_ipv6, accepted->tunnel_ipv4);
    if (!encoded || mesh_vpn::control::classic::decode(*encoded).value() != *message) __builtin_trap();
  } else if (const auto* rejected = std::get_if<mesh_vpn::control::classic::Rejected>(&**message)) {
    auto encoded = mesh_vpn::control::encode_rejected(rejected->message);
    if (!encoded || mesh_vpn::control::classic::decode(*encoded).value() != *message) __builtin_trap();
  }
  return 0;
}
