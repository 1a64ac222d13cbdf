// The stored-form rules at their boundaries, the start-time rules and the tunnel pair.

#include <functional>

#include "config_fixtures.hpp"

namespace mesh_vpn::config {
namespace {

using testing::check_text;
using testing::plain_gateway;

const std::string KEY_A = "iojj3XQJ8ZX9UtstPLpdcspnCb8dlBIb83SIAbQPb1w";
const std::string KEY_B = "gTl3Dqh9F19Wo1Rmw0x-zMuNipG07jeiXfYPW4_Js5Q";

std::vector<platform::net::IpAddr> addresses(std::initializer_list<const char*> texts) {
  std::vector<platform::net::IpAddr> out;
  for (const char* text : texts) out.push_back(platform::net::parse_ip(text).value());
  return out;
}

std::vector<platform::net::IpNet> networks(std::initializer_list<const char*> texts) {
  std::vector<platform::net::IpNet> out;
  for (const char* text : texts) out.push_back(platform::net::parse_net(text).value());
  return out;
}

home::HostHomePolicy home_policy() {
  return home::HostHomePolicy{
      .display_name = "Home",
      .generation = home::HomePolicyGeneration::create(1).value(),
      .selected_interface = {home::HardwareInterface{"en0", {2, 0, 0, 0, 0, 1}}},
      .approved_networks = networks({"192.168.1.0/24"}),
      .allow_home_internet = false,
      .strict_resolver = platform::net::parse_socket_addr("192.168.1.1:53").value(),
  };
}

AppConfig client() {
  AppConfig out;
  out.gateway_identity = KEY_A;
  out.home_client = home::HomeClientProfile{};
  return out;
}

using Change = std::function<void(AppConfig&)>;

struct RuleCase {
  const char* name;
  AppConfig (*base)();
  Change change;
  std::string expected;  // "ok" or the configuration error's text
};

TEST(StoredRules, EachRuleAtItsBoundary) {
  const std::string mtu = "MTU must be 1280-1500";
  const std::string iface = "interface name must be 1-15 ASCII letters, digits, '-' or '_'";
  const std::string dns = "invalid or duplicate DNS server override";
  const std::string shared = "Shared VPN passwords were removed. Upgrade this host with the Vantorel installer or "
                             "pair this device with its host again.";
  const std::string role = "Home client and host configuration do not match the VPN role";
  const std::string kernel = "Native TUN host forwarding applies only to a Vantorel host with a Home network.";
  const auto registration = [](std::string name) {
    return [name](AppConfig& c) {
      c.vantorel = VantorelHostConfig{platform::uuid::parse(std::string(32, '1')).value(), name};
    };
  };
  const RuleCase cases[] = {
      {"4 dns", plain_gateway, [](AppConfig& c) { c.dns_servers = addresses({"1.1.1.1", "8.8.8.8", "::1", "127.0.0.1"}); }, "ok"},
      {"5 dns", plain_gateway, [](AppConfig& c) { c.dns_servers = addresses({"10.77.0.1", "2.2.2.2", "3.3.3.3", "4.4.4.4", "5.5.5.5"}); },
       "too many DNS server overrides"},
      {"gateway dns", plain_gateway, [](AppConfig& c) { c.dns_servers = addresses({"10.77.0.1"}); }, dns},
      {"multicast dns", plain_gateway, [](AppConfig& c) { c.dns_servers = addresses({"224.0.0.251"}); }, dns},
      {"zero dns", plain_gateway, [](AppConfig& c) { c.dns_servers = addresses({"0.0.0.0"}); }, dns},
      {"broadcast dns", plain_gateway, [](AppConfig& c) { c.dns_servers = addresses({"255.255.255.255"}); }, dns},
      {"unspecified dns", plain_gateway, [](AppConfig& c) { c.dns_servers = addresses({"::"}); }, dns},
      {"v6 multicast dns", plain_gateway, [](AppConfig& c) { c.dns_servers = addresses({"ff02::fb"}); }, dns},
      {"ula dns", plain_gateway, [](AppConfig& c) { c.dns_servers = addresses({"fd3a:51c8:92b4::1"}); }, dns},
      {"repeated dns", plain_gateway, [](AppConfig& c) { c.dns_servers = addresses({"1.1.1.1", "1.1.1.1"}); }, dns},
      {"local dns", plain_gateway, [](AppConfig& c) { c.dns_servers = addresses({"192.168.1.1", "fe80::1"}); }, "ok"},
      {"management gateway", plain_gateway, [](AppConfig& c) { c.management.emplace(); },
       "Managed updates are available only for Linux system Vantorel hosts. Remove [management] from this configuration."},
      {"management client", client, [](AppConfig& c) { c.management.emplace(); }, "management requires gateway mode"},
      {"registration client", client, registration("Home"), "Vantorel registration requires gateway mode"},
      {"nil host id", plain_gateway, [](AppConfig& c) { c.vantorel = VantorelHostConfig{{}, "Home"}; },
       "Vantorel host identifier is invalid"},
      {"name 64", plain_gateway, registration(std::string(30, 'a') + " " + std::string(33, 'b')), "ok"},
      {"name 65", plain_gateway, registration(std::string(65, 'a')), "Vantorel display name is invalid"},
      {"name trailing space", plain_gateway, registration("Home "), "Vantorel display name is invalid"},
      {"name no-break space", plain_gateway, registration("Home\u00A0"), "Vantorel display name is invalid"},
      {"name empty", plain_gateway, registration(""), "Vantorel display name is invalid"},
      {"name tab", plain_gateway, registration("Ho\tme"), "Vantorel display name is invalid"},
      {"name C1", plain_gateway, registration("Ho\u0085me"), "Vantorel display name is invalid"},
      {"iface 15", plain_gateway, [](AppConfig& c) { c.interface_name = std::string(15, 'a'); }, "ok"},
      {"iface 16", plain_gateway, [](AppConfig& c) { c.interface_name = std::string(16, 'a'); }, iface},
      {"iface empty", plain_gateway, [](AppConfig& c) { c.interface_name = ""; }, iface},
      {"iface dot", plain_gateway, [](AppConfig& c) { c.interface_name = "vpn.0"; }, iface},
      {"iface space", plain_gateway, [](AppConfig& c) { c.interface_name = "vpn 0"; }, iface},
      {"iface non-ascii", plain_gateway, [](AppConfig& c) { c.interface_name = "v\xC3\xA9"; }, iface},
      {"mtu 1279", plain_gateway, [](AppConfig& c) { c.mtu = 1279; }, mtu},
      {"mtu 1280", plain_gateway, [](AppConfig& c) { c.mtu = 1280; }, "ok"},
      {"mtu 1500", plain_gateway, [](AppConfig& c) { c.mtu = 1500; }, "ok"},
      {"mtu 1501", plain_gateway, [](AppConfig& c) { c.mtu = 1501; }, mtu},
      {"duplicate routes", plain_gateway, [](AppConfig& c) { c.routes = networks({"10.0.0.0/8", "10.1.2.3/8"}); },
       "duplicate routes: 10.0.0.0/8"},
      {"same address", plain_gateway, [](AppConfig& c) { c.routes = networks({"192.168.1.0/24", "192.168.1.7/24"}); },
       "duplicate routes: 192.168.1.0/24"},
      {"nested routes", plain_gateway, [](AppConfig& c) { c.routes = networks({"192.168.1.0/24", "192.168.1.0/25"}); }, "ok"},
      {"client legacy password", client, [](AppConfig& c) { c.password_required = true; }, shared},
      {"home host runtime password", plain_gateway,
       [](AppConfig& c) { c.home_host = home_policy(); c.password = platform::SecretString("0123456789abcdef"); }, shared},
      {"plain gateway legacy password", plain_gateway, [](AppConfig& c) { c.password_required = true; }, "ok"},
      {"kernel plain gateway", plain_gateway, [](AppConfig& c) { c.host_forwarding = HostForwarding::Kernel; }, kernel},
      {"kernel home host", plain_gateway,
       [](AppConfig& c) { c.host_forwarding = HostForwarding::Kernel; c.home_host = home_policy(); }, "ok"},
      {"gateway with home client", plain_gateway, [](AppConfig& c) { c.home_client.emplace(); }, role},
      {"client with home host", client, [](AppConfig& c) { c.home_host = home_policy(); }, role},
      {"invalid home policy", plain_gateway,
       [](AppConfig& c) { c.home_host = home_policy(); c.home_host->approved_networks.clear(); },
       "Home policy requires an approved network"},
      {"client without gateway", client, [](AppConfig& c) { c.gateway_identity.reset(); }, "client gateway identity is required"},
      {"client short gateway", client, [](AppConfig& c) { c.gateway_identity = std::string(40, 'A'); },
       "invalid gateway identity: Invalid key length"},
      {"client ignores whitelist", client, [](AppConfig& c) { c.whitelist = {"junk"}; }, "ok"},
      {"whitelist junk", plain_gateway, [](AppConfig& c) { c.whitelist = {KEY_A, "AAAA"}; },
       "invalid whitelist identity: Invalid key length"},
      {"whitelist twice", plain_gateway, [](AppConfig& c) { c.whitelist = {KEY_A, KEY_B, KEY_A}; },
       "duplicate whitelist identity: " + KEY_A},
      {"gateway ignores gateway identity", plain_gateway, [](AppConfig& c) { c.gateway_identity = "junk"; }, "ok"},
  };
  for (const RuleCase& c : cases) {
    AppConfig config = c.base();
    c.change(config);
    EXPECT_EQ(check_text(config.validate_stored()), c.expected == "ok" ? "ok" : "configuration error: " + c.expected)
        << c.name;
  }
}

TEST(StartRules, RolesPasswordsAndAccess) {
  const std::string retired = "This connection uses the retired classic VPN profile. Pair this device with your "
                              "Vantorel host again.";
  const auto with_password = [](const std::string& text) {
    return [text](AppConfig& c) {
      c.password_required = true;
      c.password = platform::SecretString(text);
    };
  };
  std::string six_euros;
  for (int i = 0; i < 6; ++i) six_euros += "\xE2\x82\xAC";
  const RuleCase cases[] = {
      {"client without profile", client, [](AppConfig& c) { c.home_client.reset(); }, retired},
      {"no list no password", plain_gateway, [](AppConfig& c) { c.whitelist_enabled = false; },
       "A VPN gateway needs a password, an allowed-device list, or both."},
      {"password missing", plain_gateway, with_password(""), "gateway password is required for this start"},
      {"password 15", plain_gateway, with_password(std::string(15, 'p')),
       "gateway password must contain at least 16 UTF-8 bytes"},
      {"password 16", plain_gateway, with_password(std::string(16, 'p')), "ok"},
      {"password 6 euros", plain_gateway, with_password(six_euros), "ok"},
      {"password 1025", plain_gateway, with_password(std::string(1025, 'p')), "VPN password exceeds 1024 bytes"},
      {"home host needs list", plain_gateway,
       [](AppConfig& c) { c.home_host = home_policy(); c.whitelist_enabled = false; },
       "Home access requires the allowed-device list. Add devices through pairing or administrator approval."},
      {"password home without password", client,
       [](AppConfig& c) { c.home_client->access = home::HomeClientAccess::Password; },
       "Enter the access password for this home before connecting."},
      {"password home with password", client,
       [](AppConfig& c) {
         c.home_client->access = home::HomeClientAccess::Password;
         c.home_access_password = home::HomeAccessPassword::create(std::string_view("secret")).value();
       },
       "ok"},
      {"paired home with password", client,
       [](AppConfig& c) { c.home_access_password = home::HomeAccessPassword::create(std::string_view("secret")).value(); },
       "Only homes added with an access password can connect with one."},
      {"gateway with password", plain_gateway,
       [](AppConfig& c) { c.home_access_password = home::HomeAccessPassword::create(std::string_view("secret")).value(); },
       "Only homes added with an access password can connect with one."},
  };
  for (const RuleCase& c : cases) {
    AppConfig config = c.base();
    c.change(config);
    EXPECT_EQ(check_text(config.validate()), c.expected == "ok" ? "ok" : "configuration error: " + c.expected)
        << c.name;
  }
  AppConfig unrequired = plain_gateway();
  unrequired.password = platform::SecretString("ignored");
  EXPECT_EQ(unrequired.gateway_password().value(), std::nullopt);
}

TEST(ClientTunnel, PairsHostsTwoTo254) {
  const std::pair<const char*, const char*> cases[] = {
      {"10.77.0.2", "fd3a:51c8:92b4::2"}, {"10.77.0.10", "fd3a:51c8:92b4::a"}, {"10.77.0.254", "fd3a:51c8:92b4::fe"},
      {"10.77.0.0", nullptr}, {"10.77.0.1", nullptr}, {"10.77.0.255", nullptr}, {"10.77.1.2", nullptr},
  };
  for (const auto& [v4, v6] : cases) {
    auto pair = client_tunnel(platform::net::parse_ip(v4).value());
    if (v6 == nullptr) {
      EXPECT_FALSE(pair) << v4;
    } else {
      ASSERT_TRUE(pair) << v4;
      EXPECT_EQ(platform::net::to_string(pair->second), v6);
    }
  }
  EXPECT_FALSE(client_tunnel(platform::net::parse_ip("fd3a:51c8:92b4::2").value()));
}

}  // namespace
}  // namespace mesh_vpn::config
