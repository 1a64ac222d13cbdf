#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "server_fixture.hpp"
#include "web_admin/password.hpp"
#include "web_admin/server.hpp"

namespace web_admin_server_test {

namespace sessions {

namespace web_admin = vantorel_host::web_admin;

class AdministrationSessions : public ::testing::Test {
 protected:
  AdministrationSessions()
      : server_(web_admin::configuration::Configuration{.password_hash = *web_admin::password::hash("right")}) {}

  Answer post(std::string_view path, std::string_view body, const std::string& extra = "") {
    std::string text = "POST " + std::string(path) + " HTTP/1.1\r\nHost: " + server_.host() + "\r\nOrigin: http://" +
                       server_.host() + "\r\nContent-Type: application/json\r\n" + extra +
                       "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + std::string(body);
    return exchange(server_.port(), text);
  }
  Answer login(std::string_view password) { return post("/api/login", R"({"password":")" + std::string(password) + "\"}"); }

  AdministrationServer server_;
};

TEST_F(AdministrationSessions, LoginSetsTheSessionCookieAndLogoutNeedsCsrf) {
  const auto wrong = login("wrong");
  EXPECT_EQ(wrong.status(), 401u);
  EXPECT_FALSE(wrong.header("Set-Cookie"));
  EXPECT_EQ(server_.wakes(), 0);

  const auto signed_in = login("right");
  ASSERT_EQ(signed_in.status(), 204u) << signed_in.raw;
  const auto set_cookie = signed_in.header("Set-Cookie");
  ASSERT_TRUE(set_cookie);
  EXPECT_TRUE(set_cookie->starts_with("vantorel_admin=")) << *set_cookie;
  EXPECT_TRUE(set_cookie->ends_with("; Path=/; HttpOnly; SameSite=Strict; Max-Age=1200")) << *set_cookie;
  const auto cookie = set_cookie->substr(0, set_cookie->find(';'));
  EXPECT_EQ(cookie.size(), std::string("vantorel_admin=").size() + 43);
  EXPECT_TRUE(server_.await_wakes(1)) << "a successful POST wakes the status notifier";

  const auto csrf = signed_in.header("X-Vantorel-Csrf");
  ASSERT_TRUE(csrf) << "the sign-in hands the page its token";
  EXPECT_EQ(csrf->size(), 43u);

  const auto without_csrf = post("/api/logout", "", "Cookie: " + cookie + "\r\n");
  EXPECT_EQ(without_csrf.status(), 403u);
  EXPECT_TRUE(server_.administration().authentication.session_deadline(web_admin::CookieSecurity::Loopback))
      << "a refused logout keeps the session";

  const auto signed_out = post("/api/logout", "", "Cookie: " + cookie + "\r\nX-Vantorel-Csrf: " + *csrf + "\r\n");
  EXPECT_EQ(signed_out.status(), 204u);
  EXPECT_EQ(signed_out.header("Set-Cookie"), "vantorel_admin=; Path=/; HttpOnly; SameSite=Strict; Max-Age=0");
  EXPECT_EQ(post("/api/logout", "", "Cookie: " + cookie + "\r\nX-Vantorel-Csrf: " + *csrf + "\r\n").status(), 401u);
}

TEST_F(AdministrationSessions, NinthLoopbackAttemptInAMinuteIsRefusedEvenWhenRight) {
  for (int attempt = 0; attempt < 8; ++attempt) EXPECT_EQ(login("wrong").status(), 401u) << attempt;
  EXPECT_EQ(login("right").status(), 429u);
}

TEST(AdministrationStartup, TakenPortNamesTheOtherProgram) {
  auto first = web_admin::bind_loopback(0);
  ASSERT_TRUE(first);
  const auto port = web_admin::local_port(first->get());
  const auto second = web_admin::bind_loopback(port);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().owned_port, port);
  EXPECT_EQ(second.error().message(),
            "another program already uses the Vantorel administration port 127.0.0.1:" + std::to_string(port) +
                ". Only one Vantorel host can run on a computer: quit Vantorel in the other account on this computer, "
                "or uninstall the other Vantorel installation, then start this host again");
}

}  // namespace sessions

}  // namespace web_admin_server_test
