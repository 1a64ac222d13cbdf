#pragma once
// The host's bearer proof for the maker's service: a compact JSON Web Token (RFC 7519)
// signed with EdDSA over Ed25519 (RFC 8037), whose claims bind the host identity, the
// service's address, a 60-second lifetime, a fresh token id, the operation's scope and the
// SHA-256 receipt of the exact request body. Also the receipt itself, the Unix clock the
// proofs are dated by and the bounded reader of the service's answers.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "mesh_vpn/error.hpp"
#include "platform/bytes.hpp"
#include "platform/https/client.hpp"
#include "relay_lib/crypto/keys.hpp"
#include "service_proof.hpp"

namespace mesh_vpn::mesh::host_reporting {

inline constexpr std::string_view SCOPE_METADATA = "home:metadata";
inline constexpr std::string_view SCOPE_DEVICE_PAIRING = "home:device-pairing";
inline constexpr std::uint64_t PROOF_LIFETIME_SECONDS = service_proof::LIFETIME_SECONDS;
// The largest answer body read from the service.
inline constexpr std::size_t RESPONSE_LIMIT_BYTES = 65'536;

using service_proof::sha256_hex;

// Whole seconds since the Unix epoch; "system clock is before the Unix epoch" before it.
VpnResult<std::uint64_t> unix_timestamp();

using ProofClaims = service_proof::Claims;

// The signed token for these claims; "system clock is invalid" when issued_at + 60 does not
// fit in 64 bits.
VpnResult<std::string> encode_proof(const relay_lib::crypto::SigningKey& key, const ProofClaims& claims);

using service_proof::bearer;

// The body of an answer, at most RESPONSE_LIMIT_BYTES: security "Vantorel host policy
// response is too large" above it (also when its Content-Length says so), state "Vantorel
// host policy response failed" when it could not be read.
VpnResult<std::vector<std::uint8_t>> read_bounded_response(const platform::https::Response& response);

}  // namespace mesh_vpn::mesh::host_reporting
