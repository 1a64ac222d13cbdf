#pragma once
// The key interfaces the connection core protects packets with (RFC 9001 §5) and the
// keyed hash behind stateless-reset tokens.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <ostream>

#include "platform/bytes.hpp"
#include "veltra_proto/bytes_mut.hpp"
#include "veltra_proto/deep_copy.hpp"

namespace veltra_proto::crypto {

using platform::ByteView;
using platform::MutableByteView;

// Packet authentication or HMAC verification failed.
struct CryptoError {
  friend bool operator==(CryptoError, CryptoError) = default;
};
inline std::ostream& operator<<(std::ostream& out, CryptoError) { return out << "CryptoError"; }

// Header protection (RFC 9001 §5.4): masks the low bits of the first byte and the packet
// number, from a sample taken 4 bytes after the packet number's offset.
class HeaderKey {
 public:
  virtual ~HeaderKey() = default;
  // Both take the whole packet; it extends at least 4 + sample_size() bytes beyond
  // pn_offset (callers check this first).
  virtual void decrypt(std::size_t pn_offset, MutableByteView packet) const = 0;
  virtual void encrypt(std::size_t pn_offset, MutableByteView packet) const = 0;
  virtual std::size_t sample_size() const = 0;
  // An independent key with the same secret, for a copy of its connection.
  virtual std::unique_ptr<HeaderKey> clone() const = 0;
};

// Packet protection with an AEAD (RFC 9001 §5.3).
class PacketKey {
 public:
  virtual ~PacketKey() = default;
  // buf holds the header (header_len bytes), the payload and tag_len() bytes of room for
  // the tag; the payload is sealed in place with the header as associated data.
  virtual void encrypt(std::uint64_t packet_number, MutableByteView buf, std::size_t header_len) const = 0;
  // Opens payload in place and cuts it to the plaintext.
  virtual std::expected<void, CryptoError> decrypt(std::uint64_t packet_number, ByteView header,
                                                   BytesMut& payload) const = 0;
  virtual std::size_t tag_len() const = 0;
  // Packets that may be sealed, and failed openings tolerated, with one key (RFC 9001 §6.6).
  virtual std::uint64_t confidentiality_limit() const = 0;
  virtual std::uint64_t integrity_limit() const = 0;
  // An independent key with the same secret, for a copy of its connection.
  virtual std::unique_ptr<PacketKey> clone() const = 0;
};

template <class T>
struct KeyPair {
  // Sending.
  T local;
  // Receiving.
  T remote;
};

struct Keys {
  KeyPair<std::unique_ptr<HeaderKey>> header;
  KeyPair<std::unique_ptr<PacketKey>> packet;
};

using veltra_proto::deep_copy;
template <class T>
KeyPair<T> deep_copy(const KeyPair<T>& pair) {
  return {deep_copy(pair.local), deep_copy(pair.remote)};
}
inline Keys deep_copy(const Keys& keys) { return {deep_copy(keys.header), deep_copy(keys.packet)}; }

// A keyed hash (HMAC-SHA256 here).
class HmacKey {
 public:
  virtual ~HmacKey() = default;
  // Writes the tag into signature, which holds exactly signature_len() bytes.
  virtual void sign(ByteView data, MutableByteView signature) const = 0;
  virtual std::size_t signature_len() const = 0;
  virtual std::expected<void, CryptoError> verify(ByteView data, ByteView signature) const = 0;
};

}  // namespace veltra_proto::crypto
