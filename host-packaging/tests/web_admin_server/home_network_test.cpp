#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/runtime/runtime.hpp"
#include "server_fixture.hpp"
#include "web_admin/handlers/home_network.hpp"

namespace web_admin_server_test {

namespace home_network {

using vantorel_host::web_admin::BackendState;

std::string message(std::string_view text) { return nlohmann::ordered_json{{"message", text}}.dump(); }

class HomeNetworkHandlers : public ::testing::Test {
 protected:
  void SetUp() override { std::tie(cookie_, csrf_) = server_.sign_in(); }
  Answer send(std::string_view method, std::string_view body = {}, bool with_csrf = true, bool signed_in = true) {
    std::string text = std::string(method) + " /api/home-network HTTP/1.1\r\nHost: " + server_.host() +
                       "\r\nOrigin: http://" + server_.host() + "\r\n";
    if (signed_in) text += "Cookie: " + cookie_ + "\r\n";
    if (with_csrf) text += "X-Vantorel-Csrf: " + csrf_ + "\r\n";
    if (!body.empty()) {
      text += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
    }
    return exchange(server_.port(), text + "\r\n" + std::string(body));
  }
  static bool await(const std::function<bool()>& condition) {
    for (int i = 0; i < 3000 && !condition(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return condition();
  }

  AdministrationServer server_;
  std::string cookie_;
  std::string csrf_;
};

TEST_F(HomeNetworkHandlers, ListsTheUsableConnections) {
  EXPECT_EQ(send("GET").body(), "[]");
  server_.home_network().set_connections(
      std::vector<vantorel_host::web_admin::home_network::Connection>{{"en0", "Ethernet"}, {"en1", "en1"}});
  EXPECT_EQ(send("GET").body(), R"([{"interface":"en0","name":"Ethernet"},{"interface":"en1","name":"en1"}])");
  server_.home_network().set_connections(std::unexpected(std::string("Home network setup failed: no interfaces")));
  const auto failed = send("GET");
  EXPECT_EQ(failed.status(), 503u);
  EXPECT_EQ(failed.body(), message("Home network setup failed: no interfaces"));
  const auto refused = send("GET", {}, false, false);
  EXPECT_EQ(refused.status(), 401u);
  EXPECT_EQ(refused.body(), message("Sign in to view this host\u2019s connections."));
  {
    auto held = server_.administration().host_action.try_acquire();
    EXPECT_EQ(send("GET").status(), 503u) << "the listing never takes the host-action lock";
  }
}

TEST_F(HomeNetworkHandlers, ChoosingTheNetwork) {
  const std::string suffix = ". Connect to your home Wi-Fi or Ethernet, then refresh connections here.";
  struct Case {
    const char* name;
    std::string body;
    enum { None, NoCsrf, Busy, Unreadable } setup;
    unsigned status;
    std::string answer;  // the whole body, or the start of a framework rejection; empty: the Status
    std::optional<std::string> asked;
    int saves;
  };
  const std::vector<Case> cases = {
      {"automatic", "{}", Case::None, 200, "", "", 1},
      {"automatic again, the same network", R"({"interface":null})", Case::None, 200, "", "", 1},
      {"named", R"({"interface":"en1"})", Case::None, 200, "", "en1", 2},
      {"unusable name", R"({"interface":"utun3"})", Case::None, 422,
       message("Home network setup failed: no usable home network connection" + suffix), "utun3", 2},
      {"extra key", R"({"interface":null,"x":1})", Case::None, 422, "Failed to deserialize", std::nullopt, 2},
      {"not authorized", "{}", Case::NoCsrf, 403, message("This network change could not be authorized."),
       std::nullopt, 2},
      {"lock held", "{}", Case::Busy, 409, message("Another host action is in progress. Try again when it finishes."),
       std::nullopt, 2},
      {"settings unreadable", "{}", Case::Unreadable, 500, message("The host settings could not be read."), "", 2},
  };
  for (const auto& row : cases) {
    std::optional<platform::runtime::SemaphorePermit> held;
    if (row.setup == Case::Busy) held.emplace(*server_.administration().host_action.try_acquire());
    server_.home_network().set_unreadable(row.setup == Case::Unreadable);
    const auto before = server_.home_network().asked();
    const auto answer = send("POST", row.body, row.setup != Case::NoCsrf);
    EXPECT_EQ(answer.status(), row.status) << row.name << "\n" << answer.raw;
    if (row.answer.empty()) {
      EXPECT_EQ(nlohmann::json::parse(answer.body())["csrf"], "") << row.name;
    } else {
      EXPECT_TRUE(answer.body().starts_with(row.answer)) << row.name << "\n" << answer.body();
    }
    EXPECT_EQ(server_.home_network().asked(), row.asked ? row.asked : before) << row.name;
    EXPECT_EQ(server_.host_settings().saves(), row.saves) << row.name;
  }
  EXPECT_EQ(server_.host_settings().confirmed().home_interface, "en1");
}

TEST_F(HomeNetworkHandlers, TheWatcherRefreshesAfterEachChange) {
  auto& network = server_.home_network();
  auto& administration = server_.administration();
  // The server runs the watcher beside its listeners.
  // One pass: wait until it has refreshed and given the lock back.
  const auto pass = [&](int count) {
    network.change();
    return await([&] {
      if (network.refreshes() < count) return false;
      return administration.host_action.try_acquire().has_value();
    });
  };
  struct Case {
    const char* name;
    BackendState before;
    std::optional<std::string> detected;
    int saves;
    int starts;
  };
  const std::vector<Case> cases = {
      {"stopped, a new network: saved, not started", BackendState::Stopped, "en0", 1, 0},
      {"failed, the same network: started again", BackendState::Failed, "en0", 1, 1},
      {"failed, detection fails: nothing saved or started", BackendState::Failed, std::nullopt, 1, 1},
      {"stopped, the same network: nothing", BackendState::Stopped, "en0", 1, 1},
  };
  int refreshes = 0;
  for (const auto& row : cases) {
    server_.publish(row.before);
    network.set_detected(row.detected);
    ASSERT_TRUE(pass(++refreshes)) << row.name;
    EXPECT_EQ(server_.host_settings().saves(), row.saves) << row.name;
    EXPECT_EQ(server_.backend().starts(), row.starts) << row.name;
  }
  // Changes that can no longer be followed end the watcher with their error, without a pass.
  network.change("Home network setup failed: routing socket closed");
  const auto ended = server_.wait_for_end();
  ASSERT_TRUE(ended);
  EXPECT_EQ(*ended, std::unexpected(std::string("Home network setup failed: routing socket closed")));
  EXPECT_EQ(network.refreshes(), refreshes);
}

}  // namespace home_network

}  // namespace web_admin_server_test
