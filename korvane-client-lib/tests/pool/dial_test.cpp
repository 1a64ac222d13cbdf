// Dialling a relay without a dialer, over real loopback QUIC: address texts, and racing
// with the endpoint's family first and a silent or closed address in the way.

#include "korvane_client_lib/network/pool/dial.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "platform/net/ip.hpp"
#include "platform/runtime/runtime.hpp"
#include "relay_lib/transport/quic/client_config.hpp"
#include "test_relay/test_relay.hpp"
#include "test_support/co_assert.hpp"
#include "test_support/private_network.hpp"

namespace korvane_client_lib::network::pool {
namespace {

namespace rt = platform::runtime;
using namespace std::chrono_literals;

// A UDP socket on loopback that never answers; it can tell whether anything reached it.
class SilentSocket {
 public:
  // The zeroed storage leaves the port at 0, so bind takes a free one and getsockname reads it
  // back. The address is then built through the text parser, in the same form that the dialling
  // code takes.
  explicit SilentSocket(bool ipv6) {
    // Non-blocking, so that received_anything returns at once on an empty queue instead of hanging
    // the test.
    fd_ = socket(ipv6 ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
    sockaddr_storage storage{};
    socklen_t length = 0;
    if (ipv6) {
      auto* address = reinterpret_cast<sockaddr_in6*>(&storage);
      address->sin6_family = AF_INET6;
      address->sin6_addr = in6addr_loopback;
      length = sizeof(sockaddr_in6);
    } else {
      auto* address = reinterpret_cast<sockaddr_in*>(&storage);
      address->sin_family = AF_INET;
      address->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      length = sizeof(sockaddr_in);
    }
    EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&storage), length), 0);
    EXPECT_EQ(getsockname(fd_, reinterpret_cast<sockaddr*>(&storage), &length), 0);
    const std::uint16_t port = ipv6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&storage)->sin6_port)
                                    : ntohs(reinterpret_cast<sockaddr_in*>(&storage)->sin_port);
    address_ = *platform::net::parse_socket_addr_padded_port(ipv6 ? "[::1]:" + std::to_string(port)
                                                                  : "127.0.0.1:" + std::to_string(port));
  }
  ~SilentSocket() { close(); }
  SilentSocket(const SilentSocket&) = delete;
  SilentSocket& operator=(const SilentSocket&) = delete;

  // Stays valid after close, which lets a test dial a port it has just given up.
  const SocketAddress& address() const { return address_; }
  // Takes one datagram off the queue per call, so a second call asks about the next one. After
  // close it reports false.
  bool received_anything() const {
    std::uint8_t buffer[2048];
    return fd_ >= 0 && recv(fd_, buffer, sizeof(buffer), 0) > 0;
  }
  // After this nothing listens on the port: datagrams to it are refused.
  void close() {
    if (fd_ >= 0) ::close(fd_);
    // Marks the socket as closed, so the destructor doesn't close a descriptor number that may
    // since belong to something else.
    fd_ = -1;
  }

 private:
  int fd_ = -1;
  SocketAddress address_;
};

// A failed start is recorded as a test failure and gives null, so callers must check the pointer
// before using it.
std::unique_ptr<test_relay::TestRelay> start_relay(bool ipv6) {
  test_relay::TestRelayOptions options;
  options.ipv6 = ipv6;
  auto relay = test_relay::TestRelay::start(std::move(options));
  EXPECT_TRUE(relay) << relay.error();
  return relay ? std::move(*relay) : nullptr;
}

QuicClient ipv4_client() { return std::move(*QuicClient::new_with_client_config(relay_lib::transport::quic::make_client_config())); }

TEST(DialTest, AddressTexts) {
  EXPECT_EQ(platform::net::to_string(*platform::net::parse_socket_addr_padded_port("127.0.0.1:443")),
            "127.0.0.1:443");
  EXPECT_EQ(platform::net::to_string(*platform::net::parse_socket_addr_padded_port("[::1]:9")), "[::1]:9");
  // Each text breaks one rule: no port, IPv6 without brackets, brackets without a port, a host
  // name instead of an address, a port above 65535, and IPv4 inside brackets.
  for (const char* bad : {"127.0.0.1", "::1:5", "[::1]", "relay.example:443", "127.0.0.1:70000", "[127.0.0.1]:4"}) {
    EXPECT_FALSE(platform::net::parse_socket_addr_padded_port(bad)) << bad;
  }
}

