#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "server_fixture.hpp"

namespace web_admin_server_test {

namespace host_status {

using vantorel_host::web_admin::BackendState;

class AdministrationStatus : public ::testing::Test {
 protected:
  std::string request(std::string_view method, std::string_view path, const std::string& cookie,
                      const std::string& csrf = "") const {
    std::string text = std::string(method) + " " + std::string(path) + " HTTP/1.1\r\nHost: " + server_.host() +
                       "\r\nOrigin: http://" + server_.host() + "\r\n";
    if (!cookie.empty()) text += "Cookie: " + cookie + "\r\n";
    if (!csrf.empty()) text += "X-Vantorel-Csrf: " + csrf + "\r\n";
    return text + "\r\n";
  }
  Answer send(std::string_view method, std::string_view path, const std::string& cookie, const std::string& csrf = "") {
    return exchange(server_.port(), request(method, path, cookie, csrf));
  }
  // Waits with a generous bound until the backend was asked to start `count` times.
  bool await_starts(int count) {
    for (int i = 0; i < 3000 && server_.backend().starts() < count; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return server_.backend().starts() >= count;
  }

  AdministrationServer server_;
};

TEST_F(AdministrationStatus, DocumentHasItsKeysInOrder) {
  const auto [cookie, csrf] = server_.sign_in();
  const auto answer = send("GET", "/api/status", cookie, csrf);
  ASSERT_EQ(answer.status(), 200u) << answer.raw;
  EXPECT_EQ(answer.header("Content-Type"), "application/json");
  const auto status = nlohmann::ordered_json::parse(answer.body());
  std::vector<std::string> keys;
  for (const auto& [key, value] : status.items()) keys.push_back(key);
  const std::vector<std::string> expected = {
      "host_name", "host_name_max_bytes", "home_network", "state", "message", "state_revision", "identity", "relays",
      "bytes_sent", "bytes_received", "administration_url", "allowed_network", "pairing_code_command", "dns_servers",
      "host_access", "host_forwarding", "startup", "account_linked", "pending_account_pairing", "home_pairing",
      "pairing_error", "password_access", "file_sharing_enabled", "file_transfer_frames_refused",
      "lan_administration_url", "support_report", "csrf"};
  EXPECT_EQ(keys, expected);
  EXPECT_EQ(status["state"], "stopped");
  EXPECT_EQ(status["csrf"], "") << "a read never hands out the token";
  EXPECT_EQ(status["host_name_max_bytes"], 48);
  EXPECT_EQ(status["startup"], "macos_sign_in");
  EXPECT_EQ(status["administration_url"], "http://" + server_.host());
  EXPECT_EQ(status["home_network"].dump(), R"({"interface":null,"networks":[],"resolver":null})");
  for (const char* absent : {"allowed_network", "pairing_code_command", "lan_administration_url", "support_report"}) {
    EXPECT_TRUE(status[absent].is_null()) << absent;
  }

  server_.publish(BackendState::Failed);
  const auto failed = nlohmann::ordered_json::parse(send("GET", "/api/status", cookie, csrf).body());
  EXPECT_EQ(failed["state"], "error");
  EXPECT_EQ(failed["support_report"],
            "Vantorel host report\nversion=0.2.31-1\nplatform=macos\nstate=error\nstage=backend\n"
            "message=The host reported a startup or runtime failure.");
}

TEST_F(AdministrationStatus, LifecycleRefusals) {
  const auto [cookie, csrf] = server_.sign_in();
  EXPECT_EQ(send("GET", "/api/status", "").status(), 401u);
  EXPECT_EQ(send("POST", "/api/stop", "").status(), 401u);
  EXPECT_EQ(send("POST", "/api/start", cookie).status(), 403u) << "no CSRF header";
  {
    auto busy = server_.administration().host_action.try_acquire();
    ASSERT_TRUE(busy);
    const auto refused = send("POST", "/api/start", cookie, csrf);
    EXPECT_EQ(refused.status(), 409u);
    EXPECT_TRUE(refused.body().empty());
  }
  EXPECT_EQ(server_.backend().starts(), 0) << "a refused start never reaches the backend";
  const auto stopped = send("POST", "/api/stop", cookie, csrf);
  ASSERT_EQ(stopped.status(), 200u);
  EXPECT_EQ(nlohmann::ordered_json::parse(stopped.body())["state"], "stopped");
}

TEST_F(AdministrationStatus, StartAnswersOnceRunningOr503OnFailure) {
  const auto [cookie, csrf] = server_.sign_in();
  struct Case {
    const char* name;
    BackendState outcome;
    unsigned status;
  };
  int starts = 0;
  for (const auto& row : {Case{"runs", BackendState::Running, 200}, Case{"fails", BackendState::Failed, 503}}) {
    server_.publish(BackendState::Stopped);
    const Connection connection(server_.port());
    connection.send(request("POST", "/api/start", cookie, csrf));
    ASSERT_TRUE(await_starts(++starts)) << row.name;
    server_.publish(BackendState::Preparing);
    server_.publish(row.outcome);
    const auto answer = connection.read_all();
    EXPECT_EQ(answer.status(), row.status) << row.name << "\n" << answer.raw;
    if (row.status == 200) {
      EXPECT_EQ(nlohmann::ordered_json::parse(answer.body())["state"], "running");
    }
  }
}

}  // namespace host_status

}  // namespace web_admin_server_test
