// Address text forms, networks and socket addresses.

#include "platform/net/ip.hpp"
#include "platform/net/sockaddr.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/un.h>

#include <random>
#include <string>
#include <unordered_set>

namespace platform::net {
namespace {

// Each entry with an expected text is parsed and written back, so the table pins both what the
// parser accepts and the one spelling the writer gives: "FD3A:51C8:92B4:0:0:0:0:1" comes back in
// lower case with its four zero groups as "::".
TEST(IpText, ParsesAndWritesTheShortForms) {
  struct Case {
    std::string_view text;
    const char* written;  // nullptr: refused
  };
  const Case cases[] = {
      {"192.168.1.1", "192.168.1.1"},
      {"0.0.0.0", "0.0.0.0"},
      {"255.255.255.255", "255.255.255.255"},
      {"fd00::1", "fd00::1"},
      {"FD3A:51C8:92B4:0:0:0:0:1", "fd3a:51c8:92b4::1"},
      {"::", "::"},
      {"::1", "::1"},
      {"1:0:0:1:0:0:0:1", "1:0:0:1::1"},  // the longer zero run is compressed
      {"1:0:0:1:0:0:1:1", "1::1:0:0:1:1"},  // the first of two equal runs
      {"1:0:1:1:1:1:1:1", "1:0:1:1:1:1:1:1"},  // a single zero group is not
      {"::ffff:127.0.0.1", "::ffff:127.0.0.1"},
      {"::ffff:7f00:1", "::ffff:127.0.0.1"},
      {"::102:304", "::102:304"},  // IPv4-compatible (deprecated): plain groups
      {"2001:db8::1.2.3.4", "2001:db8::102:304"},
      {"01.2.3.4", nullptr},
      {"1.2.3", nullptr},
      {"1.2.3.4.5", nullptr},
      {"256.1.1.1", nullptr},
      {" 1.2.3.4", nullptr},
      {"1.2.3.4 ", nullptr},
      {"fe80::1%eth0", nullptr},
      {"1.2.3.4/32", nullptr},
      {"[::1]", nullptr},
      {"1::2::3", nullptr},
      {std::string_view("1.2.3.4\0", 8), nullptr},
      {"", nullptr},
  };
  for (const Case& c : cases) {
    auto parsed = parse_ip(c.text);
    if (c.written == nullptr) {
      EXPECT_FALSE(parsed) << c.text;
    } else {
      // Must be an assertion that ends the test, since the next line dereferences the result.
      ASSERT_TRUE(parsed) << c.text;
      EXPECT_EQ(to_string(*parsed), c.written);
    }
  }
}

// The IPv6 text agrees with the C library's writer on every address outside ::/96, where
// the library writes an IPv4 tail that RFC 5952 keeps for mapped addresses only.
TEST(IpText, IPv6TextAgreesWithTheCLibraryOutsideTheCompatibleRange) {
  // The fixed seed gives the same addresses on each run, so a mismatch can be reproduced.
  std::mt19937 random(7);
  for (int round = 0; round < 200'000; ++round) {
    V6Octets octets{};
    for (std::size_t group = 0; group < 8; ++group) {
      // Mostly zeros, so that runs of zero groups of every length and place come up.
      const unsigned choice = random() % 4;
      // Half of the groups are zero, a quarter ffff and a quarter random. The ffff share matters
      // for mapped addresses: five zero groups followed by ffff come up about once in 128 rounds,
      // which pure random groups would practically never give.
      const std::uint16_t value = choice < 2 ? 0 : choice == 2 ? 0xffff : static_cast<std::uint16_t>(random());
      // Octets are in network order, high byte first: the group 0x1234 becomes 0x12, 0x34.
      octets[2 * group] = static_cast<std::uint8_t>(value >> 8);
      octets[2 * group + 1] = static_cast<std::uint8_t>(value);
    }
    const IpAddr address = IpAddr::v6(octets);
    // Skips an address only if its upper 96 bits are zero and the seventh group is not: ::102:304
    // has the value 0x01020304, and shifted right by 16 that leaves 0x0102. Addresses such as ::
    // and ::5 leave zero there and are still compared, because the library writes them as plain
    // groups.
    const bool compatible = address.value() >> 32 == 0 && (address.value() >> 16) != 0;
    if (compatible) continue;
    char expected[INET6_ADDRSTRLEN];
    ASSERT_NE(inet_ntop(AF_INET6, octets.data(), expected, sizeof expected), nullptr);
    ASSERT_EQ(to_string(address), expected);
    // Reading the library's text, not our own, checks the parser independently of the writer.
    ASSERT_EQ(parse_ip(expected), address) << expected;
  }
}

TEST(IpText, NetworksKeepHostBitsAndTruncateOnRequest) {
  auto network = parse_net("10.1.2.3/8");
  ASSERT_TRUE(network);
  EXPECT_EQ(to_string(*network), "10.1.2.3/8");
  EXPECT_FALSE(network->is_canonical());
  EXPECT_EQ(to_string(network->trunc()), "10.0.0.0/8");
  EXPECT_EQ(to_string(parse_net("fd3a:51c8:92b4::9/64")->trunc()), "fd3a:51c8:92b4::/64");
  EXPECT_EQ(parse_net("0.0.0.0/0")->address_count(), AddressValue{1} << 32);
  // The whole IPv6 space has 2^128 addresses, one more than an unsigned 128-bit number can hold,
  // so the count stops at the largest value instead of wrapping to zero.
  EXPECT_EQ(parse_net("::/0")->address_count(), ~AddressValue{0});
  EXPECT_TRUE(parse_net("192.168.0.0/16")->contains(IpAddr::v4(192, 168, 7, 9)));
  EXPECT_FALSE(parse_net("192.168.0.0/16")->contains(*parse_ip("::ffff:192.168.7.9")));
  // A prefix length is decimal even with a leading zero: "032" is 32, not octal 26. Three digits
  // are the limit, so "0008" below is refused although 8 would be in range.
  EXPECT_EQ(parse_net("10.0.0.0/032"), IpNet(IpAddr::v4(10, 0, 0, 0), 32));
  for (const char* refused :
       {"10.0.0.0/33", "::/129", "10.0.0.0", "10.0.0.0/", "10.0.0.0/-1", "10.0.0.0/+8", "10.0.0.0/0008", "/8"}) {
    EXPECT_FALSE(parse_net(refused)) << refused;
  }
}

// Two grammars for "address:port": the strict one, and one that lets the port carry any
// number of leading zeros. Everything else they read alike.
TEST(SocketAddrText, StrictAndPaddedPortGrammars) {
  struct Case {
    std::string_view text;
    const char* strict;  // the text written back; nullptr: refused
    const char* padded;
  };
  // The strict grammar takes at most five port digits: "00443" passes and "000443" does not.
  // Padding lifts only that limit, not the range, so "0065536" fails in both. Brackets are
  // required around IPv6 and refused around IPv4, and host names are not resolved.
  const Case cases[] = {
      {"192.168.1.1:53", "192.168.1.1:53", "192.168.1.1:53"},
      {"[fd00:1::1]:53", "[fd00:1::1]:53", "[fd00:1::1]:53"},
      {"[::ffff:1.2.3.4]:9", "[::ffff:1.2.3.4]:9", "[::ffff:1.2.3.4]:9"},
      {"127.0.0.1:0", "127.0.0.1:0", "127.0.0.1:0"},
      {"127.0.0.1:65535", "127.0.0.1:65535", "127.0.0.1:65535"},
      {"127.0.0.1:00443", "127.0.0.1:443", "127.0.0.1:443"},
      {"127.0.0.1:000443", nullptr, "127.0.0.1:443"},
      {"[::1]:0000000000009", nullptr, "[::1]:9"},
      {"127.0.0.1:65536", nullptr, nullptr},
      {"127.0.0.1:0065536", nullptr, nullptr},
      {"127.0.0.1:99999999999999999999", nullptr, nullptr},
      {"127.0.0.1:+80", nullptr, nullptr},
      {"127.0.0.1:-1", nullptr, nullptr},
      {"127.0.0.1: 80", nullptr, nullptr},
      {"127.0.0.1:", nullptr, nullptr},
      {"127.0.0.1", nullptr, nullptr},
      {":80", nullptr, nullptr},
      {"fd00::1:53", nullptr, nullptr},
      {"[192.168.1.1]:53", nullptr, nullptr},
      {"[::1:53", nullptr, nullptr},
      {"[]:53", nullptr, nullptr},
      {"relay.example:443", nullptr, nullptr},
      {std::string_view("1.2.3.4\0x:80", 12), nullptr, nullptr},
  };
  for (const Case& c : cases) {
    const auto strict = parse_socket_addr(c.text);
    const auto padded = parse_socket_addr_padded_port(c.text);
    if (c.strict == nullptr) {
      EXPECT_FALSE(strict) << c.text;
    } else {
      ASSERT_TRUE(strict) << c.text;
      EXPECT_EQ(to_string(*strict), c.strict);
    }
    if (c.padded == nullptr) {
      EXPECT_FALSE(padded) << c.text;
    } else {
      ASSERT_TRUE(padded) << c.text;
      EXPECT_EQ(to_string(*padded), c.padded);
    }
  }
}

TEST(IpAddr, ValuesOctetsAndOrder) {
  const IpAddr v4 = IpAddr::v4(192, 0, 2, 1);
  // The first octet is the most significant: 192, 0, 2, 1 are the bytes C0, 00, 02, 01.
  EXPECT_EQ(v4, IpAddr::v4(0xC0000201u));
  EXPECT_EQ(v4, IpAddr::v4(IpAddr::V4Octets{192, 0, 2, 1}));
  EXPECT_EQ(v4.v4_bits(), 0xC0000201u);
  EXPECT_EQ(v4.bytes().size(), 4u);
  EXPECT_EQ(IpAddr::from_value(IpFamily::V4, v4.value()), v4);
  const IpAddr v6 = *parse_ip("2001:db8::1");
  EXPECT_EQ(v6, IpAddr::v6_groups({0x2001, 0xdb8, 0, 0, 0, 0, 0, 1}));
  EXPECT_EQ(IpAddr::from_value(IpFamily::V6, v6.value()), v6);
  EXPECT_EQ(v6.bytes().size(), 16u);
  EXPECT_TRUE(IpAddr{}.is_unspecified());
  EXPECT_TRUE(IpAddr::v6({}).is_unspecified());
  // Both are unspecified, yet they differ: equality looks at the family as well as the value.
  EXPECT_NE(IpAddr{}, IpAddr::v6({}));
  // IPv4 before IPv6, then by value.
  EXPECT_LT(IpAddr::v4(255, 255, 255, 255), IpAddr::v6({}));
  EXPECT_LT(IpAddr::v4(9, 0, 0, 0), IpAddr::v4(10, 0, 0, 0));
  // With equal addresses the port decides. The extra parentheses keep the macro from splitting its
  // arguments at the commas inside the braces.
  EXPECT_LT((SocketAddr{v4, 80}), (SocketAddr{v4, 443}));
  // An address and its IPv4-mapped form are different keys.
  const std::unordered_set<IpAddr> set = {v4, *parse_ip("::ffff:192.0.2.1")};
  EXPECT_EQ(set.size(), 2u);
}

TEST(NativeSocketAddr, KeepsTheFamilyBothWays) {
  for (const char* text : {"192.0.2.1:443", "[2001:db8::1]:9", "[::ffff:192.0.2.1]:53", "0.0.0.0:0"}) {
    const SocketAddr address = parse_socket_addr(text).value();
    const NativeSocketAddr native = to_native(address);
    // The mapped address in the list must stay AF_INET6; turning it into plain IPv4 would break
    // the round trip below.
    EXPECT_EQ(native.family(), address.ip.is_v4() ? AF_INET : AF_INET6) << text;
    EXPECT_EQ(native.length, address.ip.is_v4() ? sizeof(sockaddr_in) : sizeof(sockaddr_in6)) << text;
    EXPECT_EQ(from_native(*native.get()), address) << text;
  }
  // Filled by hand, without to_native(), because a byte-order mistake made in both directions
  // would cancel out in the round trip above.
  sockaddr_in v4{};
  v4.sin_family = AF_INET;
  v4.sin_port = htons(8080);
  ASSERT_EQ(inet_pton(AF_INET, "198.51.100.7", &v4.sin_addr), 1);
  EXPECT_EQ(from_native(reinterpret_cast<const sockaddr&>(v4)), parse_socket_addr("198.51.100.7:8080"));
  // A Unix socket address holds no IP address or port, so the conversion yields no value.
  sockaddr_un local{};
  local.sun_family = AF_UNIX;
  EXPECT_FALSE(from_native(reinterpret_cast<const sockaddr&>(local)));
}

}  // namespace
}  // namespace platform::net
