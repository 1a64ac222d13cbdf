#include "web_admin/handlers/devices.hpp"

#include <algorithm>
#include <charconv>
#include <initializer_list>
#include <span>

#include "platform/base64.hpp"
#include "platform/runtime/time.hpp"
#include "web_admin/body.hpp"
#include "web_admin/handlers/answers.hpp"
#include "web_admin/handlers/qr.hpp"

namespace vantorel_host::web_admin::devices {

namespace devices_detail {

using handlers::read_object;
using handlers::reason_phrase;
using handlers::string_member;

constexpr std::string_view UNPROCESSABLE = "Unprocessable Entity";
constexpr std::string_view REMOVE_PREFIX = "/api/devices/";
constexpr std::string_view REMOVE_SUFFIX = "/remove";
constexpr std::size_t IDENTITY_KEY_BYTES = 32;

// The session check of a device handler; a refusal carries the status's reason phrase.
std::optional<Response> refuse_session(Administration& administration, const Request& request) {
  if (!request.kind) return action_error(500, std::nullopt, reason_phrase(500));
  const auto authorized = administration.authentication.authorize(request.headers, *request.kind, platform::runtime::now());
  if (!authorized) return action_error(authorized.error(), std::nullopt, reason_phrase(authorized.error()));
  return std::nullopt;
}

Response unprocessable_identifier() { return action_error(422, std::nullopt, UNPROCESSABLE); }

std::string hex(std::span<const std::uint8_t> bytes) {
  constexpr std::string_view DIGITS = "0123456789abcdef";
  std::string text;
  text.reserve(bytes.size() * 2);
  for (const auto byte : bytes) {
    text.push_back(DIGITS[byte >> 4]);
    text.push_back(DIGITS[byte & 0x0f]);
  }
  return text;
}

std::optional<std::uint8_t> hex_value(char c) {
  if (c >= '0' && c <= '9') return static_cast<std::uint8_t>(c - '0');
  if (c >= 'a' && c <= 'f') return static_cast<std::uint8_t>(c - 'a' + 10);
  if (c >= 'A' && c <= 'F') return static_cast<std::uint8_t>(c - 'A' + 10);
  return std::nullopt;
}

template <std::size_t N>
std::optional<std::array<std::uint8_t, N>> parse_hex(std::string_view text) {
  if (text.size() != N * 2) return std::nullopt;
  std::array<std::uint8_t, N> bytes{};
  for (std::size_t i = 0; i < N; ++i) {
    const auto high = hex_value(text[2 * i]);
    const auto low = hex_value(text[2 * i + 1]);
    if (!high || !low) return std::nullopt;
    bytes[i] = static_cast<std::uint8_t>(*high << 4 | *low);
  }
  return bytes;
}

// Only the one text that encodes a 32-byte key: the strict decoder refuses padding, other
// alphabets and non-zero unused bits.
bool canonical_identity(std::string_view text) {
  const auto key = platform::base64_decode(text, platform::Base64Alphabet::UrlSafe);
  return key && key->size() == IDENTITY_KEY_BYTES;
}

std::optional<std::string> percent_decode(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out.push_back(text[i]);
      continue;
    }
    if (i + 2 >= text.size()) return std::nullopt;
    const auto high = hex_value(text[i + 1]);
    const auto low = hex_value(text[i + 2]);
    if (!high || !low) return std::nullopt;
    out.push_back(static_cast<char>(*high << 4 | *low));
    i += 2;
  }
  return out;
}

nlohmann::ordered_json text_or_null(bool present, std::string text) {
  return present ? nlohmann::ordered_json(std::move(text)) : nlohmann::ordered_json(nullptr);
}

Response answer_view(Devices& devices) {
  const auto snapshot = devices.pairing();
  if (!snapshot) return refusal(snapshot.error());
  return Response::json(200, view(*snapshot).dump());
}

}  // namespace devices_detail

std::string_view code(PairingError error) {
  switch (error) {
    case PairingError::HostStopped: return "host_stopped";
    case PairingError::AccountNotLinked: return "account_not_linked";
    case PairingError::Busy: return "busy";
    case PairingError::Changed: return "changed";
    case PairingError::UnknownDevice: return "unknown_device";
    case PairingError::Internal: return "internal";
    case PairingError::PairingUnavailable: return "pairing_unavailable";
  }
  return "internal";
}

