#pragma once
// Relay control events: peer arrivals, departures and reconnections (commands 25 to 27)
// and relay errors (31) that a relay sends straight on its connection, authenticated,
// suppressed when repeated within 5 s, applied to the relay graph and answered on the
// engine side; and gossip learning of a sender's attachment from ordinary traffic.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "korvane_client_lib/network/engine.hpp"
#include "platform/bytes.hpp"

namespace korvane_client_lib::network::control {

// An arrival is announced at most once per peer in this period.
inline constexpr platform::Duration ARRIVAL_ANNOUNCE_PERIOD = std::chrono::seconds(60);

// Who sent a control envelope, as classification saw it.
struct SenderRecord {
  std::string signer;                 // the signer's public-key text
  std::optional<std::string> relay;   // the connection's relay identity, when known
  bool routed = false;                // it carries routing fields instead of coming straight from the relay
};

// Whether `command` is a control command; true also when it was refused or ignored.
// `payload` is the envelope's block.
bool handle_control_cmd(std::uint16_t command, platform::ByteView payload, const SenderRecord& sender,
                        NetworkEngine::InstantMap& peer_sightings, const std::shared_ptr<NetworkEngine>& engine);

// A message from `sender` arrived over this connection: when the relay graph does not know
// the sender yet, it is recorded as attached to the connection's relay.
void learn_sender_attachment(NetworkEngine& engine, const client::RelayClient& client, std::string_view sender);

}  // namespace korvane_client_lib::network::control