TEST(DialTest, ThePreferredFamilyIsTriedFirstAndASilentAddressDoesNotBlockTheNext) {
  TEST_NEEDS_PRIVATE_NETWORK();
  rt::Runtime::current_thread({}).block_on([]() -> rt::Task<void> {
    auto relay = start_relay(/*ipv6=*/true);
    CO_ASSERT_TRUE(relay);
    // Nothing ever replies on this socket, so a successful connection can only have come from the
    // relay.
    auto silent = std::make_unique<SilentSocket>(/*ipv6=*/false);
    QuicClient client = ipv4_client();
    // The IPv6 relay comes first from the resolver, but the endpoint is IPv4.
    std::vector<SocketAddress> addresses{relay->address(), silent->address()};
    auto connected = co_await connect_resolved(client, std::move(addresses));
    CO_ASSERT_TRUE(connected, to_string(connected.error()));
    CO_ASSERT_TRUE(client.is_connected());
    EXPECT_EQ(client.connection()->remote_address(), relay->address());
    // A datagram here shows that the IPv4 address was dialled although it stands second in the
    // list. Together with the remote address above, it shows that the attempt moved on to the
    // relay while this one was still unanswered.
    EXPECT_TRUE(silent->received_anything());
    client.close();
  }());
}

TEST(DialTest, ARefusedAddressGivesWayAtOnce) {
  TEST_NEEDS_PRIVATE_NETWORK();
  rt::Runtime::current_thread({}).block_on([]() -> rt::Task<void> {
    auto relay = start_relay(/*ipv6=*/false);
    CO_ASSERT_TRUE(relay);
    auto closed = std::make_unique<SilentSocket>(/*ipv6=*/false);
    // Opening and then closing the socket yields a loopback port that was free a moment ago, so
    // dialling it meets a refusal instead of silence.
    closed->close();
    QuicClient client = ipv4_client();
    // Dials the relay by text first, which covers the path that turns a string into addresses
    // before connecting.
    auto connected = co_await connect(client, "127.0.0.1:" + std::to_string(relay->address().port));
    CO_ASSERT_TRUE(connected, to_string(connected.error()));
    std::vector<SocketAddress> addresses{closed->address(), relay->address()};
    // The client still holds the connection from the call above, so this also covers dialling
    // again with a client in use.
    connected = co_await connect_resolved(client, std::move(addresses));
    CO_ASSERT_TRUE(connected, to_string(connected.error()));
    EXPECT_EQ(client.connection()->remote_address(), relay->address());
    client.close();

    // With no address to try there is no underlying failure to report, so the error has a kind of
    // its own.
    auto none = co_await connect_resolved(client, std::vector<SocketAddress>{});
    CO_ASSERT_TRUE(!none);
    EXPECT_EQ(none.error().kind, DialError::Kind::NoAttempt);
    EXPECT_EQ(to_string(none.error()), "Could not connect to any address");
    // The .invalid domain is reserved and never resolves. The text itself is well formed, so the
    // failure must come from the lookup.
    auto unresolvable = co_await connect(client, "relay.invalid:443");
    CO_ASSERT_TRUE(!unresolvable);
    EXPECT_EQ(unresolvable.error().kind, DialError::Kind::Lookup);
    // Without a port the text is refused as an address, a different kind from a failed lookup, and
    // the message repeats the input.
    auto invalid = co_await connect(client, "relay without a port");
    CO_ASSERT_TRUE(!invalid);
    EXPECT_EQ(invalid.error().kind, DialError::Kind::InvalidAddress);
    EXPECT_EQ(to_string(invalid.error()), "invalid relay address relay without a port");
  }());
}

}  // namespace
}  // namespace korvane_client_lib::network::pool
