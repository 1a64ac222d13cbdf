#include "web_admin/authentication.hpp"

#include <algorithm>
#include <limits>

#include "platform/base64.hpp"
#include "platform/constant_time.hpp"
#include "platform/random.hpp"

namespace vantorel_host::web_admin {

namespace authentication_detail {

constexpr std::size_t TOKEN_BYTES = 32;

std::size_t slot(CookieSecurity kind) { return kind == CookieSecurity::Tls ? 0 : 1; }

std::string new_token() {
  auto bytes = platform::random_array<TOKEN_BYTES>();
  auto text = platform::base64_encode(bytes, platform::Base64Alphabet::UrlSafe);
  platform::secure_wipe(bytes.data(), bytes.size());
  return text;
}

std::string_view trim(std::string_view text) {
  const auto blank = [](char c) { return c == ' ' || c == '\t'; };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  return text;
}

// The value of the one cookie called `name`, or none when it is missing, repeated or too long.
std::optional<std::string_view> single_cookie(std::string_view header, std::string_view name) {
  std::optional<std::string_view> found;
  while (true) {
    const auto end = header.find(';');
    const auto piece = trim(header.substr(0, end));
    const auto equals = piece.find('=');
    if (equals != std::string_view::npos && piece.substr(0, equals) == name) {
      if (found) return std::nullopt;
      found = piece.substr(equals + 1);
    }
    if (end == std::string_view::npos) break;
    header.remove_prefix(end + 1);
  }
  if (found && found->size() > COOKIE_VALUE_LIMIT) return std::nullopt;
  return found;
}

bool same_digest(const platform::blake3::Hash& a, const platform::blake3::Hash& b) {
  return platform::constant_time_equal(a, b);
}

// Starts a new window once the old one has run out; false when the window is full.
bool window_admits(RateWindow& window, platform::Instant now) {
  if (window.reset_at <= now) {
    window.reset_at = now + LIMITER_WINDOW;
    window.count = 0;
  }
  return window.count < window.limit;
}

void count_attempt(RateWindow& window) {
  if (window.count < std::numeric_limits<std::uint32_t>::max()) ++window.count;
}

}  // namespace authentication_detail

std::string_view cookie_name(CookieSecurity kind) {
  return kind == CookieSecurity::Tls ? "__Host-vantorel_admin" : "vantorel_admin";
}

std::string_view cookie_attributes(CookieSecurity kind) {
  return kind == CookieSecurity::Tls ? "Path=/; Secure; HttpOnly; SameSite=Strict" : "Path=/; HttpOnly; SameSite=Strict";
}

bool is_loopback_peer(const platform::net::IpAddr& address) {
  if (address.is_v4()) return address.v4_octets()[0] == 127;
  return address == platform::net::IpAddr::v6_groups({0, 0, 0, 0, 0, 0, 0, 1});
}

LoginLimiter::LoginLimiter(platform::Instant created)
    : loopback_{created + LIMITER_WINDOW, 0, SHARED_WINDOW_LIMIT},
      lan_total_{created + LIMITER_WINDOW, 0, SHARED_WINDOW_LIMIT} {}

std::optional<platform::runtime::SemaphorePermit> LoginLimiter::attempt(
    const platform::net::IpAddr& address, platform::Instant now, const platform::runtime::Semaphore& verification) {
  RateWindow* first = &loopback_;
  RateWindow* second = nullptr;
  if (!is_loopback_peer(address)) {
    while (!expiry_.empty() && expiry_.front().first <= now) {
      per_address_.erase(expiry_.front().second);
      expiry_.pop_front();
    }
    auto found = per_address_.find(address);
    if (found == per_address_.end()) {
      if (per_address_.size() >= TRACKED_ADDRESSES) return std::nullopt;
      expiry_.emplace_back(now + LIMITER_WINDOW, address);
      found = per_address_.emplace(address, RateWindow{now + LIMITER_WINDOW, 0, ADDRESS_WINDOW_LIMIT}).first;
    }
    first = &found->second;
    second = &lan_total_;
  }
  if (!authentication_detail::window_admits(*first, now)) return std::nullopt;
  if (second && !authentication_detail::window_admits(*second, now)) return std::nullopt;
  auto permit = verification.try_acquire();
  if (!permit) return std::nullopt;
  authentication_detail::count_attempt(*first);
  if (second) authentication_detail::count_attempt(*second);
  return std::move(*permit);
}

Authentication::Authentication(const configuration::Configuration& settings, platform::Instant created)
    : limiter_(created) {
  if (settings.password_hash) {
    credential_ = Credential::Hash;
    hash_ = *settings.password_hash;
  } else if (settings.local_without_password) {
    credential_ = Credential::LocalWithoutPassword;
  }
}

std::expected<void, unsigned> Authentication::authorize(const Headers& headers, CookieSecurity kind,
                                                        platform::Instant now) {
  return check(headers, kind, true, now);
}

std::expected<void, unsigned> Authentication::check_cookie(const Headers& headers, CookieSecurity kind,
                                                           platform::Instant now) {
  return check(headers, kind, false, now);
}

std::expected<void, unsigned> Authentication::check(const Headers& headers, CookieSecurity kind, bool with_token,
                                                    platform::Instant now) {
  const auto cookie_header = headers.find("Cookie");
  if (!cookie_header || !visible_ascii(*cookie_header)) {
    return std::unexpected(401u);
  }
  const auto token = authentication_detail::single_cookie(*cookie_header, cookie_name(kind));
  if (!token) return std::unexpected(401u);
  const auto digest = platform::blake3::hash(platform::as_bytes(*token));

  std::lock_guard guard(sessions_lock_);
  auto& session = sessions_[authentication_detail::slot(kind)];
  if (!session) return std::unexpected(401u);
  if (session->expires <= now) {
    session.reset();
    return std::unexpected(401u);
  }
  if (!authentication_detail::same_digest(digest, session->token_hash)) return std::unexpected(401u);
  if (with_token) {
    const auto csrf = headers.find(CSRF_HEADER);
    if (!csrf || !visible_ascii(*csrf)) return std::unexpected(403u);
    if (!authentication_detail::same_digest(platform::blake3::hash(platform::as_bytes(*csrf)), session->csrf_hash)) {
      return std::unexpected(403u);
    }
  }
  return {};
}

OpenedSession Authentication::open_session(CookieSecurity kind, platform::Instant now) {
  platform::SecretString token(authentication_detail::new_token());
  platform::SecretString csrf(authentication_detail::new_token());
  const Session session{now + SESSION_LIFETIME, platform::blake3::hash(platform::as_bytes(token.expose())),
                        platform::blake3::hash(platform::as_bytes(csrf.expose()))};
  {
    std::lock_guard guard(sessions_lock_);
    sessions_[authentication_detail::slot(kind)] = session;
  }
  return {std::string(cookie_name(kind)) + "=" + std::string(token.expose()) + "; " +
              std::string(cookie_attributes(kind)) + "; Max-Age=" + std::to_string(SESSION_LIFETIME.count()),
          std::move(csrf)};
}

std::expected<platform::Instant, unsigned> Authentication::session_deadline(CookieSecurity kind) {
  std::lock_guard guard(sessions_lock_);
  const auto& session = sessions_[authentication_detail::slot(kind)];
  if (!session) return std::unexpected(401u);
  return session->expires;
}

void Authentication::logout(CookieSecurity kind) {
  std::lock_guard guard(sessions_lock_);
  sessions_[authentication_detail::slot(kind)].reset();
}

Authentication::Credential Authentication::credential() const {
  std::lock_guard guard(credential_lock_);
  return credential_;
}

std::optional<std::string> Authentication::password_hash() const {
  std::lock_guard guard(credential_lock_);
  if (credential_ != Credential::Hash) return std::nullopt;
  return hash_;
}

void Authentication::set_password_hash(std::string hash) {
  std::lock_guard guard(credential_lock_);
  credential_ = Credential::Hash;
  hash_ = std::move(hash);
}

void Authentication::set_local_without_password() {
  std::lock_guard guard(credential_lock_);
  credential_ = Credential::LocalWithoutPassword;
  hash_.clear();
}

std::optional<platform::runtime::SemaphorePermit> Authentication::admit_login(const platform::net::IpAddr& address,
                                                                              platform::Instant now) {
  const auto& verification = is_loopback_peer(address) ? loopback_verification_ : lan_verification_;
  std::lock_guard guard(limiter_lock_);
  return limiter_.attempt(address, now, verification);
}

}  // namespace vantorel_host::web_admin
