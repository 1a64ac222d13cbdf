// The inventory's rules on interface lists handed in by the test: which interfaces become
// candidates, their networks and addresses, the bounds, the resolver suggestions and their
// order, and the texts of the errors.

#include <gtest/gtest.h>

#include "home_setup_fixtures.hpp"
#include "home_setup/inventory_rules.hpp"
#include "mesh_vpn/home_setup/linux_inventory.hpp"
#include "test_support/temporary_folder.hpp"

namespace mesh_vpn::home_setup {
namespace {

using namespace testing;

// A refused list is recorded as a failure and comes back empty, so the size assertion in the
// calling test stops it before it indexes into the result.
std::vector<HomeInterfaceCandidate> candidates_of(std::vector<SystemInterface> list) {
  auto out = inventory::collect_candidates(list, linux_inventory::is_home_hardware);
  EXPECT_TRUE(out.has_value()) << (out ? "" : to_string(out.error()));
  return out ? *out : std::vector<HomeInterfaceCandidate>{};
}

// The counterpart of candidates_of for lists that may be refused: it gives the error text, or
// "ok", and records no failure itself.
std::string inventory_error(std::vector<SystemInterface> list) {
  auto out = inventory::collect_candidates(list, linux_inventory::is_home_hardware);
  return out ? "ok" : to_string(out.error());
}

// Gives the interface the addresses 10.1.<third_octet>.1 up to .<count>, all in a single /24. Only
// the number of addresses grows, never the number of networks, so the address bound is the one
// that is reached. The last octet is i + 1, so count must stay below 256.
SystemInterface with_numbered_addresses(std::string name, int count, int third_octet, HardwareAddress mac) {
  SystemInterface out = wired(std::move(name), {}, mac);
  for (int i = 0; i < count; ++i) {
    out.ipv4.push_back({platform::net::IpAddr::v4(10, 1, static_cast<std::uint8_t>(third_octet),
                                                  static_cast<std::uint8_t>(i + 1)),
                        24});
  }
  return out;
}

TEST(HomeSetupErrorText, EveryVariant) {
  using Kind = HomeSetupError::Kind;
  // The inventory and policy errors carry a text of their own, which follows a fixed prefix; the
  // other kinds have one fixed sentence each. Other tests compare against these exact sentences.
  const std::pair<HomeSetupError, std::string> cases[] = {
      {HomeSetupError::inventory("Permission denied"), "network inventory failed: Permission denied"},
      {HomeSetupError(Kind::TooManyInterfaces), "too many physical network interfaces were discovered"},
      {HomeSetupError(Kind::AddressBound), "network interface inventory exceeded its address bound"},
      {HomeSetupError(Kind::NetworkBound), "network interface inventory exceeded its connected-network bound"},
      {HomeSetupError(Kind::ResolverBound), "resolver inventory exceeded its bound"},
      {HomeSetupError(Kind::InterfaceUnavailable), "the selected interface is absent or no longer eligible"},
      {HomeSetupError(Kind::IdentityChanged), "the selected interface identity changed"},
      {HomeSetupError(Kind::NetworksChanged), "the selected interface connected networks changed"},
      {HomeSetupError(Kind::NetworksPending), "the selected interface has not yet connected every approved network"},
      {HomeSetupError(Kind::LoopbackConsentRequired), "loopback resolver use requires explicit consent"},
      {HomeSetupError(Kind::ResolverUdpUnanswered), "the home DNS resolver did not answer over UDP"},
      {HomeSetupError(Kind::ZeroProbeTimeout), "resolver probe timeout must be nonzero"},
      {HomeSetupError::policy(VpnError::config("Home display name is invalid")),
       "Home policy is invalid: configuration error: Home display name is invalid"},
  };
  for (const auto& [error, text] : cases) EXPECT_EQ(to_string(error), text);
  // review_error turns a setup error into a configuration error and keeps the whole original text
  // after its prefix.
  EXPECT_EQ(to_string(review_error(HomeSetupError(Kind::IdentityChanged))),
            "configuration error: Home network setup failed: the selected interface identity changed");
}

// Each refused interface differs from a good wired one in a single property, and all of the
// refused ones carry the same valid address. Whatever is missing from the result was therefore
// dropped for its hardware alone.
TEST(HomeInventoryCandidates, HardwareRules) {
  SystemInterface zero_mac = wired("eth0", {"192.168.1.10/24"});
  zero_mac.hardware_address = HardwareAddress{};
  SystemInterface group_mac = wired("eth1", {"192.168.1.10/24"});
  // The lowest bit of the first octet marks a group address. It is set in 0x01, so this cannot be
  // the address of a single interface.
  group_mac.hardware_address = HardwareAddress{0x01, 0x00, 0x5e, 0x00, 0x00, 0x01};
  SystemInterface no_mac = wired("eth2", {"192.168.1.10/24"});
  no_mac.hardware_address.reset();
  SystemInterface virtual_link = wired("veth3", {"192.168.1.10/24"});
  virtual_link.physical = false;
  SystemInterface tunnel = wired("tun4", {"192.168.1.10/24"});
  // Still marked physical and with a valid hardware address, so the type alone has to rule it out.
  tunnel.type = InterfaceType::Other;
  // 0x02 sets the bit for locally administered addresses and leaves the group bit clear. Such an
  // address is accepted, and the fixtures' own MAC_A and MAC_B depend on that.
  SystemInterface local_mac = wired("eth5", {"192.168.1.10/24"}, {0x02, 0x11, 0x22, 0x33, 0x44, 0x55});
  SystemInterface wireless = wired("wlan6", {"10.0.0.2/24"}, MAC_B);
  wireless.type = InterfaceType::Wireless;

  const auto found = candidates_of({zero_mac, group_mac, no_mac, virtual_link, tunnel, local_mac, wireless});
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(found[0].system_name(), "eth5");
  EXPECT_EQ(std::get<home::HardwareInterface>(found[0].selection.form).hardware_address,
            (HardwareAddress{0x02, 0x11, 0x22, 0x33, 0x44, 0x55}));
  EXPECT_EQ(found[0].label, "eth5");  // no display name: the system name
  EXPECT_TRUE(found[0].eligible);
  EXPECT_EQ(found[1].system_name(), "wlan6");
}

// Names are compared byte by byte, not as numbers: "en10" comes before "en2" because '1' is less
// than '2'. The input is in neither order, so the result has to come from sorting.
TEST(HomeInventoryCandidates, SortedByNameBytesAndLabelled) {
  SystemInterface named = wired("en2", {"10.0.2.1/24"});
  named.display_name = "Wi-Fi";
  SystemInterface blank = wired("en0", {"10.0.0.1/24"});
  // An empty display name counts as none, so the label falls back to the system name.
  blank.display_name = "";
  const auto found = candidates_of({wired("en10", {"10.0.1.1/24"}), named, blank});
  ASSERT_EQ(found.size(), 3u);
  EXPECT_EQ(found[0].system_name(), "en0");
  EXPECT_EQ(found[1].system_name(), "en10");
  EXPECT_EQ(found[2].system_name(), "en2");
  EXPECT_EQ(found[0].label, "en0");
  EXPECT_EQ(found[2].label, "Wi-Fi");
}

// Each row feeds one interface's entries through the rules. The expected networks and addresses
// are in sorted order, whatever the order of the entries: .11, .10, .50 in the first row come out
// as .10, .11, .50.
TEST(HomeInventoryCandidates, NetworksAndAddressesTable) {
  struct Case {
    std::initializer_list<const char*> entries;
    std::vector<platform::net::IpNet> networks;
    std::vector<platform::net::IpAddr> addresses;
    bool eligible;
  };
  const Case cases[] = {
      // Two addresses of one network; an alias inside it adds an address, not a network.
      {{"192.168.1.11/24", "192.168.1.10/24", "192.168.1.50/32"},
       networks({"192.168.1.0/24"}),
       addresses({"192.168.1.10", "192.168.1.11", "192.168.1.50"}),
       true},
      // A host network no broader network covers stays.
      {{"192.168.1.10/24", "10.9.9.9/32"}, networks({"10.9.9.9/32", "192.168.1.0/24"}),
       addresses({"10.9.9.9", "192.168.1.10"}), true},
      // Link-local only: nothing connected.
      {{"169.254.10.20/16", "fe80::1/64"}, {}, {}, false},
      // Overlapping networks: listed, not eligible.
      {{"192.168.1.10/24", "192.168.2.10/16"}, networks({"192.168.0.0/16", "192.168.1.0/24"}),
       addresses({"192.168.1.10", "192.168.2.10"}), false},
      // Unusable addresses and networks no home may approve are left out with their networks.
      {{"0.0.0.0/8", "127.0.0.1/8", "224.0.0.251/4", "10.77.0.9/24", "10.0.0.1/7", "::1/128", "ff02::1/16",
        "2001:db8::5/64", "10.2.0.1/24"},
       networks({"10.2.0.0/24", "2001:db8::/64"}), addresses({"10.2.0.1", "2001:db8::5"}), true},
  };
  for (const Case& c : cases) {
    const auto found = candidates_of({wired("eth0", c.entries)});
    // Even the row with only link-local entries yields a candidate. An interface without usable
    // networks is listed and marked ineligible, not dropped.
    ASSERT_EQ(found.size(), 1u);
    // The first entry of the row is printed with a failure, which is enough to tell the rows
    // apart.
    EXPECT_EQ(found[0].networks, c.networks) << *c.entries.begin();
    EXPECT_EQ(found[0].addresses, c.addresses) << *c.entries.begin();
    EXPECT_EQ(found[0].eligible, c.eligible) << *c.entries.begin();
  }
}

// All three have a valid address and network of their own, so each is held back by one thing only:
// the operational state, the missing running flag, or the name.
TEST(HomeInventoryCandidates, EligibilityNeedsFlagsOperationAndValidSelection) {
  SystemInterface not_operational = wired("eth0", {"192.168.1.10/24"});
  not_operational.operational_up = false;
  SystemInterface not_running = wired("eth1", {"192.168.2.10/24"});
  not_running.flags = INTERFACE_FLAG_UP;
  // Twenty characters, while Linux allows an interface name at most fifteen.
  SystemInterface long_name = wired("eth-with-a-long-name", {"192.168.3.10/24"});
  const auto found = candidates_of({not_operational, not_running, long_name});
  ASSERT_EQ(found.size(), 3u);
  // They remain in the list; being ineligible is not a reason to leave them out.
  for (const HomeInterfaceCandidate& candidate : found) EXPECT_FALSE(candidate.eligible) << candidate.system_name();
}

TEST(HomeInventoryCandidates, Bounds) {
  // 32 addresses are the most that pass, and the next check shows that 33 do not.
  EXPECT_EQ(inventory_error({with_numbered_addresses("eth0", 32, 0, MAC_A)}), "ok");
  EXPECT_EQ(inventory_error({with_numbered_addresses("eth0", 33, 0, MAC_A)}),
            "network interface inventory exceeded its address bound");
  // The bound holds for the whole inventory: 20 and 20 are each below 32, but together they make
  // 40.
  EXPECT_EQ(inventory_error({with_numbered_addresses("eth0", 20, 0, MAC_A), with_numbered_addresses("eth1", 20, 1, MAC_B)}),
            "network interface inventory exceeded its address bound");
  // Ineligible candidates count too.
  SystemInterface down = with_numbered_addresses("eth1", 20, 1, MAC_B);
  down.operational_up = false;
  EXPECT_EQ(inventory_error({with_numbered_addresses("eth0", 20, 0, MAC_A), down}),
            "network interface inventory exceeded its address bound");

  std::vector<SystemInterface> many;
  // These interfaces have no addresses, so only the interface bound can be reached. They all share
  // one hardware address, which does not merge them: 16 names count as 16.
  for (int i = 0; i < 16; ++i) many.push_back(wired("eth" + std::to_string(i), {}));
  EXPECT_EQ(inventory_error(many), "ok");
  many.push_back(wired("eth16", {}));
  EXPECT_EQ(inventory_error(many), "too many physical network interfaces were discovered");
  // Interfaces that fail the hardware checks do not count.
  many.back().hardware_address = HardwareAddress{};
  // The list still has 17 entries, but the last one now has a zero hardware address and is dropped
  // before the count, which leaves 16.
  EXPECT_EQ(inventory_error(many), "ok");
}

// Goes through the three outcomes of push_resolver: an address skipped with success, one added,
// and one refused because the list is full.
TEST(HomeResolverSuggestions, PushDropsUnusableAndDuplicatesAndKeepsTheBound) {
  std::vector<HomeResolverSuggestion> list;
  for (const char* unusable : {"0.0.0.0", "224.0.0.1", "::", "ff02::1"}) {
    // An unusable address is no error. The call succeeds and leaves the list as it was, so one odd
    // entry does not spoil the inventory.
    ASSERT_TRUE(inventory::push_resolver(list, address(unusable), HomeResolverSource::ResolverFile, std::nullopt));
  }
  EXPECT_TRUE(list.empty());

  ASSERT_TRUE(inventory::push_resolver(list, address("192.168.1.1"), HomeResolverSource::InterfaceDns, "en0"));
  ASSERT_TRUE(inventory::push_resolver(list, address("192.168.1.1"), HomeResolverSource::InterfaceDns, "en1"));
  ASSERT_TRUE(inventory::push_resolver(list, address("192.168.1.1"), HomeResolverSource::InterfaceDns, "en0"));
  ASSERT_TRUE(inventory::push_resolver(list, address("192.168.1.1"), HomeResolverSource::ResolverFile, std::nullopt));
  // Four pushes leave two entries. The same address counts once per interface, so en0 and en1 both
  // stay and the second en0 is dropped. The entry from the file names no interface and adds
  // nothing once the address is known.
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].interface, "en0");
  EXPECT_EQ(list[1].interface, "en1");
  // push_resolver is given a bare address and adds the DNS port itself.
  EXPECT_EQ(platform::net::to_string(list[0].address), "192.168.1.1:53");

