// ECN codepoints, sender and destination addresses through real sockets, for IPv4, IPv6
// and dual-stack sockets with v4-mapped addresses.

#include <gtest/gtest.h>

#include "../support/sockets.hpp"

namespace veltra::udp {
namespace {

using testing::BoundSocket;
using testing::ip;

struct Route {
  const char* name;
  const char* sender;  // bound address
  const char* receiver;
  const char* destination;  // what the sender is asked to send to
  const char* seen_source;  // the sender as the receiver reports it
  const char* seen_destination;
};

const Route ROUTES[] = {
    {"IPv4", "127.0.0.1", "127.0.0.1", "127.0.0.1", "127.0.0.1", "127.0.0.1"},
    {"IPv6", "::1", "::1", "::1", "::1", "::1"},
    {"IPv4 into dual-stack", "127.0.0.1", "::", "127.0.0.1", "::ffff:127.0.0.1", "127.0.0.1"},
    {"dual-stack to a plain IPv4 address", "::", "127.0.0.1", "127.0.0.1", "127.0.0.1", "127.0.0.1"},
    {"dual-stack to a v4-mapped address", "::", "127.0.0.1", "::ffff:127.0.0.1", "127.0.0.1", "127.0.0.1"},
    {"IPv6 between dual-stack sockets", "::", "::", "::1", "::1", "::1"},
};

TEST(EcnAndAddressTest, EveryCodepointSurvivesTheRoundTripWithItsAddresses) {
  TEST_NEEDS_PRIVATE_NETWORK();
  const std::optional<EcnCodepoint> codepoints[] = {std::nullopt, EcnCodepoint::Ect0, EcnCodepoint::Ect1,
                                                    EcnCodepoint::Ce};
  for (const Route& route : ROUTES) {
    SCOPED_TRACE(route.name);
    BoundSocket sender(route.sender);
    BoundSocket receiver(route.receiver);
    const auto sender_state = UdpSocketState::configure(sender.fd());
    const auto receiver_state = UdpSocketState::configure(receiver.fd());
    ASSERT_TRUE(sender_state && receiver_state);
    EXPECT_FALSE(sender_state->may_fragment());
    EXPECT_FALSE(receiver_state->may_fragment());
    for (const auto ecn : codepoints) {
      SCOPED_TRACE(ecn ? veltra_proto::to_string(*ecn) : "Not-ECT");
      const auto payload = testing::pattern(100, static_cast<std::uint8_t>(veltra_proto::ecn_bits(ecn)));
      const Transmit transmit{{ip(route.destination), receiver.port()}, ecn, payload, std::nullopt, std::nullopt};
      ASSERT_EQ(sender_state->send(sender.fd(), transmit), payload.size());
      const auto got = testing::receive(*receiver_state, receiver.fd());
      ASSERT_TRUE(got);
      EXPECT_EQ(got->bytes, payload);
      EXPECT_EQ(got->meta.len, payload.size());
      EXPECT_EQ(got->meta.stride, payload.size());
      EXPECT_EQ(got->meta.ecn, ecn);
      EXPECT_EQ(got->meta.addr, (SocketAddress{ip(route.seen_source), sender.port()}));
      EXPECT_EQ(got->meta.dst_ip, ip(route.seen_destination));
    }
  }
}

TEST(EcnAndAddressTest, TheSourceAddressIsChosenPerTransmit) {
  TEST_NEEDS_PRIVATE_NETWORK();
  struct Case {
    const char* sender;
    const char* source;
    const char* receiver;
    const char* seen;  // the source as the receiver reports it
  };
  // Every 127/8 address is local; a wildcard-bound socket may send from any of them.
  for (const Case& c : {Case{"0.0.0.0", "127.0.0.7", "127.0.0.1", "127.0.0.7"},
                        Case{"::", "127.0.0.9", "127.0.0.1", "127.0.0.9"},
                        Case{"::", "::ffff:127.0.0.5", "127.0.0.1", "127.0.0.5"},
                        Case{"::", "::1", "::1", "::1"}}) {
    SCOPED_TRACE(std::string(c.sender) + " from " + c.source);
    BoundSocket sender(c.sender);
    BoundSocket receiver(c.receiver);
    const auto sender_state = UdpSocketState::configure(sender.fd());
    const auto receiver_state = UdpSocketState::configure(receiver.fd());
    ASSERT_TRUE(sender_state && receiver_state);
    const auto payload = testing::pattern(40);
    const Transmit transmit{{ip(c.receiver), receiver.port()}, EcnCodepoint::Ect0, payload, std::nullopt, ip(c.source)};
    ASSERT_EQ(sender_state->send(sender.fd(), transmit), payload.size());
    const auto got = testing::receive(*receiver_state, receiver.fd());
    ASSERT_TRUE(got);
    EXPECT_EQ(got->meta.addr.ip, ip(c.seen));
  }
}

}  // namespace
}  // namespace veltra::udp
