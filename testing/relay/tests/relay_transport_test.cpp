// The test relay's own transport: it sends with the controller the relay network's clients
// use, and its socket holds a burst of datagrams, so a road through it over an impaired path
// measures the road, not the relay's defaults.

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include "test_relay/test_relay.hpp"
#include "veltra_proto/congestion/bbr3.hpp"

namespace test_relay {
namespace {

using namespace std::chrono_literals;

TEST(TestRelayTransport, SendsWithTheRelayNetworksController) {
  const auto transport = relay_server_transport(TestRelayOptions{});
  ASSERT_TRUE(transport->congestion_controller_factory());
  const auto controller = transport->congestion_controller_factory()->build(platform::Instant(1000s), 1200);
  EXPECT_NE(dynamic_cast<const veltra_proto::congestion::Bbr3*>(controller.get()), nullptr);
}

TEST(TestRelayTransport, SocketHoldsABurstOfDatagrams) {
  const veltra_proto::SocketAddress loopback{veltra_proto::IpAddress::v4({127, 0, 0, 1}), 0};
  const auto fd = bind_relay_socket(-1, loopback);
  ASSERT_TRUE(fd) << fd.error().message();
  int room = 0;
  socklen_t length = sizeof room;
  ASSERT_EQ(::getsockopt(*fd, SOL_SOCKET, SO_RCVBUF, &room, &length), 0);
  ::close(*fd);
  EXPECT_GE(room, RELAY_RECEIVE_BUFFER_BYTES);
}

}  // namespace
}  // namespace test_relay
