// The shared inventory state and the Home mDNS scope: what is cached between interface
// changes and what is read again, with interface lists handed in by the test and change
// notices from links the test changes in its own network namespace.

#include <gtest/gtest.h>

#include "home_setup/inventory_lock.hpp"
#include "home_setup_fixtures.hpp"
#include "mesh_vpn/home_setup/detection.hpp"
#include "mesh_vpn/home_setup/inventory_state.hpp"
#include "mesh_vpn/home_setup/mdns_scope.hpp"
#include "platform/runtime/time.hpp"
#include "test_support/co_assert.hpp"
#include "test_support/runtime.hpp"

namespace mesh_vpn::home_setup {
namespace {

namespace rt = platform::runtime;
using namespace testing;

// Stands in for the function that opens the change monitor and fails every time, so an inventory
// built with it has to run without one.
std::expected<InterfaceChangeMonitor, HomeSetupError> refused_monitor() {
  return std::unexpected(HomeSetupError::inventory("Address family not supported by protocol"));
}

// Folds success and failure into one string, so a table can hold "ok" next to error texts and
// compare both the same way.
std::string text_of(const std::expected<HomeMdnsInterface, HomeSetupError>& scope) {
  return scope ? "ok" : to_string(scope.error());
}

// en0 (the home, 192.168.1.0/24) and en1 (10.0.0.0/24), both eligible.
std::vector<SystemInterface> home_and_other() {
  // The IPv4 entries are out of order on purpose: .10 comes before .2, so a rule that takes the
  // first address gives a different answer from one that takes the lowest.
  SystemInterface en0 = wired("en0", {"192.168.1.10/24", "fe80::1/64", "192.168.1.2/24", "2001:db8::5/64"}, MAC_A);
  // wired() numbers interfaces from a running counter, so two calls would give different indexes.
  // Fixed values keep separately built lists equal and let the expected texts name index 4.
  en0.index = 4;
  SystemInterface en1 = wired("en1", {"10.0.0.10/24"}, MAC_B);
  en1.index = 5;
  return {en0, en1};
}

// Builds the policy from a temporary source of its own, so this reading never shows up in the call
// count of the source a test watches.
HostHomePolicy policy_on(const std::vector<SystemInterface>& list, std::string_view interface) {
  const auto servers = addresses({"192.168.1.1"});
  auto policy = detect_home_policy(FakeInterfaceSource(list), "Home", interface, servers, false);
  EXPECT_TRUE(policy) << (policy ? "" : to_string(policy.error()));
  return std::move(policy).value();  // a failure ends the test
}

class HomeInventoryStateTest : public ::testing::Test {
 protected:
  // A fatal failure here keeps the test body from running, so no test waits for change notices
  // from a link that was not made.
  void SetUp() override {
    TEST_NEEDS_PRIVATE_NETWORK();
    settle_namespace_addresses();
    // Ownership comes before creation because add_quiet_link can create the link and still fail on
    // its second command. The link is then deleted all the same, and the next test can reuse the
    // name.
    links_.own("hsi0");
    ASSERT_TRUE(add_quiet_link("hsi0"));
  }

  // An address change in the namespace, which every monitor reports.
  void change_interfaces() { ASSERT_TRUE(ip_command("address add 10.81.0." + std::to_string(++changes_) + "/32 dev hsi0")); }

