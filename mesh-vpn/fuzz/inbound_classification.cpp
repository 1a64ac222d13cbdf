// What the inbound pump takes a received payload for, in every role: any bytes end in exactly
// one outcome without a crash; a pairing frame is recognised by its identifier alone, and a
// batch's packets are views inside the payload.

#include <cstddef>
#include <cstdint>
#include <variant>

#include "service/inbound/dispatch.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace inbound = mesh_vpn::service::inbound;
  const platform::ByteView payload(data, size);
  for (const auto role : {inbound::ServiceRole::Client, inbound::ServiceRole::HomeHost,
                          inbound::ServiceRole::ClassicGateway}) {
    const inbound::Dispatch kind = inbound::classify(payload, role);
    if (std::holds_alternative<inbound::PairingFrame>(kind) != inbound::is_pairing_frame(payload)) __builtin_trap();
    if (const auto* batch = std::get_if<inbound::PacketBatch>(&kind)) {
      for (const auto packet : batch->packets) {
        if (packet.data() < data || packet.data() + packet.size() > data + size) __builtin_trap();
      }
    }
  }
  return 0;
}
