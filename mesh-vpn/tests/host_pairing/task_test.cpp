// The account-linking task's loop on the virtual clock, with scripted passes: the back-off
// after failures, no pause after a pass with nothing to link, a completed link handed to
// the waiting administration with the display file gone, and cancellation at any wait.

#include <gtest/gtest.h>

#include <deque>

#include "host_pairing/files.hpp"
#include "host_pairing/task.hpp"
#include "platform/runtime/time.hpp"
#include "relay_lib/crypto/asym_crypt.hpp"
#include "test_support/captured_log.hpp"
#include "test_support/runtime.hpp"
#include "test_support/temporary_folder.hpp"

namespace mesh_vpn::host_pairing {
namespace {

namespace rt = platform::runtime;
using std::chrono::seconds;

enum class Step : std::uint8_t { Fail, Nothing, Link, Hang };

struct LinkTaskFixture : ::testing::Test {
  test_support::TemporaryFolder folder{"link-task-"};
  platform::ManualClock clock;
  HostPairingControl control{clock};
  rt::CancellationToken token;
  int notified = 0;
  std::deque<Step> script;
  std::vector<platform::Duration> starts;  // when each pass began, from the loop's start

  LinkTaskFixture() { EXPECT_TRUE(control.configure(folder.path())); }

  static config::VantorelHostConfig link(std::uint8_t tag) {
    config::VantorelHostConfig linked;
    linked.host_id[15] = tag;
    linked.display_name = "Home";
    return linked;
  }
  // Runs the loop over the script; once the script is used up, the next pass cancels.
  VpnResult<void> run() {
    return test_support::run_on_virtual_clock([&]() -> rt::Task<VpnResult<void>> {
      const platform::Instant begin = rt::now();
      std::uint8_t links = 0;
      LinkPass pass = [&]() -> rt::Task<VpnResult<LinkOutcome>> {
        starts.push_back(rt::now() - begin);
        if (script.empty()) token.cancel();
        const Step step = script.empty() ? Step::Hang : script.front();
        if (!script.empty()) script.pop_front();
        if (step == Step::Fail) co_return std::unexpected(pairing_error("pairing API response interrupted"));
        if (step == Step::Link) co_return LinkOutcome{link(++links)};
        if (step == Step::Hang) {
          auto forever = rt::sleep(std::chrono::hours(24));
          co_await forever;
        }
        co_return LinkOutcome{};
      };
      auto looping = run_passes(control, std::move(pass), token, [this] { ++notified; });
      co_return co_await std::move(looping);
    });
  }
};

TEST_F(LinkTaskFixture, FailedPassesBackOffAndAnyOtherEndResetsTheDelay) {
  test_support::CapturedLog log("off,mesh_vpn=warn");
  script = {Step::Fail, Step::Fail, Step::Fail, Step::Fail, Step::Fail, Step::Fail, Step::Fail,
            Step::Nothing, Step::Nothing, Step::Fail};
  ASSERT_TRUE(run());
  // Waits of 1, 2, 4, 8, 16, 30, 30 s; nothing to link: the next pass at once; then 1 s again.
  const std::vector<platform::Duration> expected = {seconds(0),  seconds(1),  seconds(3),  seconds(7),
                                                    seconds(15), seconds(31), seconds(61), seconds(91),
                                                    seconds(91), seconds(91), seconds(92)};
  EXPECT_EQ(starts, expected);
  const auto lines = log.lines();
  ASSERT_EQ(lines.size(), 8u);
  EXPECT_EQ(lines[0],
            "WARN mesh_vpn::host_pairing Vantorel account registration API interrupted error=service state error: "
            "pairing API response interrupted");
}

TEST_F(LinkTaskFixture, ACompletedLinkReachesTheWaiterAndRemovesTheDisplay) {
  ASSERT_TRUE(display::save(folder.path(), {"", "0427", *platform::uuid::parse("0b7d3c52-9a1e-4f6b-8c2d-3e4f5a6b7c8d"),
                                            *unix_time() + 300}));
  Pending shown;
  shown.verification_code = "0427";
  shown.deadline = clock.now() + seconds(300);
  control.publish_pending(shown);
  script = {Step::Link, Step::Link};
  std::optional<config::VantorelHostConfig> taken;
  ASSERT_TRUE(run());
  EXPECT_EQ(starts.size(), 3u);
  EXPECT_EQ(starts.back(), seconds(0));  // the task goes on serving after a link
  EXPECT_FALSE(std::filesystem::exists(folder / DISPLAY_FILE_NAME));
  EXPECT_FALSE(control.snapshot());
  // Nobody took the first link: the waiter gets the second.
  taken = test_support::run_current_thread([&]() { return control.wait_linked(); });
  EXPECT_EQ(taken, link(2));
  EXPECT_EQ(notified, 3);  // two links and the cancellation
}

TEST_F(LinkTaskFixture, CancellationDuringTheBackOffEndsCleanly) {
  test_support::CapturedLog log("off,mesh_vpn=error");
  Pending shown;
  shown.verification_code = "0427";
  shown.deadline = clock.now() + seconds(300);
  control.publish_pending(shown);
  const auto outcome = test_support::run_on_virtual_clock([&]() -> rt::Task<VpnResult<void>> {
    LinkPass pass = []() -> rt::Task<VpnResult<LinkOutcome>> {
      co_return std::unexpected(pairing_error("pairing API response interrupted"));
    };
    auto looping = rt::spawn(run_passes(control, std::move(pass), token, [this] { ++notified; }));
    auto pause = rt::sleep(std::chrono::milliseconds(500));
    co_await pause;
    token.cancel();
    auto joined = co_await std::move(looping);
    co_return std::move(*joined);
  });
  ASSERT_TRUE(outcome);
  EXPECT_FALSE(control.snapshot());
  EXPECT_EQ(notified, 1);
  EXPECT_TRUE(log.lines().empty());
}

TEST_F(LinkTaskFixture, AClientThatCannotBeBuiltStopsTheTaskWithAnErrorLine) {
  test_support::CapturedLog log("off,mesh_vpn=error");
  auto key = relay_lib::crypto::AsymCrypt::generate_key_pair_signing().first;
  test_support::run_current_thread([&]() {
    return run_with_client(std::make_shared<HostPairingControl>(clock),
                           std::unexpected(pairing_error("pairing API client unavailable")), token, key, {},
                           [this] { ++notified; });
  });
  EXPECT_EQ(log.lines(), std::vector<std::string>{"ERROR mesh_vpn::controller Vantorel registration API stopped "
                                                  "error=service state error: pairing API client unavailable"});
  EXPECT_EQ(notified, 1);
}

}  // namespace
}  // namespace mesh_vpn::host_pairing
