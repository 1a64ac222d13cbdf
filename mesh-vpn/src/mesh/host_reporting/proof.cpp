#include "mesh/host_reporting/proof.hpp"

#include <openssl/sha.h>

#include <array>
#include <chrono>
#include <limits>
#include <nlohmann/json.hpp>

#include "platform/base64.hpp"

namespace mesh_vpn::mesh::host_reporting {

std::string sha256_hex(platform::ByteView bytes) {
  std::array<unsigned char, SHA256_DIGEST_LENGTH> digest{};
  SHA256(bytes.data(), bytes.size(), digest.data());
  static constexpr char DIGITS[] = "0123456789abcdef";
  std::string text;
  text.reserve(2 * digest.size());
  for (const unsigned char byte : digest) {
    text.push_back(DIGITS[byte >> 4]);
    text.push_back(DIGITS[byte & 0x0F]);
  }
  return text;
}

VpnResult<std::uint64_t> unix_timestamp() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count();
  if (since_epoch.count() < 0) return std::unexpected(VpnError::state("system clock is before the Unix epoch"));
  return static_cast<std::uint64_t>(seconds);
}

VpnResult<std::string> encode_proof(const relay_lib::crypto::SigningKey& key, const ProofClaims& claims) {
  if (claims.issued_at > std::numeric_limits<std::uint64_t>::max() - PROOF_LIFETIME_SECONDS) {
    return std::unexpected(VpnError::state("system clock is invalid"));
  }
  std::string header_text;
  std::string claims_text;
  try {
    nlohmann::ordered_json header;
    header["alg"] = "EdDSA";
    header["typ"] = "JWT";
    nlohmann::ordered_json body;
    body["iss"] = claims.identity;
    body["sub"] = claims.identity;
    body["aud"] = claims.audience;
    body["iat"] = claims.issued_at;
    body["exp"] = claims.issued_at + PROOF_LIFETIME_SECONDS;
    body["jti"] = claims.token_id;
    body["scope"] = claims.scope;
    body["receipt_sha256"] = claims.receipt;
    header_text = header.dump();
    claims_text = body.dump();  // strict: text that is not UTF-8 throws
  } catch (const nlohmann::json::exception&) {
    return std::unexpected(VpnError::state("cannot encode Vantorel identity proof"));
  }
  std::string signing_input = platform::base64_encode(platform::as_bytes(header_text), platform::Base64Alphabet::UrlSafe);
  signing_input += '.';
  signing_input += platform::base64_encode(platform::as_bytes(claims_text), platform::Base64Alphabet::UrlSafe);
  const auto signature = key.sign(platform::as_bytes(signing_input));
  std::string proof = std::move(signing_input);
  proof += '.';
  proof += platform::base64_encode(signature, platform::Base64Alphabet::UrlSafe);
  return proof;
}

std::string bearer(std::string_view proof) { return "Bearer " + std::string(proof); }

VpnResult<std::vector<std::uint8_t>> read_bounded_response(const platform::https::Response& response) {
  if (response.body) return *response.body;
  if (response.body.error() == platform::https::BodyError::TooLarge) {
    return std::unexpected(VpnError::security("Vantorel host policy response is too large"));
  }
  return std::unexpected(VpnError::state("Vantorel host policy response failed"));
}

}  // namespace mesh_vpn::mesh::host_reporting
