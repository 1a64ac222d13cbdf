#include "mesh_vpn/pairing/transcript.hpp"

#include <cstdio>

#include "pairing/envelope.hpp"
#include "platform/blake3.hpp"

namespace mesh_vpn::pairing {

namespace pairing_transcript_detail {

constexpr std::uint32_t CODE_MODULUS = 100'000'000;
// The transcript of the longest name (256 bytes) is 552 bytes.
constexpr std::size_t TRANSCRIPT_BUILDER_BYTES = 1024;

platform::ByteView view_of(std::span<const std::uint8_t> bytes) { return {bytes.data(), bytes.size()}; }

}  // namespace pairing_transcript_detail

VpnResult<std::vector<std::uint8_t>> transcript_bytes(const PairingInvitation& invitation,
                                                      std::string_view client_identity, std::string_view client_name,
                                                      const PairNonce& client_nonce, const PairSessionId& pair_id,
                                                      const PairNonce& host_nonce) {
  using pairing_transcript_detail::view_of;
  if (auto valid = codec::validate_identity(client_identity); !valid) return std::unexpected(valid.error());
  if (auto valid = codec::validate_client_name(client_name); !valid) return std::unexpected(valid.error());
  // Only these seven fields: never the secret, a digest, a code, approvals or remaining time.
  envelope::EnvelopeFields fields;
  fields.kind = envelope::TRANSCRIPT_KIND;
  fields.invitation_id = view_of(invitation.invitation_id.bytes());
  fields.pair_id = view_of(pair_id.bytes());
  fields.client_nonce = view_of(client_nonce.bytes());
  fields.host_nonce = view_of(host_nonce.bytes());
  fields.host_identity = invitation.host_identity;
  fields.client_identity = client_identity;
  fields.client_name = client_name;
  flatbuffers::FlatBufferBuilder builder(pairing_transcript_detail::TRANSCRIPT_BUILDER_BYTES);
  envelope::build(builder, fields);
  return envelope::finished_bytes(builder);
}

VpnResult<PairingTranscript> transcript(const PairingInvitation& invitation, std::string_view client_identity,
                                        std::string_view client_name, const PairNonce& client_nonce,
                                        const PairSessionId& pair_id, const PairNonce& host_nonce) {
  auto bytes = transcript_bytes(invitation, client_identity, client_name, client_nonce, pair_id, host_nonce);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  const platform::blake3::Hash hash = platform::blake3::keyed_hash(invitation.secret.expose(), *bytes);
  auto digest = PairTranscriptDigest::from_bytes(hash);
  if (!digest) return std::unexpected(std::move(digest.error()));
  std::string code = comparison_code(digest->bytes());
  return PairingTranscript{*digest, std::move(code)};
}

std::string comparison_code(std::span<const std::uint8_t, PAIR_DIGEST_LEN> digest) {
  const std::uint32_t number = (std::uint32_t{digest[0]} << 24) | (std::uint32_t{digest[1]} << 16) |
                               (std::uint32_t{digest[2]} << 8) | std::uint32_t{digest[3]};
  char text[16];
  std::snprintf(text, sizeof text, "%08u", static_cast<unsigned>(number % pairing_transcript_detail::CODE_MODULUS));
  return text;
}

}  // namespace mesh_vpn::pairing
