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
  const auto token = token_of(loopback);
  EXPECT_EQ(token.size(), 43u);
  EXPECT_EQ(token.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"), std::string::npos);
  EXPECT_EQ(loopback, "vantorel_admin=" + token + "; Path=/; HttpOnly; SameSite=Strict; Max-Age=1200");
  const auto lan = authentication.open_session(CookieSecurity::Tls, START);
  EXPECT_EQ(lan, "__Host-vantorel_admin=" + token_of(lan) + "; Path=/; Secure; HttpOnly; SameSite=Strict; Max-Age=1200");
}

TEST(AdminSessions, AuthorizeTable) {
  Authentication authentication({}, START);
  const auto token = token_of(authentication.open_session(CookieSecurity::Loopback, START));
  const auto csrf = authentication.authorize(with_cookie("vantorel_admin=" + token), CookieSecurity::Loopback, false, START);
  ASSERT_TRUE(csrf);
  EXPECT_EQ(csrf->size(), 43u);

  struct Case {
    const char* name;
    Headers headers;
    CookieSecurity kind;
    bool write;
    unsigned refusal;  // 0: authorized
  };
  const Case cases[] = {
      {"read", with_cookie("a=b; vantorel_admin=" + token + " ;c"), CookieSecurity::Loopback, false, 0},
      {"write with csrf", with_cookie("vantorel_admin=" + token, *csrf), CookieSecurity::Loopback, true, 0},
      {"write without csrf", with_cookie("vantorel_admin=" + token), CookieSecurity::Loopback, true, 403},
      {"write with wrong csrf", with_cookie("vantorel_admin=" + token, token), CookieSecurity::Loopback, true, 403},
      {"no cookie", Headers{}, CookieSecurity::Loopback, false, 401},
      {"two cookies", with_cookie("vantorel_admin=" + token + "; vantorel_admin=" + token), CookieSecurity::Loopback,
       false, 401},
      {"wrong token", with_cookie("vantorel_admin=" + csrf->substr(0, 42) + "A"), CookieSecurity::Loopback, false, 401},
      {"over 64 bytes", with_cookie("vantorel_admin=" + token + token), CookieSecurity::Loopback, false, 401},
      {"control byte", with_cookie("vantorel_admin=" + token + "\x01"), CookieSecurity::Loopback, false, 401},
      {"other listener", with_cookie("__Host-vantorel_admin=" + token), CookieSecurity::Tls, false, 401},
  };
  for (const auto& row : cases) {
    const auto got = authentication.authorize(row.headers, row.kind, row.write, START + SECOND);
    if (row.refusal == 0) {
      EXPECT_TRUE(got) << row.name;
    } else {
      ASSERT_FALSE(got) << row.name;
      EXPECT_EQ(got.error(), row.refusal) << row.name;
    }
  }
}

TEST(AdminSessions, SessionsExpireUnextendedAndAreReplacedByTheNextLogin) {
  Authentication authentication({}, START);
  const auto first = "vantorel_admin=" + token_of(authentication.open_session(CookieSecurity::Loopback, START));
  for (int minute = 1; minute < 20; ++minute) {
    EXPECT_TRUE(authentication.authorize(with_cookie(first), CookieSecurity::Loopback, false, START + minute * 60 * SECOND));
  }
  const auto expired = authentication.authorize(with_cookie(first), CookieSecurity::Loopback, false, START + 1200 * SECOND);
  ASSERT_FALSE(expired);
  EXPECT_EQ(expired.error(), 401u);
  EXPECT_FALSE(authentication.session_deadline(CookieSecurity::Loopback)) << "an expired session empties its slot";

  const auto again = "vantorel_admin=" + token_of(authentication.open_session(CookieSecurity::Loopback, START));
  const auto replacing = "vantorel_admin=" + token_of(authentication.open_session(CookieSecurity::Loopback, START));
  EXPECT_FALSE(authentication.authorize(with_cookie(again), CookieSecurity::Loopback, false, START));
  EXPECT_TRUE(authentication.authorize(with_cookie(replacing), CookieSecurity::Loopback, false, START));
  authentication.logout(CookieSecurity::Loopback);
  EXPECT_FALSE(authentication.authorize(with_cookie(replacing), CookieSecurity::Loopback, false, START));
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
