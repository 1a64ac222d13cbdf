// The admission tasks on several worker threads: concurrent Home requests of one identity
// end in one session, the retirement task keeps up with replacements of two devices while
// they happen, and concurrent classic requests of one client share one lease.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "../admission/admission_fixtures.hpp"
#include "../service_home/home_service_rig.hpp"
#include "platform/runtime/join_handle.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/runtime/time.hpp"
#include "service/classic/admission.hpp"
#include "service/home/retirement.hpp"
#include "test_support/co_assert.hpp"

namespace mesh_vpn::service {
namespace {

namespace rt = platform::runtime;
using namespace std::chrono_literals;
using Op = mesh_vpn::home::HomeAdmissionOperation;

// What one race test shares between its tasks. Both fakes write to the same journal, so their
// calls end up in one list. Members are initialized in the order of declaration, so journal must
// stay above mesh and device, which take it in their initializers. The admission pointer is null
// until race_scene fills it.
struct RaceScene {
  std::shared_ptr<home::testing::Journal> journal = std::make_shared<home::testing::Journal>();
  std::shared_ptr<home::testing::FakeHomeMesh> mesh = std::make_shared<home::testing::FakeHomeMesh>(journal);
  std::shared_ptr<home::testing::FakeHomeDevice> device =
      std::make_shared<home::testing::FakeHomeDevice>(journal);
  std::shared_ptr<admission::GatewayAdmission> admission;
  platform::Instant endpoint_expiry = rt::now() + 1h;