  list.clear();
  for (int i = 0; i < 32; ++i) {
    ASSERT_TRUE(inventory::push_resolver(list, platform::net::IpAddr::v4(10, 0, 0, static_cast<std::uint8_t>(i + 1)),
                                         HomeResolverSource::ResolverFile, std::nullopt));
  }
  ASSERT_TRUE(inventory::push_resolver(list, address("10.0.0.1"), HomeResolverSource::ResolverFile, std::nullopt));
  // A new address would be the 33rd entry, so this one is refused.
  auto over = inventory::push_resolver(list, address("10.0.0.99"), HomeResolverSource::ResolverFile, std::nullopt);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().kind(), HomeSetupError::Kind::ResolverBound);
}

TEST(HomeResolverSuggestions, ResolverFileLines) {
  std::vector<HomeResolverSuggestion> list;
  ASSERT_TRUE(inventory::read_resolver_text("nameserver 192.168.1.1\n"
                                            "  nameserver\t 192.168.1.1   # the router again\r\n"
                                            "nameserver fe80::1%en0\n"
                                            "nameserver [fd00::1]\n"
                                            "nameserver 192.168.1.2:53\n"
                                            "nameserver 010.0.0.1\n"
                                            "NAMESERVER 192.168.1.3\n"
                                            "# nameserver 192.168.1.4\n"
                                            "search home.arpa\n"
                                            "options edns0\n"
                                            "nameserver\u00a0192.168.1.5\n"
                                            "nameserver fd00::53",
                                            HomeResolverSource::ResolverFile, list));
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(platform::net::to_string(list[0].address), "192.168.1.1:53");
  EXPECT_EQ(platform::net::to_string(list[1].address), "192.168.1.5:53");  // White_Space splits
  EXPECT_EQ(platform::net::to_string(list[2].address), "[fd00::53]:53");
  // Entries from a file belong to no interface.
  EXPECT_FALSE(list[0].interface);

  std::vector<HomeResolverSuggestion> broken;
  // The byte 0xff never occurs in valid UTF-8. The text is refused as a whole, although its first
  // line is fine.
  auto refused = inventory::read_resolver_text("nameserver 10.0.0.1\nnameserver \xff\n", HomeResolverSource::ResolverFile, broken);
  ASSERT_FALSE(refused);
  EXPECT_EQ(to_string(refused.error()), "network inventory failed: stream did not contain valid UTF-8");
}

