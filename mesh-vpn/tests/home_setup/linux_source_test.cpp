// The Linux interface source on links the test makes in its own network namespace: which
// links are home hardware, their networks, addresses and resolvers as rtnetlink reports
// them, detection on them, and the Home mDNS scope as the live links change.

#include <gtest/gtest.h>
#include <net/if.h>

#include <thread>

#include "home_setup/inventory_lock.hpp"
#include "home_setup_fixtures.hpp"
#include "mesh_vpn/home_setup/detection.hpp"
#include "mesh_vpn/home_setup/linux_inventory.hpp"
#include "mesh_vpn/home_setup/mdns_scope.hpp"
#include "test_support/runtime.hpp"
#include "test_support/temporary_folder.hpp"

namespace mesh_vpn::home_setup {
namespace {

using namespace testing;

// Carrier and IPv6 link-local addresses follow a link going up a little later.
constexpr std::chrono::seconds LINK_SETTLE_BOUND{30};

// A failed lookup becomes a null pointer, which a caller has to rule out before it reads the
// candidate.
const HomeInterfaceCandidate* candidate_named(const std::vector<HomeInterfaceCandidate>& list, std::string_view name) {
  auto found = interface_named(list, name);
  return found ? *found : nullptr;
}

// The names keep the order of `list`, so a comparison with a fixed vector also checks the order in
// which the candidates are reported.
std::vector<std::string> candidate_names(const std::vector<HomeInterfaceCandidate>& list) {
  std::vector<std::string> out;
  for (const HomeInterfaceCandidate& candidate : list) out.push_back(candidate.system_name());
  return out;
}

// The links, addresses and routes come from the kernel, while the resolver files and the sysfs
// markers come from a temporary folder. A test can therefore give a made link the look of hardware
// without touching the machine's own files.
class LinuxInterfaceSourceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // This has to come first, because what follows changes links, addresses and routes of the
    // network namespace the process runs in.
    TEST_NEEDS_PRIVATE_NETWORK();
    settle_namespace_addresses();
    std::filesystem::create_directories(folder_ / "sys");
  }

  // A marker or resolver file that no test has written is simply missing from the folder:
  // `stub-resolv.conf` never exists here, and `resolv.conf` exists in the first test alone.
  LinuxInterfaceSourceOptions options(bool accept_veth) const {
    return {.resolver_file = folder_ / "resolv.conf",
            .stub_resolver_file = folder_ / "stub-resolv.conf",
            .sys_class_net = folder_ / "sys",
            .accept_veth = accept_veth};
  }

  // A veth pair, both ends up, the first with a locally administered hardware address.
  void add_veth_pair(const std::string& name, const std::string& peer, const std::string& mac) {
    // One command makes both ends, and the kernel removes both when either is deleted, so owning
    // the first name is enough.
    ASSERT_TRUE(ip_command("link add " + name + " type veth peer name " + peer));
    links_.own(name);
    // The address is set while the link is still down, because the kernel forms the IPv6
    // link-local address from it once the link comes up.
    ASSERT_TRUE(ip_command("link set " + name + " address " + mac));
    ASSERT_TRUE(ip_command("link set " + name + " up"));
    // A veth end has carrier only while its peer is up too, so leaving this out would keep the
    // first end from becoming usable.
    ASSERT_TRUE(ip_command("link set " + peer + " up"));
  }

  // Sets a marker the source reads from /sys/class/net.
  void mark(const std::string& link, const std::string& entry) {
    // The entry is an empty directory, since its presence is the whole marker. The parent folders
    // are made on the way, so the link needs no entry beforehand.
    std::filesystem::create_directories(folder_ / "sys" / link / entry);
  }