  // Each request gets its own bundle, but the device, mesh and admission in it are shared, and
  // that sharing is what makes the requests compete. Only the network check is new for each call.
  home::HomeAdmissionServices services() const {
    return home::HomeAdmissionServices{device, admission, mesh,
                                       std::make_shared<home::testing::PassingNetworkCheck>(), nullptr};
  }
};

rt::Task<RaceScene> race_scene() {
  RaceScene scene;
  const std::vector<std::string> listed = {admission::fixtures::identity(1),
                                           admission::fixtures::identity(2)};
  scene.admission = admission::GatewayAdmission::assemble(admission::fixtures::gateway_config(listed), false,
                                                          nullptr, admission::HomePasswordAccess::disabled());
  // The host policy is not among the arguments of assemble, so it is written afterwards, before
  // the scene is handed out and before any request can run.
  auto policy = co_await scene.admission->home().host_policy.write();
  *policy = mesh_vpn::home::testing::host_policy();
  co_return scene;
}

// Runs one Home request to its end as a task of its own. Identity number and request are passed by
// value because a spawned task outlives the statement that starts it; the scene is only pointed
// to, so the caller must join each task before the scene goes away. The session byte selects the
// endpoint the request comes with.
rt::Task<VpnResult<void>> race_admission(const RaceScene* scene, std::uint16_t who,
                                         mesh_vpn::home::HomeConnectRequest request,
                                         std::uint8_t session_byte) {
  home::HomeAdmissionServices services = scene->services();
  const auto endpoint = home_authorization::testing::endpoint(scene->endpoint_expiry, session_byte);
  auto running = home::process_home_admission(std::move(services), admission::fixtures::identity(who),
                                              std::move(request), endpoint);
  co_return co_await std::move(running);
}

// Counts whole lines that are equal to the given one, so "retire" does not match a longer line
// that merely contains it. The cast turns the signed result of std::count into the unsigned type
// the tests compare with.
std::size_t count_lines(const std::vector<std::string>& lines, std::string_view line) {
  return static_cast<std::size_t>(std::count(lines.begin(), lines.end(), line));
}

TEST(AdmissionServiceRaceTest, ConcurrentHomeRequestsOfOneIdentityEndInOneSession) {
  auto runtime = rt::Runtime::multi_thread({.worker_threads = 4, .thread_name = "home-admission-race"});
  runtime.block_on([]() -> rt::Task<void> {
    RaceScene scene = co_await race_scene();
    std::vector<rt::JoinHandle<VpnResult<void>>> runs;
    for (std::uint8_t attempt = 1; attempt <= 8; ++attempt) {
      // The eight requests differ in their attempt number but share identity and endpoint, so they
      // compete for a single session.
      runs.push_back(
          rt::spawn(race_admission(&scene, 1, home::testing::home_request(Op::Initial, attempt), 0x31)));
    }
    for (auto& run : runs) {
      auto ended = co_await run;
      CO_ASSERT_TRUE(ended.has_value());
      // Losing the race is not an error of the task: a rejected request is answered with a control
      // message and its run still returns success. The journal lines below tell winners from
      // losers.
      EXPECT_TRUE(ended->has_value());
    }
    const std::vector<std::string> lines = scene.journal->lines();
    // One acceptance and seven rejections account for all eight requests whatever their order. The
    // single "prepare" shows that the losers never got as far as preparing the device.
    EXPECT_EQ(count_lines(lines, "prepare"), 1u);
    EXPECT_EQ(count_lines(lines, "home accepted Available"), 1u);
    EXPECT_EQ(count_lines(lines, "control rejected ReconnectRequired: Reconnect to the current Home session"),
              7u);
    EXPECT_TRUE((co_await scene.admission->by_identity(admission::fixtures::identity(1))) != nullptr);
    // Only the winner's address is missing from the pool, so no rejected request has kept one.
    EXPECT_EQ(scene.admission->address_pool()->free_count(), admission::CLIENT_ADDRESS_COUNT - 1);
  }());
}

// One device replacing its session over and over, from alternating endpoints.
rt::Task<void> replace_repeatedly(const RaceScene* scene, std::uint16_t who, int rounds,
                                  std::vector<admission::ClientLeaseHandle>* replaced) {
  const std::string identity = admission::fixtures::identity(who);
  // Each device gets its own range of bytes: device 1 uses 100 to 120 and device 2 uses 200 to 220
  // with 20 rounds. The sum must stay within 255, so device 2 has room for 55 rounds, and from 100
  // rounds on device 1 would run into the range of device 2.
  const auto base = static_cast<std::uint8_t>(who * 100);
  const auto initial = home::testing::home_request(Op::Initial, base);
  CO_ASSERT_TRUE((co_await race_admission(scene, who, initial, base)).has_value());
  for (int round = 1; round <= rounds; ++round) {
    // A Replace has to name the session it replaces, so the current lease is looked up anew in
    // each round. The handle is also kept, so that the test can inspect the old authorization
    // after its replacement.
    admission::ClientLeaseHandle current = co_await scene->admission->by_identity(identity);
    CO_ASSERT_TRUE(current != nullptr);
    auto replace = home::testing::home_request(Op::Replace, static_cast<std::uint8_t>(base + round));
    replace.session_id = current->authorization()->admission().session_id;
    // A value here means only that the run ended without an error, which is also true of a
    // rejected request. That the replacements really happened is shown later by the retire count
    // and the cancelled leases.
    CO_ASSERT_TRUE(
        (co_await race_admission(scene, who, replace, static_cast<std::uint8_t>(base + round))).has_value());
    replaced->push_back(std::move(current));
  }
}

TEST(AdmissionServiceRaceTest, RetirementKeepsUpWithReplacementsWhileTheyHappen) {
  auto runtime = rt::Runtime::multi_thread({.worker_threads = 4, .thread_name = "home-retirement-race"});
  runtime.block_on([]() -> rt::Task<void> {
    RaceScene scene = co_await race_scene();
    rt::CancellationToken cancellation;
    // Retirement starts before the first session exists, so it has to notice sessions that are
    // replaced while it is running.
    auto retirement = rt::spawn(home::retire_home_forwarders(scene.device, scene.admission, cancellation));
    // There is one list per device, each written by one task, so no lock is needed. The test reads
    // them only after joining both tasks.
    std::vector<admission::ClientLeaseHandle> replaced[2];
    auto first = rt::spawn(replace_repeatedly(&scene, 1, 20, &replaced[0]));
    auto second = rt::spawn(replace_repeatedly(&scene, 2, 20, &replaced[1]));
    co_await first;
    co_await second;
    // Every replaced session is retired soon after; the current ones stay.
    for (int waited = 0; waited < 1000; ++waited) {
      std::size_t retired = 0;
      {
        // The inner block releases the read guard before the sleep. Held any longer, it would keep
        // the lease maps locked while retirement has to remove entries from them.
        auto maps = co_await scene.admission->leases().read();
        retired = maps->retired_sessions().size();
      }
      // Two devices with 20 replacements each make 40 retirements. An empty list alone could also
      // be seen before the last journal line is written, so both conditions must hold. The loop
      // gives up after 1000 waits of 10 ms, about ten seconds, and the check after it then reports
      // the count.
      if (retired == 0 && count_lines(scene.journal->lines(), "retire") == 40) break;
      co_await rt::sleep(10ms);
    }
    EXPECT_EQ(count_lines(scene.journal->lines(), "retire"), 40u);
    for (const auto& leases : replaced) {
      EXPECT_EQ(leases.size(), 20u);
      for (const auto& lease : leases) EXPECT_TRUE(lease->authorization()->is_cancelled());
    }
    const std::uint16_t devices[] = {1, 2};
    for (const std::uint16_t who : devices) {
      const auto current = co_await scene.admission->by_identity(admission::fixtures::identity(who));
      CO_ASSERT_TRUE(current != nullptr);
      EXPECT_TRUE(current->authorization()->ensure_live().has_value());
    }
    // With nothing left to retire the task still waits for more work; it ends only through the
    // cancellation, and then with success.
    EXPECT_FALSE(retirement.is_finished());
    cancellation.cancel();
    auto ended = co_await retirement;
    CO_ASSERT_TRUE(ended.has_value());
    EXPECT_TRUE(ended->has_value());
  }());
}

// A Home send of the old session that is in flight (a directory delivery, say): it holds
// the send guard until its step ends.
rt::Task<void> send_in_flight(home_authorization::HomeSendGuard guard, rt::Notify* never,
                              home::testing::Journal* order) {
  // The lambda captures nothing and takes the pointer as a parameter, which is copied into the
  // coroutine frame. The coroutine thus does not depend on the closure object.
  auto blocked = [](rt::Notify* notify) -> rt::Task<VpnResult<bool>> {
    co_await notify->notified();
    co_return true;
  };
  rt::Task<VpnResult<bool>> step = blocked(never);
  // Nobody ever notifies never, so the step cannot finish by itself. The task can go on only if
  // wait gives up the step when the session ends.
  auto waiting = guard.wait<bool>(std::move(step));
  auto ended = co_await std::move(waiting);
  // The guard is a parameter and is destroyed only after the body ends, so this line is written
  // while the send still counts as in flight. That fixes its place before "replaced".
  order->add(ended ? "sent" : "send ended: " + to_string(ended.error()));
}

TEST(AdmissionServiceRaceTest, AReplaceWaitsUntilTheOldSessionsSendInFlightHasEnded) {
  auto runtime = rt::Runtime::multi_thread({.worker_threads = 4, .thread_name = "home-replace-drain"});
  runtime.block_on([]() -> rt::Task<void> {
    RaceScene scene = co_await race_scene();
    const auto initial = home::testing::home_request(Op::Initial, 1);
    CO_ASSERT_TRUE((co_await race_admission(&scene, 1, initial, 0x31)).has_value());
    const admission::ClientLeaseHandle lease =
        co_await scene.admission->by_identity(admission::fixtures::identity(1));
    CO_ASSERT_TRUE(lease != nullptr);
    // The send has to begin before the Replace is issued; otherwise there would be nothing in
    // flight for the Replace to wait for.
    auto guard = co_await lease->authorization()->begin_send();
    CO_ASSERT_TRUE(guard.has_value());
    rt::Notify never;
    home::testing::Journal order;
    // The task gets pointers to never and order, both locals of this coroutine, so it must be
    // joined before they go out of scope.
    auto sending = rt::spawn(send_in_flight(std::move(*guard), &never, &order));

    auto replace = home::testing::home_request(Op::Replace, 2);
    replace.session_id = lease->authorization()->admission().session_id;
    // This returns only once the old guard is released. If ending the session did not interrupt
    // the blocked step, the test would hang here instead of failing a check.
    auto replaced = co_await race_admission(&scene, 1, replace, 0x32);
    order.add(replaced ? "replaced" : "replace failed: " + to_string(replaced.error()));
    co_await sending;
    const std::vector<std::string> expected = {
        "send ended: " + to_string(VpnError::home_readmission_required()), "replaced"};
    EXPECT_EQ(order.lines(), expected);
  }());
}

// Records the tunnel address of each Accepted message and reports success for every send. Other
// messages and undecodable payloads leave no entry, so a rejection shows up as a missing address.
// send_control is const, hence the mutable members, and the lock is needed because the requests
// run on several threads.
class CountingControlSender final : public ControlSender {
 public:
  rt::Task<VpnResult<void>> send_control(std::string, std::vector<std::uint8_t> payload) const override {
    const platform::ByteView bytes(payload.data(), payload.size());
    auto message = control::classic::decode(bytes);
    // No suspension follows while the lock is held, so the mutex is released on the thread that
    // took it.
    std::lock_guard lock(lock_);
    if (message && *message) {
      if (const auto* accepted = std::get_if<control::classic::Accepted>(&**message)) {
        accepted_.push_back(platform::net::to_string(accepted->tunnel_ipv4));
      }
    }
    co_return VpnResult<void>();
  }
  std::vector<std::string> accepted() const {
    std::lock_guard lock(lock_);
    return accepted_;
  }

