#include "veltra_proto/connection/packet_crypto.hpp"

#include "platform/log.hpp"

namespace veltra_proto::connection::packet_crypto {

std::optional<UnprotectHeaderResult> unprotect_header(PartialDecode, const Spaces&, const crypto::ZeroRttCrypto*,
                                                      const std::optional<ResetTokenBytes>&) {
  return std::nullopt;
}

std::expected<std::optional<DecryptPacketResult>, DecryptError> decrypt_packet_body(
    packet::Packet&, const Spaces&, const crypto::ZeroRttCrypto*, bool, const std::optional<PrevCrypto>&,
    const std::optional<PacketKeyPair>&) {
  return std::unexpected(AuthenticationFailed{});
}

}  // namespace veltra_proto::connection::packet_crypto