unsigned status_of(PairingError error) {
  switch (error) {
    case PairingError::HostStopped: return 409;
    case PairingError::AccountNotLinked: return 403;
    case PairingError::Busy: return 409;
    case PairingError::Changed: return 409;
    case PairingError::UnknownDevice: return 404;
    case PairingError::Internal: return 500;
    case PairingError::PairingUnavailable: return 503;
  }
  return 500;
}

std::string_view message(PairingError error) {
  switch (error) {
    case PairingError::HostStopped: return "Start the Home host before adding a device.";
    case PairingError::AccountNotLinked: return "Link this host to your Vantorel account before adding a device.";
    case PairingError::Busy: return "Another device pairing is already in progress.";
    case PairingError::Changed: return "The pairing changed. Check and compare the current code.";
    case PairingError::UnknownDevice: return "The device is not registered on this host.";
    case PairingError::Internal: return "The Home host could not complete the request.";
    case PairingError::PairingUnavailable: return "Vantorel could not prepare device pairing. Try again shortly.";
  }
  return "The Home host could not complete the request.";
}

std::string_view failure_code(EnrollmentFailure failure) {
  switch (failure) {
    case EnrollmentFailure::Unspecified: return "unspecified";
    case EnrollmentFailure::AccountNotLinked: return "account_not_linked";
    case EnrollmentFailure::IdentityOwnership: return "identity_ownership";
    case EnrollmentFailure::RegistrationUnavailable: return "registration_unavailable";
    case EnrollmentFailure::Rejected: return "rejected";
    case EnrollmentFailure::Capacity: return "capacity";
  }
  return "unspecified";
}

std::string_view failure_message(EnrollmentFailure failure) {
  switch (failure) {
    case EnrollmentFailure::Unspecified: return "The Home host could not finish enrolling this device.";
    case EnrollmentFailure::AccountNotLinked: return "The Home host is not linked to a Vantorel account.";
    case EnrollmentFailure::IdentityOwnership: return "This device already belongs to another Vantorel host or account.";
    case EnrollmentFailure::RegistrationUnavailable: return "Vantorel could not confirm the device registration in time.";
    case EnrollmentFailure::Rejected: return "Vantorel rejected the device registration.";
    case EnrollmentFailure::Capacity: return "The Home host cannot hold more devices.";
  }
  return "The Home host could not finish enrolling this device.";
}

Response action_error(unsigned status, std::optional<std::string_view> error, std::string_view message) {
  nlohmann::ordered_json body;
  body["error"] = error ? nlohmann::ordered_json(std::string(*error)) : nlohmann::ordered_json(nullptr);
  body["message"] = std::string(message);
  return Response::json(status, body.dump());
}

Response refusal(PairingError error) { return action_error(status_of(error), code(error), message(error)); }

nlohmann::ordered_json view(const PairingSnapshot& snapshot) {
  using devices_detail::hex;
  using devices_detail::text_or_null;
  const auto state = snapshot.state;
  const bool inviting = state == PairingState::Inviting;
  const bool comparing = state == PairingState::Comparing;
  const bool paired = state == PairingState::Paired;
  const bool failed = state == PairingState::Failed;
  static constexpr std::array<std::string_view, 7> STATES = {"idle",     "inviting", "comparing", "paired",
                                                             "rejected", "expired",  "failed"};
  nlohmann::ordered_json out;
  out["revision"] = snapshot.revision;
  out["state"] = STATES[static_cast<std::size_t>(state)];
  out["invitation_id"] = text_or_null(inviting || comparing, hex(snapshot.invitation_id));
  out["expires_in_millis"] = inviting || comparing ? nlohmann::ordered_json(snapshot.expires_in.count())
                                                   : nlohmann::ordered_json(nullptr);
  out["pair_id"] = text_or_null(comparing || paired, hex(snapshot.pair_id));
  out["client_identity"] = text_or_null(comparing || paired, snapshot.client_identity);
  out["client_name"] = text_or_null(comparing, snapshot.client_name);
  out["verification_code"] = text_or_null(comparing, snapshot.verification_code);
  out["transcript_digest"] = text_or_null(comparing, hex(snapshot.transcript_digest));
  // The host side approves while comparing unless the owner declines.
  out["host_approved"] = comparing;
  out["client_approved"] = comparing && snapshot.client_approved;
  out["failure"] = text_or_null(failed, std::string(failure_code(snapshot.failure)));
  out["failure_message"] = text_or_null(failed, std::string(failure_message(snapshot.failure)));
  return out;
}

