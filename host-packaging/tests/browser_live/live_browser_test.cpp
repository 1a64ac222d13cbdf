// The administration page of a whole host in a real browser: the live-host fixture (test home
// network, maker's service double, test relay, backend controller running the service, the
// page over the program's host views) and a test device that scans the page's QR code with
// zbar, driven by the node suite
// (browser/live_suite.mjs) in Debian's chromium through playwright-core. The suite asks for the
// device's steps over its standard output, one JSON object a line, and gets one JSON object
// back on its standard input once the step is done.

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "../browser/node_suite.hpp"
#include "live_host/live_host.hpp"
#include "platform/runtime/runtime.hpp"
#include "test_device/test_device.hpp"
#include "test_support/captured_log.hpp"
#include "test_support/private_network.hpp"
#include "test_support/temporary_folder.hpp"

namespace live_browser_test {

namespace rt = platform::runtime;
using browser_suite_test::NodeSuite;
using namespace std::chrono_literals;

// Generous: a whole host and a browser on a loaded machine.
constexpr auto SUITE_BOUND = std::chrono::minutes(6);
constexpr auto STEP_BOUND = std::chrono::seconds(90);

const std::filesystem::path SUITE_FOLDER = std::filesystem::path(VANTOREL_SOURCE_DIR) / "host-packaging/tests/browser";

// A loopback listener on the page's port, as the program's session preparation makes it.
int page_listener() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(live_host::PAGE_PORT);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 64) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// The text of the one QR code in the picture at `picture`, read by zbar as a phone's camera
// would; none when there is none.
std::optional<std::string> scan(const std::string& picture) {
  const std::string command = "zbarimg --quiet --raw -Sdisable -Sqrcode.enable '" + picture + "' 2>/dev/null";
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return std::nullopt;
  char buffer[512];
  while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) out += buffer;
  if (::pclose(pipe) != 0 || out.empty()) return std::nullopt;
  if (out.back() == '\n') out.pop_back();
  if (out.find('\n') != std::string::npos) return std::nullopt;
  return out;
}

// The device's side of the suite's steps; each answer is the step's result or its error.
class DeviceSteps {
 public:
  DeviceSteps(rt::Runtime& runtime, live_host::LiveHost& host) : runtime_(runtime), host_(host) {}

  nlohmann::json run(const nlohmann::json& command) {
    const auto step = command.value("do", "");
    if (step != "pair" && !device_) return {{"error", "no device: pairing did not begin"}};
    if (step == "pair") return pair(command.value("qr", ""), command.value("name", ""));
    if (step == "confirm") return outcome(runtime_.block_on(device_->confirm_pairing()));
    if (step == "admit") return admit();
    if (step == "fetch") return fetched(fetch(60s));
    if (step == "removed") return removed();
    return {{"error", "no such step: " + step}};
  }

  void stop() {
    if (!device_) return;
    runtime_.block_on([](test_device::TestDevice& device) -> rt::Task<void> {
      auto stopping = device.stop();
      co_await std::move(stopping);
    }(*device_));
    device_.reset();
  }

 private:
  static nlohmann::json outcome(const std::expected<void, std::string>& done) {
    return done ? nlohmann::json::object() : nlohmann::json{{"error", done.error()}};
  }

  // The device's fetch of the home's page through the host.
  test_device::CommandResult fetch(std::chrono::seconds limit) const {
    const std::string command = "curl -4 -sS --fail --max-time " + std::to_string(limit.count()) + " " +
                                live_host::HOME_PAGE_ADDRESS;
    return device_->run(command, limit + 30s);
  }

  // The device scans the picture of the page's QR code at `qr` and pairs with what it holds.
  nlohmann::json pair(const std::string& qr, std::string name) {
    const auto scanned = scan(qr);
    if (!scanned) return {{"error", "no QR code could be read in " + qr}};
    if (!device_) {
      auto started = runtime_.block_on(test_device::TestDevice::start(host_.device_options()));
      if (!started) return {{"error", started.error()}};
      device_ = std::move(*started);
    }
    auto code = runtime_.block_on(device_->begin_pairing(*scanned, std::move(name)));
    if (!code) return {{"error", code.error()}};
    return {{"scanned", *scanned}, {"code", *code}, {"identity", device_->identity()}};
  }

  static nlohmann::json fetched(const test_device::CommandResult& result) {
    if (result.status == 0 && result.output == live_host::HOME_PAGE) return nlohmann::json::object();
    return {{"error", "the home's page was not fetched (curl exit " + std::to_string(result.status) + "): " +
                          result.output}};
  }

  nlohmann::json admit() {
    auto admitted = runtime_.block_on(device_->admit(host_.identity()));
    if (!admitted) return {{"error", admitted.error()}};
    return fetched(fetch(60s));
  }

  // The removal reaches the host's admission soon after the page's answer: fetch until a
  // fetch fails.
  nlohmann::json removed() {
    const auto end = std::chrono::steady_clock::now() + STEP_BOUND;
    while (std::chrono::steady_clock::now() < end) {
      if (fetch(5s).status != 0) return nlohmann::json::object();
      std::this_thread::sleep_for(200ms);
    }
    return {{"error", "the removed device still fetches the home's page"}};
  }

  rt::Runtime& runtime_;
  live_host::LiveHost& host_;
  std::unique_ptr<test_device::TestDevice> device_;
};

TEST(LiveBrowserSuite, TheOwnerPairsAdmitsAndRemovesTheTestDeviceInChromium) {
  TEST_NEEDS_PRIVATE_NETWORK();
  ASSERT_TRUE(std::filesystem::exists("/usr/bin/chromium")) << "chromium is missing: run scripts/setup";
  ASSERT_TRUE(std::filesystem::exists("/usr/bin/zbarimg")) << "zbarimg is missing: run scripts/setup";
  ASSERT_TRUE(std::filesystem::exists(SUITE_FOLDER / "node_modules/playwright-core"))
      << "playwright-core is missing: run scripts/setup (npm ci in " << SUITE_FOLDER << ")";
  // The host's and the device's warnings and errors, shown when the run fails.
  test_support::CapturedLog log("warn");
  test_support::TemporaryFolder folder("live-browser-");
  // Made before the host, so a host that a failed check leaves goes while the runtime exists.
  auto runtime = rt::Runtime::multi_thread({});
  auto prepared = live_host::LiveHost::prepare(folder.path());
  ASSERT_TRUE(prepared.has_value()) << prepared.error();
  std::unique_ptr<live_host::LiveHost> host = std::move(*prepared);
  const int listener = page_listener();
  ASSERT_GE(listener, 0) << "cannot listen on the page's port";

  auto started = runtime.block_on(host->start(listener));
  ASSERT_TRUE(started.has_value()) << started.error();
  const auto screenshots = std::filesystem::current_path() / "browser-screenshots";
  std::filesystem::create_directories(screenshots);

  DeviceSteps device(runtime, *host);
  {
    const nlohmann::json settings = {{"port", live_host::PAGE_PORT}, {"screenshots", screenshots.string()}};
    NodeSuite suite({"node", (SUITE_FOLDER / "live_suite.mjs").string(), settings.dump()});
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
      suite.answer(device.run(command).dump());
    }
    EXPECT_TRUE(finished) << "the suite ended without finishing";
    EXPECT_EQ(suite.exit_status(), 0) << "the browser suite failed; its report is above";
  }
  device.stop();
  runtime.block_on(host->stop());
  host.reset();
  if (HasFailure()) {
    for (const auto& line : log.lines()) std::cout << line << "\n";
  }
}

}  // namespace live_browser_test
