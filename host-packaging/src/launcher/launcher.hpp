#pragma once
// The launcher: makes sure the login agent runs the host, waits until the host's
// administration answers on 127.0.0.1:58443 with a proof keyed from this account's private
// launcher key, and only then opens the page, with the first-run setup link when one is
// out. A port held by anything else gets nothing: no token is read, no browser opened.

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <variant>

#include "host_error.hpp"
#include "platform/blake3.hpp"

namespace vantorel_host::launcher {

inline constexpr std::chrono::seconds REACH_DEADLINE{60};
inline constexpr std::chrono::seconds REQUEST_DEADLINE{5};
inline constexpr std::chrono::milliseconds FIRST_PAUSE{100};
inline constexpr std::chrono::seconds LONGEST_PAUSE{2};
inline constexpr std::size_t ANSWER_LIMIT = 256;
// Marks the page address that carries the setup link; such an address goes to the browser
// only inside a private page.
inline constexpr std::string_view SETUP_FRAGMENT = "#setup=";
inline constexpr std::string_view LOG_FILE_SHOWN = "~/.local/state/Vantorel/vantorel-host.log";

struct Address {
  std::uint32_t ipv4 = 0x7F000001;  // host order
  std::uint16_t port = 58443;
  std::string to_string() const;
};

// The private claim files the launcher reads; the administration's claim module supplies them.
class ClaimFiles {
 public:
  virtual ~ClaimFiles() = default;
  // The host's proof for `nonce` made from "launcher-key", none while the host has not made
  // the key.
  virtual std::expected<std::optional<platform::blake3::Hash>, Error> proof(
      const std::filesystem::path& administration_directory, const std::array<std::uint8_t, 32>& nonce) = 0;
  // The setup link token of "setup-token", none while no link is out.
  virtual std::expected<std::optional<std::string>, Error> setup_token(
      const std::filesystem::path& administration_directory) = 0;
};

struct LaunchError {
  enum class Kind { Foreign, NotReady, Key, Token, Client };
  Kind kind;
  std::string address;
  std::optional<Error> cause;
  std::string to_string() const;
};

// The outcome of one attempt.
struct Proven {};
struct NotYet {};
using Attempt = std::variant<Proven, NotYet, LaunchError>;

Attempt attempt(const Address& address, const std::filesystem::path& administration_directory, ClaimFiles& claims);

// The page address, with "#setup=" and the token when a link is out.
std::expected<std::string, LaunchError> reach(const Address& address,
                                              const std::filesystem::path& administration_directory,
                                              std::chrono::steady_clock::time_point deadline, ClaimFiles& claims);

struct Launch {
  ClaimFiles& claims;
  // The login agent step (install without force); none inside the running host.
  std::function<std::expected<void, Error>()> ensure_agent;
  // Gets the page address, or the "file://" address of the private page that carries the link.
  std::function<std::expected<void, Error>(const std::string& address)> open_browser;
  Address address;
  std::chrono::seconds reach_deadline = REACH_DEADLINE;

  std::expected<void, Error> operator()(const std::filesystem::path& config_path) const;
};

// The no-subcommand action: `launch`, and an alert with the whole chain when it fails.
std::expected<void, Error> open(const Launch& launch, const std::filesystem::path& config_path,
                                const std::function<std::expected<void, Error>(const std::string&)>& alert);

}  // namespace vantorel_host::launcher
