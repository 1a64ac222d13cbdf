// The async endpoint: connecting, the driver's life, its event budget, and what becomes of
// connections whose endpoint driver goes away.

#include <gtest/gtest.h>

#include "test_support/co_assert.hpp"

#include "../support/capturing_runtime.hpp"
#include "../support/quic_pair.hpp"
#include "endpoint/driver.hpp"
#include "platform/runtime/time.hpp"
#include "test_support/captured_log.hpp"

namespace veltra {
namespace {

using namespace std::chrono_literals;
using platform::runtime::Task;

// A client endpoint on 127.0.0.1 (or a dual-stack ::) on the runtime given.
std::expected<Endpoint, std::string> client_endpoint(std::shared_ptr<Runtime> runtime, const char* address,
                                                     testing::SocketWrapper wrap = {}) {
  auto fd = quic_peer::bind_udp({testing::ip(address), 0});
  if (!fd) return std::unexpected(fd.error().message());
  auto socket = runtime->wrap_udp_socket(*fd);
  if (!socket) return std::unexpected(socket.error().message());
  auto endpoint = Endpoint::create_with_abstract_socket(testing::endpoint_config(), nullptr,
                                                        wrap ? wrap(*socket) : *socket, runtime);
  if (!endpoint) return std::unexpected(endpoint.error().message());
  auto config = quic_peer::client_config({quic_peer::ALPN_ECHO});
  if (!config) return std::unexpected(config.error());
  endpoint->set_default_client_config(*config);
  return std::move(*endpoint);
}

const SocketAddress SOMEWHERE_V4{testing::ip("127.0.0.1"), 9};
const SocketAddress SOMEWHERE_V6{testing::ip("::1"), 9};

TEST(EndpointTest, ConnectRefusesWhatCannotBeStarted) {
  TEST_NEEDS_PRIVATE_NETWORK();
  auto runtime = platform::runtime::Runtime::current_thread({.virtual_time = true});
  runtime.block_on([]() -> Task<void> {
    auto fd = quic_peer::bind_udp({testing::ip("127.0.0.1"), 0});
    CO_ASSERT_TRUE(fd);
    auto bare = Endpoint::create(testing::endpoint_config(), nullptr, *fd, default_runtime());
    CO_ASSERT_TRUE(bare);
    const auto no_config = bare->connect(SOMEWHERE_V4, "localhost");
    CO_ASSERT_TRUE(!no_config);
    EXPECT_EQ(veltra_proto::to_string(no_config.error()), "no default client config");

    auto v4 = client_endpoint(default_runtime(), "127.0.0.1");
    CO_ASSERT_TRUE(v4);
    const auto v6_on_v4 = v4->connect(SOMEWHERE_V6, "localhost");
    CO_ASSERT_TRUE(!v6_on_v4);
    EXPECT_EQ(veltra_proto::to_string(v6_on_v4.error()), "invalid remote address: [::1]:9");
    EXPECT_TRUE(v4->connect(SOMEWHERE_V4, "localhost"));
  }());
}

// Hands out an error once, where the next receive would have waited.
class FailingReceiveSocket final : public AsyncUdpSocket {
 public:
  FailingReceiveSocket(std::shared_ptr<AsyncUdpSocket> inner, std::error_code error)
      : inner_(std::move(inner)), error_(error) {}
  bool failed() const { return failed_; }

  std::string debug_string() const override { return "FailingReceiveSocket"; }
  std::unique_ptr<UdpPoller> create_io_poller() override { return inner_->create_io_poller(); }
  IoResult try_send(const udp::Transmit& transmit) override { return inner_->try_send(transmit); }
  IoSize try_send_partial(const udp::Transmit& transmit) override { return inner_->try_send_partial(transmit); }
  platform::runtime::Task<IoSize> poll_recv(std::span<const platform::MutableByteView> buffers,
                                            std::span<udp::RecvMeta> meta) override {
    if (!std::exchange(failed_, true)) return fail(error_);
    return inner_->poll_recv(buffers, meta);
  }
  std::expected<udp::SocketAddress, std::error_code> local_addr() const override { return inner_->local_addr(); }
  std::size_t max_transmit_segments() const override { return inner_->max_transmit_segments(); }
  std::size_t max_receive_segments() const override { return inner_->max_receive_segments(); }
  bool may_fragment() const override { return inner_->may_fragment(); }

 private:
  static platform::runtime::Task<IoSize> fail(std::error_code error) { co_return std::unexpected(error); }

