#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "server_fixture.hpp"
#include "test_support/net_namespace.hpp"
#include "test_support/private_network.hpp"

namespace web_admin_server_test {

namespace lan_handlers {

constexpr std::string_view UNAUTHORIZED = "This administration request could not be authorized.";

class LanHandlers : public ::testing::Test {
 protected:
  void SetUp() override {
    TEST_NEEDS_PRIVATE_NETWORK();
    // An address of this binary's own namespace; a second add of the same address fails harmlessly.
    test_support::run_command("ip addr add 10.0.0.5/24 dev lo 2>/dev/null");
    server_.emplace();
    std::tie(cookie_, csrf_) = server_->sign_in();
  }
  Answer send(std::string_view method, std::string_view body = {}, bool with_csrf = true) {
    std::string text = std::string(method) + " /api/network HTTP/1.1\r\nHost: " + server_->host() +
                       "\r\nOrigin: http://" + server_->host() + "\r\nCookie: " + cookie_ + "\r\n";
    if (with_csrf) text += "X-Vantorel-Csrf: " + csrf_ + "\r\n";
    if (!body.empty()) {
      text += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
    }
    return exchange(server_->port(), text + "\r\n" + std::string(body));
  }
  std::string message(std::string_view text) const { return nlohmann::ordered_json{{"message", text}}.dump(); }

  std::optional<AdministrationServer> server_;
  std::string cookie_;
  std::string csrf_;
};

TEST_F(LanHandlers, StatusBeforeAndAfterEnabling) {
  const auto port = std::to_string(server_->port());
  const auto off = send("GET");
  ASSERT_EQ(off.status(), 200u) << off.raw;
  EXPECT_EQ(off.body(), R"({"enabled":false,"address":null,"allowed_network":null,"active":false,"error":null,)"
                        R"("certificate_sha256":null,"port":)" + port +
                            R"(,"lan_administration_url":null,"firewall":null})");

  const auto on = send("POST", R"({"enabled":true,"address":"10.0.0.5","allowed_network":"10.0.0.0/24"})");
  ASSERT_EQ(on.status(), 200u) << on.raw;
  const auto view = nlohmann::ordered_json::parse(on.body());
  std::vector<std::string> keys;
  for (const auto& [key, value] : view.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"enabled", "address", "allowed_network", "active", "error",
                                            "certificate_sha256", "port", "lan_administration_url", "firewall"}));
  EXPECT_EQ(view["active"], true);
  EXPECT_EQ(view["certificate_sha256"].get<std::string>().size(), 64u);
  EXPECT_EQ(view["lan_administration_url"], "https://10.0.0.5:" + port);
  EXPECT_EQ(view["firewall"].dump(), R"({"kind":"manual"})");
  EXPECT_EQ(send("GET").body(), on.body());

  const auto disabled = send("POST", R"({"enabled":false})");
  ASSERT_EQ(disabled.status(), 200u) << disabled.raw;
  EXPECT_EQ(disabled.body(), off.body());
}

TEST_F(LanHandlers, Refusals) {
  const std::string invalid =
      "Choose a private IPv4 address and a private LAN subnet containing that address. Disabled LAN access must not "
      "contain an address or subnet.";
  const std::string enable = R"({"enabled":true,"address":"10.0.0.5","allowed_network":"10.0.0.0/24"})";
  struct Case {
    const char* name;
    std::string method;
    std::string body;
    enum { None, NoCsrf, NoSession, Busy, Passwordless } setup;
    unsigned status;
    std::string answer;  // the whole body, or the start of a framework rejection
  };
  const std::vector<Case> cases = {
      {"unknown key", "POST", R"({"enabled":false,"port":1})", Case::None, 422, "Failed to deserialize"},
      {"no enabled", "POST", R"({"address":null})", Case::None, 422, "Failed to deserialize"},
      {"IPv6 address", "POST", R"({"enabled":true,"address":"fd00::5","allowed_network":"fd00::/64"})", Case::None,
       422, "Failed to deserialize"},
      {"invalid settings, checked before the lock", "POST",
       R"({"enabled":true,"address":"10.0.0.5","allowed_network":"10.1.0.0/24"})", Case::Busy, 422, message(invalid)},
      {"disabled with an address", "POST", R"({"enabled":false,"address":"10.0.0.5"})", Case::None, 422,
       message(invalid)},
      {"lock held", "POST", enable, Case::Busy, 409,
       message("Another host action is in progress. Refresh status and try again.")},
      {"no CSRF header", "POST", enable, Case::NoCsrf, 403, message(UNAUTHORIZED)},
      {"no session", "GET", "", Case::NoSession, 401, message(UNAUTHORIZED)},
      {"address not on this host", "POST",
       R"({"enabled":true,"address":"192.168.77.5","allowed_network":"192.168.77.0/24"})", Case::None, 503,
       message("The LAN address is unavailable or its administration port is already in use. Local administration "
               "remains available.")},
      // Last: the credential stays passwordless from here on.
      {"enabling without a password", "POST", enable, Case::Passwordless, 409,
       message("Home-network administration requires an administration password. Local access remains available.")},
  };
  for (const auto& row : cases) {
    std::optional<platform::runtime::SemaphorePermit> held;
    if (row.setup == Case::Busy) held.emplace(*server_->administration().host_action.try_acquire());
    if (row.setup == Case::Passwordless) server_->administration().authentication.set_local_without_password();
    const auto saved_cookie = cookie_;
    if (row.setup == Case::NoSession) cookie_ = "other=1";
    const auto answer = send(row.method, row.body, row.setup != Case::NoCsrf);
    cookie_ = saved_cookie;
    EXPECT_EQ(answer.status(), row.status) << row.name << "\n" << answer.raw;
    EXPECT_TRUE(answer.body().starts_with(row.answer)) << row.name << "\n" << answer.body();
    EXPECT_EQ(nlohmann::json::parse(send("GET").body())["active"], false) << row.name << ": nothing changed";
  }
  // Disabling stays possible without a password.
  EXPECT_EQ(send("POST", R"({"enabled":false})").status(), 200u);
}

}  // namespace lan_handlers

}  // namespace web_admin_server_test