 private:
  mutable std::mutex lock_;
  mutable std::vector<std::string> accepted_;
};

TEST(AdmissionServiceRaceTest, ConcurrentClassicRequestsOfOneClientShareOneLease) {
  auto runtime = rt::Runtime::multi_thread({.worker_threads = 4, .thread_name = "classic-admission-race"});
  runtime.block_on([]() -> rt::Task<void> {
    // The password in the requests has to fit this hash. Its cost settings, m=8,t=1,p=1, are very
    // low for Argon2, so a check takes little time.
    auto access = *admission::HomePasswordAccess::create(
        "$argon2id$v=19$m=8,t=1,p=1$Zml4ZWRzYWx0MTIzNDU2Nw$Wlen3lFbl9tg/ebZ7BRzIqaAJNu+m82spHxIuqVAP80");
    auto gateway = admission::GatewayAdmission::assemble(
        admission::fixtures::gateway_config({admission::fixtures::identity(1)}), true, nullptr, access);
    auto sender = std::make_shared<CountingControlSender>();
    auto telemetry = telemetry::Telemetry::create(platform::system_clock());
    std::vector<rt::JoinHandle<void>> runs;
    for (int k = 0; k < 8; ++k) {
      control::classic::ConnectRequest request;
      // A zero address with prefix length 0 covers the whole address family, so each request asks
      // for all IPv4 and all IPv6 traffic.
      const platform::net::IpNet v4_default(platform::net::IpAddr::v4(0), 0);
      const platform::net::IpNet v6_default(platform::net::IpAddr::v6({}), 0);
      request.routes.push_back(v4_default);
      request.routes.push_back(v6_default);
      request.password = platform::SecretString("correct horse battery");
      runs.push_back(rt::spawn(classic::process_admission_request(sender, admission::fixtures::identity(1),
                                                                  std::move(request), gateway, telemetry)));
    }
    for (auto& run : runs) co_await run;
    // All eight requests must be accepted, and with the same address. Since the entries are equal,
    // the comparison does not depend on the order in which the tasks finish, and the pool below
    // confirms that only one address was taken.
    const std::vector<std::string> accepted(8, "10.77.0.2");
    EXPECT_EQ(sender->accepted(), accepted);
    EXPECT_EQ(gateway->address_pool()->free_count(), admission::CLIENT_ADDRESS_COUNT - 1);
    EXPECT_EQ(telemetry->dropped.load(), 0u);
  }());
}

}  // namespace
}  // namespace mesh_vpn::service
