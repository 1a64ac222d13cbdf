#pragma once
// The bearer proof that every request to the maker's service carries: a compact JSON Web
// Token (RFC 7519) signed with EdDSA over Ed25519 (RFC 8037). Its header is exactly
// {"alg":"EdDSA","typ":"JWT"}; its claims, in this order, bind the host identity (iss and
// sub), the service's address (aud), a 60-second lifetime (iat, exp), a fresh token id (jti),
// the operation's scope and the SHA-256 receipt of what the request is about. The host
// report and account linking word their failures differently, so this gives plain faults.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "platform/bytes.hpp"
#include "relay_lib/crypto/keys.hpp"

namespace mesh_vpn::service_proof {

inline constexpr std::uint64_t LIFETIME_SECONDS = 60;

struct Claims {
  std::string_view identity;  // iss and sub
  std::string_view audience;  // the base address
  std::string_view scope;
  std::string_view receipt;   // 64 lower-case hexadecimal digits
  std::uint64_t issued_at = 0;
  std::string_view token_id;  // jti: a version-4 UUID as lower-case hyphenated text
};

enum class Fault : std::uint8_t {
  LifetimeOverflow,   // issued_at + 60 does not fit in 64 bits
  HeaderUnencodable,
  ClaimsUnencodable,  // a claim that is not UTF-8 text
};

std::expected<std::string, Fault> encode(const relay_lib::crypto::SigningKey& key, const Claims& claims);

// The 64 lower-case hexadecimal digits of the SHA-256 digest of the bytes.
std::string sha256_hex(platform::ByteView bytes);

// The Authorization header value of a proof (RFC 6750).
std::string bearer(std::string_view proof);

}  // namespace mesh_vpn::service_proof
