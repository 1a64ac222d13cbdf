/*
 * Builds the signed requests of the account-linking conversation and turns its answers into typed
 * values, without sending anything itself. A request function passes its scope and receipt to
 * signed_request, which has sign_proof make a new token and puts it in the Authorization header.
 * On the way back, body turns status and read failures into errors, and the decoders return no
 * value for text of the wrong shape. Nothing is kept between calls, so the caller holds the
 * receipt and the order of the steps.
 */
#include "host_pairing/api.hpp"

#include <limits>
#include <nlohmann/json.hpp>

#include "host_pairing/snapshot.hpp"
#include "json_answer.hpp"
#include "service_proof.hpp"

namespace mesh_vpn::host_pairing {

VpnError pairing_error(std::string text) { return VpnError::state(std::move(text)); }

VpnResult<std::string> sign_proof(const relay_lib::crypto::SigningKey& key, std::string_view identity,
                                  std::string_view audience, std::string_view scope, std::string_view receipt) {
  const auto now = unix_time();
  if (!now) return std::unexpected(now.error());
  // The limit is reduced instead of adding to the time, so the check itself cannot wrap. With a
  // lifetime of 60, a time of max - 60 passes and max - 59 is refused.
  if (*now > std::numeric_limits<std::uint64_t>::max() - service_proof::LIFETIME_SECONDS) {
    return std::unexpected(pairing_error("system time invalid"));
  }
  // A new random id on each call keeps two proofs for the same scope and receipt apart even when
  // they are issued in the same second.
  const std::string token_id = platform::uuid::to_string(platform::uuid::random_v4());
  service_proof::Claims claims;
  claims.identity = identity;
  claims.audience = audience;
  claims.scope = scope;
  claims.receipt = receipt;
  claims.issued_at = *now;
  claims.token_id = token_id;
  auto proof = service_proof::encode(key, claims);
  if (proof) return std::move(*proof);
  // An overflow found by the encoder gets the same text as the check above. The claims case breaks
  // out to the final return, which also serves as the general answer.
  switch (proof.error()) {
    case service_proof::Fault::LifetimeOverflow:
      return std::unexpected(pairing_error("system time invalid"));
    case service_proof::Fault::HeaderUnencodable:
      return std::unexpected(pairing_error("pairing proof header invalid"));
    case service_proof::Fault::ClaimsUnencodable:
      break;
  }
  return std::unexpected(pairing_error("pairing proof invalid"));
}

namespace api {

VpnResult<Client> client(const service_endpoint::ServiceEndpoint& endpoint) {
  platform::https::ClientOptions options;
  options.total_limit = TOTAL_LIMIT;  // no separate connection limit
  options.extra_trust_anchor = endpoint.extra_trust_anchor;
  options.body_limit = BODY_LIMIT_BYTES;
  auto http = platform::https::Client::create(std::move(options));
  if (!http) return std::unexpected(pairing_error("pairing API client unavailable"));
  Client made;
  // Copies of Client share this one HTTP client through the pointer, and const keeps them from
  // altering it.
  made.http = std::make_shared<const platform::https::Client>(std::move(*http));
  made.base_address = endpoint.base_address;
  return made;
}

VpnResult<Client> client() { return client(service_endpoint::from_environment()); }

// The status is judged before the body, so a refused request whose body also failed to arrive is
// reported by its HTTP status. Any status from 200 to 299 passes, including 204, which
// link_request handles before it calls this.
VpnResult<std::vector<std::uint8_t>> body(const platform::https::Response& response) {
  if (response.status < 200 || response.status > 299) {
    std::string_view phrase = platform::https::reason_phrase(response.status);
    if (phrase.empty()) phrase = "<unknown status code>";
    return std::unexpected(pairing_error("account registration API returned HTTP " + std::to_string(response.status) +
                                         " " + std::string(phrase)));
  }
  if (response.body) return *response.body;
  if (response.body.error() == platform::https::BodyError::TooLarge) {
    return std::unexpected(pairing_error("pairing API response exceeds its limit"));
  }
  return std::unexpected(pairing_error("pairing API response interrupted"));
}

std::optional<Challenge> decode_challenge(std::string_view text) {
  const auto parsed = json_answer::parse_object(text);
  // The loop below refuses unknown names, so five distinct members can only be the five expected
  // ones. That is why no field needs its own check for being absent.
  if (!parsed || parsed->size() != 5) return std::nullopt;
  Challenge challenge;
  for (const auto& [name, value] : parsed->items()) {
    if (name == "expires_at") {
      // Negative numbers, fractions and quoted digits are all refused here, so the conversion that
      // follows cannot change the value.
      if (!value.is_number_unsigned()) return std::nullopt;
      challenge.expires_at = value.get<std::uint64_t>();
      continue;
    }
    // The remaining members must all be strings. The test has to come before get_ref, which throws
    // when the stored type differs.
    if (!value.is_string()) return std::nullopt;
    const auto& member = value.get_ref<const std::string&>();
    if (name == "registration_id") {
      const auto id = platform::uuid::parse(member);
      if (!id) return std::nullopt;
      challenge.registration_id = *id;
    } else if (name == "host_identity") {
      challenge.host_identity = member;
    } else if (name == "receipt_digest") {
      challenge.receipt_digest = member;
    } else if (name == "display_name") {
      challenge.display_name = member;
    } else {
      return std::nullopt;
    }
  }
  return challenge;
}

// The words are compared exactly, so "Verified" or an unknown status gives no value, which
// link_request treats as an error and not as pending.
std::optional<Verification> decode_verification(std::string_view text) {
  const auto parsed = json_answer::parse_object(text);
  if (!parsed) return std::nullopt;
  const auto status = parsed->find("status");
  if (status == parsed->end() || !status->is_string()) return std::nullopt;
  const auto& word = status->get_ref<const std::string&>();
  if (word == "pending") return Verification::Pending;
  if (word == "verified") return Verification::Verified;
  if (word == "expired") return Verification::Expired;
  return std::nullopt;
}

std::optional<platform::uuid::Uuid> decode_confirmation(std::string_view text) {
  const auto parsed = json_answer::parse_object(text);
  if (!parsed) return std::nullopt;
  const auto host_id = parsed->find("host_id");
  // The end check must come first, because the iterator may not be dereferenced when host_id is
  // absent.
  if (host_id == parsed->end() || !host_id->is_string()) return std::nullopt;
  return platform::uuid::parse(host_id->get_ref<const std::string&>());
}

std::string encode_code(std::string_view code) {
  nlohmann::ordered_json object;
  // The code is stored as a JSON string because a number would lose its leading zeros: "0042"
  // would be sent as 42.
  object["code"] = code;  // four ASCII digits
  return object.dump();
}

std::string hex(std::span<const std::uint8_t> bytes) {
  static constexpr char DIGITS[] = "0123456789abcdef";
  std::string text;
  text.reserve(2 * bytes.size());
  for (const std::uint8_t byte : bytes) {
    // The high four bits come first: 0xA7 gives index 10, then index 7, and so "a7".
    text.push_back(DIGITS[byte >> 4]);
    text.push_back(DIGITS[byte & 0x0F]);
  }
  return text;
}

namespace {

VpnResult<platform::https::Request> signed_request(const Signer& signer, std::string method, std::string path,
                                                   std::string_view scope, std::string_view receipt,
                                                   std::string body = {}) {
  // The proof's audience is the same base address that starts the URL below, so the two cannot
  // differ.
  auto proof = sign_proof(signer.key, signer.identity, signer.client.base_address, scope, receipt);
  if (!proof) return std::unexpected(proof.error());
  platform::https::Request request;
  request.method = std::move(method);
  request.url = signer.client.base_address + path;
  request.headers.push_back({"Authorization", service_proof::bearer(*proof)});
  // This test must stay ahead of the move on the next line, after which body no longer holds its
  // text. Requests without a body carry no Content-Type.
  if (!body.empty()) request.headers.push_back({"Content-Type", "application/json"});
  request.body = std::move(body);
  return request;
}

std::string registration_path(const platform::uuid::Uuid& registration, std::string_view step) {
  // The path begins with a slash because signed_request appends it directly to the base address.
  return "/api/hosts/registrations/" + platform::uuid::to_string(registration) + "/" + std::string(step);
}

}  // namespace

VpnResult<platform::https::Request> inbox(const Signer& signer) {
  // No registration is known yet, so there is no receipt to present. The SHA-256 digest of the
  // scope text takes its place.
  const std::string receipt = service_proof::sha256_hex(platform::as_bytes(SCOPE_INBOX));
  return signed_request(signer, "GET", "/api/hosts/pairing/" + std::string(signer.identity) + "/requests", SCOPE_INBOX,
                        receipt);
}

VpnResult<platform::https::Request> ready(const Signer& signer, const platform::uuid::Uuid& registration,
                                          std::string_view receipt, std::string_view code) {
  // This is the one registration request with a body. The code travels there, while the
  // registration id is in the path and the receipt in the proof.
  return signed_request(signer, "POST", registration_path(registration, "ready"), SCOPE_REGISTER, receipt,
                        encode_code(code));
}

VpnResult<platform::https::Request> verification(const Signer& signer, const platform::uuid::Uuid& registration,
                                                 std::string_view receipt) {
  return signed_request(signer, "GET", registration_path(registration, "verification"), SCOPE_REGISTER, receipt);
}

VpnResult<platform::https::Request> confirm(const Signer& signer, const platform::uuid::Uuid& registration,
                                            std::string_view receipt) {
  return signed_request(signer, "POST", registration_path(registration, "confirm"), SCOPE_REGISTER, receipt);
}

VpnResult<platform::https::Request> linked(const Signer& signer, const platform::uuid::Uuid& registration,
                                           std::string_view receipt) {
  return signed_request(signer, "POST", registration_path(registration, "linked"), SCOPE_REGISTER, receipt);
}

}  // namespace api
}  // namespace mesh_vpn::host_pairing
