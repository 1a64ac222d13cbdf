/*
 * Decides whether an Authorization header carries a valid host proof and names the first rule it
 * breaks. The check splits the token, compares header and claims with the expectation, verifies
 * the Ed25519 signature and only then records the jti. Helpers decode base64url, verify with
 * OpenSSL and test the UUID form. The accepted jti values are the only state kept between calls,
 * and a mutex guards them.
 */
#include "maker_service/bearer_proof.hpp"

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <array>
#include <nlohmann/json.hpp>
#include <vector>

#include "platform/base64.hpp"
#include "platform/bytes.hpp"

namespace maker_service {

std::string_view to_string(ProofVerdict verdict) {
  switch (verdict) {
    case ProofVerdict::Accepted: return "accepted";
    case ProofVerdict::MissingBearer: return "missing bearer proof";
    case ProofVerdict::Malformed: return "malformed proof";
    case ProofVerdict::WrongHeader: return "wrong proof header";
    case ProofVerdict::WrongClaims: return "wrong proof claims";
    case ProofVerdict::WrongIdentity: return "wrong proof identity";
    case ProofVerdict::WrongAudience: return "wrong proof audience";
    case ProofVerdict::WrongLifetime: return "wrong proof lifetime";
    case ProofVerdict::Expired: return "expired proof";
    case ProofVerdict::Replayed: return "replayed proof";
    case ProofVerdict::WrongScope: return "wrong proof scope";
    case ProofVerdict::WrongReceipt: return "wrong proof receipt";
    case ProofVerdict::BadSignature: return "bad proof signature";
  }
  return "malformed proof";
}

// Each byte becomes two digits, high half first: 0xAF gives "af". The result has 64 characters for
// any input, an empty one included.
std::string sha256_hex_reference(std::string_view bytes) {
  std::array<unsigned char, SHA256_DIGEST_LENGTH> digest{};
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest.data());
  static constexpr char DIGITS[] = "0123456789abcdef";
  std::string text;
  for (const unsigned char byte : digest) {
    text.push_back(DIGITS[byte >> 4]);
    text.push_back(DIGITS[byte & 0x0F]);
  }
  return text;
}

namespace bearer_proof_detail {

std::optional<std::vector<std::uint8_t>> decode_segment(std::string_view text) {
  auto decoded = platform::base64_decode(text, platform::Base64Alphabet::UrlSafe);
  if (!decoded) return std::nullopt;
  return std::move(*decoded);
}

bool verify_ed25519(const std::vector<std::uint8_t>& public_key, std::string_view message,
                    const std::vector<std::uint8_t>& signature) {
  // Ed25519 keys are 32 bytes and signatures 64, so other sizes are refused before OpenSSL is
  // called.
  if (public_key.size() != 32 || signature.size() != 64) return false;
  EVP_PKEY* key = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, public_key.data(), public_key.size());
  if (key == nullptr) return false;
  EVP_MD_CTX* context = EVP_MD_CTX_new();
  // No digest is named because Ed25519 does its own hashing; OpenSSL expects null there and the
  // whole message in one call.
  bool valid = context != nullptr && EVP_DigestVerifyInit(context, nullptr, nullptr, nullptr, key) == 1 &&
               EVP_DigestVerify(context, signature.data(), signature.size(),
                                reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
  EVP_MD_CTX_free(context);
  EVP_PKEY_free(key);
  return valid;
}

// A random (version 4) UUID as lower-case hyphenated text.
bool is_v4_uuid_text(const std::string& text) {
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
      return false;
    }
  }
  // Index 14 holds the version digit and index 19 the variant, whose top bits 10 leave only 8, 9,
  // a or b.
  return text[14] == '4' && std::string_view("89ab").find(text[19]) != std::string_view::npos;
}

}  // namespace bearer_proof_detail

