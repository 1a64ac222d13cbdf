/*
 * Builds the signed requests a host sends to the service and opens device pairing windows with
 * them. A HostReporter bundles the host's identity, signing key, HTTPS client and base address
 * with the registry and reporting control that the report task reads through it. signed_post()
 * hashes the body, has build_proof() sign a token over that hash and puts both into one request.
 * open_device_pairing() sends such a request and converts the granted end from Unix time into an
 * instant on the runtime clock.
 */
#include "mesh/host_reporting/reporter.hpp"

#include <limits>
#include <nlohmann/json.hpp>

#include "platform/runtime/runtime.hpp"
#include "platform/uuid.hpp"
#include "relay_lib/crypto/asym_crypt.hpp"
#include "json_answer.hpp"
#include "service_endpoint.hpp"

namespace mesh_vpn::mesh::host_reporting {

VpnResult<std::string> encode_pairing_window_request(std::string_view operation_id, std::uint64_t expires_at) {
  try {
    nlohmann::ordered_json body;
    body["operation_id"] = operation_id;
    body["expires_at"] = expires_at;
    return body.dump();
  } catch (const nlohmann::json::exception&) {
    return std::unexpected(VpnError::state("cannot encode device pairing request"));
  }
}

// Strict in its members: an unknown name, or a negative, fractional or text value, voids the
// answer. pending_relays is required, while expires_at may be missing or null, so
// {"pending_relays":0} decodes with no end time.
std::optional<PairingWindowResponse> decode_pairing_window_response(std::string_view body) {
  const auto parsed = json_answer::parse_object(body);
  if (!parsed) return std::nullopt;
  const nlohmann::json& answer = *parsed;
  PairingWindowResponse response;
  bool has_pending = false;
  for (const auto& [name, value] : answer.items()) {
    if (name == "expires_at") {
      // Null is treated like an absent member, leaving open_device_pairing() to fall back on the
      // end it asked for.
      if (value.is_null()) continue;
      if (!value.is_number_unsigned()) return std::nullopt;
      response.expires_at = value.get<std::uint64_t>();
    } else if (name == "pending_relays") {
      if (!value.is_number_unsigned()) return std::nullopt;
      response.pending_relays = value.get<std::uint64_t>();
      has_pending = true;
    } else {
      return std::nullopt;
    }
  }
  if (!has_pending) return std::nullopt;
  return response;
}

VpnResult<ReporterTransport> HostReporter::production_transport() {
  const service_endpoint::ServiceEndpoint endpoint = service_endpoint::from_environment();
  platform::https::ClientOptions options;
  options.connect_limit = REPORTER_CONNECT_LIMIT;
  options.total_limit = REPORTER_TOTAL_LIMIT;
  options.extra_trust_anchor = endpoint.extra_trust_anchor;
  // The client enforces the size limit while reading; read_bounded_response() later only
  // translates the error that results.
  options.body_limit = RESPONSE_LIMIT_BYTES;
  auto client = platform::https::Client::create(std::move(options));
  if (!client) return std::unexpected(VpnError::state("cannot create Vantorel reporting client"));
  ReporterTransport transport;
  transport.client = std::make_shared<const platform::https::Client>(std::move(*client));
  transport.base_address = std::make_shared<const std::string>(endpoint.base_address);
  return transport;
}

// Takes its transport and shared state from the caller, so client and base address may come from
// production_transport() or elsewhere. Neither pointer is checked here, yet both are dereferenced
// when a request is made, so they must not be null.
HostReporter HostReporter::with_client(const config::VantorelHostConfig& binding,
                                       relay_lib::crypto::SigningKey signing_key,
                                       std::shared_ptr<const platform::https::Client> client,
                                       std::shared_ptr<const std::string> base_address,
                                       std::shared_ptr<device_registry::DeviceRegistry> registry,
                                       std::shared_ptr<HostReportingControl> reporting_control) {
  HostReporter reporter;
  reporter.display_name_ = binding.display_name;
  reporter.host_id_ = binding.host_id;
  // Derived from the key before the next line moves the key into the reporter.
  reporter.identity_text_ = relay_lib::crypto::AsymCrypt::verifying_key_to_string(signing_key.verifying_key());
  reporter.signing_key_ = std::move(signing_key);
  reporter.client_ = std::move(client);
  reporter.base_address_ = std::move(base_address);
  reporter.registry_ = std::move(registry);
  reporter.reporting_control_ = std::move(reporting_control);
  return reporter;
}

VpnResult<std::string> HostReporter::build_proof(std::string_view scope, std::string_view receipt,
                                                 std::uint64_t issued_at) const {
  // A fresh random id for each call, so two proofs for the same body and second still differ.
  const std::string token_id = platform::uuid::to_string(platform::uuid::random_v4());
  ProofClaims claims;
  claims.identity = identity_text_;
  // The audience is the same base address that signed_post() puts in front of the path, which ties
  // the proof to the service it is sent to.
  claims.audience = *base_address_;
  claims.scope = scope;
  claims.receipt = receipt;
  claims.issued_at = issued_at;
  claims.token_id = token_id;
  return encode_proof(*signing_key_, claims);
}

VpnResult<platform::https::Request> HostReporter::signed_post(std::string_view path, std::string body,
                                                             std::string_view scope, std::uint64_t issued_at) const {
  // The hash must cover the exact bytes sent, so it is taken from the finished body, before the
  // move below; changing the body after this point would break its match with the proof.
  const std::string receipt = sha256_hex(platform::as_bytes(body));
  auto proof = build_proof(scope, receipt, issued_at);
  if (!proof) return std::unexpected(proof.error());
  platform::https::Request request;
  request.method = "POST";
  request.url = *base_address_ + std::string(path);
  request.headers.push_back({"Content-Type", "application/json"});
  request.headers.push_back({"Authorization", bearer(*proof)});
  request.body = std::move(body);
  return request;
}

// Returns the instant at which the window closes, or an error if the service refuses, still has
// relays pending or names an unusable end. The invitation's id serves as the operation id of the
// request.
platform::runtime::Task<VpnResult<platform::Instant>> HostReporter::open_device_pairing(
    pairing::PairInvitationId invitation) const {
  // Read before the request goes out, so time spent waiting for the answer counts against the
  // window instead of extending it.
  const platform::Instant start = platform::runtime::now();
  const auto now = unix_timestamp();
  if (!now) co_return std::unexpected(now.error());
  const std::uint64_t issued_at = *now;
  // Saturates at the largest value, because a plain sum near the limit would wrap to a small
  // number and ask for an end in the past.
  const std::uint64_t requested_end =
      issued_at > std::numeric_limits<std::uint64_t>::max() - PAIRING_WINDOW_SECONDS ? std::numeric_limits<std::uint64_t>::max()
                                                                                     : issued_at + PAIRING_WINDOW_SECONDS;
  auto body = encode_pairing_window_request(invitation.to_string(), requested_end);
  if (!body) co_return std::unexpected(body.error());
  auto request = signed_post("/api/hosts/" + platform::uuid::to_string(host_id_) + "/device-pairing",
                             std::move(*body), SCOPE_DEVICE_PAIRING, issued_at);
  if (!request) co_return std::unexpected(request.error());
  auto sending = client_->send(std::move(*request));
  auto answer = co_await std::move(sending);
  if (!answer) co_return std::unexpected(VpnError::state("device pairing service unavailable"));
  // Any 2xx status goes on to have its body decoded, not just 200.
  if (answer->status < 200 || answer->status > 299) {
    std::string_view phrase = platform::https::reason_phrase(answer->status);
    if (phrase.empty()) phrase = "<unknown status code>";
    co_return std::unexpected(VpnError::state("device pairing refused: " + std::to_string(answer->status) + " " +
                                              std::string(phrase)));
  }
  const auto bytes = read_bounded_response(*answer);
  if (!bytes) co_return std::unexpected(bytes.error());
  const auto window = decode_pairing_window_response(platform::as_text(*bytes));
  if (!window) co_return std::unexpected(VpnError::state("invalid device pairing response"));
  const std::uint64_t end = window->expires_at.value_or(requested_end);
  // The end must lie after issued_at and no later than what was requested, so the service can
  // shorten the window but not lengthen it. The lower bound also keeps the subtraction below from
  // wrapping.
  if (window->pending_relays != 0 || end <= issued_at || end > requested_end) {
    co_return std::unexpected(VpnError::state("device pairing window unavailable"));
  }
  // Only the length of the window is carried over to the runtime clock: issued at 1000 with an end
  // of 1120 gives start plus 120 s.
  co_return start + std::chrono::seconds(end - issued_at);
}

}  // namespace mesh_vpn::mesh::host_reporting
