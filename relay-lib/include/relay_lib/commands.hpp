#pragma once
// The relay command numbers an envelope carries in `cmd` (0 is no command). Relays, clients
// and the test relay must agree on them, so each is defined here once.

#include <cstdint>

namespace relay_lib::commands {

// The channel handshake: the client's request (mined in the handshake role) and the
// relay's answer.
inline constexpr std::uint16_t CHANNEL_HANDSHAKE_REQUEST = 1;
inline constexpr std::uint16_t CHANNEL_HANDSHAKE_RESPONSE = 2;
// A bandwidth assignment the relay signs for one attached identity.
inline constexpr std::uint16_t BANDWIDTH_UPDATE = 20;
// Topology notices: a peer arrived at a relay, left it, or came back.
inline constexpr std::uint16_t PEER_JOINED = 25;
inline constexpr std::uint16_t PEER_LEFT = 26;
inline constexpr std::uint16_t PEER_RECONNECTED = 27;
// A relay's error naming a next hop it cannot reach.
inline constexpr std::uint16_t RELAY_ERROR = 31;
// A stored message the relay hands over from its mailbox, and the recipient's receipt.
inline constexpr std::uint16_t STORED_MESSAGE = 34;
inline constexpr std::uint16_t STORED_MESSAGE_RECEIPT = 35;
// Circuit setup and verification: setup blocks go out, verification answers come back.
inline constexpr std::uint16_t CIRCUIT_SETUP = 36;
// Peer-session control blocks.
inline constexpr std::uint16_t PEER_SESSION_CONTROL = 37;

}  // namespace relay_lib::commands
