// The Home host preflight on the virtual clock, against interface lists and a resolver of the
// test's own: each road ends in its result or its error at the time the waits fix, with the
// statuses the owner sees; and the host's fallback resolvers from resolver suggestions.

#include "../home_setup/home_setup_fixtures.hpp"
#include "scripted_network.hpp"
#include "home_runtime/admission_adapters.hpp"
#include "home_runtime/preflight/preflight.hpp"
#include "home_setup/inventory_lock.hpp"
#include "mesh_vpn/home_setup/detection.hpp"
#include "mesh_vpn/home_setup/linux_inventory.hpp"
#include "service/home_host.hpp"
#include "platform/runtime/notify.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/runtime/time.hpp"
#include "test_support/co_assert.hpp"
#include "test_support/runtime.hpp"
#include "test_support/temporary_folder.hpp"

namespace mesh_vpn::home_runtime::preflight {
namespace {

namespace rt = platform::runtime;
using namespace std::chrono_literals;
using namespace home_setup::testing;
using home_setup::HomeResolverOutcome;
using ::mesh_vpn::home_runtime::preflight::testing::ScriptedNetwork;
using home_setup::HomeSetupError;
using home_setup::SystemInterface;

const std::vector<SystemInterface> BOTH_NETWORKS = {wired("en0", {"192.168.1.10/24", "192.168.2.10/24"})};
const std::vector<SystemInterface> FIRST_NETWORK = {wired("en0", {"192.168.1.10/24"})};
const std::vector<SystemInterface> OTHER_NETWORKS = {wired("en0", {"192.168.1.10/24", "192.168.3.10/24"})};

struct Road {
  const char* name;
  // Runs after the policy was detected, so it changes the machine the preflight meets and not what
  // was approved.
  std::function<void(ScriptedNetwork&)> script;
  // When the approved networks connect; none: they are there at once or never.
  std::optional<platform::Duration> connect_after;
  std::optional<std::string> error;  // else success
  // Compared exactly with the virtual time that passed, so a wait that is too long or too short
  // fails the road even if its result is right.
  platform::Duration ends_at;
  home::HomeResolverTransport transport = home::HomeResolverTransport::UdpAndTcp;
  bool waits = false;  // the waiting status is shown
};

TEST(HomeHostPreflight, EveryRoadEndsInItsResultOrErrorWhenItsWaitsFix) {
  const std::string review = "configuration error: Home network needs review: ";
  // The times add up from the waits. A probe that answers or times out ends its road at 2 s; a
  // network that connects after 10 s gives 10 + 2 = 12 s; a network that never connects ends at 60
  // s, a silent probe at 30 s. A foreign network at the start is refused at 0 s, before any probe.
  const std::vector<Road> roads = {
      {"connected, both transports answer", [](ScriptedNetwork&) {}, std::nullopt, std::nullopt, 2s},
      {"UDP only", [](ScriptedNetwork& n) { n.tcp = HomeResolverOutcome::TimedOut; }, std::nullopt, std::nullopt, 2s,
       home::HomeResolverTransport::UdpOnly},
      {"a network connects after 10 s", [](ScriptedNetwork& n) { n.source->set(FIRST_NETWORK); }, 10s,
       std::nullopt, 12s, home::HomeResolverTransport::UdpAndTcp, true},
      {"a network never connects", [](ScriptedNetwork& n) { n.source->set(FIRST_NETWORK); }, std::nullopt,
       "configuration error: The approved home networks did not all connect in time; review the home network", 60s,
       home::HomeResolverTransport::UdpAndTcp, true},
      {"TCP only", [](ScriptedNetwork& n) { n.udp = HomeResolverOutcome::TimedOut; }, std::nullopt,
       review + "the home DNS resolver did not answer over UDP", 2s},
      {"the resolver fails over UDP", [](ScriptedNetwork& n) { n.udp = HomeResolverOutcome::Failed; }, std::nullopt,
       review + "the home DNS resolver did not answer over UDP", 2s},
      {"a silent probe", [](ScriptedNetwork& n) { n.silent = true; }, std::nullopt,
       "service state error: Home network checks exceeded their time budget", 30s},
      {"a loopback resolver without consent",
       [](ScriptedNetwork& n) { n.udp = HomeSetupError(HomeSetupError::Kind::LoopbackConsentRequired); },
       std::nullopt, review + "loopback resolver use requires explicit consent", 2s},
      {"the networks change during the probe", [](ScriptedNetwork& n) { n.after_probe = OTHER_NETWORKS; },
       std::nullopt, review + "the selected interface connected networks changed", 2s},
      {"another network at the start", [](ScriptedNetwork& n) { n.source->set(OTHER_NETWORKS); }, std::nullopt,
       review + "the selected interface connected networks changed", 0s},
  };
  test_support::TemporaryFolder folder("preflight-");
  const auto resolver_file = folder.path() / "resolv.conf";
  write_file(resolver_file, "nameserver 192.168.1.1\n");
  for (const auto& road : roads) {
    SCOPED_TRACE(road.name);
    test_support::run_on_virtual_clock([&]() -> rt::Task<void> {
      auto source = std::make_shared<FakeInterfaceSource>(BOTH_NETWORKS, resolver_file);
      // Detected while both networks are present. If the script ran first, the altered list would
      // become the approved one and no road would see a difference.
      const home::HostHomePolicy policy =
          home_setup::detect_home_policy(*source, "Home", "en0", addresses({"192.168.1.1"}), false).value();
      ScriptedNetwork machine(source);
      road.script(machine);
      auto status = telemetry::Telemetry::create(rt::clock());
      std::vector<std::string> messages;
      // Records the message at each notification, which keeps statuses that a single look at the
      // end would miss. The clear afterwards drops anything recorded while the notifier was being
      // set.
      status->set_notifier([&] { messages.push_back(status->snapshot().message); });
      messages.clear();
      if (road.connect_after) {
        // The lambda takes its values as parameters because the closure is a temporary that is
        // gone once it has been spawned. Parameters live in the coroutine frame, whereas captures
        // would dangle after the first suspension. `machine` is passed by reference and belongs to
        // the enclosing coroutine.
        [[maybe_unused]] auto connecting = rt::spawn([](ScriptedNetwork& n, platform::Duration after) -> rt::Task<void> {
          co_await rt::sleep(after);
          // The interfaces change before the notice is given, so that a preflight woken by it
          // finds both networks when it reads again.
          n.source->set(BOTH_NETWORKS);
          n.notices.notify_one();
        }(machine, *road.connect_after));
      }

      const platform::Instant start = rt::now();
      auto preparing = prepare_home_host(policy, status, rt::CancellationToken(), machine);
      auto prepared = co_await std::move(preparing);
      EXPECT_EQ(rt::now() - start, road.ends_at);
      const bool waited = std::find(messages.begin(), messages.end(), std::string(network::WAITING_TEXT)) !=
                          messages.end();
      EXPECT_EQ(waited, road.waits);
      // The checks announce themselves before any waiting, so even a road refused at 0 s has shown
      // this status first.
      EXPECT_EQ(messages.front(), network::CHECKING_TEXT);
      // After the wait the checks resume under their own status.
      if (road.waits && !road.error) {
        EXPECT_EQ(messages.back(), network::CHECKING_TEXT);
      }
      if (road.error) {
        // Roads that expect an error end here; everything after this block needs a result to look
        // into.
        CO_ASSERT_TRUE(!prepared);
        EXPECT_EQ(to_string(prepared.error()), *road.error);
        co_return;
      }
      // Two layers: no error, and a result present. An empty optional without an error is how a
      // cancelled preflight answers.
      CO_ASSERT_TRUE(prepared && *prepared);
      const HomeHostPreflight& result = **prepared;
      EXPECT_EQ(result.transport, road.transport);
      // The address appears both in the resolver file and in the policy, yet it must be listed
      // once.
      EXPECT_EQ(result.fallback_resolvers, std::vector{platform::net::parse_socket_addr("192.168.1.1:53").value()});

      // The admission derives its policies from what the preflight found.
      const auto admission = admission::GatewayAdmission::assemble(
          config::AppConfig{}, false, nullptr, admission::HomePasswordAccess::disabled(), rt::clock());
      auto installing = install(*admission, policy, result);
      co_await std::move(installing);
      auto reading = admission->home().resolver_transport.read();
      const auto udp_only = co_await std::move(reading);
      // A value is stored just when the resolver answered over UDP alone; with both transports the
      // slot stays empty.
      EXPECT_EQ(udp_only->has_value(), road.transport == home::HomeResolverTransport::UdpOnly);
      auto reading_resolvers = admission->home().fallback_resolvers.read();
      const auto resolvers = co_await std::move(reading_resolvers);
      EXPECT_EQ(**resolvers, result.fallback_resolvers);
    });
  }
}

TEST(HomeHostPreflight, CancellationDuringTheProbeEndsItAtOnceWithoutAResult) {
  test_support::TemporaryFolder folder("preflight-");
  write_file(folder.path() / "resolv.conf", "nameserver 192.168.1.1\n");
  test_support::run_on_virtual_clock([&]() -> rt::Task<void> {
    auto source = std::make_shared<FakeInterfaceSource>(BOTH_NETWORKS, folder.path() / "resolv.conf");
    const home::HostHomePolicy policy =
        home_setup::detect_home_policy(*source, "Home", "en0", addresses({"192.168.1.1"}), false).value();
    ScriptedNetwork machine(source);
    // With a probe that never answers, the run can end by cancellation at 3 s or by the time
    // budget at 30 s. The measured 3 s shows that it was the cancellation.
    machine.silent = true;
    rt::CancellationToken token;
    // The token goes in by value as a coroutine parameter; cancelling the copy cancels the
    // preflight too, since copies share one state.
    [[maybe_unused]] auto cancelling = rt::spawn([](rt::CancellationToken cancel) -> rt::Task<void> {
      co_await rt::sleep(3s);
      cancel.cancel();
    }(token));
    const platform::Instant start = rt::now();
    auto preparing = prepare_home_host(policy, telemetry::Telemetry::create(rt::clock()), token, machine);
    auto prepared = co_await std::move(preparing);
    EXPECT_EQ(rt::now() - start, 3s);
    CO_ASSERT_TRUE(prepared);
    // Cancellation is neither an error nor a result, so the caller gets a success that holds
    // nothing.
    EXPECT_EQ(*prepared, std::nullopt);
  });
}

// The service start's run of the preflight: resolvers reach Home DNS only when it finished.
TEST(HomeHostServiceRun, StoresTheResolversOnlyWhenThePreflightFinishesBeforeCancellation) {
  struct Case {
    const char* name;
    bool networks_pending;  // one approved network never connects
    // Absent means the run is never cancelled, while zero means the token is cancelled before the
    // run begins. The two must not be confused.
    std::optional<platform::Duration> cancel_after;
    bool tcp_answers;
    platform::Duration ends_at;
    bool stored;
  };
  // The first case is cancelled at 20 s, well inside the 60 s allowed for the networks, so it
  // cannot end by that limit. The stored case uses a UDP-only resolver because a resolver
  // answering over both transports leaves the transport slot empty, which would look the same as
  // nothing stored.
  const std::vector<Case> cases = {
      {"cancelled during the wait for the networks", true, 20s, true, 20s, false},
      {"cancelled before it starts", false, 0s, true, 0s, false},
      {"a UDP-only resolver", false, std::nullopt, false, 2s, true},
  };
  test_support::TemporaryFolder folder("preflight-");
  write_file(folder.path() / "resolv.conf", "nameserver 192.168.1.1\n");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test_support::run_on_virtual_clock([&]() -> rt::Task<void> {
      auto source = std::make_shared<FakeInterfaceSource>(BOTH_NETWORKS, folder.path() / "resolv.conf");
      const home::HostHomePolicy policy =
          home_setup::detect_home_policy(*source, "Home", "en0", addresses({"192.168.1.1"}), false).value();
      ScriptedNetwork machine(source);
      if (c.networks_pending) source->set(FIRST_NETWORK);
      if (!c.tcp_answers) machine.tcp = HomeResolverOutcome::TimedOut;
      const auto admission = admission::GatewayAdmission::assemble(
          config::AppConfig{}, false, nullptr, admission::HomePasswordAccess::disabled(), rt::clock());
      rt::CancellationToken token;
      // Zero is handled here and not by the spawned task, because that task would first have to be
      // scheduled and the run might get started before the cancellation.
      if (c.cancel_after == platform::Duration::zero()) token.cancel();
      if (c.cancel_after && *c.cancel_after > platform::Duration::zero()) {
        [[maybe_unused]] auto cancelling = rt::spawn([](rt::CancellationToken cancel, platform::Duration after)
                                                         -> rt::Task<void> {
          co_await rt::sleep(after);
          cancel.cancel();
        }(token, *c.cancel_after));
      }
      const platform::Instant start = rt::now();
      auto running = service::run_home_host(token, telemetry::Telemetry::create(rt::clock()), machine, policy,
                                            admission);
      const auto outcome = co_await std::move(running);
      // A cancelled run also counts as a success; whether it achieved anything shows in the stored
      // values alone.
      EXPECT_TRUE(outcome);
      EXPECT_EQ(rt::now() - start, c.ends_at);
      auto reading = admission->home().resolver_transport.read();
      const auto udp_only = co_await std::move(reading);
      // On success the slot names the policy's own strict resolver; after a cancellation both
      // slots must still be as the admission was assembled, with no partial store.
      EXPECT_EQ(*udp_only, c.stored ? std::optional(policy.strict_resolver) : std::nullopt);
      auto reading_resolvers = admission->home().fallback_resolvers.read();
      const auto resolvers = co_await std::move(reading_resolvers);
      EXPECT_EQ((*resolvers)->size(), c.stored ? 1u : 0u);
    });
  }
}

TEST(HomeHostPreflight, FallbackResolversAreTheNonLoopbackSuggestionsAndTheHomeResolverSorted) {
  using home_setup::HomeResolverSuggestion;
  // The loopback flag is passed separately and not worked out from the address, so each case
  // states both.
  const auto suggestion = [](const char* address, bool loopback) {
    return HomeResolverSuggestion{std::nullopt, platform::net::parse_socket_addr(address).value(),
                                  home_setup::HomeResolverSource::InterfaceDns, loopback};
  };
  struct FallbackCase {
    const char* name;
    std::vector<HomeResolverSuggestion> suggestions;
    std::vector<platform::net::IpAddr> expected;
  };
  const std::vector<FallbackCase> cases = {
      {"the home resolver once, loopback left out",
       {suggestion("192.168.1.1:53", false), suggestion("127.0.0.1:53", true), suggestion("192.168.1.1:53", false)},
       addresses({"192.168.1.1"})},
      {"IPv4 before IPv6",
       {suggestion("[fd00::1]:53", false), suggestion("192.168.1.9:53", false)},
       addresses({"192.168.1.1", "192.168.1.9", "fd00::1"})},
      {"no suggestions", {}, addresses({"192.168.1.1"})},
      {"more than twenty",
       [&] {
         std::vector<HomeResolverSuggestion> many;
         // Counts from 30 down to 6, which gives 25 suggestions in descending order. Together with
         // the home resolver 26 addresses are expected, so the list is neither cut at twenty nor
         // kept in the order of arrival.
         for (int octet = 30; octet > 5; --octet) {
           many.push_back(suggestion(("10.0.0." + std::to_string(octet) + ":53").c_str(), false));
         }
         return many;
       }(),
       [] {
         std::vector<platform::net::IpAddr> sorted;
         for (int octet = 6; octet <= 30; ++octet) sorted.push_back(address("10.0.0." + std::to_string(octet)));
         sorted.push_back(address("192.168.1.1"));
         return sorted;
       }()},
  };
  const FakeInterfaceSource source(BOTH_NETWORKS);
  const home::HostHomePolicy policy =
      home_setup::detect_home_policy(source, "Home", "en0", addresses({"192.168.1.1"}), false).value();
  for (const auto& item : cases) {
    SCOPED_TRACE(item.name);
    // Just the suggestions are filled in; the first member stays empty, so the result can come
    // from the suggestions and the policy alone.
    const home_setup::HomeNetworkSnapshot snapshot{{}, item.suggestions};
    EXPECT_EQ(network::host_fallback_resolvers(policy, snapshot), item.expected);
  }
}

TEST(HomeNetworkCheck, TheAdmissionsCheckRevalidatesThePolicyOnTheInventorysInterfaces) {
  test_support::TemporaryFolder folder("preflight-");
  write_file(folder.path() / "resolv.conf", "nameserver 192.168.1.1\n");
  test_support::run_on_virtual_clock([&]() -> rt::Task<void> {
    auto source = std::make_shared<FakeInterfaceSource>(BOTH_NETWORKS, folder.path() / "resolv.conf");
    const home::HostHomePolicy policy =
        home_setup::detect_home_policy(*source, "Home", "en0", addresses({"192.168.1.1"}), false).value();
    // Without a change monitor every check reads the interfaces again.
    home_setup::SharedHomeInventory inventory(source, []() -> std::expected<home_setup::InterfaceChangeMonitor,
                                                                             HomeSetupError> {
      // The factory answers with an error, so the inventory has to work without change notices and
      // cannot rely on one to learn of the new networks below.
      return std::unexpected(HomeSetupError::inventory("no monitor in this test"));
    });
    const InventoryNetworkCheck check(inventory);
    auto checking = check.revalidate(policy);
    const auto valid = co_await std::move(checking);
    EXPECT_TRUE(valid);
    // Changed after a successful check on the same inventory. If the first reading were kept, the
    // second check would pass again.
    source->set(OTHER_NETWORKS);
    auto checking_again = check.revalidate(policy);
    const auto changed = co_await std::move(checking_again);
    CO_ASSERT_TRUE(!changed);
    // The same text as the preflight gives for a foreign network at the start, so the owner reads
    // one wording whichever check finds the change.
    EXPECT_EQ(to_string(changed.error()),
              "configuration error: Home network needs review: the selected interface connected networks changed");
  });
}

}  // namespace
}  // namespace mesh_vpn::home_runtime::preflight
