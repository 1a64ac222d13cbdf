// The network engine as the receive path's host: what the receive task, classification,
// the live path and the mailbox lanes ask of it, answered from its registry and relay
// control.

#include "korvane_client_lib/network/engine.hpp"
#include "network/control.hpp"

namespace korvane_client_lib::network {

std::optional<receiver::ReceiverIdentity> NetworkEngine::receiver_identity(std::string_view identity) const {
  auto slot = identity_slot(identity);
  if (!slot) return std::nullopt;
  return receiver::ReceiverIdentity{slot->signing_key, slot->peer_sessions, slot->download_pacing,
                                    slot->active.subscribe()};
}

std::expected<void, client::ClientError> NetworkEngine::report_bandwidth_assignment(
    std::string_view identity, const client::RelayClient& client) {
  return notify_bandwidth_assignment(identity, client);
}

bool NetworkEngine::handle_control_cmd(const receiver::RelayControlEvent& event) {
  control::SenderRecord sender{std::string(event.sender),
                               event.relay ? std::optional<std::string>(*event.relay) : std::nullopt, event.routed};
  return control::handle_control_cmd(event.cmd, event.data, sender, *peer_sightings_, shared_from_this());
}

void NetworkEngine::learn_sender_attachment(const client::RelayClient& client, std::string_view sender) {
  control::learn_sender_attachment(*this, client, sender);
}

}  // namespace korvane_client_lib::network