TEST(HomeResolverSuggestions, ResolverFileSizeAndPresence) {
  test_support::TemporaryFolder folder("home-setup-");
  std::vector<HomeResolverSuggestion> list;
  // A missing file simply means there are no suggestions, and so does a path that is not a regular
  // file, as the next check shows with a folder.
  ASSERT_TRUE(inventory::read_resolver_file(folder / "absent", HomeResolverSource::ResolverFile, list));
  ASSERT_TRUE(inventory::read_resolver_file(folder.path(), HomeResolverSource::ResolverFile, list));  // a folder
  EXPECT_TRUE(list.empty());

  const std::string line = "nameserver 192.168.1.1\n";
  // Fills the file up to the largest allowed size. The line takes 23 bytes and the rest is a
  // single comment line, so the padding changes the size but not the entries.
  std::string exact = line + std::string(RESOLVER_FILE_MAX_BYTES - line.size(), '#');
  write_file(folder / "exact", exact);
  ASSERT_TRUE(inventory::read_resolver_file(folder / "exact", HomeResolverSource::ResolverFile, list));
  EXPECT_EQ(list.size(), 1u);

  // One more comment byte puts the file over the limit. It is refused for its size alone and not
  // cut short, with the same error as a list with too many entries.
  write_file(folder / "over", exact + "#");
  auto over = inventory::read_resolver_file(folder / "over", HomeResolverSource::ResolverFile, list);
  ASSERT_FALSE(over);
  EXPECT_EQ(to_string(over.error()), "resolver inventory exceeded its bound");
}

