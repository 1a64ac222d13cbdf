#pragma once
// The pairing transcript and its comparison code. Host and device each build the same bytes
// (a KMPA envelope of kind 8 that no frame carries) from the invitation, both identities, the
// device's name, the pair id and both nonces, and digest them with BLAKE3 keyed by the
// invitation's secret; the digest's first four bytes give the 8-digit code both screens show.
// Both sides compute it independently, so the bytes are a wire contract.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "mesh_vpn/error.hpp"
#include "mesh_vpn/pairing/codec.hpp"
#include "mesh_vpn/pairing/identifiers.hpp"

namespace mesh_vpn::pairing {

struct PairingTranscript {
  PairTranscriptDigest digest;
  std::string code;  // 8 ASCII digits
};

// The transcript's bytes, after the device's identity (validate_identity's errors) and name
// (the configuration error "device name is invalid") were checked.
VpnResult<std::vector<std::uint8_t>> transcript_bytes(const PairingInvitation& invitation,
                                                      std::string_view client_identity, std::string_view client_name,
                                                      const PairNonce& client_nonce, const PairSessionId& pair_id,
                                                      const PairNonce& host_nonce);

// The digest and the comparison code; an all-zero digest is "pairing identifier is empty".
VpnResult<PairingTranscript> transcript(const PairingInvitation& invitation, std::string_view client_identity,
                                        std::string_view client_name, const PairNonce& client_nonce,
                                        const PairSessionId& pair_id, const PairNonce& host_nonce);

// The first four digest bytes as a big-endian number modulo 100,000,000, in 8 decimal digits.
std::string comparison_code(std::span<const std::uint8_t, PAIR_DIGEST_LEN> digest);

}  // namespace mesh_vpn::pairing
