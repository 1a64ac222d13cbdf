#include "veltra_proto/token/token.hpp"

#include <chrono>

#include "platform/random.hpp"

namespace veltra_proto {

namespace {

constexpr std::uint8_t KIND_RETRY = 0;
constexpr std::uint8_t KIND_VALIDATION = 1;
constexpr std::uint8_t FAMILY_V4 = 0;
constexpr std::uint8_t FAMILY_V6 = 1;

}  // namespace

std::string_view to_string(TokenError error) {
  switch (error) {
    case TokenError::InvalidRetryToken: return "invalid retry token";
  }
  return "invalid retry token";
}

void encode_ip(const IpAddress& ip, std::vector<std::uint8_t>& out) {
  put_u8(out, ip.is_v4() ? FAMILY_V4 : FAMILY_V6);
  put_bytes(out, ip.bytes());
}

std::optional<IpAddress> decode_ip(Cursor& cursor) {
  const auto family = cursor.get_u8();
  if (!family) return std::nullopt;
  if (*family == FAMILY_V4) {
    const auto octets = cursor.take(4);
    if (!octets) return std::nullopt;
    IpAddress::V4Octets v4;
    std::copy(octets->begin(), octets->end(), v4.begin());
    return IpAddress::v4(v4);
  }
  if (*family == FAMILY_V6) {
    const auto octets = cursor.take(16);
    if (!octets) return std::nullopt;
    IpAddress::V6Octets v6;
    std::copy(octets->begin(), octets->end(), v6.begin());
    return IpAddress::v6(v6);
  }
  return std::nullopt;
}

std::uint64_t encode_unix_secs(platform::SystemTime time) {
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(time.time_since_epoch()).count();
  return seconds > 0 ? static_cast<std::uint64_t>(seconds) : 0;
}

platform::SystemTime decode_unix_secs(std::uint64_t seconds) {
  // Beyond what a system_clock time point holds, clamp to its last whole second: such a
  // token never expires by the wall clock, but it still had to be sealed by us.
  constexpr auto max_seconds =
      std::chrono::duration_cast<std::chrono::seconds>(platform::SystemTime::duration::max()).count();
  const auto clamped = static_cast<std::chrono::seconds::rep>(std::min<std::uint64_t>(seconds, max_seconds));
  return platform::SystemTime(
      std::chrono::duration_cast<platform::SystemTime::duration>(std::chrono::seconds(clamped)));
}

Token::Token(TokenPayload payload) : payload_(std::move(payload)), nonce_(platform::random_array<16>()) {}

std::vector<std::uint8_t> Token::encode_payload() const {
  std::vector<std::uint8_t> out;
  if (const auto* retry = std::get_if<RetryTokenPayload>(&payload_)) {
    put_u8(out, KIND_RETRY);
    encode_ip(retry->address.ip, out);
    put_u16(out, retry->address.port);
    put_u8(out, static_cast<std::uint8_t>(retry->orig_dst_cid.size()));
    put_bytes(out, retry->orig_dst_cid.view());
    put_u64(out, encode_unix_secs(retry->issued));
  } else {
    const auto& validation = std::get<ValidationTokenPayload>(payload_);
    put_u8(out, KIND_VALIDATION);
    encode_ip(validation.ip, out);
    put_u64(out, encode_unix_secs(validation.issued));
  }
  return out;
}

std::vector<std::uint8_t> Token::encode(const HandshakeTokenKey& key) const {
  std::vector<std::uint8_t> out = encode_payload();
  key.aead_from_hkdf(nonce_)->seal(out);
  put_bytes(out, nonce_);
  return out;
}

std::optional<TokenPayload> Token::decode_payload(platform::ByteView plaintext) {
  Cursor cursor(plaintext);
  const auto kind = cursor.get_u8();
  if (!kind || (*kind != KIND_RETRY && *kind != KIND_VALIDATION)) return std::nullopt;
  const auto ip = decode_ip(cursor);
  if (!ip) return std::nullopt;

  TokenPayload payload;
  if (*kind == KIND_RETRY) {
    const auto port = cursor.get_u16();
    const auto cid_len = cursor.get_u8();
    if (!port || !cid_len || *cid_len > ConnectionId::MAX_SIZE || *cid_len > cursor.remaining()) return std::nullopt;
    const ConnectionId orig_dst_cid = ConnectionId::from_buf(cursor, *cid_len);
    const auto issued = cursor.get_u64();
    if (!issued) return std::nullopt;
    payload = RetryTokenPayload{SocketAddress{*ip, *port}, orig_dst_cid, decode_unix_secs(*issued)};
  } else {
    const auto issued = cursor.get_u64();
    if (!issued) return std::nullopt;
    payload = ValidationTokenPayload{*ip, decode_unix_secs(*issued)};
  }
  if (cursor.has_remaining()) return std::nullopt;
  return payload;
}

std::optional<Token> Token::decode(const HandshakeTokenKey& key, platform::ByteView encoded) {
  if (encoded.size() < sizeof(TokenNonce)) return std::nullopt;
  TokenNonce nonce;
  const platform::ByteView nonce_bytes = encoded.last(sizeof(TokenNonce));
  std::copy(nonce_bytes.begin(), nonce_bytes.end(), nonce.begin());
  std::vector<std::uint8_t> sealed(encoded.begin(), encoded.end() - sizeof(TokenNonce));
  const auto plaintext_len = key.aead_from_hkdf(nonce)->open(sealed);
  if (!plaintext_len) return std::nullopt;
  auto payload = decode_payload(platform::ByteView(sealed.data(), *plaintext_len));
  if (!payload) return std::nullopt;
  return Token(std::move(*payload), nonce);
}

std::expected<IncomingToken, TokenError> IncomingToken::from_header(platform::ByteView token,
                                                                    const ConnectionId& dst_cid,
                                                                    const SocketAddress& client,
                                                                    const TokenCheck& check) {
  const IncomingToken unvalidated{dst_cid, std::nullopt, false};
  const auto decoded = Token::decode(check.key, token);
  if (!decoded) return unvalidated;

  const platform::SystemTime now = check.clock.system_now();
  // issued + lifetime < now, without overflowing near the end of time.
  const auto expired = [now](platform::SystemTime issued, platform::Duration lifetime) {
    return issued < now && now - issued > lifetime;
  };

  if (const auto* retry = std::get_if<RetryTokenPayload>(&decoded->payload())) {
    if (retry->address != client || expired(retry->issued, check.retry_token_lifetime)) {
      return std::unexpected(TokenError::InvalidRetryToken);
    }
    return IncomingToken{retry->orig_dst_cid, dst_cid, true};
  }
  const auto& validation = std::get<ValidationTokenPayload>(decoded->payload());
  if (validation.ip != client.ip || expired(validation.issued, check.validation_token_lifetime)) return unvalidated;
  if (check.log == nullptr ||
      !check.log->check_and_insert(decoded->nonce(), validation.issued, check.validation_token_lifetime)) {
    return unvalidated;
  }
  return IncomingToken{dst_cid, std::nullopt, true};
}

}  // namespace veltra_proto