ProofVerdict ProofChecker::check(std::string_view authorization_header, const ProofExpectation& expectation) {
  using namespace bearer_proof_detail;
  constexpr std::string_view SCHEME = "Bearer ";
  if (!authorization_header.starts_with(SCHEME)) return ProofVerdict::MissingBearer;
  const std::string_view token = authorization_header.substr(SCHEME.size());
  const std::size_t first = token.find('.');
  // A token has exactly two dots; a missing first one carries npos over to the second. In "a.b.c"
  // the dots are at 1 and 3, so the claims are the one character at index 2.
  const std::size_t second = first == std::string_view::npos ? first : token.find('.', first + 1);
  if (second == std::string_view::npos || token.find('.', second + 1) != std::string_view::npos) {
    return ProofVerdict::Malformed;
  }
  const auto header = decode_segment(token.substr(0, first));
  const auto claims_bytes = decode_segment(token.substr(first + 1, second - first - 1));
  const auto signature = decode_segment(token.substr(second + 1));
  if (!header || !claims_bytes || !signature) return ProofVerdict::Malformed;
  if (platform::as_text(*header) != R"({"alg":"EdDSA","typ":"JWT"})") return ProofVerdict::WrongHeader;

  // Parsing without exceptions yields a discarded value on bad JSON, and the ordered type keeps
  // the members as they were sent, which the order check needs.
  const auto claims = nlohmann::ordered_json::parse(claims_bytes->begin(), claims_bytes->end(), nullptr, false);
  if (claims.is_discarded() || !claims.is_object()) return ProofVerdict::Malformed;
  static const std::array<std::string_view, 8> ORDER = {"iss", "sub", "aud", "iat", "exp", "jti", "scope",
                                                        "receipt_sha256"};
  // Equal sizes also keep position within ORDER in the loop below.
  if (claims.size() != ORDER.size()) return ProofVerdict::WrongClaims;
  std::size_t position = 0;
  for (const auto& [name, value] : claims.items()) {
    if (name != ORDER[position]) return ProofVerdict::WrongClaims;
    const bool number = name == "iat" || name == "exp";
    // Checking the types here lets the later get calls convert without throwing; a negative or
    // fractional time is refused.
    if (number ? !value.is_number_unsigned() : !value.is_string()) return ProofVerdict::WrongClaims;
    ++position;
  }
  // The claims must be the compact text the host sends (no spaces), so re-encoding them
  // gives the same bytes.
  if (claims.dump() != platform::as_text(*claims_bytes)) return ProofVerdict::WrongClaims;
  if (claims["iss"] != expectation.identity || claims["sub"] != expectation.identity) return ProofVerdict::WrongIdentity;
  if (claims["aud"] != expectation.audience) return ProofVerdict::WrongAudience;
  const auto iat = claims["iat"].get<std::uint64_t>();
  const auto exp = claims["exp"].get<std::uint64_t>();
  // The first test keeps iat + 60 from wrapping around.
  if (iat > UINT64_MAX - 60 || exp != iat + 60) return ProofVerdict::WrongLifetime;
  // For iat 1000 and exp 1060, clocks from 1000 to 1059 pass, while 999 and 1060 are both Expired.
  if (expectation.now < iat || expectation.now >= exp) return ProofVerdict::Expired;
  if (claims["scope"] != expectation.scope) return ProofVerdict::WrongScope;
  const std::string receipt = expectation.receipt.value_or(sha256_hex_reference(expectation.body));
  if (claims["receipt_sha256"] != receipt) return ProofVerdict::WrongReceipt;
  const auto public_key = decode_segment(expectation.identity);
  // The signature covers the encoded header and claims with the dot between them, exactly as
  // received, so the slice ends before the second dot.
  if (!public_key || !verify_ed25519(*public_key, token.substr(0, second), *signature)) return ProofVerdict::BadSignature;
  const auto jti = claims["jti"].get<std::string>();
  if (!is_v4_uuid_text(jti)) return ProofVerdict::WrongClaims;
  std::lock_guard guard(lock_);
  // Recording comes last so that a proof refused for another reason does not use up its jti.
  // Insertion tests and records in one step under the lock, so of two simultaneous uses only one
  // is accepted.
  if (!seen_jti_.insert(jti).second) return ProofVerdict::Replayed;
  return ProofVerdict::Accepted;
}

}  // namespace maker_service