nlohmann::ordered_json device_list(const std::vector<HostDevice>& devices) {
  auto entries = nlohmann::ordered_json::array();
  for (const auto& device : devices) {
    nlohmann::ordered_json entry;
    entry["identity"] = device.identity;
    entry["display_name"] = device.display_name;
    entry["confirmed"] = device.confirmed;
    entry["connected"] = device.connected;
    entries.push_back(std::move(entry));
  }
  nlohmann::ordered_json out;
  out["devices"] = std::move(entries);
  return out;
}

platform::runtime::Task<Response> list(std::shared_ptr<Administration> administration, Request request) {
  if (auto refused = devices_detail::refuse_session(*administration, request)) co_return std::move(*refused);
  if (!administration->devices) co_return refusal(PairingError::HostStopped);
  const auto listed = administration->devices->list();
  if (!listed) co_return refusal(listed.error());
  co_return Response::json(200, device_list(*listed).dump());
}

platform::runtime::Task<Response> remove(std::shared_ptr<Administration> administration, Request request) {
  using namespace devices_detail;
  const auto path = request.path();
  if (!path.starts_with(REMOVE_PREFIX) || !path.ends_with(REMOVE_SUFFIX) ||
      path.size() <= REMOVE_PREFIX.size() + REMOVE_SUFFIX.size()) {
    co_return Response::bare(404);
  }
  const auto segment = percent_decode(
      path.substr(REMOVE_PREFIX.size(), path.size() - REMOVE_PREFIX.size() - REMOVE_SUFFIX.size()));
  if (!segment) co_return Response::text(400, "Invalid URL: the path segment is not percent-encoded text");
  if (auto refused = refuse_session(*administration, request)) co_return std::move(*refused);
  auto permit = administration->host_action.try_acquire();
  if (!permit) co_return refusal(PairingError::Busy);
  if (!canonical_identity(*segment)) co_return unprocessable_identifier();
  if (!administration->devices) co_return refusal(PairingError::HostStopped);
  auto removing = administration->devices->remove(*segment);
  const auto removed = co_await std::move(removing);
  if (!removed) co_return refusal(removed.error());
  const auto remaining = administration->devices->list();
  if (!remaining) co_return refusal(remaining.error());
  co_return Response::json(200, device_list(*remaining).dump());
}

platform::runtime::Task<Response> begin(std::shared_ptr<Administration> administration, Request request) {
  using namespace devices_detail;
  if (auto refused = refuse_session(*administration, request)) co_return std::move(*refused);
  // Held until the answer is built, across the request to the maker's service.
  auto permit = administration->host_action.try_acquire();
  if (!permit) co_return refusal(PairingError::Busy);
  if (!administration->devices) co_return refusal(PairingError::HostStopped);
  auto creating = administration->devices->create_invitation();
  auto opened = co_await std::move(creating);
  if (!opened) co_return refusal(opened.error());
  // A code that cannot be drawn leaves the invitation open; the pairing view still shows it.
  auto rendering = qr::svg(opened->text);
  auto svg = co_await std::move(rendering);
  if (!svg) co_return refusal(PairingError::Internal);
  const auto snapshot = administration->devices->pairing();
  if (!snapshot) co_return refusal(snapshot.error());
  const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(opened->time_left).count();
  nlohmann::ordered_json body;
  body["invitation"] = opened->text;
  body["invitation_id"] = hex(opened->id);
  body["expires_in_millis"] = millis < 0 ? 0 : millis;
  body["qr_svg"] = std::move(*svg);
  body["pairing"] = view(*snapshot);
  co_return Response::json(200, body.dump());
}