// Joins both kinds of suggestion in one snapshot and checks the order of the result as well as its
// content.
TEST(HomeNetworkSnapshotTest, ResolversFromInterfacesAndFileInOrder) {
  test_support::TemporaryFolder folder("home-setup-");
  write_file(folder / "resolv.conf", "nameserver 127.0.0.1\nnameserver 192.168.1.1\nnameserver 9.9.9.9\nnameserver 192.168.1.1\n");
  SystemInterface en0 = wired("en0", {"192.168.1.10/24"}, MAC_A);
  en0.dns_servers = addresses({"192.168.1.1", "fd00::1"});
  SystemInterface en1 = wired("en1", {"10.0.0.10/24"}, MAC_B);
  en1.dns_servers = addresses({"fd00::1"});
  SystemInterface down = wired("en2", {"10.0.1.10/24"}, {0x02, 0, 0, 0, 0, 0x0c});
  down.operational_up = false;  // listed, but its servers are not suggested
  down.dns_servers = addresses({"10.0.1.1"});
  // en1 is handed over before en0. The candidates are sorted by name all the same, but servers
  // with equal addresses keep this order, which the expected list relies on.
  const FakeInterfaceSource source({en1, down, en0}, folder / "resolv.conf");

  auto snapshot = linux_inventory::inspect_home_network(source);
  ASSERT_TRUE(snapshot) << to_string(snapshot.error());
  // The interface that is down is still among the candidates; only its DNS server is missing from
  // the suggestions.
  ASSERT_EQ(snapshot->candidates.size(), 3u);
  EXPECT_EQ(snapshot->candidates[0].system_name(), "en0");

  std::vector<std::string> seen;
  for (const HomeResolverSuggestion& s : snapshot->resolvers) {
    // Puts address, interface, source and the loopback mark into one text, so a single comparison
    // covers the order and every field.
    seen.push_back(platform::net::to_string(s.address) + (s.interface ? " " + *s.interface : "") +
                   (s.source == HomeResolverSource::InterfaceDns ? " interface" : " file") + (s.loopback ? " loopback" : ""));
  }
  const std::vector<std::string> expected = {
      "192.168.1.1:53 en0 interface",  // the file's line is a duplicate of it
      "[fd00::1]:53 en1 interface",    // reported by two interfaces, in list order
      "[fd00::1]:53 en0 interface",
      "9.9.9.9:53 file",
      "127.0.0.1:53 file loopback",    // loopback after everything else
  };
  EXPECT_EQ(seen, expected);

  // The resolver file is readable here, but a failed interface reading fails the whole snapshot.
  // The source's error arrives unchanged, with no partial result.
  FakeInterfaceSource failing({en0}, folder / "resolv.conf");
  failing.fail_with(HomeSetupError::inventory("Operation not permitted"));
  auto failed = linux_inventory::inspect_home_network(failing);
  ASSERT_FALSE(failed);
  EXPECT_EQ(to_string(failed.error()), "network inventory failed: Operation not permitted");
}

