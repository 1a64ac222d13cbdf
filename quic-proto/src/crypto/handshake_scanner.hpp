#pragma once
// Follows the TLS handshake message boundaries (RFC 8446 §4: a type byte and a 24-bit
// length) through one encryption level's CRYPTO stream, which may arrive cut anywhere, so
// messages QUIC forbids are refused before the TLS library sees them (private to the
// crypto module).

#include <array>
#include <cstdint>

#include "platform/bytes.hpp"

namespace veltra_proto::crypto {

class HandshakeScanner {
 public:
  // QUIC changes keys through key phases instead (RFC 9001 §6).
  static constexpr std::uint8_t KEY_UPDATE = 24;

  // Walks the next bytes of the stream; false when a KeyUpdate message starts in them.
  bool accept(platform::ByteView data);

 private:
  std::array<std::uint8_t, 4> header_{};
  std::size_t header_len_ = 0;
  // Body bytes of the current message still to come.
  std::uint32_t body_left_ = 0;
};

}  // namespace veltra_proto::crypto
