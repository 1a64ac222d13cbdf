#pragma once
// Hop-session setup records: what the owner of a circuit hands each relay in its onion
// layer (a HopSetupAction naming a request id and the hop's session binding), how it checks
// the relay's encrypted, signed challenge, and how it reads the proof bundle in which the
// relays' receipts come back.
//
// A hop binding has kind 1 (Hop) and the digest BLAKE3 of a HopSessionContext buffer built
// in a fixed order with the builder's standard layout (zero scalars left out), so the
// exact bytes are part of the format.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/bytes.hpp"
#include "platform/flatbuffers_verifier.hpp"
#include "relay_lib/circuit/error.hpp"
#include "relay_lib/circuit/types.hpp"
#include "relay_lib/crypto/keys.hpp"
#include "relay_lib/crypto/session/types.hpp"

namespace relay_lib::circuit::session_setup {

using Bytes = std::vector<std::uint8_t>;
using RequestId = std::array<std::uint8_t, 32>;
using SetupToken = std::array<std::uint8_t, 32>;
using crypto::session::Digest;
using crypto::session::SessionBinding;

inline constexpr std::size_t MAX_RECEIPTS = 6;
inline constexpr std::size_t MAX_RECEIPT_RESPONSE = 2'048;
// The verifier limits of every setup record.
inline constexpr platform::VerifyLimits SETUP_RECORD_LIMITS{.max_bytes = std::size_t{1} << 31};

inline constexpr std::uint8_t PHASE_OFFER = 1;
inline constexpr std::uint8_t PHASE_FINISH = 2;

struct SetupReceipt {
  RequestId request_id{};
  Bytes response;

  bool operator==(const SetupReceipt&) const = default;
};

struct ProofBundle {
  std::optional<Bytes> endpoint_proof;  // an encoded EndpointProof
  std::vector<SetupReceipt> receipts;   // in the order of the bundle
};

// "Invalid session setup token length" unless exactly 32 bytes.
std::expected<SetupToken, CircuitError> token(platform::ByteView bytes);

// The binding of hop `hop_index` of the path (owner first). Errors: "Missing session
// owner", "Missing session recipient", "Session hop index exceeds protocol range".
std::expected<SessionBinding, CircuitError> binding(std::span<const Node> path, std::string_view circuit_id,
                                                    std::uint64_t revision, std::size_t hop_index,
                                                    std::uint32_t slot);

// A finished HopSetupAction; the slot is always written, the establishment only when given.
Bytes action(std::uint8_t phase, const RequestId& request_id, const SessionBinding& binding,
             std::optional<platform::ByteView> establishment, std::uint32_t slot);

// Opens the relay's answer to an offer and returns its setup token. Errors: the decryption
// or verifier text, "Invalid challenge signature length", "Signature verification failed",
// "Hop challenge does not match its offer", "Invalid session setup token length".
std::expected<SetupToken, CircuitError> verify_challenge(
    platform::ByteView response, const crypto::SigningKey& owner, const crypto::VerifyingKey& relay,
    const RequestId& request_id, const SessionBinding& binding, const Digest& block_digest);

// Errors: the verifier text, "Too many hop setup receipts", "Invalid hop setup receipt
// size", "Duplicate hop setup receipt".
std::expected<ProofBundle, CircuitError> parse_proof_bundle(platform::ByteView bytes);

// k random request ids, one per relay.
std::vector<RequestId> request_ids(std::size_t count);

}  // namespace relay_lib::circuit::session_setup
