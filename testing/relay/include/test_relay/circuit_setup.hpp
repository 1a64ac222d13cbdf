#pragma once
// The relay's side of onion layers and circuit setup, without I/O: peeling a signed onion
// hop with the relay's key, reading the hop setup action inside it, and writing what a
// relay answers (its signed hop challenge encrypted to the owner, setup receipts, the
// endpoint proof, the proof bundle). Used by the relay core and by tests that play a relay.

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/bytes.hpp"
#include "relay_lib/circuit/session_setup.hpp"
#include "relay_lib/circuit/verification.hpp"
#include "relay_lib/crypto/keys.hpp"

namespace test_relay {

using Bytes = std::vector<std::uint8_t>;
using relay_lib::circuit::session_setup::SetupReceipt;
using Digest32 = std::array<std::uint8_t, 32>;

// One onion layer opened by its relay.
struct PeeledLayer {
  std::uint16_t hop_index = 0;
  std::string next_hop;
  Bytes inner;                 // the next CircuitHop, empty for the last relay
  std::optional<Bytes> setup;  // the hop setup action, when the layer has one
  std::optional<Bytes> session_id;  // the hop session id of a session-routed hop
  Bytes encrypted_layer;
};

// Reads a CircuitHop and, when `author` is given, checks its signature over the hop digest
// with the block's commitment; then decrypts the layer with the relay's key.
std::expected<PeeledLayer, std::string> peel_signed_hop(platform::ByteView circuit_hop,
                                                        const relay_lib::crypto::SigningKey& relay,
                                                        const relay_lib::crypto::VerifyingKey& author,
                                                        const Digest32& commitment);
// Reads a CircuitHop without opening its layer (session-routed hops carry a session id).
std::expected<PeeledLayer, std::string> read_hop(platform::ByteView circuit_hop);
// Reads a CircuitLayer plaintext into `layer`.
std::expected<void, std::string> read_layer(platform::ByteView plaintext, PeeledLayer& layer);

struct SetupAction {
  std::uint8_t phase = 0;
  std::array<std::uint8_t, 32> request_id{};
  std::array<std::uint8_t, 32> context{};
  std::optional<Bytes> establishment;
  std::optional<std::uint32_t> slot;
};
std::expected<SetupAction, std::string> parse_setup_action(platform::ByteView bytes);

// The relay's receipt response to an offer: a SignedHopChallenge encrypted to the owner.
std::expected<Bytes, std::string> hop_challenge_response(const relay_lib::crypto::SigningKey& relay,
                                                         const relay_lib::crypto::VerifyingKey& owner,
                                                         const SetupAction& offer,
                                                         std::span<const std::uint8_t, 32> token,
                                                         const Digest32& block_digest);

// An EndpointProof: the endpoint's signature over the request's endpoint proof digest.
Bytes endpoint_proof(const relay_lib::crypto::SigningKey& endpoint, std::string_view endpoint_text,
                     const relay_lib::circuit::verification::VerificationRequest& request, const Digest32& commitment);
// A VerificationProofBundle; receipts are written even when the list is empty.
Bytes proof_bundle(std::optional<platform::ByteView> endpoint_proof, std::span<const SetupReceipt> receipts);

}  // namespace test_relay
