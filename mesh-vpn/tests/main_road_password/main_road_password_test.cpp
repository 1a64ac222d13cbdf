// The main road with password access: the owner turns the access password on in the host's
// administration, and devices that were never paired are admitted with it across the relay
// mesh (the relay in a namespace of its own). A wrong password is refused with the host's
// text; an admitted device fetches a file byte-exact and resolves a home name through Home
// DNS. When the owner changes the password, and again when they turn password access off,
// the device admitted with the password before loses the road: its packets are dropped and
// counted at the host, and its renewal is refused. Once access is off, the password admits
// no one.

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "../main_road/road.hpp"
#include "home_lan/gtest.hpp"
#include "mesh_vpn/home/access_password.hpp"
#include "mesh_vpn/identity.hpp"
#include "platform/runtime/runtime.hpp"
#include "test_support/captured_log.hpp"
#include "test_support/co_assert.hpp"
#include "test_support/private_network.hpp"
#include "test_support/temporary_folder.hpp"

namespace mesh_vpn::service::main_road {
namespace main_road_password_test {

constexpr std::size_t FILE_BYTES = 4ULL << 20;
constexpr std::uint16_t FILE_PORT = 8080;
constexpr std::chrono::minutes FILE_LIMIT{5};
constexpr std::string_view FIRST_PASSWORD = "correct horse battery";
constexpr std::string_view SECOND_PASSWORD = "staple on the fridge door";
constexpr std::string_view REJECTED = "The access password for this home is not correct";
constexpr std::string_view NOT_ACCEPTED = "This home host does not accept an access password";

// The owner's password setting in the host administration; what failed, or empty.
rt::Task<std::string> set_password(std::shared_ptr<home_runtime::HomeHostRuntime> runtime,
                                   std::optional<std::string_view> password) {
  std::optional<::mesh_vpn::home::HomeAccessPassword> setting;
  if (password) {
    auto created = ::mesh_vpn::home::HomeAccessPassword::create(*password);
    if (!created) co_return to_string(created.error());
    setting.emplace(std::move(*created));
  }
  auto setting_task = runtime->set_access_password(std::move(setting));
  auto set = co_await std::move(setting_task);
  co_return set ? std::string() : std::string(home_runtime::password_access::to_string(set.error()));
}

// A device with a fresh identity, started on the relays; what failed otherwise.
rt::Task<std::expected<std::unique_ptr<test_device::TestDevice>, std::string>> fresh_device(
    std::vector<std::string> seeds) {
  auto starting = test_device::TestDevice::start({.seed_relays = std::move(seeds),
                                                  .adjust_network = mesh::testing::for_test_relays});
  co_return co_await std::move(starting);
}

// Waits until the host has refused the device's renewal (it renews every 10 s) and the
// device's renewal has ended; what went wrong, or empty. The refusal usually ends the renewal;
// on a loaded machine it may reach the device only after its lease ran out, which ends the
// renewal as well.
rt::Task<std::string> renewal_refused(const test_device::TestDevice& device, test_support::CapturedLog& log) {
  const std::string refusal = "WARN mesh_vpn::service::home Home admission refused identity=" +
                              identity::identity_label(device.identity()) + " operation=Renew ";
  const auto refused = [&] {
    const auto lines = log.lines();
    return std::any_of(lines.begin(), lines.end(), [&](const std::string& line) { return line.starts_with(refusal); });
  };
  auto ending = eventually([&] { return !device.failure().empty() && refused(); });
  const bool ended = co_await std::move(ending);
  const std::string failure = device.failure();
  if (!ended) co_return failure.empty() ? "the renewal still runs" : "the host did not refuse the renewal: " + failure;
  const bool renewal_ended =
      failure.find("Home admission refused") != std::string::npos || failure.starts_with("renewal: ");
  co_return renewal_ended ? std::string() : failure;
}

TEST(MainRoadPassword, DevicesAdmittedWithThePasswordLoseTheRoadWhenTheOwnerChangesItOrTurnsItOff) {
  TEST_NEEDS_PRIVATE_NETWORK();
  test_support::CapturedLog log("off,mesh_vpn=warn");
  HOME_LAN_START(lan, home_lan::HomeLanOptions{.log_queries = false});
  test_support::TemporaryFolder folder("main-road-password-");
  HomeLink home;
  const std::string link_fault = home.prepare(*lan, folder.path());
  ASSERT_EQ(link_fault, "");
  const platform::net::IpAddr nas = lan->options().zone_names.front().ipv4;

  NasServers servers(*lan, folder.path(), FILE_BYTES, FILE_PORT);
  ASSERT_TRUE(servers.ready());
  const std::string& digest = servers.digest;
  UdpEcho& echo = servers.echo;

  // No device is paired: only the password opens this home.
  HostRig host;
  const std::string host_fault = host.prepare(folder.path(), home, lan->lan_ipv4(), false);
  ASSERT_EQ(host_fault, "");
  RelayNamespace relay_net;
  const std::string relay_net_fault = relay_net.prepare();
  ASSERT_EQ(relay_net_fault, "");
  const auto& rig = host.rig;
  const auto& status = rig.status;

  auto runtime = rt::Runtime::multi_thread({});
  runtime.block_on([&]() -> rt::Task<void> {
    auto relay = test_relay::TestRelay::start(
        relay_net.relay_options(test_relay::RelayConfig(relay_lib::crypto::AsymCrypt::generate_key_pair_signing().first)));
    CO_ASSERT_TRUE(relay.has_value(), relay.error());
    const std::vector<std::string> seeds = {veltra_proto::to_string((*relay)->address())};

    rt::CancellationToken stop;
    auto serving = rt::spawn(host.serve(seeds, home, stop));
    auto running = eventually([&] { return status->snapshot().state == telemetry::StatusCode::Running; });
    const bool up = co_await std::move(running);
    CO_ASSERT_TRUE(up, status->snapshot().message);

    // The owner turns password access on.
    auto turning_on = set_password(rig.runtime, FIRST_PASSWORD);
    const std::string turned_on = co_await std::move(turning_on);
    CO_ASSERT_EQ(turned_on, "");

    // A device that was never paired: a wrong password is refused, the password admits it.
    auto first_starting = fresh_device(seeds);
    auto first_started = co_await std::move(first_starting);
    CO_ASSERT_TRUE(first_started.has_value(), first_started.error());
    test_device::TestDevice& first = **first_started;
    auto guessing = first.admit(rig.host, "not the password at all");
    auto guessed = co_await std::move(guessing);
    CO_ASSERT_TRUE(!guessed.has_value());
    EXPECT_NE(guessed.error().find(REJECTED), std::string::npos) << guessed.error();
    auto admitting = first.admit(rig.host, std::string(FIRST_PASSWORD));
    auto admitted = co_await std::move(admitting);
    CO_ASSERT_TRUE(admitted.has_value(), admitted.error());

    // A file byte-exact, and a home name through Home DNS.
    auto fetching = rt::spawn_blocking([&] {
      return first.run("curl -sS --fail http://" + platform::net::to_string(nas) + ":" + std::to_string(FILE_PORT) +
                           "/payload.bin | sha256sum",
                       FILE_LIMIT);
    });
    auto fetched = co_await std::move(fetching);
    CO_ASSERT_TRUE(fetched.has_value());
    EXPECT_EQ(fetched->status, 0) << fetched->output;
    EXPECT_EQ(fetched->output.substr(0, 64), digest) << fetched->output;
    auto asking = rt::spawn_blocking([&] { return look_up(first, "nas.home.arpa"); });
    auto asked = co_await std::move(asking);
    CO_ASSERT_TRUE(asked.has_value());
    EXPECT_EQ(*asked, platform::net::to_string(nas) + "\n");

    // The owner changes the password: the device admitted with the old one loses the road.
    auto changing = set_password(rig.runtime, SECOND_PASSWORD);
    const std::string changed = co_await std::move(changing);
    CO_ASSERT_EQ(changed, "");
    auto first_stopping = traffic_stops(first, nas, echo, status, log, "after the change");
    const std::string first_stopped = co_await std::move(first_stopping);
    EXPECT_EQ(first_stopped, "");

    // The old password no longer opens the home; the new one does.
    auto second_starting = fresh_device(seeds);
    auto second_started = co_await std::move(second_starting);
    CO_ASSERT_TRUE(second_started.has_value(), second_started.error());
    test_device::TestDevice& second = **second_started;
    auto retrying = second.admit(rig.host, std::string(FIRST_PASSWORD));
    auto retried = co_await std::move(retrying);
    CO_ASSERT_TRUE(!retried.has_value());
    EXPECT_NE(retried.error().find(REJECTED), std::string::npos) << retried.error();
    auto readmitting = second.admit(rig.host, std::string(SECOND_PASSWORD));
    auto readmitted = co_await std::move(readmitting);
    CO_ASSERT_TRUE(readmitted.has_value(), readmitted.error());
    auto echoing = rt::spawn_blocking([&] { return echoes(second, nas, "with the new password", ROAD_LIMIT); });
    auto echoed = co_await std::move(echoing);
    EXPECT_TRUE(echoed.has_value() && *echoed) << "UDP echo with the new password";
    auto first_renewal = renewal_refused(first, log);
    const std::string first_renewed = co_await std::move(first_renewal);
    EXPECT_EQ(first_renewed, "");

    // The owner turns password access off: that device loses the road, and the password
    // admits no one.
    auto turning_off = set_password(rig.runtime, std::nullopt);
    const std::string turned_off = co_await std::move(turning_off);
    CO_ASSERT_EQ(turned_off, "");
    auto second_stopping = traffic_stops(second, nas, echo, status, log, "after password access ended");
    const std::string second_stopped = co_await std::move(second_stopping);
    EXPECT_EQ(second_stopped, "");
    auto third_starting = fresh_device(seeds);
    auto third_started = co_await std::move(third_starting);
    CO_ASSERT_TRUE(third_started.has_value(), third_started.error());
    test_device::TestDevice& third = **third_started;
    auto refusing = third.admit(rig.host, std::string(SECOND_PASSWORD));
    auto refused = co_await std::move(refusing);
    CO_ASSERT_TRUE(!refused.has_value());
    EXPECT_NE(refused.error().find(NOT_ACCEPTED), std::string::npos) << refused.error();

    auto second_renewal = renewal_refused(second, log);
    const std::string second_renewed = co_await std::move(second_renewal);
    EXPECT_EQ(second_renewed, "");
    const std::vector<test_device::TestDevice*> devices = {&first, &second, &third};
    for (test_device::TestDevice* device : devices) {
      auto device_stopping = device->stop();
      co_await std::move(device_stopping);
    }
    stop.cancel();
    auto ending = rt::timeout(ROAD_LIMIT, std::move(serving));
    auto ended = co_await std::move(ending);
    CO_ASSERT_TRUE(ended.has_value() && ended->has_value());
    EXPECT_TRUE(**ended) << to_string((*ended)->error());
  }());
}

}  // namespace main_road_password_test
}  // namespace mesh_vpn::service::main_road
