#pragma once
// Address-validation tokens of the server role (RFC 9000 §8.1): retry tokens that bind a
// client address and the original destination identifier, and NEW_TOKEN validation tokens
// that bind a client IP. Each token is sealed under a key derived from the server's token
// key and a fresh 128-bit nonce that travels at the end of the token.
//
// Encoded token: the sealed payload (payload then AEAD tag), then the 16 nonce bytes.
// Payload: kind (0 retry, 1 validation), IP family (0 v4, 1 v6), IP octets; for a retry
// token the port (big-endian) and the original destination identifier (length byte, 0-20
// bytes); then the issue time in seconds since the Unix epoch (8 bytes, big-endian).

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/bytes.hpp"
#include "platform/clock.hpp"
#include "veltra_proto/coding.hpp"
#include "veltra_proto/connection_id.hpp"
#include "veltra_proto/crypto/keys.hpp"
#include "veltra_proto/token/socket_address.hpp"

namespace veltra_proto {

using TokenNonce = std::array<std::uint8_t, 16>;

// Authenticated encryption with empty additional data, in place.
class AeadKey {
 public:
  virtual ~AeadKey() = default;
  // Appends the tag; cannot fail.
  virtual void seal(std::vector<std::uint8_t>& data) const = 0;
  // Opens data (ciphertext then tag) in place; the plaintext length, or an error on any
  // alteration.
  virtual std::expected<std::size_t, crypto::CryptoError> open(platform::MutableByteView data) const = 0;
  virtual std::size_t tag_len() const = 0;
};

// Turns a token's nonce into the key that seals it.
class HandshakeTokenKey {
 public:
  virtual ~HandshakeTokenKey() = default;
  virtual std::unique_ptr<AeadKey> aead_from_hkdf(platform::ByteView nonce) const = 0;
};

// Remembers the nonces of validation tokens already accepted.
class TokenLog {
 public:
  virtual ~TokenLog() = default;
  // False when the nonce was seen before (the token is being reused).
  virtual bool check_and_insert(const TokenNonce& nonce, platform::SystemTime issued, platform::Duration lifetime) = 0;
};

struct RetryTokenPayload {
  SocketAddress address;
  ConnectionId orig_dst_cid;
  platform::SystemTime issued;
  friend bool operator==(const RetryTokenPayload&, const RetryTokenPayload&) = default;
};

struct ValidationTokenPayload {
  IpAddress ip;
  platform::SystemTime issued;
  friend bool operator==(const ValidationTokenPayload&, const ValidationTokenPayload&) = default;
};

using TokenPayload = std::variant<RetryTokenPayload, ValidationTokenPayload>;

class Token {
 public:
  // A fresh random nonce.
  explicit Token(TokenPayload payload);
  Token(TokenPayload payload, const TokenNonce& nonce) : payload_(std::move(payload)), nonce_(nonce) {}

  const TokenPayload& payload() const { return payload_; }
  const TokenNonce& nonce() const { return nonce_; }

  std::vector<std::uint8_t> encode(const HandshakeTokenKey& key) const;
  // The payload bytes before sealing.
  std::vector<std::uint8_t> encode_payload() const;

  // Parses opened payload bytes: none when the kind or family is unknown, a field is cut
  // short, the identifier is longer than 20 bytes, or bytes are left over.
  static std::optional<TokenPayload> decode_payload(platform::ByteView plaintext);
  // Opens and parses an encoded token: none on any failure.
  static std::optional<Token> decode(const HandshakeTokenKey& key, platform::ByteView encoded);

 private:
  TokenPayload payload_;
  TokenNonce nonce_;
};

enum class TokenError { InvalidRetryToken };
std::string_view to_string(TokenError error);

// What checking a client's Initial token needs of the server configuration.
struct TokenCheck {
  const HandshakeTokenKey& key;
  platform::Duration retry_token_lifetime;
  platform::Duration validation_token_lifetime;
  // Without a log, reuse cannot be detected, so validation tokens are not accepted.
  TokenLog* log;
  const platform::Clock& clock;  // wall-clock time
};

// What the token of a client's Initial packet established.
struct IncomingToken {
  ConnectionId orig_dst_cid;
  std::optional<ConnectionId> retry_src_cid;  // only after a valid retry token
  bool validated = false;

  // Only a retry token for another address or past its lifetime is refused; anything that
  // cannot be opened or parsed just leaves the address unvalidated.
  static std::expected<IncomingToken, TokenError> from_header(platform::ByteView token, const ConnectionId& dst_cid,
                                                              const SocketAddress& client, const TokenCheck& check);

  friend bool operator==(const IncomingToken&, const IncomingToken&) = default;
};

// The family byte and octets of an address.
void encode_ip(const IpAddress& ip, std::vector<std::uint8_t>& out);
std::optional<IpAddress> decode_ip(Cursor& cursor);
// Seconds since the Unix epoch; 0 for a time before it.
std::uint64_t encode_unix_secs(platform::SystemTime time);
platform::SystemTime decode_unix_secs(std::uint64_t seconds);

}  // namespace veltra_proto
