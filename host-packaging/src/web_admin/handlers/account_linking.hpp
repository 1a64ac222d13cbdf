#pragma once
// The account-linking watcher: once the backend has completed a link to the owner's account
// and saved its binding, the host takes the account into its confirmed configuration and
// restarts the service with it, and the outcome is shown to the owner as the status's
// "pairing_error". The configuration side stays behind `AccountLinking`, which the program
// wires to the backend controller and tests script.

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "platform/runtime/task.hpp"
#include "web_admin/administration.hpp"
#include "web_admin/handlers/settings.hpp"

namespace vantorel_host::web_admin::account_linking {

inline constexpr auto BACKEND_DEADLINE = std::chrono::seconds(90);
inline constexpr std::string_view NOT_APPLIED =
    "Account linking could not be applied. The saved host and account state were left intact; restart Vantorel and "
    "try again.";
inline constexpr std::string_view NOT_STARTED =
    "Your Vantorel account is paired, but the host could not start. Check the host status, resolve the reported "
    "problem, and try Start again.";

struct LinkedAccount {
  std::array<std::uint8_t, 16> host_id{};
  std::string display_name;
};

struct PreparedLink {
  std::shared_ptr<const settings::Prepared> configuration;
  std::string host_name;
};

class AccountLinking {
 public:
  virtual ~AccountLinking() = default;
  // The next completed link, taken from its slot; an error when the slot cannot be read.
  virtual platform::runtime::Task<std::expected<LinkedAccount, std::string>> next_link() = 0;
  // Blocking. The confirmed configuration with the saved account binding (which must name
  // exactly this account) and the saved DNS settings, checked; the host name is the saved
  // one, else the account's display name. An error leaves everything as it was.
  virtual std::expected<PreparedLink, std::string> prepare(const LinkedAccount& account) = 0;
  // Replaces the confirmed configuration and host name and marks the account confirmed;
  // false when the confirmed configuration's lock is unusable.
  virtual bool confirm(const PreparedLink& link) = 0;
};

enum class Outcome : std::uint8_t { Applied, NotApplied, NotStarted };

// Replaces (or clears) the owner's account-linking message and wakes the status listeners.
void set_error(Administration& administration, std::optional<std::string_view> message);

// One attempt; the caller holds the host-action permit.
platform::runtime::Task<Outcome> apply(std::shared_ptr<Administration> administration, LinkedAccount account);

// Never completes while the server runs: after a failed wait or a closed lock it stays parked.
platform::runtime::Task<void> watch(std::shared_ptr<Administration> administration);

}  // namespace vantorel_host::web_admin::account_linking