  std::shared_ptr<AsyncUdpSocket> inner_;
  std::error_code error_;
  bool failed_ = false;  // only the endpoint driver receives
};

Task<void> receive_error(std::error_code error, bool driver_survives) {
  auto runtime = std::make_shared<testing::CapturingRuntime>();
  auto socket = std::make_shared<std::shared_ptr<FailingReceiveSocket>>();
  auto endpoint = client_endpoint(runtime, "127.0.0.1", [socket, error](std::shared_ptr<AsyncUdpSocket> inner) {
    *socket = std::make_shared<FailingReceiveSocket>(std::move(inner), error);
    return std::shared_ptr<AsyncUdpSocket>(*socket);
  });
  EXPECT_TRUE(endpoint);
  if (!endpoint) co_return;
  while (!(*socket)->failed()) co_await platform::runtime::sleep(1ms);
  co_await platform::runtime::sleep(10ms);
  EXPECT_EQ(runtime->finished(0), !driver_survives);
  const auto connecting = endpoint->connect(SOMEWHERE_V4, "localhost");
  EXPECT_EQ(connecting.has_value(), driver_survives);
  if (!driver_survives) {
    EXPECT_EQ(veltra_proto::to_string(connecting.error()), "endpoint stopping");
  }
}

TEST(EndpointTest, AConnectionResetFromTheSocketIsIgnoredAnyOtherReceiveErrorEndsTheDriver) {
  TEST_NEEDS_PRIVATE_NETWORK();
  test_support::CapturedLog log("veltra::endpoint=error");
  auto runtime = platform::runtime::Runtime::current_thread({.virtual_time = true});
  runtime.block_on(receive_error(std::make_error_code(std::errc::connection_reset), true));
  EXPECT_TRUE(log.lines().empty());
  runtime.block_on(receive_error(std::make_error_code(std::errc::bad_file_descriptor), false));
  ASSERT_EQ(log.lines().size(), 1U);
  EXPECT_EQ(log.lines()[0], "ERROR veltra::endpoint I/O error: Bad file descriptor");
}

TEST(EndpointTest, WhenTheDriverIsDroppedConnectionsEndAndConnectingStops) {
  TEST_NEEDS_PRIVATE_NETWORK();
  auto runtime = platform::runtime::Runtime::current_thread({.virtual_time = true});
  runtime.block_on([]() -> Task<void> {
    auto capturing = std::make_shared<testing::CapturingRuntime>();
    auto endpoint = client_endpoint(capturing, "127.0.0.1");
    CO_ASSERT_TRUE(endpoint);
    auto connecting = endpoint->connect(SOMEWHERE_V4, "localhost");
    CO_ASSERT_TRUE(connecting);
    co_await platform::runtime::sleep(1ms);
    capturing->abort(0);  // the endpoint's driver
    auto connection = co_await std::move(*connecting);
    CO_ASSERT_TRUE(!connection);
    EXPECT_EQ(veltra_proto::connection::to_string(connection.error()),
              "the endpoint encountered an internal error and cannot continue with the connection: "
              "endpoint driver future was dropped");
    const auto again = endpoint->connect(SOMEWHERE_V4, "localhost");
    CO_ASSERT_TRUE(!again);
    EXPECT_EQ(veltra_proto::to_string(again.error()), "endpoint stopping");
  }());
}

TEST(EndpointTest, TheDriverOutlivesItsHandleUntilTheLastConnectionHasDrained) {
  TEST_NEEDS_PRIVATE_NETWORK();
  auto runtime = platform::runtime::Runtime::current_thread({.virtual_time = true});
  runtime.block_on([]() -> Task<void> {
    auto capturing = std::make_shared<testing::CapturingRuntime>();
    std::optional<Connecting> connecting;
    {
      auto endpoint = client_endpoint(capturing, "127.0.0.1");
      CO_ASSERT_TRUE(endpoint);
      auto started = endpoint->connect(SOMEWHERE_V4, "localhost");
      CO_ASSERT_TRUE(started);
      connecting.emplace(std::move(*started));
    }
    co_await platform::runtime::sleep(10s);
    EXPECT_FALSE(capturing->finished(0));  // a connection is still open
    connecting.reset();                    // the last handle: closes it
    co_await platform::runtime::sleep(60s);  // its draining period
    EXPECT_TRUE(capturing->finished(1));
    EXPECT_TRUE(capturing->finished(0));
  }());
}

TEST(EndpointTest, TheDriverServesAtMost160ConnectionEventsPerPoll) {
  TEST_NEEDS_PRIVATE_NETWORK();
  // Events for connections that are gone are logged and ignored, as the protocol endpoint
  // does for a stray Drained.
  test_support::CapturedLog log("off");
  auto runtime = platform::runtime::Runtime::current_thread({.virtual_time = true});
  runtime.block_on([]() -> Task<void> {
    auto fd = quic_peer::bind_udp({testing::ip("127.0.0.1"), 0});
    CO_ASSERT_TRUE(fd);
    auto socket = default_runtime()->wrap_udp_socket(*fd);
    CO_ASSERT_TRUE(socket);
    auto protocol = veltra_proto::Endpoint::create(testing::endpoint_config(), nullptr, true);
    CO_ASSERT_TRUE(protocol);
    endpoint::EndpointInner inner(std::move(*protocol), *socket, default_runtime(), false);
    for (std::size_t i = 0; i < 200; ++i) {
      inner.state.connections.endpoint_events().send(
          {veltra_proto::endpoint::ConnectionHandle{1000 + i},
           veltra_proto::connection::EndpointEvent{veltra_proto::connection::endpoint_event::Drained{}}});
    }
    std::lock_guard lock(inner.mutex);
    EXPECT_EQ(endpoint::serve_events(inner, endpoint::MAX_EVENTS_PER_POLL), 160U);
    EXPECT_EQ(inner.state.events.size(), 40U);
    EXPECT_EQ(endpoint::serve_events(inner, endpoint::MAX_EVENTS_PER_POLL), 40U);
    EXPECT_EQ(inner.state.events.size(), 0U);
    co_return;
  }());
}

}  // namespace
}  // namespace veltra
