// Choosing the home connection and its resolver, refreshing a stored policy and checking it
// against fresh candidates, on interface lists handed in by the test.

#include <gtest/gtest.h>

#include "home_setup_fixtures.hpp"
#include "mesh_vpn/home_setup/detection.hpp"
#include "mesh_vpn/home_setup/linux_inventory.hpp"
#include "test_support/temporary_folder.hpp"

namespace mesh_vpn::home_setup {
namespace {

using namespace testing;

const HardwareAddress MAC_C{0x02, 0, 0, 0, 0, 0x0c};

// en0 on 192.168.1.0/24 and en1 ("Wi-Fi") on 10.0.0.0/24, both eligible.
std::vector<SystemInterface> two_connections() {
  // en1 carries a label that differs from its system name, so the tests can tell a request by name
  // from one by label. Messages show the label where there is one, which is why an ambiguous
  // choice reads "(en0, Wi-Fi)".
  SystemInterface en1 = wired("en1", {"10.0.0.10/24"}, MAC_B);
  en1.display_name = "Wi-Fi";
  return {wired("en0", {"192.168.1.10/24"}, MAC_A), en1};
}

std::string outcome(const std::expected<HostHomePolicy, VpnError>& detected) {
  if (!detected) return to_string(detected.error());
  return detected->selected_interface.name() + " " + platform::net::to_string(detected->strict_resolver);
}

// Fixes the display name to a valid "Home" and leaves home internet access off, so a case varies
// only the request and the configured servers.
std::string detect(const FakeInterfaceSource& source, std::optional<std::string_view> requested,
                   std::vector<platform::net::IpAddr> servers) {
  return outcome(detect_home_policy(source, "Home", requested, servers, false));
}

TEST(HomeDetection, ChoosesTheConnection) {
  FakeInterfaceSource source(two_connections());
  EXPECT_EQ(detect(source, std::nullopt, addresses({"192.168.1.1"})), "en0 192.168.1.1:53");
  EXPECT_EQ(detect(source, std::nullopt, addresses({"8.8.8.8", "10.0.0.1"})), "en1 8.8.8.8:53");
  EXPECT_EQ(detect(source, "en1", {}), "configuration error: No DNS resolver belongs to the home connection Wi-Fi; "
                                       "run the installation again with --dns-server set to the DNS server of your home "
                                       "network (usually your router)");
  // A request may give the label instead of the system name; the result reports the system name
  // either way.
  EXPECT_EQ(detect(source, "Wi-Fi", addresses({"10.0.0.1"})), "en1 10.0.0.1:53");
  EXPECT_EQ(detect(source, "en7", {}), "configuration error: Network interface en7 is not an eligible home connection");

  // Both hold a configured server: the default route decides, or nothing does.
  const auto both = addresses({"192.168.1.1", "10.0.0.1"});
  EXPECT_EQ(detect(source, std::nullopt, both),
            "configuration error: The home connection could not be detected automatically (en0, Wi-Fi). Open Home "
            "network in the host administration page to choose a connection");
  source.set_default_interface("en1");
  EXPECT_EQ(detect(source, std::nullopt, both), "en1 192.168.1.1:53");
  source.set_default_interface("lo");
  EXPECT_EQ(detect(source, std::nullopt, addresses({"172.16.0.1"})),
            "configuration error: The home connection could not be detected automatically (en0, Wi-Fi). Open Home "
            "network in the host administration page to choose a connection");

  // One eligible connection takes any configured server, inside its networks or not.
  FakeInterfaceSource one({wired("en0", {"192.168.1.10/24"})});
  EXPECT_EQ(detect(one, std::nullopt, addresses({"8.8.8.8"})), "en0 8.8.8.8:53");

  // An interface that is down is not eligible. Without a request the error says that no connection
  // is available; with one it names the interface asked for.
  SystemInterface down = wired("en0", {"192.168.1.10/24"});
  down.operational_up = false;
  FakeInterfaceSource none({down});
  EXPECT_EQ(detect(none, std::nullopt, {}), "configuration error: No active physical home connection is available");
  EXPECT_EQ(detect(none, "en0", {}), "configuration error: Network interface en0 is not an eligible home connection");
}

// A label must identify one eligible connection. Once both are called Wi-Fi the label is refused,
// even before the lack of a resolver is reported, while the system name en1 still works.
TEST(HomeDetection, LabelsThatSeveralConnectionsShare) {
  std::vector<SystemInterface> list = two_connections();
  list[0].display_name = "Wi-Fi";
  FakeInterfaceSource source(list);
  EXPECT_EQ(detect(source, "Wi-Fi", {}),
            "configuration error: Several eligible home connections are named Wi-Fi; choose one by its system name");
  EXPECT_EQ(detect(source, "en1", addresses({"10.0.0.1"})), "en1 10.0.0.1:53");
}

TEST(HomeDetection, ResolverOfTheConnection) {
  test_support::TemporaryFolder folder("home-setup-");
  std::vector<SystemInterface> list = two_connections();
  list[0].dns_servers = addresses({"8.8.4.4", "192.168.1.1"});
  FakeInterfaceSource source(list, folder / "resolv.conf");

  // Its own server inside its networks first, then its own anywhere, then any inside.
  EXPECT_EQ(detect(source, std::nullopt, {}), "en0 192.168.1.1:53");
  list[0].dns_servers = addresses({"8.8.4.4"});
  source.set(list);
  EXPECT_EQ(detect(source, "en0", {}), "en0 8.8.4.4:53");
  write_file(folder / "resolv.conf", "nameserver 127.0.0.1\nnameserver 10.0.0.1\n");
  EXPECT_EQ(detect(source, "en1", {}), "en1 10.0.0.1:53");
  // Several eligible, no servers configured: the first that has a resolver, unless a later
  // one has one too.
  EXPECT_EQ(detect(source, std::nullopt, {}),
            "configuration error: The home connection could not be detected automatically (en0, Wi-Fi). Open Home "
            "network in the host administration page to choose a connection");

  // A loopback resolver is taken only when configured, and then marked as accepted.
  write_file(folder / "resolv.conf", "nameserver 127.0.0.1\n");
  // Without its own servers en0 has only the loopback entry of the file left, which is not taken
  // unasked. The comparison below covers just the first 58 characters and stops before the
  // connection is named.
  list[0].dns_servers.clear();
  FakeInterfaceSource one({list[0]}, folder / "resolv.conf");
  EXPECT_EQ(detect(one, std::nullopt, {}).substr(0, 58), "configuration error: No DNS resolver belongs to the home c");
  auto configured = detect_home_policy(one, "Home", std::nullopt, addresses({"127.0.0.1"}), true);
  ASSERT_TRUE(configured) << to_string(configured.error());
  EXPECT_TRUE(configured->loopback_resolver_explicitly_accepted);
  EXPECT_TRUE(configured->allow_home_internet);
  EXPECT_EQ(configured->generation.value(), 1u);
  EXPECT_EQ(configured->approved_networks, networks({"192.168.1.0/24"}));
  EXPECT_EQ(configured->display_name, "Home");
  auto plain = detect_home_policy(one, "Home", std::nullopt, addresses({"192.168.1.1"}), false);
  ASSERT_TRUE(plain);
  EXPECT_FALSE(plain->loopback_resolver_explicitly_accepted);
}

TEST(HomeDetection, FailuresOfTheInventoryAndOfThePolicy) {
  FakeInterfaceSource source(two_connections());
  // The empty display name is refused by the policy's own validation, whose message arrives
  // wrapped in the setup error, hence the repeated prefix.
  EXPECT_EQ(outcome(detect_home_policy(source, "", std::nullopt, addresses({"192.168.1.1"}), false)),
            "configuration error: Home network setup failed: Home policy is invalid: configuration error: Home display "
            "name is invalid");
  // From here on the source fails, and detection and listing must both pass on the same inventory
  // error.
  source.fail_with(HomeSetupError(HomeSetupError::Kind::TooManyInterfaces));
  EXPECT_EQ(detect(source, std::nullopt, addresses({"192.168.1.1"})),
            "configuration error: Home network setup failed: too many physical network interfaces were discovered");
  auto listed = available_home_interfaces(source);
  ASSERT_FALSE(listed);
  EXPECT_EQ(to_string(listed.error()),
            "configuration error: Home network setup failed: too many physical network interfaces were discovered");

  std::vector<SystemInterface> list = two_connections();
  list[1].operational_up = false;
  FakeInterfaceSource mixed(list);
  auto available = available_home_interfaces(mixed);
  ASSERT_TRUE(available);
  // Unlike detection, the listing keeps interfaces that cannot be chosen and marks them, so en1 is
  // still present although it is down.
  ASSERT_EQ(available->size(), 2u);
  EXPECT_FALSE((*available)[1].eligible);
}

TEST(HomeRefresh, KeepsOrRaisesTheGeneration) {
  FakeInterfaceSource source(two_connections());
  const auto servers = addresses({"192.168.1.1"});
  auto first = refresh_home_policy(source, std::nullopt, "Home", servers, false);
  ASSERT_TRUE(first) << to_string(first.error());
  EXPECT_EQ(first->generation.value(), 1u);

  HostHomePolicy current = *first;
  // Starting from 7 instead of 1 shows whether the stored generation is carried over. An unchanged
  // result must equal the whole stored policy, generation included.
  current.generation = home::HomePolicyGeneration::create(7).value();
  auto same = refresh_home_policy(source, current, "Home", servers, false);
  ASSERT_TRUE(same);
  EXPECT_EQ(*same, current);

  // Any difference that matters raises the stored generation by one, here 7 to 8 for a new
  // resolver on the same interface.
  auto new_resolver = refresh_home_policy(source, current, "Home", addresses({"192.168.1.2"}), false);
  ASSERT_TRUE(new_resolver);
  EXPECT_EQ(new_resolver->generation.value(), 8u);
  EXPECT_EQ(platform::net::to_string(new_resolver->strict_resolver), "192.168.1.2:53");

  // The stored interface keeps its place while it is eligible, even when a server points elsewhere.
  auto kept = refresh_home_policy(source, current, "Home", addresses({"10.0.0.1"}), false);
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->selected_interface.name(), "en0");

