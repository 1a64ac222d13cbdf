/*
 * Builds and signs the token for a service request, with helpers for the receipt digest and the
 * header value. The header and the claims are serialized, encoded separately and joined by a dot
 * before signing. JSON exceptions are caught and returned as faults.
 */
#include "service_proof.hpp"

#include <openssl/sha.h>

#include <array>
#include <limits>
#include <nlohmann/json.hpp>

#include "platform/base64.hpp"

namespace mesh_vpn::service_proof {

std::string sha256_hex(platform::ByteView bytes) {
  std::array<unsigned char, SHA256_DIGEST_LENGTH> digest{};
  SHA256(bytes.data(), bytes.size(), digest.data());
  static constexpr char DIGITS[] = "0123456789abcdef";
  std::string text;
  text.reserve(2 * digest.size());
  for (const unsigned char byte : digest) {
    // High half first: the byte 0xA7 gives "a" and then "7".
    text.push_back(DIGITS[byte >> 4]);
    text.push_back(DIGITS[byte & 0x0F]);
  }
  return text;
}

std::expected<std::string, Fault> encode(const relay_lib::crypto::SigningKey& key, const Claims& claims) {
  // Compared by subtraction because the sum itself would wrap around. The largest accepted
  // issued_at is the 64-bit maximum minus 60, which makes exp exactly the maximum.
  if (claims.issued_at > std::numeric_limits<std::uint64_t>::max() - LIFETIME_SECONDS) {
    return std::unexpected(Fault::LifetimeOverflow);
  }
  std::string header_text;
  try {
    nlohmann::ordered_json header;
    header["alg"] = "EdDSA";
    header["typ"] = "JWT";
    header_text = header.dump();
  } catch (const nlohmann::json::exception&) {
    return std::unexpected(Fault::HeaderUnencodable);
  }
  std::string claims_text;
  try {
    // ordered_json keeps the order of assignment, while the default JSON type would sort the keys,
    // so reordering these lines changes the signed text.
    nlohmann::ordered_json body;
    body["iss"] = claims.identity;
    body["sub"] = claims.identity;
    body["aud"] = claims.audience;
    body["iat"] = claims.issued_at;
    body["exp"] = claims.issued_at + LIFETIME_SECONDS;
    body["jti"] = claims.token_id;
    body["scope"] = claims.scope;
    body["receipt_sha256"] = claims.receipt;
    claims_text = body.dump();  // strict: text that is not UTF-8 throws
  } catch (const nlohmann::json::exception&) {
    return std::unexpected(Fault::ClaimsUnencodable);
  }
  std::string signing_input = platform::base64_encode(platform::as_bytes(header_text), platform::Base64Alphabet::UrlSafe);
  signing_input += '.';
  signing_input += platform::base64_encode(platform::as_bytes(claims_text), platform::Base64Alphabet::UrlSafe);
  // Signs the encoded text, dot included, so this must come before signing_input is moved into the
  // proof.
  const auto signature = key.sign(platform::as_bytes(signing_input));
  std::string proof = std::move(signing_input);
  proof += '.';
  proof += platform::base64_encode(signature, platform::Base64Alphabet::UrlSafe);
  return proof;
}

std::string bearer(std::string_view proof) { return "Bearer " + std::string(proof); }

}  // namespace mesh_vpn::service_proof
