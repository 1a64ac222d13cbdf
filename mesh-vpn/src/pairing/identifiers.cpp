#include "mesh_vpn/pairing/identifiers.hpp"

#include <unistd.h>

#include "platform/hex.hpp"

namespace mesh_vpn::pairing {

namespace pairing_identifiers_detail {

// getentropy hands out at most this many bytes per call.
constexpr std::size_t ENTROPY_CALL_MAX_BYTES = 256;

bool all_zero(std::span<const std::uint8_t> bytes) {
  return std::all_of(bytes.begin(), bytes.end(), [](std::uint8_t byte) { return byte == 0; });
}

}  // namespace pairing_identifiers_detail

VpnError invalid(std::string_view text) { return VpnError::protocol(std::string(text)); }

template <std::size_t N, class Tag, bool READ_FROM_TEXT>
VpnResult<PairValue<N, Tag, READ_FROM_TEXT>> PairValue<N, Tag, READ_FROM_TEXT>::from_bytes(
    std::span<const std::uint8_t, N> bytes) {
  if (pairing_identifiers_detail::all_zero(bytes)) return std::unexpected(invalid("pairing identifier is empty"));
  return PairValue(bytes);
}

template <std::size_t N, class Tag, bool READ_FROM_TEXT>
VpnResult<PairValue<N, Tag, READ_FROM_TEXT>> PairValue<N, Tag, READ_FROM_TEXT>::from_text(std::string_view text)
  requires READ_FROM_TEXT
{
  const bool ascii = std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  if (text.size() != 2 * N || !ascii) return std::unexpected(invalid("invalid pairing identifier"));
  auto bytes = platform::hex_decode(text);
  if (!bytes) return std::unexpected(invalid("invalid pairing identifier"));
  return from_bytes(std::span<const std::uint8_t, N>(bytes->data(), N));
}

template <std::size_t N, class Tag, bool READ_FROM_TEXT>
std::string PairValue<N, Tag, READ_FROM_TEXT>::to_string() const {
  return platform::hex_encode(bytes_);
}

template class PairValue<PAIR_ID_LEN, PairInvitationTag, true>;
template class PairValue<PAIR_ID_LEN, PairSessionTag, true>;
template class PairValue<PAIR_NONCE_LEN, PairNonceTag, false>;
template class PairValue<PAIR_DIGEST_LEN, PairTranscriptTag, true>;

std::string_view to_string(EnrollmentFailure failure) {
  switch (failure) {
    case EnrollmentFailure::Unspecified: return "Unspecified";
    case EnrollmentFailure::Capacity: return "Capacity";
    case EnrollmentFailure::AccountNotLinked: return "AccountNotLinked";
    case EnrollmentFailure::IdentityOwnership: return "IdentityOwnership";
    case EnrollmentFailure::RegistrationUnavailable: return "RegistrationUnavailable";
    case EnrollmentFailure::Rejected: return "Rejected";
  }
  return "Unspecified";
}

VpnResult<void> random_bytes(platform::MutableByteView out) {
  while (!out.empty()) {
    const std::size_t step = std::min(out.size(), pairing_identifiers_detail::ENTROPY_CALL_MAX_BYTES);
    // The system's error is not reported: the owner can do nothing with it.
    if (::getentropy(out.data(), step) != 0) return std::unexpected(VpnError::state("pairing randomness unavailable"));
    out = out.subspan(step);
  }
  return {};
}

VpnResult<PairingSecret> random_secret() {
  PairingSecret secret;
  if (auto drawn = random_bytes(secret.expose_mut()); !drawn) return std::unexpected(std::move(drawn.error()));
  return secret;
}

}  // namespace mesh_vpn::pairing
