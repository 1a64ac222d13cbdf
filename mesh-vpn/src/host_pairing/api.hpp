#pragma once
// The account-linking conversation's side of the maker's service: the HTTPS client (https
// only, no proxy, no redirects, 55 s per request, answers of at most 8192 bytes), the bearer
// proof of each request, the bounded answer reader, the JSON shapes of the answers and the
// requests of one pass. Every failure here is the service-state error with a fixed text.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mesh_vpn/error.hpp"
#include "platform/https/client.hpp"
#include "platform/uuid.hpp"
#include "relay_lib/crypto/keys.hpp"
#include "service_endpoint.hpp"

namespace mesh_vpn::host_pairing {

inline constexpr std::string_view SCOPE_INBOX = "home:pairing-inbox";
inline constexpr std::string_view SCOPE_REGISTER = "home:register";

// The service-state error carrying the text.
VpnError pairing_error(std::string text);

// A fresh token for this scope and receipt, dated by the system clock now: "system clock
// invalid" before the Unix epoch, "system time invalid" when the 60-second lifetime does not
// fit, "pairing proof header invalid" or "pairing proof invalid" when it cannot be encoded.
VpnResult<std::string> sign_proof(const relay_lib::crypto::SigningKey& key, std::string_view identity,
                                  std::string_view audience, std::string_view scope, std::string_view receipt);

namespace api {

inline constexpr std::size_t BODY_LIMIT_BYTES = 8192;
inline constexpr std::chrono::seconds TOTAL_LIMIT{55};

struct Client {
  std::shared_ptr<const platform::https::Client> http;
  std::string base_address;  // also the audience of every proof
};

// "pairing API client unavailable" when the client cannot be built.
VpnResult<Client> client(const service_endpoint::ServiceEndpoint& endpoint);
// The endpoint of the environment (service_endpoint.hpp).
VpnResult<Client> client();

// The body of a 2xx answer: "account registration API returned HTTP <status> <reason>"
// otherwise, "pairing API response interrupted" when it could not be read, "pairing API
// response exceeds its limit" above 8192 bytes.
VpnResult<std::vector<std::uint8_t>> body(const platform::https::Response& response);

// The inbox answer: exactly these five members, none twice.
struct Challenge {
  platform::uuid::Uuid registration_id{};
  std::string host_identity;
  std::string receipt_digest;
  std::string display_name;
  std::uint64_t expires_at = 0;
};
std::optional<Challenge> decode_challenge(std::string_view text);

enum class Verification : std::uint8_t { Pending, Verified, Expired };
// `status` is required and one of the three words; other members are ignored, none twice.
std::optional<Verification> decode_verification(std::string_view text);
// The confirmation's `host_id`; other members are ignored, none twice.
std::optional<platform::uuid::Uuid> decode_confirmation(std::string_view text);

// {"code":"0427"}
std::string encode_code(std::string_view code);

// The lower-case hexadecimal digits of the bytes, two per byte, high digit first.
std::string hex(std::span<const std::uint8_t> bytes);

// The requests of one pass, each with a fresh proof (its errors as sign_proof).
struct Signer {
  const Client& client;
  const relay_lib::crypto::SigningKey& key;
  std::string_view identity;
};
VpnResult<platform::https::Request> inbox(const Signer& signer);
VpnResult<platform::https::Request> ready(const Signer& signer, const platform::uuid::Uuid& registration,
                                          std::string_view receipt, std::string_view code);
VpnResult<platform::https::Request> verification(const Signer& signer, const platform::uuid::Uuid& registration,
                                                 std::string_view receipt);
VpnResult<platform::https::Request> confirm(const Signer& signer, const platform::uuid::Uuid& registration,
                                            std::string_view receipt);
VpnResult<platform::https::Request> linked(const Signer& signer, const platform::uuid::Uuid& registration,
                                           std::string_view receipt);

}  // namespace api
}  // namespace mesh_vpn::host_pairing
