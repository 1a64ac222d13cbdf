#pragma once
// Two owner settings of the Home host runtime: file sharing (POST "/api/file-sharing") and
// the access password for devices that are not paired (GET and POST "/api/password-access").
// The runtime is reached only through `HomeSettings`, which the program wires to the backend
// controller and tests script.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/runtime/task.hpp"
#include "platform/secret.hpp"
#include "web_admin/administration.hpp"
#include "web_admin/http.hpp"

namespace vantorel_host::web_admin::home_settings {

enum class FileSharingError : std::uint8_t {
  NotReady,  // no Home host runtime, or the save did not complete
  Storage,   // "home-file-sharing.toml" could not be written
};

enum class PasswordAccessError : std::uint8_t { InvalidPassword, Storage, Internal };

struct PasswordAccessState {
  bool configured = false;
  std::optional<std::string> host_address;  // the connection code; none when it cannot be encoded
};

class HomeSettings {
 public:
  virtual ~HomeSettings() = default;
  // Saves the choice, then publishes it (and wakes the status) only when it changed; changes
  // run one after another.
  virtual platform::runtime::Task<std::expected<void, FileSharingError>> set_file_sharing(bool enabled) = 0;
  // Internal without a Home host runtime.
  virtual std::expected<PasswordAccessState, PasswordAccessError> password_access() = 0;
  // Sets (a password) or clears (none) the access password: saves the verifier, installs it,
  // disconnects every device admitted by password and wakes the status. One change at a time.
  virtual platform::runtime::Task<std::expected<void, PasswordAccessError>> set_access_password(
      std::optional<platform::SecretString> password) = 0;
};

inline constexpr std::size_t PASSWORD_MAX_BYTES = 256;
inline constexpr std::size_t PASSWORD_MIN_CHARACTERS = 12;

// At most 256 bytes, no control character (U+0000 to U+001F, U+007F to U+009F), at least 12
// Unicode scalar values. `text` is valid UTF-8.
bool acceptable_password(std::string_view text);

std::string_view code(PasswordAccessError error);
std::string_view message(PasswordAccessError error);
unsigned status_of(PasswordAccessError error);

platform::runtime::Task<Response> file_sharing(std::shared_ptr<Administration> administration, Request request);
platform::runtime::Task<Response> show_password_access(std::shared_ptr<Administration> administration, Request request);
platform::runtime::Task<Response> change_password_access(std::shared_ptr<Administration> administration,
                                                         Request request);

}  // namespace vantorel_host::web_admin::home_settings
