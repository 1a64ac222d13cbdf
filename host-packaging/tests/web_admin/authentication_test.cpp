#include "web_admin/authentication.hpp"

#include <gtest/gtest.h>

#include <string>

#include "web_admin/password.hpp"

namespace authentication_test {

using vantorel_host::web_admin::Authentication;
using vantorel_host::web_admin::CookieSecurity;
using vantorel_host::web_admin::Headers;
using vantorel_host::web_admin::LoginLimiter;
using platform::net::IpAddr;
namespace password = vantorel_host::web_admin::password;

const platform::Instant START{};
constexpr auto SECOND = std::chrono::seconds(1);

// The token of a Set-Cookie value ("name=token; attributes").
std::string token_of(const std::string& set_cookie) {
  const auto equals = set_cookie.find('=');
  return set_cookie.substr(equals + 1, set_cookie.find(';') - equals - 1);
}

Headers with_cookie(const std::string& cookie, const std::string& csrf = "") {
  Headers headers;
  headers.add("Cookie", cookie);
  if (!csrf.empty()) headers.add("X-Vantorel-Csrf", csrf);
  return headers;
}

TEST(AdminSessions, CookieCarriesTokenAndFixedAttributes) {
  Authentication authentication({}, START);
  const auto loopback = authentication.open_session(CookieSecurity::Loopback, START);
  const auto token = token_of(loopback.set_cookie);
  const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  EXPECT_EQ(token.size(), 43u);
  EXPECT_EQ(token.find_first_not_of(alphabet), std::string::npos);
  EXPECT_EQ(loopback.set_cookie, "vantorel_admin=" + token + "; Path=/; HttpOnly; SameSite=Strict; Max-Age=1200");
  const std::string csrf(loopback.csrf.expose());
  EXPECT_EQ(csrf.size(), 43u);
  EXPECT_EQ(csrf.find_first_not_of(alphabet), std::string::npos);
  EXPECT_NE(csrf, token);
  const auto lan = authentication.open_session(CookieSecurity::Tls, START);
  EXPECT_EQ(lan.set_cookie,
            "__Host-vantorel_admin=" + token_of(lan.set_cookie) + "; Path=/; Secure; HttpOnly; SameSite=Strict; Max-Age=1200");
}

// Every authenticated request carries the token, reads included: a cookie reaches every port of
// its host, so alone it must authorize nothing. Only the live stream's upgrade checks the cookie
// alone, and its stream then proves the token.
TEST(AdminSessions, AuthorizeTable) {
  Authentication authentication({}, START);
  const auto opened = authentication.open_session(CookieSecurity::Loopback, START);
  const auto token = token_of(opened.set_cookie);
  const std::string csrf(opened.csrf.expose());

  struct Case {
    const char* name;
    Headers headers;
    CookieSecurity kind;
    unsigned refusal;         // of authorize; 0: authorized
    unsigned cookie_refusal;  // of check_cookie
  };
  const Case cases[] = {
      {"cookie and token", with_cookie("a=b; vantorel_admin=" + token + " ;c", csrf), CookieSecurity::Loopback, 0, 0},
      {"cookie alone", with_cookie("vantorel_admin=" + token), CookieSecurity::Loopback, 403, 0},
      {"wrong token", with_cookie("vantorel_admin=" + token, token), CookieSecurity::Loopback, 403, 0},
      {"token cut short", with_cookie("vantorel_admin=" + token, csrf.substr(1)), CookieSecurity::Loopback, 403, 0},
      {"token alone", with_cookie("other=" + token, csrf), CookieSecurity::Loopback, 401, 401},
      {"no cookie", Headers{}, CookieSecurity::Loopback, 401, 401},
      {"two cookies", with_cookie("vantorel_admin=" + token + "; vantorel_admin=" + token, csrf), CookieSecurity::Loopback,
       401, 401},
      {"wrong session token", with_cookie("vantorel_admin=" + csrf, csrf), CookieSecurity::Loopback, 401, 401},
      {"over 64 bytes", with_cookie("vantorel_admin=" + token + token, csrf), CookieSecurity::Loopback, 401, 401},
      {"control byte", with_cookie("vantorel_admin=" + token + "\x01", csrf), CookieSecurity::Loopback, 401, 401},
      {"other listener", with_cookie("__Host-vantorel_admin=" + token, csrf), CookieSecurity::Tls, 401, 401},
  };
  for (const auto& row : cases) {
    const auto got = authentication.authorize(row.headers, row.kind, START + SECOND);
    EXPECT_EQ(got ? 0u : got.error(), row.refusal) << row.name;
    const auto cookie = authentication.check_cookie(row.headers, row.kind, START + SECOND);
    EXPECT_EQ(cookie ? 0u : cookie.error(), row.cookie_refusal) << row.name;
  }
}

TEST(AdminSessions, SessionsExpireUnextendedAndAreReplacedByTheNextLogin) {
  Authentication authentication({}, START);
  const auto signed_in = [&] {
    const auto opened = authentication.open_session(CookieSecurity::Loopback, START);
    return with_cookie("vantorel_admin=" + token_of(opened.set_cookie), std::string(opened.csrf.expose()));
  };
  const auto first = signed_in();
  for (int minute = 1; minute < 20; ++minute) {
    EXPECT_TRUE(authentication.authorize(first, CookieSecurity::Loopback, START + minute * 60 * SECOND));
  }
  const auto expired = authentication.authorize(first, CookieSecurity::Loopback, START + 1200 * SECOND);
  ASSERT_FALSE(expired);
  EXPECT_EQ(expired.error(), 401u);
  EXPECT_FALSE(authentication.session_deadline(CookieSecurity::Loopback)) << "an expired session empties its slot";

  const auto again = signed_in();
  const auto replacing = signed_in();
  EXPECT_FALSE(authentication.authorize(again, CookieSecurity::Loopback, START));
  EXPECT_TRUE(authentication.authorize(replacing, CookieSecurity::Loopback, START));
  authentication.logout(CookieSecurity::Loopback);
  EXPECT_FALSE(authentication.authorize(replacing, CookieSecurity::Loopback, START));
}

TEST(LoginLimiting, WindowsPerAddressAndShared) {
  platform::runtime::Semaphore verification(1);
  const auto lan = [](std::uint8_t host) { return IpAddr::v4(192, 168, 1, host); };
  const auto admitted = [&](LoginLimiter& limiter, IpAddr address, platform::Instant now) {
    return limiter.attempt(address, now, verification).has_value();  // the permit ends at once
  };

  LoginLimiter per_address(START);
  for (int attempt = 0; attempt < 4; ++attempt) EXPECT_TRUE(admitted(per_address, lan(10), START + SECOND));
  EXPECT_FALSE(admitted(per_address, lan(10), START + 2 * SECOND)) << "fifth attempt from one address";
  for (int attempt = 0; attempt < 4; ++attempt) {
    EXPECT_TRUE(admitted(per_address, lan(11), START + 3 * SECOND));
  }
  EXPECT_FALSE(admitted(per_address, lan(12), START + 4 * SECOND)) << "the LAN total of 8 is spent";
  EXPECT_TRUE(admitted(per_address, IpAddr::v4(127, 0, 0, 1), START + 4 * SECOND)) << "loopback has its own window";
  EXPECT_TRUE(admitted(per_address, lan(10), START + 61 * SECOND)) << "windows reset after a minute";

  LoginLimiter loopback(START);
  for (int attempt = 0; attempt < 8; ++attempt) EXPECT_TRUE(admitted(loopback, IpAddr::v4(127, 0, 0, 1), START));
  EXPECT_FALSE(admitted(loopback, IpAddr::v4(127, 0, 0, 2), START));

  LoginLimiter crowded(START);
  for (std::uint32_t host = 0; host < 256; ++host) {
    crowded.attempt(IpAddr::v4(0x0A000000u + host), START + SECOND, verification);
  }
  EXPECT_FALSE(admitted(crowded, IpAddr::v4(10, 9, 9, 9), START + 30 * SECOND)) << "256 addresses tracked";
  EXPECT_TRUE(admitted(crowded, IpAddr::v4(10, 9, 9, 9), START + 61 * SECOND)) << "entries expire after a minute";
}

TEST(LoginLimiting, OneVerificationPerKindAtATime) {
  Authentication authentication({}, START);
  auto held = authentication.admit_login(IpAddr::v4(192, 168, 1, 2), START);
  ASSERT_TRUE(held);
  EXPECT_FALSE(authentication.admit_login(IpAddr::v4(192, 168, 1, 3), START)) << "a LAN verification runs";
  EXPECT_TRUE(authentication.admit_login(IpAddr::v4(127, 0, 0, 1), START)) << "loopback verifies on its own";
  held.reset();
  EXPECT_TRUE(authentication.admit_login(IpAddr::v4(192, 168, 1, 3), START));
}

TEST(AdminPassword, HashesInFixedParametersAndVerifies) {
  const auto hash = password::hash("correct horse");
  ASSERT_TRUE(hash);
  EXPECT_TRUE(hash->starts_with("$argon2id$v=19$m=19456,t=2,p=1$")) << *hash;
  EXPECT_TRUE(password::is_phc(*hash));
  EXPECT_TRUE(password::verify(*hash, "correct horse"));
  EXPECT_FALSE(password::verify(*hash, "correct horse "));
  for (const char* broken : {"", "plain", "$argon2id$v=19$m=19456,t=2$c2FsdHNhbHQ$aGFzaA", "$argon2x$v=19$m=1,t=1,p=1$c2FsdHNhbHQ$aGFzaGhhc2g"}) {
    EXPECT_FALSE(password::is_phc(broken)) << broken;
    EXPECT_FALSE(password::verify(broken, "x")) << broken;
  }
}

}  // namespace authentication_test
