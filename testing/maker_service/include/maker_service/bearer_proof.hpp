#pragma once
// The maker service's check of a host's bearer proof, written from the token's definition
// (RFC 7519 compact form, EdDSA over Ed25519 as in RFC 8037) with OpenSSL, independently of
// the host's own code: the exact header bytes, the claims in their fixed order, issuer and
// subject equal to the expected identity, the audience, a 60-second lifetime around the
// service's clock, a fresh jti, the scope, the body's receipt and the signature.

#include <cstdint>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace maker_service {

enum class ProofVerdict : std::uint8_t {
  Accepted,
  MissingBearer,
  Malformed,
  WrongHeader,
  WrongClaims,      // members missing, extra, out of order or of the wrong type
  WrongIdentity,    // iss or sub not the expected identity
  WrongAudience,
  WrongLifetime,    // exp is not iat + 60
  Expired,          // the service's clock is outside [iat, exp)
  Replayed,         // the jti was seen before
  WrongScope,
  WrongReceipt,
  BadSignature,
};

std::string_view to_string(ProofVerdict verdict);

struct ProofExpectation {
  std::string identity;  // the host identity text (base64url of the Ed25519 key)
  std::string audience;  // the service's base address
  std::string scope;
  std::string body;      // the exact request body bytes
  // The receipt the proof must carry when it is not the body's digest (account linking).
  std::optional<std::string> receipt;
  std::uint64_t now = 0; // the service's clock, Unix seconds
};

// Remembers every jti it accepted.
class ProofChecker {
 public:
  ProofVerdict check(std::string_view authorization_header, const ProofExpectation& expectation);

 private:
  std::mutex lock_;
  std::set<std::string> seen_jti_;
};

// The lower-case hexadecimal SHA-256 of the bytes (OpenSSL).
std::string sha256_hex_reference(std::string_view bytes);

}  // namespace maker_service
