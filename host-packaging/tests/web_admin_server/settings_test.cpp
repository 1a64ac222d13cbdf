#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "server_fixture.hpp"
#include "web_admin/handlers/settings.hpp"

namespace web_admin_server_test {

namespace host_settings {

using vantorel_host::web_admin::BackendState;
using vantorel_host::web_admin::settings::HostAccess;

std::string message(std::string_view text) { return nlohmann::ordered_json{{"message", text}}.dump(); }

TEST(HostNameRule, AcceptsShortNamesWithoutControlCharacters) {
  using vantorel_host::web_admin::settings::trim;
  using vantorel_host::web_admin::settings::valid_host_name;
  std::string sixteen_three_byte;
  for (int i = 0; i < 16; ++i) sixteen_three_byte += "\u20ac";
  struct Case {
    std::string name;
    bool valid;
  };
  const std::vector<Case> cases = {
      {std::string(48, 'a'), true},  {std::string(49, 'a'), false}, {sixteen_three_byte, true},
      {sixteen_three_byte + "a", false}, {"Living room Mac", true},  {"", false},
      {" leading", false},           {"trailing\t", false},          {"\u00a0nbsp", false},
      {"in\tside", false},           {"line\nbreak", false},         {"del\u007f", false},
      {"next\u0085line", false},     {"caf\u00e9", true},
  };
  for (const auto& row : cases) EXPECT_EQ(valid_host_name(row.name), row.valid) << row.name;
  EXPECT_EQ(trim("\u3000 \t Home \u2029\n"), "Home");
  EXPECT_EQ(trim(" \u0085 "), "");
}

class SettingsHandlers : public ::testing::Test {
 protected:
  void SetUp() override { std::tie(cookie_, csrf_) = server_.sign_in(); }
  std::string request(std::string_view path, std::string_view body, bool with_csrf = true) const {
    std::string text = "POST " + std::string(path) + " HTTP/1.1\r\nHost: " + server_.host() + "\r\nOrigin: http://" +
                       server_.host() + "\r\nCookie: " + cookie_ + "\r\n";
    if (with_csrf) text += "X-Vantorel-Csrf: " + csrf_ + "\r\n";
    return text + "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
           std::string(body);
  }
  Answer send(std::string_view path, std::string_view body, bool with_csrf = true) {
    return exchange(server_.port(), request(path, body, with_csrf));
  }
  bool await(const std::function<bool()>& condition) {
    for (int i = 0; i < 3000 && !condition(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return condition();
  }

  AdministrationServer server_;
  std::string cookie_;
  std::string csrf_;
};

TEST_F(SettingsHandlers, ChangesAreSavedOnlyWhenTheyChangeSomething) {
  const auto ip = [](const char* text) { return *platform::net::parse_ip(text); };
  struct Case {
    const char* name;
    std::string path;
    std::string body;
    unsigned status;
    std::string answer;  // the whole body, or the start of a framework rejection; empty: the Status
    int saves;           // after the row, counted from the start
  };
  const std::string dns_refused = message(
      "Use unique, valid DNS server IP addresses. Unspecified, multicast and VPN tunnel addresses are not allowed.");
  const std::string name_refused = message("Choose a short host name without control characters.");
  const std::vector<Case> cases = {
      {"dns", "/api/dns", R"({"dns_servers":["1.1.1.1","2606:4700::1111"]})", 200, "", 1},
      {"dns again", "/api/dns", R"({"dns_servers":["1.1.1.1","2606:4700::1111"]})", 200, "", 1},
      {"dns reordered", "/api/dns", R"({"dns_servers":["2606:4700::1111","1.1.1.1"]})", 200, "", 2},
      {"dns duplicate", "/api/dns", R"({"dns_servers":["1.1.1.1","1.1.1.1"]})", 422, dns_refused, 2},
      {"dns five", "/api/dns", R"({"dns_servers":["1.1.1.1","1.0.0.1","8.8.8.8","8.8.4.4","9.9.9.9"]})", 422,
       dns_refused, 2},
      {"dns not an address", "/api/dns", R"({"dns_servers":["one"]})", 422, "Failed to deserialize", 2},
      {"dns extra key", "/api/dns", R"({"dns_servers":[],"x":1})", 422, "Failed to deserialize", 2},
      {"dns missing key", "/api/dns", R"({})", 422, "Failed to deserialize", 2},
      {"name trimmed", "/api/host-name", R"({"name":"  Study Mac \t"})", 200, "", 3},
      {"same name", "/api/host-name", R"({"name":"Study Mac"})", 200, "", 3},
      {"white space only", "/api/host-name", R"({"name":" \t "})", 422, name_refused, 3},
      {"tab inside", "/api/host-name", R"({"name":"Study\tMac"})", 422, name_refused, 3},
      {"49 bytes", "/api/host-name", R"({"name":")" + std::string(49, 'n') + R"("})", 422, name_refused, 3},
      {"48 bytes", "/api/host-name", R"({"name":")" + std::string(48, 'n') + R"("})", 200, "", 4},
      {"internet", "/api/access", R"({"host_access":"internet"})", 200, "", 5},
      {"internet again", "/api/access", R"({"host_access":"internet"})", 200, "", 5},
      {"another value", "/api/access", R"({"host_access":"everything"})", 422, "Failed to deserialize", 5},
      {"another key", "/api/access", R"({"access":"internet"})", 422, "Failed to deserialize", 5},
  };
  for (const auto& row : cases) {
    const auto answer = send(row.path, row.body);
    EXPECT_EQ(answer.status(), row.status) << row.name << "\n" << answer.raw;
    if (row.answer.empty()) {
      EXPECT_EQ(nlohmann::json::parse(answer.body())["csrf"], "") << row.name;
    } else {
      EXPECT_TRUE(answer.body().starts_with(row.answer)) << row.name << "\n" << answer.body();
    }
    EXPECT_EQ(server_.host_settings().saves(), row.saves) << row.name;
  }
  const auto confirmed = server_.host_settings().confirmed();
  EXPECT_EQ(confirmed.dns_servers, (std::vector{ip("2606:4700::1111"), ip("1.1.1.1")}));
  EXPECT_EQ(confirmed.host_name, std::string(48, 'n'));
  EXPECT_EQ(confirmed.host_access, HostAccess::Internet);
  EXPECT_EQ(server_.backend().starts(), 0) << "a stopped service stays stopped";
}

TEST_F(SettingsHandlers, Refusals) {
  const std::string dns = R"({"dns_servers":["9.9.9.9"]})";
  struct Case {
    const char* name;
    std::string path;
    std::string body;
    enum { NoCsrf, Busy, SaveFails, ConfirmFails } setup;
    unsigned status;
    std::string answer;
  };
  const std::vector<Case> cases = {
      {"dns without CSRF", "/api/dns", dns, Case::NoCsrf, 403, message("This settings request could not be authorized.")},
      {"name without CSRF", "/api/host-name", R"({"name":"x"})", Case::NoCsrf, 403,
       message("This name change could not be authorized.")},
      {"access without CSRF", "/api/access", R"({"host_access":"internet"})", Case::NoCsrf, 403,
       message("Sign in to your host before changing VPN access.")},
      {"dns busy", "/api/dns", dns, Case::Busy, 409,
       message("Another host action is in progress. Refresh status and try again.")},
      {"name busy", "/api/host-name", R"({"name":"x"})", Case::Busy, 409,
       message("Another host action is in progress. Try again when it finishes.")},
      {"access busy", "/api/access", R"({"host_access":"internet"})", Case::Busy, 409,
       message("Another host action is in progress. Refresh status and try again.")},
      {"save fails", "/api/dns", dns, Case::SaveFails, 507,
       message("Host settings could not be saved. Check storage and file permissions before trying again.")},
      {"confirm fails", "/api/dns", dns, Case::ConfirmFails, 500,
       message("Host settings were saved, but the current host configuration could not be updated. Restart the host "
               "service.")},
  };
  for (const auto& row : cases) {
    std::optional<platform::runtime::SemaphorePermit> held;
    if (row.setup == Case::Busy) held.emplace(*server_.administration().host_action.try_acquire());
    server_.host_settings().fail_save(row.setup == Case::SaveFails);
    server_.host_settings().fail_confirm(row.setup == Case::ConfirmFails);
    const auto answer = send(row.path, row.body, row.setup != Case::NoCsrf);
    EXPECT_EQ(answer.status(), row.status) << row.name << "\n" << answer.raw;
    EXPECT_EQ(answer.body(), row.answer) << row.name;
    EXPECT_EQ(server_.host_settings().confirmed(), ScriptedHostSettings::Values{}) << row.name << ": nothing confirmed";
  }
}

TEST_F(SettingsHandlers, ARunningServiceIsRestartedWithTheNewSettings) {
  struct Case {
    const char* name;
    std::string body;
    BackendState outcome;
    unsigned status;
  };
  const std::vector<Case> cases = {
      {"comes back", R"({"dns_servers":["9.9.9.9"]})", BackendState::Running, 200},
      {"fails to start", R"({"dns_servers":["1.1.1.1"]})", BackendState::Failed, 503},
  };
  int restarts = 0;
  for (const auto& row : cases) {
    server_.publish(BackendState::Running);
    const Connection connection(server_.port());
    connection.send(request("/api/dns", row.body));
    ASSERT_TRUE(await([&] { return server_.backend().stops() > restarts; })) << row.name;
    server_.publish(BackendState::Stopping);
    server_.publish(BackendState::Stopped);
    ASSERT_TRUE(await([&] { return server_.backend().starts() > restarts; })) << row.name;
    ++restarts;
    server_.publish(BackendState::Preparing);
    // The answer waits for the service.
    EXPECT_EQ(send("/api/access", R"({"host_access":"internet"})").status(), 409u) << row.name;
    server_.publish(row.outcome);
    const auto answer = connection.read_all();
    EXPECT_EQ(answer.status(), row.status) << row.name << "\n" << answer.raw;
    if (row.status == 503) {
      EXPECT_EQ(answer.body(), message("Host settings were saved, but the host could not reconnect. Refresh status, "
                                       "then start the host again."));
    }
  }
  EXPECT_EQ(server_.host_settings().saves(), 2) << "saved before restarting, also when the restart fails";
}

}  // namespace host_settings

}  // namespace web_admin_server_test
