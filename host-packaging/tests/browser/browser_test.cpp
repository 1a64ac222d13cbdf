// The administration page in a real browser: three administration servers with scripted
// backends (the password path, passwordless administration, and a host that also listens on
// a home-network address over HTTPS), and the node
// suite (suite.mjs beside this file) driving Debian's chromium through playwright-core. The
// suite asks for backend changes over its standard output, one JSON object a line, and is
// answered on its standard input once the change is made: "ok", the cookie of a session it
// asked for, or the token of a new setup link.

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "../web_admin_server/server_fixture.hpp"
#include "node_suite.hpp"
#include "test_support/net_namespace.hpp"
#include "test_support/private_network.hpp"
#include "web_admin/authentication.hpp"
#include "web_admin/claim/claim.hpp"
#include "web_admin/network/settings.hpp"

namespace browser_suite_test {

using web_admin_server_test::AdministrationServer;
using web_admin_server_test::exchange;
namespace web_admin = vantorel_host::web_admin;

// Generous: a whole browser run on a loaded machine.
constexpr auto SUITE_BOUND = std::chrono::minutes(8);
constexpr const char* LAN_ADDRESS = "10.0.0.5";
const std::string NONCE = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8";  // bytes 0 to 31

const std::filesystem::path SUITE_FOLDER = std::filesystem::path(VANTOREL_SOURCE_DIR) / "host-packaging/tests/browser";

// Issues a setup link as the launcher does and reads its token.
std::string issue_link(AdministrationServer& server) {
  const auto answer = exchange(server.port(), "GET /api/launcher?nonce=" + NONCE + " HTTP/1.1\r\nHost: " + server.host() +
                                                  "\r\nOrigin: http://" + server.host() + "\r\n\r\n");
  EXPECT_EQ(answer.status(), 200u);
  auto token = web_admin::claim::read(server.directory());
  return token && *token ? **token : std::string();
}

web_admin::BackendState state_named(const std::string& name) {
  if (name == "running") return web_admin::BackendState::Running;
  if (name == "starting") return web_admin::BackendState::Preparing;
  if (name == "stopping") return web_admin::BackendState::Stopping;
  if (name == "error") return web_admin::BackendState::Failed;
  return web_admin::BackendState::Stopped;
}

web_admin::HostView view_from(const nlohmann::json& fields) {
  web_admin::HostView view;
  view.host_name = fields.value("host_name", "Vantorel Home");
  view.account_linked = fields.value("account_linked", false);
  view.dns_servers = fields.value("dns_servers", std::vector<std::string>{});
  view.host_access = fields.value("host_access", "lan_only");
  if (fields.contains("file_sharing_enabled")) view.file_sharing_enabled = fields["file_sharing_enabled"].get<bool>();
  if (fields.contains("password_access_configured")) {
    view.password_access_configured = fields["password_access_configured"].get<bool>();
  }
  view.pending_account_pairing = nlohmann::ordered_json::parse(fields.value("pending_account_pairing", nlohmann::json()).dump());
  if (fields.contains("home_pairing")) view.home_pairing = nlohmann::ordered_json::parse(fields["home_pairing"].dump());
  view.devices = nlohmann::ordered_json::parse(fields.value("devices", nlohmann::json::array()).dump());
  return view;
}

std::vector<web_admin::devices::HostDevice> devices_from(const nlohmann::json& list) {
  std::vector<web_admin::devices::HostDevice> devices;
  for (const auto& device : list) {
    devices.push_back({device.value("identity", ""), device.value("display_name", ""), device.value("confirmed", false),
                       device.value("connected", false)});
  }
  return devices;
}

TEST(BrowserSuite, AdministrationPageInChromium) {
  TEST_NEEDS_PRIVATE_NETWORK();
  ASSERT_TRUE(std::filesystem::exists("/usr/bin/chromium")) << "chromium is missing: run scripts/setup";
  ASSERT_TRUE(std::filesystem::exists(SUITE_FOLDER / "node_modules/playwright-core"))
      << "playwright-core is missing: run scripts/setup --browser-suite (npm ci in " << SUITE_FOLDER << ")";

  AdministrationServer protected_host({}, {}, true);
  protected_host.share_devices();
  AdministrationServer passwordless_host({}, {}, true);
  // A host that also listens on a home-network address, over HTTPS.
  test_support::run_command("ip addr add " + std::string(LAN_ADDRESS) + "/24 dev lo 2>/dev/null");
  AdministrationServer lan_host({}, {}, true,
                                web_admin::network::Settings{true, platform::net::parse_ip(LAN_ADDRESS),
                                                             platform::net::parse_net("10.0.0.0/24")});
  const auto lan_bound = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!lan_host.administration().network.snapshot().active && std::chrono::steady_clock::now() < lan_bound) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(lan_host.administration().network.snapshot().active) << "the LAN listener did not start";
  const auto screenshots = std::filesystem::current_path() / "browser-screenshots";
  std::filesystem::create_directories(screenshots);

  const nlohmann::json settings = {
      {"protected", {{"port", protected_host.port()}, {"token", issue_link(protected_host)}}},
      {"passwordless", {{"port", passwordless_host.port()}, {"token", issue_link(passwordless_host)}}},
      {"lan", {{"port", lan_host.port()}, {"token", issue_link(lan_host)}, {"address", LAN_ADDRESS}}},
      {"screenshots", screenshots.string()},
  };
  NodeSuite suite({"node", (SUITE_FOLDER / "suite.mjs").string(), settings.dump()});

  const auto deadline = std::chrono::steady_clock::now() + SUITE_BOUND;
  bool finished = false;
  while (auto line = suite.next_line(deadline)) {
    const auto command = nlohmann::json::parse(*line, nullptr, false);
    if (command.is_discarded() || !command.is_object()) {
      std::cout << *line << "\n";  // the suite's own progress
      continue;
    }
    if (command.value("do", "") == "finished") {
      finished = true;
      break;
    }
    const auto name = command.value("host", "");
    auto& host = name == "passwordless" ? passwordless_host : name == "lan" ? lan_host : protected_host;
    const auto action = command.value("do", "");
    if (action == "issue-link") {
      // The launcher's proof again, after a refused link withdrew the one out.
      suite.answer(issue_link(host));
      continue;
    }
    if (action == "expire-session") {
      // A sign-in one session lifetime ago: the page meets a session whose time has run out.
      suite.answer(host.sign_in(std::chrono::steady_clock::now() - web_admin::SESSION_LIFETIME).first);
      continue;
    }
    // A view also sets the registry the device handlers read; "registry" sets only that, unseen
    // by the live stream, as a removal in another window whose live update is still to come.
    if (command.contains("view")) {
      host.devices().set_devices(devices_from(command["view"].value("devices", nlohmann::json::array())));
    }
    if (action == "publish") {
      if (command.contains("view")) host.backend().set_view(view_from(command["view"]));
      host.publish(state_named(command.value("state", "stopped")));
    }
    suite.answer("ok");
  }
  EXPECT_TRUE(finished) << "the suite ended without finishing";
  EXPECT_EQ(suite.exit_status(), 0) << "the browser suite failed; its report is above";
}

}  // namespace browser_suite_test
