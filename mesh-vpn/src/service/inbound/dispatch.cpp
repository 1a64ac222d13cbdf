/*
 * Sorts a received payload by trying one decoder after another; the first that recognises it
 * decides the outcome. The order matters because a later decoder sees only what the earlier ones
 * passed on, and the packet batch takes whatever is left.
 */
#include "service/inbound/dispatch.hpp"

#include <algorithm>
#include <string_view>

namespace mesh_vpn::service::inbound {

namespace inbound_dispatch_detail {
constexpr std::string_view PAIRING_IDENTIFIER = "KMPA";
constexpr std::size_t IDENTIFIER_OFFSET = 4;
}  // namespace inbound_dispatch_detail

bool is_pairing_frame(platform::ByteView payload) {
  namespace detail = inbound_dispatch_detail;
  // The offset of 4 plus 4 identifier bytes makes 8, so a payload of 7 bytes is refused here and
  // the comparison below stays within bounds.
  if (payload.size() < detail::IDENTIFIER_OFFSET + detail::PAIRING_IDENTIFIER.size()) return false;
  return std::equal(detail::PAIRING_IDENTIFIER.begin(), detail::PAIRING_IDENTIFIER.end(),
                    payload.begin() + detail::IDENTIFIER_OFFSET,
                    [](char expected, std::uint8_t byte) { return static_cast<std::uint8_t>(expected) == byte; });
}

Dispatch classify(platform::ByteView payload, ServiceRole role) {
  if (is_pairing_frame(payload)) return PairingFrame{};
  auto home = role == ServiceRole::Client ? control::home::decode_home(payload)
                                          : control::home::decode_home_for_host(payload);
  if (home) return HomeControl{std::move(*home)};
  if (role == ServiceRole::ClassicGateway) {
    auto classic = control::classic::decode(payload);
    // The classic decoder has three outcomes: an error drops the payload, a message is returned,
    // and an empty value means it is no classic message and goes on to the general decoder.
    if (!classic) return ControlDropped{std::move(classic.error()), true};
    if (*classic) return ClassicControl{std::move(**classic)};
  }
  auto control_class = control::decode(payload);
  if (!control_class) return ControlDropped{std::move(control_class.error())};
  switch (*control_class) {
    case control::ControlClass::ClassicRequest:
      return ConnectionRequest{};
    case control::ControlClass::ClassicResponse:
      return ConnectionResponse{};
    case control::ControlClass::NotControl:
      break;
  }
  auto batch = protocol::decode(payload);
  if (!batch) return BatchDropped{std::move(batch.error())};
  // The packets are views, so the payload must outlive the returned value.
  return PacketBatch{*batch};
}

}  // namespace mesh_vpn::service::inbound