TEST(HomeNetworkSnapshotTest, StubResolverFileStandsInForTheLocalStub) {
  test_support::TemporaryFolder folder("home-setup-");
  write_file(folder / "stub", "nameserver 192.168.1.1\n");
  // The stub file is chosen only if the file names at least one server and each of them is
  // 127.0.0.53. Repeating that address changes nothing, while a second, different server or no
  // server at all keeps the original file.
  const std::pair<std::string, bool> cases[] = {
      {"nameserver 127.0.0.53\noptions edns0 trust-ad\n", true},
      {"nameserver 127.0.0.53\nnameserver 127.0.0.53\n", true},
      {"nameserver 127.0.0.53\nnameserver 192.168.1.1\n", false},
      {"search lan\n", false},
  };
  for (const auto& [content, stub] : cases) {
    // Each write replaces the whole file, so no case sees lines of the one before.
    write_file(folder / "resolv.conf", content);
    EXPECT_EQ(linux_inventory::system_resolver_file(folder / "resolv.conf", folder / "stub"),
              stub ? folder / "stub" : folder / "resolv.conf")
        << content;
  }
  // With no main file there is nothing that points to the local stub, so the path comes back as
  // given even though the stub file exists.
  EXPECT_EQ(linux_inventory::system_resolver_file(folder / "absent", folder / "stub"), folder / "absent");
}

}  // namespace
}  // namespace mesh_vpn::home_setup