  // The live interface once `ready` holds for it.
  template <class Ready>
  std::optional<SystemInterface> live_once(const InterfaceSource& source, const std::string& name, Ready ready) {
    // Polls with a fresh reading about every 10 ms until the link is listed and `ready` accepts
    // it. A failed reading gives up at once and returns the same empty result as running out of
    // time. The steady clock keeps the bound unaffected by changes to the wall time.
    const auto deadline = std::chrono::steady_clock::now() + LINK_SETTLE_BOUND;
    while (std::chrono::steady_clock::now() < deadline) {
      auto list = source.interfaces();
      if (!list) return std::nullopt;
      for (const SystemInterface& live : *list) {
        if (live.name == name && ready(live)) return live;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return std::nullopt;
  }

  static bool usable(const SystemInterface& live) { return live.up_and_running() && live.operational_up; }
  // Shifting the 128-bit address right by 118 leaves its top 10 bits, the prefix length of
  // fe80::/10. 0xfe80 >> 6 is 0x3fa, which fe80 to febf give as well, while fec0 gives 0x3fb and
  // does not match.
  static bool usable_with_link_local(const SystemInterface& live) {
    return usable(live) && std::any_of(live.ipv6.begin(), live.ipv6.end(), [](const InterfaceAddress& entry) {
             return (entry.address.value() >> 118) == (0xfe80 >> 6);
           });
  }

  test_support::TemporaryFolder folder_{"home-setup-"};
  NamespaceLinks links_;
};

TEST_F(LinuxInterfaceSourceTest, HomeHardwareNetworksAndResolvers) {
  write_file(folder_ / "resolv.conf", "nameserver 192.168.77.1\nnameserver 9.9.9.9\n");
  add_veth_pair("hsv0", "hsv1", "02:00:00:00:77:0a");
  ASSERT_TRUE(ip_command("link set hsv1 address 02:00:00:00:77:0b"));
  for (const char* entry : {"192.168.77.10/24", "192.168.77.50/32", "fd00:77::10/64"}) {
    ASSERT_TRUE(ip_command(std::string("address add ") + entry + " dev hsv0"));
  }
  // The kernel takes this gateway only when it is reachable on the link, so the /24 address has to
  // be in place and the link up before the route is added.
  ASSERT_TRUE(ip_command("route add default via 192.168.77.1 dev hsv0"));
  // A virtual Ethernet link with a device behind it counts as wired hardware; one without
  // does not.
  links_.own("hsd0");
  ASSERT_TRUE(add_quiet_link("hsd0"));
  ASSERT_TRUE(ip_command("link set hsd0 up"));
  ASSERT_TRUE(ip_command("address add 10.84.1.1/24 dev hsd0"));
  links_.own("hsd1");
  // hsd1 is the counterpart to hsd0: the same kind of link, also up, but without a device marker,
  // and it must appear in no candidate list.
  ASSERT_TRUE(add_quiet_link("hsd1"));
  ASSERT_TRUE(ip_command("link set hsd1 up"));
  mark("hsd0", "device");
  // The wireless marker decides the type reported for hsv1, but it does not get a veth past a
  // source that refuses them: `without_veth` still lists hsd0 alone.
  mark("hsv1", "phy80211");

  const LinuxInterfaceSource without_veth(options(false));
  const LinuxInterfaceSource source(options(true));
  // Without these waits the snapshots could be taken before the links are operational. hsv1 needs
  // none, as it is expected to be ineligible anyway.
  ASSERT_TRUE(live_once(source, "hsv0", usable));
  ASSERT_TRUE(live_once(source, "hsd0", usable));
  EXPECT_EQ(source.default_route_interface(), "hsv0");

  auto plain = linux_inventory::inspect_home_network(without_veth);
  ASSERT_TRUE(plain) << to_string(plain.error());
  EXPECT_EQ(candidate_names(plain->candidates), (std::vector<std::string>{"hsd0"}));

  auto snapshot = linux_inventory::inspect_home_network(source);
  ASSERT_TRUE(snapshot) << to_string(snapshot.error());
  EXPECT_EQ(candidate_names(snapshot->candidates), (std::vector<std::string>{"hsd0", "hsv0", "hsv1"}));
  // `home` is read again after detection further down, so `snapshot` must stay alive until then.
  const HomeInterfaceCandidate* home = candidate_named(snapshot->candidates, "hsv0");
  ASSERT_NE(home, nullptr);
  EXPECT_TRUE(home->eligible);
  EXPECT_EQ(home->label, "hsv0");
  EXPECT_EQ(home->networks, networks({"192.168.77.0/24", "fd00:77::/64"}));
  EXPECT_EQ(home->addresses, addresses({"192.168.77.10", "192.168.77.50", "fd00:77::10"}));
  EXPECT_EQ(home->selection,
            (home::HomeInterfaceSelection{home::HardwareInterface{"hsv0", {0x02, 0, 0, 0, 0x77, 0x0a}}}));
  EXPECT_FALSE(candidate_named(snapshot->candidates, "hsv1")->eligible);  // no network of its own
  EXPECT_TRUE(candidate_named(snapshot->candidates, "hsd0")->eligible);

  std::vector<std::string> resolvers;
  for (const HomeResolverSuggestion& s : snapshot->resolvers) {
    resolvers.push_back(platform::net::to_string(s.address) + " " + s.interface.value_or("-"));
  }
  // The default route's interface reports the resolver file's servers; the file's own lines
  // are duplicates of them.
  EXPECT_EQ(resolvers, (std::vector<std::string>{"9.9.9.9:53 hsv0", "192.168.77.1:53 hsv0"}));

  auto live = source.interfaces();
  ASSERT_TRUE(live);
  for (const SystemInterface& interface : *live) {
    if (interface.name == "hsv1") {
      EXPECT_EQ(interface.type, InterfaceType::Wireless);
    }
    if (interface.name == "hsv0") {
      EXPECT_EQ(interface.type, InterfaceType::Ethernet);
    }
    if (interface.name == "lo") {
      EXPECT_FALSE(interface.physical);
    }
    // hsd0 is eligible as well but does not carry the default route, so it too must report no
    // servers.
    if (interface.name != "hsv0") {
      EXPECT_TRUE(interface.dns_servers.empty()) << interface.name;
    }
  }

  // hsd0 and hsv0 are both eligible; only hsv0 has a resolver.
  const auto chosen = detect_home_policy(source, "Home", std::nullopt, {}, false);
  ASSERT_TRUE(chosen) << to_string(chosen.error());
  EXPECT_EQ(chosen->selected_interface, home->selection);
  EXPECT_EQ(platform::net::to_string(chosen->strict_resolver), "192.168.77.1:53");
  EXPECT_EQ(chosen->approved_networks, home->networks);

  // Deleting hsv0 takes its peer hsv1 with it, which is why both names leave the list.
  ASSERT_TRUE(ip_command("link del hsv0"));
  auto after = linux_inventory::inspect_home_network(source);
  ASSERT_TRUE(after);
  EXPECT_EQ(candidate_names(after->candidates), (std::vector<std::string>{"hsd0"}));
}

TEST_F(LinuxInterfaceSourceTest, MdnsScopeFollowsTheLiveInterface) {
  // The hardware address fixes the link-local address expected below: flipping bit 0x02 of the
  // first byte turns 02 into 00, and ff:fe goes in the middle, so 02:00:00:00:78:0a gives
  // fe80::ff:fe00:780a.
  add_veth_pair("hsv2", "hsv3", "02:00:00:00:78:0a");
  ASSERT_TRUE(ip_command("address add 192.168.78.10/24 dev hsv2"));
  const auto source = std::make_shared<LinuxInterfaceSource>(options(true));
  ASSERT_TRUE(live_once(*source, "hsv2", usable_with_link_local));
  const auto servers = addresses({"192.168.78.1"});
  // The policy is detected once and never renewed, so each later scope compares the live link with
  // the identity and networks recorded here. The server is passed in because this test writes no
  // resolver file.
  const auto policy = detect_home_policy(*source, "Home", "hsv2", servers, false);
  ASSERT_TRUE(policy) << to_string(policy.error());

  SharedHomeInventory inventory(source);
  // Asks the same inventory again on each call and renders either the error text or the IPv4
  // address, the IPv6 address with its scope ID, and the interface index. A missing address shows
  // as a dash.
  const auto scope_text = [&] {
    const auto scope = test_support::run_current_thread(mdns_scope::current(inventory, *policy));
    if (!scope) return to_string(scope.error());
    return (scope->ipv4 ? platform::net::to_string(*scope->ipv4) : "-") + " " +
           (scope->ipv6 ? platform::net::to_string(scope->ipv6->address) + "%" + std::to_string(scope->ipv6->scope_id)
                        : "-") +
           " " + std::to_string(scope->index);
  };
  // The kernel picks the index, so it is looked up at run time; it is expected both as the IPv6
  // scope ID and as the scope's own index.
  const std::string index = std::to_string(::if_nametoindex("hsv2"));
  // The link-local address that the hardware address gives (RFC 4291 appendix A).
  EXPECT_EQ(scope_text(), "192.168.78.10 fe80::ff:fe00:780a%" + index + " " + index);

  ASSERT_TRUE(ip_command("address add 192.168.79.10/24 dev hsv2"));
  EXPECT_EQ(scope_text(), "the selected interface connected networks changed");
  // Taking the address off brings the scope back under the same policy and inventory, so a refusal
  // does not stick.
  ASSERT_TRUE(ip_command("address del 192.168.79.10/24 dev hsv2"));
  EXPECT_EQ(scope_text(), "192.168.78.10 fe80::ff:fe00:780a%" + index + " " + index);
  // The name stays the same, but the policy's selection also holds the hardware address, so this
  // counts as another interface.
  ASSERT_TRUE(ip_command("link set hsv2 address 02:00:00:00:78:0c"));
  EXPECT_EQ(scope_text(), "the selected interface identity changed");
  ASSERT_TRUE(ip_command("link del hsv2"));
  EXPECT_EQ(scope_text(), "the selected interface is absent or no longer eligible");
}

}  // namespace
}  // namespace mesh_vpn::home_setup
