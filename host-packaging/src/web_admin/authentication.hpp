#pragma once
// Sign-in state of one administration server run: the administrator credential, one session
// per listener kind with its CSRF token, and the login limiter. Calls take the current time
// so that expiry and the limiter's windows follow the runtime's clock.

#include <array>
#include <cstdint>
#include <deque>
#include <expected>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "platform/blake3.hpp"
#include "platform/clock.hpp"
#include "platform/net/ip.hpp"
#include "platform/runtime/semaphore.hpp"
#include "platform/secret.hpp"
#include "web_admin/configuration.hpp"
#include "web_admin/http.hpp"

namespace vantorel_host::web_admin {

inline constexpr auto SESSION_LIFETIME = std::chrono::seconds(1200);
inline constexpr auto LIMITER_WINDOW = std::chrono::seconds(60);
inline constexpr std::uint32_t SHARED_WINDOW_LIMIT = 8;
inline constexpr std::uint32_t ADDRESS_WINDOW_LIMIT = 4;
inline constexpr std::size_t TRACKED_ADDRESSES = 256;
inline constexpr std::size_t COOKIE_VALUE_LIMIT = 64;
inline constexpr std::string_view CSRF_HEADER = "x-vantorel-csrf";

std::string_view cookie_name(CookieSecurity kind);
std::string_view cookie_attributes(CookieSecurity kind);
// 127.0.0.0/8 and ::1; every other address is a LAN peer.
bool is_loopback_peer(const platform::net::IpAddr& address);

struct RateWindow {
  platform::Instant reset_at;
  std::uint32_t count = 0;
  std::uint32_t limit = 0;
};

class LoginLimiter {
 public:
  explicit LoginLimiter(platform::Instant created);
  // A held verification permit when the windows of `address` admit one more attempt and no
  // other verification of its kind runs; none otherwise. Every admitted attempt counts.
  std::optional<platform::runtime::SemaphorePermit> attempt(const platform::net::IpAddr& address,
                                                            platform::Instant now,
                                                            const platform::runtime::Semaphore& verification);

 private:
  std::deque<std::pair<platform::Instant, platform::net::IpAddr>> expiry_;
  RateWindow loopback_;
  RateWindow lan_total_;
  std::map<platform::net::IpAddr, RateWindow> per_address_;
};

// A new session as its sign-in answers it: the cookie for the browser and the CSRF token for
// the page, which keeps it in its origin's storage.
struct OpenedSession {
  std::string set_cookie;
  platform::SecretString csrf;
};

class Authentication {
 public:
  enum class Credential : std::uint8_t { Unset, LocalWithoutPassword, Hash };

  Authentication(const configuration::Configuration& settings, platform::Instant created);

  // Every authenticated request, reads included: the session's cookie and its CSRF token in
  // the header. A cookie reaches every port of its host, so alone it authorizes nothing.
  // 401 without a live session, 403 without its token.
  std::expected<void, unsigned> authorize(const Headers& headers, CookieSecurity kind, platform::Instant now);
  // The cookie alone (401): the live stream's upgrade, which a browser cannot give a header;
  // the stream proves the token in its first message before it is sent anything.
  std::expected<void, unsigned> check_cookie(const Headers& headers, CookieSecurity kind, platform::Instant now);
  // Starts the kind's session (ending an earlier one).
  OpenedSession open_session(CookieSecurity kind, platform::Instant now);
  std::expected<platform::Instant, unsigned> session_deadline(CookieSecurity kind);
  void logout(CookieSecurity kind);

  Credential credential() const;
  bool local_without_password() const { return credential() == Credential::LocalWithoutPassword; }
  std::optional<std::string> password_hash() const;
  // First-run setup changes the credential.
  void set_password_hash(std::string hash);
  void set_local_without_password();

  // The limiter's answer for a login from `address`, with the verification permit of its kind.
  std::optional<platform::runtime::SemaphorePermit> admit_login(const platform::net::IpAddr& address,
                                                                platform::Instant now);

 private:
  // Only digests: the CSRF token in clear goes to the page once, in the sign-in's answer.
  struct Session {
    platform::Instant expires;
    platform::blake3::Hash token_hash;
    platform::blake3::Hash csrf_hash;
  };

  std::expected<void, unsigned> check(const Headers& headers, CookieSecurity kind, bool with_token,
                                      platform::Instant now);

  platform::runtime::Semaphore loopback_verification_{1};
  platform::runtime::Semaphore lan_verification_{1};
  mutable std::mutex credential_lock_;
  Credential credential_ = Credential::Unset;
  std::string hash_;
  std::mutex sessions_lock_;
  std::array<std::optional<Session>, 2> sessions_;
  std::mutex limiter_lock_;
  LoginLimiter limiter_;
};

}  // namespace vantorel_host::web_admin
