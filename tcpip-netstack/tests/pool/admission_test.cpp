/*
 * Checks what stands between an arriving packet and a new TCP connection: which first segments may
 * open one, how an address pair stays registered for as long as its owner lives, and how refusals
 * are logged without flooding the log. The packets are built in memory and handed straight to the
 * functions, with no device or running stack. Log output is captured and compared as whole lines,
 * so the wording, the field order and the absence of further lines are all part of what is
 * checked.
 */
#include "tcp/admission.hpp"

#include <gtest/gtest.h>

#include "../support/packets.hpp"
#include "packet.hpp"
#include "test_support/captured_log.hpp"

namespace netstack_brastack::tcp::packet_input {
namespace admission_test {

using namespace netstack_test;

// A packet whose IP header does not parse counts as refused too, so false alone does not tell
// which of the two steps turned it down.
bool valid(const std::vector<std::uint8_t>& packet) {
  const auto header = packet::parse_ip_header(packet);
  return header && validate_initial_syn(packet, header->payload).has_value();
}

TEST(ValidateInitialSyn, RefusesWhatCannotOpenAConnection) {
  struct Case {
    const char* name;
    std::vector<std::uint8_t> packet;
    bool accepted;
  };
  auto syn_fin = tcp_packet(DEVICE, HOME, syn_repr());
  // Byte 13 of the TCP header, after 20 bytes of IPv4 header, holds the flags, and 0x01 is FIN.
  // The checksum is then made right again, so that the flags are the only reason left to refuse.
  syn_fin[20 + 13] |= 0x01;
  fix_tcp_checksum_v4(syn_fin);
  auto bad_checksum = syn();
  // Flips the high byte of the TCP checksum, at offset 16 of that header, and leaves the rest a
  // plain SYN.
  bad_checksum[20 + 16] ^= 0xff;
  auto zero_mss = syn_repr();
  zero_mss.max_seg_size = 0;
  // 15 is one above the largest shift TCP allows; unlike a zero MSS, it must not cost the peer its
  // connection.
  auto wide_scale = syn_repr();
  wide_scale.window_scale = 15;
  const SocketAddress v6_device{platform::net::IpAddr::v6_groups({0xfd3a, 0x51c8, 0x92b4, 0, 0, 0, 0, 2}),
                                40000};
  const SocketAddress v6_home{platform::net::IpAddr::v6_groups({0x2001, 0xdb8, 0, 0, 0, 0, 0, 10}), 443};
  const Case cases[] = {
      {"a plain SYN", syn(), true},
      {"IPv6", syn(v6_device, v6_home), true},
      {"SYN with FIN", syn_fin, false},
      {"zero source port", syn({DEVICE.ip, 0}), false},
      {"zero destination port", syn(DEVICE, {HOME.ip, 0}), false},
      {"bad checksum", bad_checksum, false},
      {"multicast destination", syn(DEVICE, {platform::net::IpAddr::v4(224, 0, 0, 251), 80}), false},
      {"broadcast destination", syn(DEVICE, {from_wire(ip::IPV4_BROADCAST), 80}), false},
      {"zero MSS", tcp_packet(DEVICE, HOME, zero_mss), false},
      {"window scale above 14", tcp_packet(DEVICE, HOME, wide_scale), true},
      {"unspecified IPv4 source", syn({from_wire(ip::IPV4_UNSPECIFIED), 40000}), false},
  };
  for (const Case& c : cases) EXPECT_EQ(valid(c.packet), c.accepted) << c.name;
}

TEST(SocketTuples, RegistrationsRemoveTheirTuple) {
  auto index = std::make_shared<SocketTuples>();
  {
    // The inner scope matters: the tuple has to go when the registration is destroyed, with no
    // explicit call to remove it.
    auto registration = SocketTuples::register_tuple(index, DEVICE, HOME);
    ASSERT_TRUE(registration);
    EXPECT_TRUE(index->contains({DEVICE, HOME}));
    auto twice = SocketTuples::register_tuple(index, DEVICE, HOME);
    ASSERT_FALSE(twice);
    EXPECT_EQ(twice.error().message, "TCP tuple already registered");
  }
  EXPECT_FALSE(index->contains({DEVICE, HOME}));

  test_support::CapturedLog log("netstack_brastack::tcp::packet_input=error");
  {
    auto registration = SocketTuples::register_tuple(index, DEVICE, HOME);
    // Takes the tuple away behind the registration's back, so that its destructor finds nothing to
    // remove and logs the error expected below.
    ASSERT_TRUE(index->remove({DEVICE, HOME}));
  }
  EXPECT_EQ(log.lines(),
            (std::vector<std::string>{
                "ERROR netstack_brastack::tcp::packet_input TCP socket cleanup lost tuple registration"}));
}

TEST(AdmissionRefusals, OneWarningPerPeriodWhateverTheQueue) {
  test_support::CapturedLog log("netstack_brastack::tcp::packet_input=warn");
  AdmissionRefusals refusals;
  // No refusal came before this, so it must log nothing, like the second of the two calls at the
  // end.
  refusals.recovered();
  refusals.refused(AdmissionQueue::Listener, 32);
  // With the refusal above this makes 1,000, alternating between the queues, yet one period: the
  // warning keeps the first refusal's queue and capacity, Listener and 32.
  for (int i = 0; i < 999; ++i)
    refusals.refused(i % 2 ? AdmissionQueue::SocketLifetime : AdmissionQueue::Listener, 2);
  refusals.recovered();
  refusals.recovered();
  EXPECT_EQ(
      log.lines(),
      (std::vector<std::string>{
          "WARN netstack_brastack::tcp::packet_input TCP admission capacity exhausted; new SYN refused "
          "admission_queue=Listener capacity=32",
          "WARN netstack_brastack::tcp::packet_input TCP admission capacity restored refused_syns=1000 "
          "refusal_periods=1"}));
}

// A flood flips between refusing and admitting: 25 periods a second for 3 s give one pair of
// lines a second, whose counts add up to every refusal and period.
TEST(AdmissionRefusals, AFloodThatFlipsIsSaidAtMostOnceASecond) {
  test_support::CapturedLog log("netstack_brastack::tcp::packet_input=warn");
  AdmissionRefusals refusals;
  // Times are passed in, so three seconds of flood run without sleeping.
  const auto start = std::chrono::steady_clock::now();
  for (int period = 0; period < 75; ++period) {
    const auto at = start + period * std::chrono::milliseconds(40);
    for (int syn = 0; syn < 5; ++syn) refusals.refused(AdmissionQueue::SocketLifetime, 64, at);
    refusals.recovered();
  }
  // Periods 0, 25 and 50 start at 0, 1,000 and 2,000 ms and log a pair each. The first counts only
  // its own 5 refusals; the next covers periods 1 to 25, 25 × 5 = 125, and the last 26 to 50.
  // Periods 51 to 74 fall within the following second and add no line.
  EXPECT_EQ(log.lines(),
            (std::vector<std::string>{
                "WARN netstack_brastack::tcp::packet_input TCP admission capacity exhausted; new SYN refused "
                "admission_queue=SocketLifetime capacity=64",
                "WARN netstack_brastack::tcp::packet_input TCP admission capacity restored refused_syns=5 "
                "refusal_periods=1",
                "WARN netstack_brastack::tcp::packet_input TCP admission capacity exhausted; new SYN refused "
                "admission_queue=SocketLifetime capacity=64",
                "WARN netstack_brastack::tcp::packet_input TCP admission capacity restored refused_syns=125 "
                "refusal_periods=25",
                "WARN netstack_brastack::tcp::packet_input TCP admission capacity exhausted; new SYN refused "
                "admission_queue=SocketLifetime capacity=64",
                "WARN netstack_brastack::tcp::packet_input TCP admission capacity restored refused_syns=125 "
                "refusal_periods=25"}));
}

TEST(IpPacket, ProtocolOfTheFirstHeader) {
  const std::uint8_t payload[8] = {};
  EXPECT_EQ(packet::IpPacket::protocol(udp_packet(DEVICE, HOME, payload)), ip::PROTOCOL_UDP);
  // Zero is a real protocol number in IPv6, the hop-by-hop options header, so it must come back as
  // such and not as a missing value.
  auto hop_by_hop = ip_packet(ip::IPV6_LOOPBACK, ip::IPV6_LOOPBACK, ip::Protocol(0), payload);
  EXPECT_EQ(packet::IpPacket::protocol(hop_by_hop), ip::Protocol(ip::Protocol::HOP_BY_HOP));
  EXPECT_EQ(ip::debug_string(packet::IpPacket::protocol(hop_by_hop)), "HopByHop");
}

}  // namespace admission_test
}  // namespace netstack_brastack::tcp::packet_input
