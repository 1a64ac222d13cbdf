#pragma once
// The test relay on real QUIC: our server role on 127.0.0.1 (or [::1], or an address in a
// network namespace of the test's), port 0, driving a RelayCore. Each client connection is
// reported to the core with its negotiated and offered protocols and the relay's own
// exporter binding; bidirectional streams are handshake requests read whole; unidirectional
// streams are read whole (at most 1,049,088 bytes) unless the core asks for STOP_SENDING;
// the actions the core returns are carried out (answers, unidirectional streams with
// notices and forwarded messages, closes).
//
//   auto relay = TestRelay::start({});                       // inside a runtime
//   client.dial(relay->address());
//   relay->with_core([](RelayCore& core) { core.faults().answer = AnswerFault::EmptyAnswer; });
//   co_await relay->wait_for([](const RelayCore& core) { return core.handshakes().size() == 1; }, 5s);
//
// One relay object per test; its tasks run on the runtime it was started on and end when
// the object goes (connections are closed with code 0).

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "platform/clock.hpp"
#include "platform/runtime/task.hpp"
#include "test_relay/relay_core.hpp"
#include "test_relay/tls.hpp"
#include "veltra_proto/config/transport_config.hpp"
#include "veltra_proto/token/socket_address.hpp"

namespace test_relay {

struct TestRelayOptions {
  std::optional<RelayConfig> config;  // a random identity when none
  AlpnChoice alpn = AlpnChoice::SessionBatchV1;
  bool ipv6 = false;
  // 0 takes a free port; a given port lets a test start a relay again where one stood.
  std::uint16_t port = 0;
  // The relay's socket is made in this network namespace (an open descriptor of a namespace
  // file) and bound to `bind_ip` there, so that its traffic crosses the links the test gave
  // that namespace. -1: the caller's namespace, on loopback.
  int netns_fd = -1;
  std::optional<veltra_proto::IpAddress> bind_ip;
  // Streams each client may open at once. 0 unidirectional streams leaves a client's
  // one-way sends waiting for a stream that never comes.
  std::uint32_t uni_streams = 1'024;
  std::uint32_t bidi_streams = 16;
};

// The receive buffer of the relay's socket. A relay takes the datagrams of all its clients on
// one socket: with the system's default (about 200 KiB, some 140 full datagrams) a burst from
// one client at a few hundred Mbit/s overflows it while the relay's runtime is busy, and
// every datagram the kernel drops there is a loss its senders must answer.
inline constexpr int RELAY_RECEIVE_BUFFER_BYTES = 4 << 20;

// A UDP socket bound at `address` in the network namespace `netns` (an open descriptor of a
// namespace file; -1: the caller's) with the relay's receive buffer.
std::expected<int, std::error_code> bind_relay_socket(int netns, const veltra_proto::SocketAddress& address);

// The transport of the relay's connections: windows for the largest answer or message either
// way, the streams of `options`, and the relay network's congestion controller.
std::shared_ptr<veltra_proto::TransportConfig> relay_server_transport(const TestRelayOptions& options);

namespace test_relay_detail {
struct Shared;
}

class TestRelay {
 public:
  static std::expected<std::unique_ptr<TestRelay>, std::string> start(TestRelayOptions options);
  TestRelay(const TestRelay&) = delete;
  TestRelay& operator=(const TestRelay&) = delete;
  ~TestRelay();

  const veltra_proto::SocketAddress& address() const { return address_; }
  const std::string& identity() const;

  // Runs `f` on the core under the relay's lock and carries out the actions it returns
  // (when it returns Actions). Never call back into the relay from `f`.
  void with_core(const std::function<void(RelayCore&)>& f);
  void perform(const std::function<Actions(RelayCore&)>& f);
  // Waits until `condition` holds on the core (checked under the relay's lock at every
  // change; it must not call the relay) or the limit passes; whether it held.
  platform::runtime::Task<bool> wait_for(std::function<bool(const RelayCore&)> condition,
                                         platform::Duration limit) const;
  // Waits until exactly `count` client connections are open.
  platform::runtime::Task<bool> wait_for_connections(std::size_t count, platform::Duration limit) const;
  // Waits until at least `count` streams opened with OpenUniStream::count_acknowledged have
  // been acknowledged whole by their clients.
  platform::runtime::Task<bool> wait_for_acknowledged_streams(std::uint64_t count, platform::Duration limit) const;

  // Links two relays both ways (in this process, without a connection between them): each
  // passes circuit traffic whose next hop is the other to it, and each tells its attached
  // identities of the other and of the identities attached there. Both must live on one
  // runtime; a relay that goes ends its links.
  static void link(TestRelay& a, TestRelay& b);

  // The open client connections, by the ids the core knows them by.
  std::vector<ConnectionId> connections() const;

 private:
  TestRelay(std::shared_ptr<test_relay_detail::Shared> shared, veltra_proto::SocketAddress address)
      : shared_(std::move(shared)), address_(address) {}

  std::shared_ptr<test_relay_detail::Shared> shared_;
  veltra_proto::SocketAddress address_;
};

}  // namespace test_relay
