// One pass of the account-linking conversation with the maker's service.

#include <algorithm>
#include <cstdio>

#include "host_pairing/control.hpp"
#include "host_pairing/files.hpp"
#include "platform/log.hpp"
#include "platform/random.hpp"
#include "platform/runtime/blocking.hpp"
#include "platform/runtime/time.hpp"
#include "relay_lib/crypto/asym_crypt.hpp"

namespace mesh_vpn::host_pairing {

namespace exchange_detail {

namespace rt = platform::runtime;

constexpr std::string_view LOG_TARGET = "mesh_vpn::host_pairing";
// The draw is below this count, so codes run from 0000 to 9999.
constexpr std::uint64_t VERIFICATION_CODE_COUNT = 10'000;

// Two characters per byte as base-16 numbers, either case.
std::optional<std::array<std::uint8_t, 32>> decode_receipt(std::string_view text) {
  const auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::array<std::uint8_t, 32> bytes{};
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    // Reads 64 characters without looking at the length, so the caller must have checked the size
    // first, as link_request does. For "a7" the digits are 10 and 7, giving 10 * 16 + 7 = 167.
    const int high = digit(text[2 * i]);
    const int low = digit(text[2 * i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    bytes[i] = static_cast<std::uint8_t>(high * 16 + low);
  }
  return bytes;
}

std::string draw_code() {
  char text[8];
  // Short numbers are padded with zeros, so 42 becomes "0042". Four digits and the terminator fit
  // in the buffer.
  std::snprintf(text, sizeof text, "%04u", static_cast<unsigned>(platform::random_below(VERIFICATION_CODE_COUNT)));
  return text;
}

// Sends the request; none when it could not be sent or no answer arrived.
rt::Task<std::optional<platform::https::Response>> send(const api::Client& client, platform::https::Request request) {
  auto sending = client.http->send(std::move(request));
  auto answer = co_await std::move(sending);
  // The cause of a transport failure is dropped here. Each caller supplies the text that suits its
  // own step.
  if (!answer) co_return std::nullopt;
  co_return std::move(*answer);
}

// After an answer with nothing to do: the rest of the pause counted from the request's start.
rt::Task<void> idle_pause(platform::Instant started) {
  // An answer that took 0.3 s is followed by 0.7 s of sleep, while one the service held for 40 s
  // is followed by none.
  const platform::Instant resume = started + IDLE_ANSWER_PAUSE;
  if (rt::now() < resume) {
    auto sleeping = rt::sleep_until(resume);
    co_await sleeping;
  }
}

// Runs file work on the blocking pool; `lost` when the job could not be joined.
template <class Work>
rt::Task<std::invoke_result_t<Work&>> blocking(Work work, std::string_view lost) {
  auto job = rt::spawn_blocking(std::move(work));
  auto joined = co_await std::move(job);
  // Work has to return a result type whose error is a VpnError. A job that was lost and a job that
  // failed then reach the caller through the same error channel.
  if (!joined) co_return std::unexpected(pairing_error(std::string(lost)));
  co_return std::move(*joined);
}

}  // namespace exchange_detail

platform::runtime::Task<VpnResult<platform::uuid::Uuid>> HostPairingControl::confirm(
    const api::Client& client, const api::Signer& signer, const platform::uuid::Uuid& registration,
    const std::string& receipt) {
  auto request = api::confirm(signer, registration, receipt);
  if (!request) co_return std::unexpected(request.error());
  auto sending = exchange_detail::send(client, std::move(*request));
  const auto answer = co_await std::move(sending);
  if (!answer) co_return std::unexpected(pairing_error("Vantorel could not be reached; check your internet connection"));
  // The status is checked here and not through api::body, so that a refusal yields a text about
  // account linking instead of a bare HTTP status.
  if (answer->status < 200 || answer->status > 299) {
    co_return std::unexpected(pairing_error(
        "Vantorel refused account linking; the request may have expired or the account may have reached its host limit"));
  }
  if (!answer->body) {
    co_return std::unexpected(pairing_error(answer->body.error() == platform::https::BodyError::TooLarge
                                                ? "account confirmation response exceeds its limit"
                                                : "account confirmation response interrupted"));
  }
  const auto host_id = api::decode_confirmation(platform::as_text(*answer->body));
  if (!host_id) co_return std::unexpected(pairing_error("invalid account confirmation response"));
  co_return *host_id;
}

platform::runtime::Task<VpnResult<LinkOutcome>> HostPairingControl::link_request(
    const api::Client& client, const relay_lib::crypto::SigningKey& key, const config::AppConfig& config,
    const ChangeNotifier& notify) {
  namespace rt = platform::runtime;
  using exchange_detail::blocking;
  // The signer holds a view of this string, so it must live as long as the signer does. Both stay
  // in the coroutine's frame across every suspension.
  const std::string identity = relay_lib::crypto::AsymCrypt::verifying_key_to_string(key.verifying_key());
  const api::Signer signer{client, key, identity};

  auto inbox = api::inbox(signer);
  if (!inbox) co_return std::unexpected(inbox.error());
  // Taken before the request is sent, so that the time the service holds it counts towards the
  // pause.
  const platform::Instant inbox_started = rt::now();
  auto asking = exchange_detail::send(client, std::move(*inbox));
  const auto offered = co_await std::move(asking);
  if (!offered) co_return std::unexpected(pairing_error("Vantorel account registration API unavailable"));
  // This must come before api::body, which accepts 204 as a success and would leave an empty text
  // to fail as a challenge.
  if (offered->status == 204) {
    auto pause = exchange_detail::idle_pause(inbox_started);
    co_await std::move(pause);
    co_return LinkOutcome{};
  }
  const auto offered_body = api::body(*offered);
  if (!offered_body) co_return std::unexpected(offered_body.error());
  const auto challenge = api::decode_challenge(platform::as_text(*offered_body));
  if (!challenge) co_return std::unexpected(pairing_error("invalid pairing API request"));
  // The offer must name this host's own identity. The length check also guards decode_receipt,
  // which indexes 64 characters without testing the size.
  if (challenge->host_identity != identity || challenge->receipt_digest.size() != 64) {
    co_return std::unexpected(pairing_error("pairing API identity binding mismatch"));
  }
  const auto receipt_bytes = exchange_detail::decode_receipt(challenge->receipt_digest);
  if (!receipt_bytes) co_return std::unexpected(pairing_error("invalid pairing API receipt"));
  relay_lib::host_pairing::HostPairingChallenge validated;
  validated.host_identity = challenge->host_identity;
  validated.display_name = challenge->display_name;
  validated.registration_id = challenge->registration_id;
  validated.receipt_digest = *receipt_bytes;
  validated.expires_at = challenge->expires_at;
  if (!validated.validate()) co_return std::unexpected(pairing_error("invalid pairing API challenge"));
  // Later requests about the registration carry the receipt in lower-case digits.
  const std::string receipt = api::hex(*receipt_bytes);

  const auto now = unix_time();
  if (!now) co_return std::unexpected(now.error());
  // The first comparison protects the unsigned subtraction in the second from wrapping. With a
  // current time of 1000, an expiry of 1001 to 1600 is accepted, while 1000 and 1601 are refused.
  if (challenge->expires_at <= *now || challenge->expires_at - *now > REGISTRATION_LIFETIME_MAX_SECONDS) {
    co_return std::unexpected(pairing_error("invalid account registration lifetime"));
  }
  const std::uint64_t remaining = challenge->expires_at - *now;

  const auto state_directory = directory();
  if (!state_directory) co_return std::unexpected(pairing_error("pairing state directory unavailable"));
  // The job captures its own copy of the path, since it runs on the blocking pool and should not
  // depend on this frame.
  auto loading = blocking([dir = *state_directory] { return display::load(dir); }, "pairing code storage interrupted");
  const auto shown = co_await std::move(loading);
  if (!shown) co_return std::unexpected(shown.error());
  HostPairingSnapshot display_state;
  display_state.registration_id = challenge->registration_id;
  display_state.expires_at = challenge->expires_at;
  display_state.display_name = challenge->display_name;
  // Both the id and the expiry must match before a saved code is used again. A saved code that
  // belongs to another request is replaced by a new draw.
  if (*shown && (*shown)->registration_id == challenge->registration_id && (*shown)->expires_at == challenge->expires_at) {
    display_state.verification_code = (*shown)->verification_code;  // the same code after a restart
  } else {
    display_state.verification_code = exchange_detail::draw_code();
  }
  // The code is saved before it is shown or sent, so a restart at any later step can find the same
  // one.
  auto saving = blocking([dir = *state_directory, display_state] { return display::save(dir, display_state); },
                         "pairing code storage interrupted");
  const auto saved = co_await std::move(saving);
  if (!saved) co_return std::unexpected(saved.error());

  Pending pending;
  pending.challenge = validated;
  pending.verification_code = display_state.verification_code;
  // The remaining wall-clock seconds become an instant of clock_, because snapshot compares the
  // deadline with that clock.
  pending.deadline = clock_.now() + std::chrono::seconds(remaining);
  // Published before the notification, so a listener that reads the snapshot in response finds the
  // new request.
  publish_pending(std::move(pending));
  notify();

  // The service is told the code after it has been published here, so the owner can already see it
  // by then.
  auto ready = api::ready(signer, challenge->registration_id, receipt, display_state.verification_code);
  if (!ready) co_return std::unexpected(ready.error());
  auto telling = exchange_detail::send(client, std::move(*ready));
  const auto told = co_await std::move(telling);
  if (!told) co_return std::unexpected(pairing_error("pairing PIN acknowledgement interrupted"));
  // The content of this answer is not used. What matters is that the status was 2xx and the body
  // could be read.
  if (const auto read = api::body(*told); !read) co_return std::unexpected(read.error());

  // The loop ends on verified, expired or an error. Each round builds a new request, because a
  // proof lives for 60 seconds and the wait can last much longer.
  for (;;) {
    auto question = api::verification(signer, challenge->registration_id, receipt);
    if (!question) co_return std::unexpected(question.error());
    const platform::Instant asked = rt::now();
    auto polling = exchange_detail::send(client, std::move(*question));
    const auto answer = co_await std::move(polling);
    if (!answer) co_return std::unexpected(pairing_error("pairing verification API interrupted"));
    const auto answer_body = api::body(*answer);
    if (!answer_body) co_return std::unexpected(answer_body.error());
    const auto verification = api::decode_verification(platform::as_text(*answer_body));
    if (!verification) co_return std::unexpected(pairing_error("invalid pairing verification response"));
    if (*verification == api::Verification::Verified) break;
    if (*verification == api::Verification::Pending) {
      auto pause = exchange_detail::idle_pause(asked);
      co_await std::move(pause);
      continue;
    }
    // An expired request is an ordinary end, so the outcome is empty and not an error. The display
    // is cleared in memory before the file is removed, and listeners are told after both.
    clear_pending();
    if (const auto cleanup_directory = directory()) {
      auto removing = blocking([dir = *cleanup_directory] { return display::remove(dir); },
                               "pairing display cleanup interrupted");
      const auto removed = co_await std::move(removing);
      if (!removed) co_return std::unexpected(removed.error());
    }
    notify();
    co_return LinkOutcome{};
  }

  auto confirming = confirm(client, signer, challenge->registration_id, receipt);
  const auto host_id = co_await std::move(confirming);
  if (!host_id) co_return std::unexpected(host_id.error());
  // The link goes into a copy, so the caller's configuration is unchanged. The copy is validated
  // before anything is written.
  config::AppConfig linked_config = config;
  linked_config.vantorel = config::VantorelHostConfig{*host_id, challenge->display_name};
  if (const auto valid = linked_config.validate(); !valid) co_return std::unexpected(valid.error());

  // Read again because configure may have replaced the directory during the wait for the owner.
  const auto binding_directory = directory();
  if (!binding_directory) co_return std::unexpected(pairing_error("pairing state directory unavailable"));
  // The binding is on disk before the service hears that the host is linked. If the
  // acknowledgement is lost, the saved link remains.
  auto binding = blocking([dir = *binding_directory, linked_config] { return account::save(dir, linked_config); },
                          "account configuration save interrupted");
  const auto bound = co_await std::move(binding);
  if (!bound) co_return std::unexpected(bound.error());

  const auto acknowledge_from = unix_time();
  if (!acknowledge_from) co_return std::unexpected(acknowledge_from.error());
  // The clock is read afresh because verification used up part of the lifetime. An expiry already
  // passed gives 0, where a plain unsigned subtraction would wrap to a huge value.
  const std::uint64_t left_seconds =
      challenge->expires_at > *acknowledge_from ? challenge->expires_at - *acknowledge_from : 0;
  const platform::Instant deadline = rt::now() + std::chrono::seconds(left_seconds);
  platform::Duration delay = ACKNOWLEDGE_FIRST_DELAY;
  for (;;) {
    // Signed anew on each attempt, since retries can go on for longer than one proof remains
    // valid.
    auto acknowledgement = api::linked(signer, challenge->registration_id, receipt);
    if (!acknowledgement) co_return std::unexpected(acknowledgement.error());
    auto sending = exchange_detail::send(client, std::move(*acknowledgement));
    // The deadline also bounds the request in flight, so a slow answer cannot carry the loop far
    // past it.
    auto bounded = rt::timeout_at(deadline, std::move(sending));
    const auto acknowledged = co_await std::move(bounded);
    // The three tests cover a timeout, a request that got no answer, and a refusal. All of them
    // lead to a retry, whatever the refusing status was.
    if (acknowledged && *acknowledged && (*acknowledged)->status >= 200 && (*acknowledged)->status <= 299) {
      co_return LinkOutcome{*linked_config.vantorel};
    }
    const platform::Instant now_instant = rt::now();
    // The error concerns the acknowledgement alone, as the binding saved above is not rolled back.
    if (now_instant >= deadline) {
      co_return std::unexpected(pairing_error(
          "The account link was saved, but its acknowledgement deadline expired. Restart Vantorel to load the saved "
          "link."));
    }
    VLOG_WARN(exchange_detail::LOG_TARGET, "Vantorel saved account acknowledgement interrupted; retrying");
    // The sleep is cut to the time left, which is positive after the check above. With 3 s left
    // and a delay of 8 s, it waits 3 s and makes one last attempt.
    auto waiting = rt::sleep(std::min<platform::Duration>(delay, deadline - now_instant));
    co_await waiting;
    // The delays run 1, 2, 4, 8 and 16 seconds, then stay at 30.
    delay = std::min<platform::Duration>(delay * 2, ACKNOWLEDGE_MAX_DELAY);
  }
}

}  // namespace mesh_vpn::host_pairing