platform::runtime::Task<Response> pairing(std::shared_ptr<Administration> administration, Request request) {
  using namespace devices_detail;
  const auto query = read_query(request);
  if (!query) co_return Response::text(400, "Failed to deserialize query string");
  std::optional<std::uint64_t> revision;
  for (const auto& [name, value] : *query) {
    if (name != "revision" || revision) co_return Response::text(400, "Failed to deserialize query string");
    std::uint64_t number = 0;
    const auto* end = value.data() + value.size();
    const auto parsed = std::from_chars(value.data(), end, number);
    if (value.empty() || parsed.ec != std::errc() || parsed.ptr != end) {
      co_return Response::text(400, "Failed to deserialize query string: invalid revision");
    }
    revision = number;
  }
  if (auto refused = refuse_session(*administration, request)) co_return std::move(*refused);
  if (!administration->devices) co_return refusal(PairingError::HostStopped);
  if (!revision) co_return answer_view(*administration->devices);

  auto waiting = administration->devices->await_pairing_change(
      *revision, std::chrono::duration_cast<std::chrono::milliseconds>(PAIRING_WAIT));
  const auto changed = co_await std::move(waiting);
  if (!changed) co_return refusal(changed.error());
  // The session may have ended while the request waited.
  if (auto refused = refuse_session(*administration, request)) co_return std::move(*refused);
  co_return Response::json(200, view(*changed).dump());
}

platform::runtime::Task<Response> decide(std::shared_ptr<Administration> administration, Request request) {
  using namespace devices_detail;
  auto body = read_object(request, {"pair_id", "digest", "reject"});
  if (!body) co_return std::move(body.error());
  const auto pair_text = string_member(*body, "pair_id", true);
  if (!pair_text) co_return pair_text.error();
  const auto digest_text = string_member(*body, "digest", false);
  if (!digest_text) co_return digest_text.error();
  std::optional<bool> reject;
  if (const auto found = body->find("reject"); found != body->end() && !found->is_null()) {
    if (!found->is_boolean()) co_return unprocessable("invalid type for `reject`");
    reject = found->get<bool>();
  }

  if (auto refused = refuse_session(*administration, request)) co_return std::move(*refused);
  auto permit = administration->host_action.try_acquire();
  if (!permit) co_return refusal(PairingError::Busy);
  const auto pair_id = parse_hex<16>(**pair_text);
  if (!pair_id) co_return unprocessable_identifier();
  Decision decision;
  if (!*digest_text) {
    // Without a digest the only decision is a decline.
    if (reject != true) co_return unprocessable_identifier();
    decision.reject = true;
  } else {
    if (reject) co_return unprocessable_identifier();
    const auto digest = parse_hex<32>(**digest_text);
    if (!digest) co_return unprocessable_identifier();
    decision.digest = *digest;
  }
  if (!administration->devices) co_return refusal(PairingError::HostStopped);
  if (auto decided = administration->devices->decide(*pair_id, decision); !decided) co_return refusal(decided.error());
  co_return answer_view(*administration->devices);
}

platform::runtime::Task<Response> cancel(std::shared_ptr<Administration> administration, Request request) {
  using namespace devices_detail;
  auto body = read_object(request, {"invitation_id"});
  if (!body) co_return std::move(body.error());
  const auto id_text = string_member(*body, "invitation_id", true);
  if (!id_text) co_return id_text.error();

  if (auto refused = refuse_session(*administration, request)) co_return std::move(*refused);
  auto permit = administration->host_action.try_acquire();
  if (!permit) co_return refusal(PairingError::Busy);
  const auto invitation_id = parse_hex<16>(**id_text);
  if (!invitation_id || *invitation_id == Id16{}) co_return unprocessable_identifier();
  if (!administration->devices) co_return refusal(PairingError::HostStopped);
  if (auto cancelled = administration->devices->cancel(*invitation_id); !cancelled) {
    co_return refusal(cancelled.error());
  }
  co_return answer_view(*administration->devices);
}

}  // namespace vantorel_host::web_admin::devices