  // Once it is not eligible, detection chooses again.
  std::vector<SystemInterface> list = two_connections();
  list[0].operational_up = false;
  source.set(list);
  auto moved = refresh_home_policy(source, current, "Home", addresses({"10.0.0.1"}), false);
  ASSERT_TRUE(moved) << to_string(moved.error());
  EXPECT_EQ(moved->selected_interface.name(), "en1");
  EXPECT_EQ(moved->generation.value(), 8u);

  // The source still has en0 down, so the policy has to change, but the largest 64-bit value has
  // no successor. The refresh fails instead of wrapping round to a lower generation.
  current.generation = home::HomePolicyGeneration::create(UINT64_MAX).value();
  auto exhausted = refresh_home_policy(source, current, "Home", addresses({"10.0.0.1"}), false);
  ASSERT_FALSE(exhausted);
  EXPECT_EQ(to_string(exhausted.error()), "configuration error: Home policy generation is exhausted");
}

TEST(HomeRevalidation, Table) {
  // Both networks of en0 become approved, which lets the table below take one away or add another.
  FakeInterfaceSource source({wired("en0", {"192.168.1.10/24", "192.168.2.10/24"}, MAC_A)});
  auto detected = detect_home_policy(source, "Home", std::nullopt, addresses({"192.168.1.1"}), false);
  ASSERT_TRUE(detected) << to_string(detected.error());
  const HostHomePolicy policy = *detected;

  // Passes a list through the same inspection that production candidates come from, then gives
  // "ok" or the error text of the revalidation.
  const auto check = [&](std::vector<SystemInterface> list) {
    auto candidates = linux_inventory::inspect_home_interfaces(FakeInterfaceSource(std::move(list)));
    if (!candidates) return to_string(candidates.error());
    auto held = revalidate_home_policy(policy, *candidates);
    return held ? std::string("ok") : to_string(held.error());
  };
  SystemInterface down = wired("en0", {"192.168.1.10/24", "192.168.2.10/24"}, MAC_A);
  down.operational_up = false;
  const std::pair<std::vector<SystemInterface>, std::string> cases[] = {
      {{wired("en0", {"192.168.2.10/24", "192.168.1.11/24"}, MAC_A)}, "ok"},
      {{wired("en0", {"192.168.1.10/24", "192.168.2.10/24", "10.1.0.1/24"}, MAC_A)},
       "the selected interface connected networks changed"},
      {{wired("en0", {"192.168.1.10/24"}, MAC_A)}, "the selected interface has not yet connected every approved network"},
      {{down}, "the selected interface has not yet connected every approved network"},
      {{wired("en0", {"192.168.1.10/24", "192.168.2.10/24"}, MAC_B)}, "the selected interface identity changed"},
      {{wired("en1", {"192.168.1.10/24", "192.168.2.10/24"}, MAC_A)}, "the selected interface is absent or no longer eligible"},
      {{}, "the selected interface is absent or no longer eligible"},
  };
  for (const auto& [list, expected] : cases) EXPECT_EQ(check(list), expected) << expected;

  // The candidates still match the original policy, so the refusal can come only from the policy
  // itself, which must have at least one approved network.
  HostHomePolicy broken = policy;
  broken.approved_networks.clear();
  auto candidates = linux_inventory::inspect_home_interfaces(source);
  ASSERT_TRUE(candidates);
  auto refused = revalidate_home_policy(broken, *candidates);
  ASSERT_FALSE(refused);
  EXPECT_EQ(to_string(refused.error()),
            "Home policy is invalid: configuration error: Home policy requires an approved network");
}

TEST(HomeRevalidation, InterfaceNamedIsAnExactSearch) {
  // The names are given out of order, and as text en10 sorts before en2. None has an address,
  // which a lookup by name does not need.
  FakeInterfaceSource source({wired("en10", {}), wired("en2", {}), wired("en0", {})});
  auto candidates = linux_inventory::inspect_home_interfaces(source);
  ASSERT_TRUE(candidates);
  for (const char* name : {"en0", "en10", "en2"}) {
    auto found = interface_named(*candidates, name);
    ASSERT_TRUE(found) << name;
    EXPECT_EQ((*found)->system_name(), name);
  }
  // "en" and "en1" are prefixes of names that exist, "en3" would sort after them all, and the
  // empty name before them all; each must miss instead of returning a neighbour.
  for (const char* name : {"en", "en1", "en3", ""}) {
    auto missing = interface_named(*candidates, name);
    ASSERT_FALSE(missing) << name;
    EXPECT_EQ(missing.error().kind(), HomeSetupError::Kind::InterfaceUnavailable);
  }
}

}  // namespace
}  // namespace mesh_vpn::home_setup