  NamespaceLinks links_;
  int changes_ = 0;
};

// Follows one source through four readings: the candidates, the mDNS scope, the candidates after a
// change, and the full snapshot. Every other call has to be served from a cache, which the call
// count shows.
TEST_F(HomeInventoryStateTest, CandidatesStayCachedUntilAChange) {
  const auto source = std::make_shared<FakeInterfaceSource>(home_and_other());
  SharedHomeInventory inventory(source);
  const HostHomePolicy policy = policy_on(home_and_other(), "en0");
  test_support::run_current_thread([&]() -> rt::Task<void> {
    auto first_task = current_home_interfaces(inventory);
    auto first = co_await std::move(first_task);
    CO_ASSERT_TRUE(first, to_string(first.error()));
    EXPECT_EQ(source->calls(), 1u);
    auto second_task = current_home_interfaces(inventory);
    auto second = co_await std::move(second_task);
    CO_ASSERT_TRUE(second);
    EXPECT_EQ(source->calls(), 1u);
    EXPECT_EQ(first->get(), second->get());  // the same shared list

    // The mDNS scope works on the same cache and keeps its own until the same change.
    auto scope_task = mdns_scope::current(inventory, policy);
    auto scope = co_await std::move(scope_task);
    CO_ASSERT_TRUE(scope, to_string(scope.error()));
    EXPECT_EQ(source->calls(), 2u);  // the scope's own fresh look at the interfaces
    auto again_task = mdns_scope::current(inventory, policy);
    auto again = co_await std::move(again_task);
    EXPECT_EQ(again, scope);
    EXPECT_EQ(source->calls(), 2u);

    // One notice has to make both caches stale, the candidates and the mDNS scope.
    change_interfaces();
    auto third_task = current_home_interfaces(inventory);
    auto third = co_await std::move(third_task);
    CO_ASSERT_TRUE(third);
    EXPECT_EQ(source->calls(), 3u);
    // The interfaces themselves are the same as before, so only the identity of the list shows
    // that it was built again. The first result is still held here, which keeps the two apart.
    EXPECT_NE(first->get(), third->get());
    {
      // The inner block gives the guard back before the inventory is used again.
      auto guard_task = inventory.lock();
      auto guard = co_await std::move(guard_task);
      // No mDNS call has been made since the change, so it was the candidates call that dropped
      // the old scope.
      EXPECT_FALSE(guard->cached_mdns_interfaces.has_value());
      EXPECT_EQ(guard->cached_candidates.get(), third->get());
    }

    // The full snapshot neither reads nor fills the caches.
    auto snapshot_task = inspect_home_network_serialized(inventory);
    auto snapshot = co_await std::move(snapshot_task);
    CO_ASSERT_TRUE(snapshot);
    EXPECT_EQ(snapshot->candidates.size(), 2u);
    auto fourth_task = current_home_interfaces(inventory);
    auto fourth = co_await std::move(fourth_task);
    // The snapshot made the fourth reading. The candidates call after it added none and still
    // returns the list of the third.
    EXPECT_EQ(source->calls(), 4u);
    EXPECT_EQ(fourth->get(), third->get());
  });
}

// Without change notices nothing could tell that a cached list is out of date, so the count has to
// rise with each call: 1, 2, 3.
TEST_F(HomeInventoryStateTest, WithoutAMonitorEveryCallInspects) {
  const auto source = std::make_shared<FakeInterfaceSource>(home_and_other());
  SharedHomeInventory inventory(source, refused_monitor);
  const HostHomePolicy policy = policy_on(home_and_other(), "en0");
  test_support::run_current_thread([&]() -> rt::Task<void> {
    for (std::size_t call = 1; call <= 3; ++call) {
      auto taken_task = current_home_interfaces(inventory);
      auto taken = co_await std::move(taken_task);
      CO_ASSERT_TRUE(taken);
      EXPECT_EQ(source->calls(), call);
    }
    {
      auto guard_task = inventory.lock();
      auto guard = co_await std::move(guard_task);
      EXPECT_FALSE(guard->cached_candidates);
      EXPECT_FALSE(guard->monitor);
    }
    // Home mDNS refuses to work without change notices, even for a valid policy.
    for (int call = 0; call < 2; ++call) {
      auto scope_task = mdns_scope::current(inventory, policy);
      auto scope = co_await std::move(scope_task);
      EXPECT_EQ(text_of(scope), "network inventory failed: Home multicast DNS requires interface change notifications");
    }
  });
}

TEST_F(HomeInventoryStateTest, AFailedInventoryLeavesNothingCached) {
  const auto source = std::make_shared<FakeInterfaceSource>(home_and_other());
  SharedHomeInventory inventory(source);
  test_support::run_current_thread([&]() -> rt::Task<void> {
    // The source counts a call before it reports the failure, so the failed attempt is reading 1
    // and the retry below is reading 2.
    source->fail_with(HomeSetupError(HomeSetupError::Kind::TooManyInterfaces));
    auto failed_task = current_home_interfaces(inventory);
    auto failed = co_await std::move(failed_task);
    CO_ASSERT_TRUE(!failed);
    EXPECT_EQ(to_string(failed.error()), "too many physical network interfaces were discovered");
    {
      auto guard_task = inventory.lock();
      auto guard = co_await std::move(guard_task);
      EXPECT_FALSE(guard->cached_candidates);
      EXPECT_TRUE(guard->monitor);  // the monitor stays; only the list is missing
    }
    // An empty optional clears the failure; later readings return the list again.
    source->fail_with(std::nullopt);
    auto taken_task = current_home_interfaces(inventory);
    auto taken = co_await std::move(taken_task);  // no change reported, nothing cached
    CO_ASSERT_TRUE(taken);
    EXPECT_EQ(source->calls(), 2u);
    auto cached_task = current_home_interfaces(inventory);
    auto cached = co_await std::move(cached_task);
    EXPECT_EQ(source->calls(), 2u);
    EXPECT_EQ(cached->get(), taken->get());
  });
}

// Each case gets its own inventory, so no scope cached for one list can answer for the next.
TEST_F(HomeInventoryStateTest, MdnsRecordOfTheHomeInterface) {
  struct Case {
    std::vector<SystemInterface> list;
    std::string expected;  // "ipv4 ipv6%scope index", or the error
  };
  std::vector<SystemInterface> ipv6_first = home_and_other();
  // Same two kinds of address, with the global one now in front: position in the list decides, not
  // link-local before global.
  ipv6_first[0].ipv6 = {{address("2001:db8::5"), 64}, {address("fe80::1"), 64}};
  std::vector<SystemInterface> loopback_only = home_and_other();
  // A loopback address is no use for the record, so the IPv6 part stays empty and prints as "-".
  loopback_only[0].ipv6 = {{address("::1"), 128}};
  const std::vector<SystemInterface> untouched = home_and_other();
  const Case cases[] = {
      {untouched, "192.168.1.2 fe80::1%4 4"},  // the lowest IPv4, the first IPv6 the list gives
      {ipv6_first, "192.168.1.2 2001:db8::5%4 4"},
      {loopback_only, "192.168.1.2 - 4"},
  };
  for (const Case& c : cases) {
    // The policy comes from the same list the source hands out, so the only thing under test is
    // the choice of addresses.
    const HostHomePolicy policy = policy_on(c.list, "en0");
    SharedHomeInventory inventory(std::make_shared<FakeInterfaceSource>(c.list));
    const auto scope = test_support::run_current_thread(mdns_scope::current(inventory, policy));
    ASSERT_TRUE(scope) << to_string(scope.error());
    // Writes the record as one line. The scope id is the interface index even for a global
    // address, as in "2001:db8::5%4 4".
    const std::string seen = (scope->ipv4 ? platform::net::to_string(*scope->ipv4) : "-") + " " +
                             (scope->ipv6 ? platform::net::to_string(scope->ipv6->address) + "%" +
                                                std::to_string(scope->ipv6->scope_id)
                                          : "-") +
                             " " + std::to_string(scope->index);
    EXPECT_EQ(seen, c.expected);
    if (scope->ipv6) {
      EXPECT_EQ(scope->ipv6->port, 0);
    }
  }
}

// One mdns_scope::current call on a fresh inventory takes two readings, and the scripted pairs
// make them disagree. A difference on en1 is enough to refuse, although the policy selects en0.
TEST_F(HomeInventoryStateTest, MdnsScopeRefusesWhatNoLongerMatches) {
  const std::vector<SystemInterface> before = home_and_other();
  std::vector<SystemInterface> gained = home_and_other();
  gained[1].ipv4.push_back({address("10.0.1.10"), 24});  // the other eligible interface
  std::vector<SystemInterface> other_mac = home_and_other();
  other_mac[1].hardware_address = HardwareAddress{0x02, 0, 0, 0, 0, 0x0c};
  std::vector<SystemInterface> zero_index = home_and_other();
  // Zero is not a valid interface index, so en0 cannot be used even when both readings agree.
  zero_index[0].index = 0;
  std::vector<SystemInterface> not_running = home_and_other();
  // The flag is lost only in the second reading, and the expected error is about changed networks
  // rather than an absent interface.
  not_running[0].flags = INTERFACE_FLAG_UP;
  const HostHomePolicy policy = policy_on(before, "en0");

  struct Case {
    std::vector<std::vector<SystemInterface>> readings;  // the candidates', then the scope's
    std::string expected;
  };
  // The pair of two gained lists passes although the policy was made before the gain: the readings
  // agree with each other, and en0 itself is as approved.
  const Case cases[] = {
      {{before, gained}, "the selected interface connected networks changed"},
      {{before, other_mac}, "the selected interface identity changed"},
      {{before, not_running}, "the selected interface connected networks changed"},
      {{zero_index, zero_index}, "the selected interface is absent or no longer eligible"},
      {{gained, gained}, "ok"},
      // Revalidation comes first.
      {{{before[1]}}, "the selected interface is absent or no longer eligible"},
  };
  for (const Case& c : cases) {
    const auto source = std::make_shared<FakeInterfaceSource>();
    // No call has been made yet, so script() puts nothing in front and the first reading gets the
    // first list.
    source->script(c.readings);
    SharedHomeInventory inventory(source);
    EXPECT_EQ(text_of(test_support::run_current_thread(mdns_scope::current(inventory, policy))), c.expected)
        << c.expected;
  }

  // A failed scope waits for the next change notice; then the candidates are taken again.
  const auto source = std::make_shared<FakeInterfaceSource>();
  // The first reading gets the old list, and every later one gets the gained list.
  source->script({before, gained});
  SharedHomeInventory inventory(source);
  test_support::run_current_thread([&]() -> rt::Task<void> {
    auto failed_task = mdns_scope::current(inventory, policy);
    auto failed = co_await std::move(failed_task);
    EXPECT_EQ(text_of(failed), "the selected interface connected networks changed");
    // The cached candidates still date from the first reading, and a further reading could only
    // give the gained list, so the mismatch remains until a notice arrives.
    auto still_task = mdns_scope::current(inventory, policy);
    auto still = co_await std::move(still_task);
    EXPECT_EQ(text_of(still), "the selected interface connected networks changed");
    // After the notice the candidates are read again as the gained list, the scope's own reading
    // matches them, and the same policy works once more.
    change_interfaces();
    auto renewed_task = mdns_scope::current(inventory, policy);
    auto renewed = co_await std::move(renewed_task);
    EXPECT_EQ(text_of(renewed), "ok");
  });
}

TEST_F(HomeInventoryStateTest, HomeNetworkChangesReportsChanges) {
  test_support::run_current_thread([&]() -> rt::Task<void> {
    // The subscription has to exist before the address is added, or the notice could pass before
    // anyone listens.
    auto changes = HomeNetworkChanges::subscribe();
    CO_ASSERT_TRUE(changes, to_string(changes.error()));
    change_interfaces();
    // The time limit turns a lost notice into a failed test instead of one that hangs.
    auto next = rt::timeout(std::chrono::seconds(30), changes->changed());
    const auto changed = co_await std::move(next);
    // The outer result tells whether the wait ended in time; the inner one, checked next, tells
    // whether the monitor itself reported a change or an error.
    CO_ASSERT_TRUE(changed);
    EXPECT_TRUE(changed->has_value());
  });
}

}  // namespace
}  // namespace mesh_vpn::home_setup
