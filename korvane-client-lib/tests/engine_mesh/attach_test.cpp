// Engines attaching to test relays over loopback QUIC: connection, announcement, a relay
// that restarts, a dialer whose addresses race past a silent one, two addresses of one
// relay, and shutdown leaving no task behind.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "korvane_client_lib/network/pool/dial.hpp"
#include "mesh.hpp"
#include "platform/net/ip.hpp"
#include "relay_lib/transport/quic/client_config.hpp"
#include "test_support/co_assert.hpp"
#include "test_support/private_network.hpp"

namespace korvane_client_lib::network::mesh_testing {
namespace {

// A UDP port on ::1 that never answers.
class SilentIpv6Port {
 public:
  SilentIpv6Port() {
    fd_ = socket(AF_INET6, SOCK_DGRAM | SOCK_NONBLOCK, 0);
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_addr = in6addr_loopback;
    socklen_t length = sizeof(address);
    EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&address), length), 0);
    EXPECT_EQ(getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length), 0);
    address_ =
        *platform::net::parse_socket_addr_padded_port("[::1]:" + std::to_string(ntohs(address.sin6_port)));
  }
  ~SilentIpv6Port() { ::close(fd_); }
  SilentIpv6Port(const SilentIpv6Port&) = delete;
  SilentIpv6Port& operator=(const SilentIpv6Port&) = delete;
  const veltra_proto::SocketAddress& address() const { return address_; }

 private:
  int fd_ = -1;
  veltra_proto::SocketAddress address_{};
};

// Maps relay names to address lists and races them, as the VPN service's dialer does
// after its own checks.
class NamedDialer final : public Dialer {
 public:
  void add(std::string name, std::vector<veltra_proto::SocketAddress> addresses) {
    std::lock_guard guard(lock_);
    names_[std::move(name)] = std::move(addresses);
  }
  std::size_t prepared() const { return prepared_.load(); }

  rt::Task<std::expected<void, pool::DialError>> prepare(std::string relay) override {
    prepared_.fetch_add(1);
    std::lock_guard guard(lock_);
    if (!names_.contains(relay)) co_return std::unexpected(pool::DialError{pool::DialError::Kind::Dialer, "no route to " + relay});
    co_return std::expected<void, pool::DialError>();
  }
  rt::Task<std::expected<QuicClient, pool::DialError>> dial(std::string relay, QuicConfig) override {
    std::vector<veltra_proto::SocketAddress> addresses;
    {
      std::lock_guard guard(lock_);
      addresses = names_.at(relay);
    }
    auto client = QuicClient::new_with_client_config(relay_lib::transport::quic::make_client_config());
    if (!client) co_return std::unexpected(pool::DialError{pool::DialError::Kind::Client, client.error().message});
    auto connected = co_await pool::connect_resolved(*client, std::move(addresses));
    if (!connected) co_return std::unexpected(std::move(connected.error()));
    co_return std::move(*client);
  }

 private:
  mutable std::mutex lock_;
  std::map<std::string, std::vector<veltra_proto::SocketAddress>> names_;
  std::atomic<std::size_t> prepared_{0};
};

std::unique_ptr<test_relay::TestRelay> start_relay(std::uint16_t port = 0) {
  test_relay::TestRelayOptions options;
  options.port = port;
  auto relay = test_relay::TestRelay::start(std::move(options));
  EXPECT_TRUE(relay.has_value()) << (relay ? "" : relay.error());
  return relay ? std::move(*relay) : nullptr;
}

TEST(EngineMeshTest, ConnectsAnnouncesAndShutsDownWithoutTasks) {
  if (!test_support::PrivateNetwork::ready()) GTEST_SKIP() << "no private network namespace";
  in_runtime([]() -> rt::Task<void> {
    auto relay = start_relay();
    CO_ASSERT_TRUE(relay != nullptr);
    const std::string address = address_text(relay->address());
    MeshMember host = MeshMember::start({address});
    MeshMember device = MeshMember::start({address});
    CO_ASSERT_TRUE(co_await eventually([&] { return host.connected() && device.connected(); }));

    {

      const bool awaited_1 = co_await relay->wait_for_connections(2, EVENT_LIMIT);

      EXPECT_TRUE(awaited_1);

    }
    for (MeshMember* member : {&host, &device}) {
      auto snapshot = member->engine->connected_relay_snapshot();
      CO_ASSERT_EQ(snapshot.size(), 1u);
      EXPECT_EQ(snapshot[0].first, address);
      EXPECT_TRUE(EngineInternals::known_relays(*member->engine).contains(address));
      EXPECT_TRUE(member->engine->relay_connections().contains(relay->identity()));
      EXPECT_TRUE(member->engine->connected_relay_identities().contains(relay->identity()));
      auto client = member->engine->current_identity_client(
          *member->engine->relay_connections().get(address)->views, member->identity);
      EXPECT_TRUE(client.has_value());
      // The route of the identity is in the relay graph.
      const bool linked = member->engine->circuit_manager()->read_relay_graph(
          [&](const relay_lib::routing::flow_net::FlowNetwork& graph) {
            return graph.edge(member->identity, relay->identity()) != nullptr &&
                   graph.edge(relay->identity(), member->identity) != nullptr;
          });
      EXPECT_TRUE(linked);
      const bool announced = co_await eventually([&] {
        return member->events->count<events::engine_status::Announcing>() == 1 &&
               member->events->count<events::engine_status::RelayConnected>() >= 1;
      });
      EXPECT_TRUE(announced);
    }

    co_await host.engine->shutdown();
    co_await device.engine->shutdown();
    for (MeshMember* member : {&host, &device}) {
      EXPECT_EQ(member->engine->task_tracker().size(), 0u);
      EXPECT_TRUE(member->engine->relay_connections().empty());
    }
    {
      const bool awaited_2 = co_await relay->wait_for_connections(0, EVENT_LIMIT);
      EXPECT_TRUE(awaited_2);
    }
  });
}

TEST(EngineMeshTest, ReattachesAfterARelayRestartWithBackoff) {
  if (!test_support::PrivateNetwork::ready()) GTEST_SKIP() << "no private network namespace";
  in_runtime([]() -> rt::Task<void> {
    auto relay = start_relay();
    CO_ASSERT_TRUE(relay != nullptr);
    const std::uint16_t port = relay->address().port;
    const std::string address = address_text(relay->address());
    // An attempt at the stopped relay fails after the dial's bound; a short bound and
    // back-off let the restarted relay be dialled at the next replenishment.
    MemberOptions options;
    options.transport_bound_ms = 4'000;
    options.keep_alive_ms = 1'000;
    options.backoff.base = 500ms;
    MeshMember host = MeshMember::start({address}, nullptr, 1, options);
    CO_ASSERT_TRUE(co_await eventually([&] { return host.connected(); }));

    relay.reset();  // closes every connection: the engine did not close it, a Path failure
    CO_ASSERT_TRUE(co_await eventually([&] {
      return host.engine->connected_relay_count() == 0 &&
             host.events->count<events::engine_status::RelayDisconnected>() == 1;
    }));
    EXPECT_TRUE(host.engine->relay_connections().empty());
    // While the relay is away, attempts fail and back off.
    CO_ASSERT_TRUE(co_await eventually([&] { return host.events->logged("Failed to connect " + address + " (Path failure #"); }));
    EXPECT_TRUE(EngineInternals::backoff_table(*host.engine).contains(address));

    relay = start_relay(port);
    CO_ASSERT_TRUE(relay != nullptr);
    CO_ASSERT_TRUE(co_await eventually([&] { return host.engine->connected_relay_count() == 1; }));
    // A success forgets the address's back-off.
    EXPECT_FALSE(EngineInternals::backoff_table(*host.engine).contains(address));
    EXPECT_TRUE(host.engine->relay_connections().contains(relay->identity()));
    co_await host.engine->shutdown();
    EXPECT_EQ(host.engine->task_tracker().size(), 0u);
  });
}

TEST(EngineMeshTest, DialerRacesPastASilentAddressAndRecordsTheRelay) {
  if (!test_support::PrivateNetwork::ready()) GTEST_SKIP() << "no private network namespace";
  in_runtime([]() -> rt::Task<void> {
    auto relay = start_relay();
    CO_ASSERT_TRUE(relay != nullptr);
    SilentIpv6Port silent;
    auto dialer = std::make_shared<NamedDialer>();
    const std::string name = "relay.mesh.test:" + std::to_string(relay->address().port);
    dialer->add(name, {silent.address(), relay->address()});
    MeshMember host = MeshMember::start({name}, dialer);
    CO_ASSERT_TRUE(co_await eventually([&] { return host.connected(); }));
    EXPECT_GE(dialer->prepared(), 1u);

    // Under the name, the alias (the remote socket address) and the relay key. The engine reports
    // the connection before it registers the alias and records the relay's node, so wait for both.
    const std::string alias = address_text(relay->address());
    const auto relay_node = [&] {
      return host.engine->circuit_manager()->read_relay_graph(
          [&](const relay_lib::routing::flow_net::FlowNetwork& graph) -> std::optional<relay_lib::dht::routing::Node> {
            const auto* found = graph.node(relay->identity());
            if (found == nullptr) return std::nullopt;
            return *found;
          });
    };
    CO_ASSERT_TRUE(co_await eventually(
        [&] { return host.engine->relay_connections().contains(alias) && relay_node().has_value(); }));
    EXPECT_TRUE(host.engine->relay_connections().contains(name));
    EXPECT_TRUE(host.engine->relay_connections().contains(relay->identity()));
    EXPECT_EQ(host.engine->connected_relay_count(), 1u);
    const auto node = relay_node();
    CO_ASSERT_TRUE(node.has_value());
    EXPECT_TRUE(node->relay);
    EXPECT_EQ(node->address, "127.0.0.1");
    EXPECT_EQ(node->port, relay->address().port);

    // A second name of the same relay is settled onto the first connection.
    const std::string second = "other.mesh.test:" + std::to_string(relay->address().port);
    dialer->add(second, {relay->address()});
    const bool connected = co_await NetworkEngine::connect_to(host.engine, second);
    EXPECT_TRUE(connected);
    const std::string duplicate_line =
        "Relay " + std::string(identity_preview(relay->identity())) + " at " + second + " is already connected via " + name;
    {
      const bool logged = co_await eventually([&] { return host.events->logged(duplicate_line); });
      EXPECT_TRUE(logged);
    }
    auto mapped = host.engine->relay_connections().get(second);
    auto owner = host.engine->relay_connections().get(relay->identity());
    CO_ASSERT_TRUE(mapped && owner);
    EXPECT_EQ(mapped->client.transport().get(), owner->client.transport().get());
    EXPECT_EQ(host.engine->connected_relay_count(), 1u);

    // An address that cannot be prepared fails as a Path failure, without a dial.
    const bool unknown = co_await NetworkEngine::connect_to(host.engine, "unknown.mesh.test:1");
    EXPECT_FALSE(unknown);
    {
      const bool logged = co_await eventually([&] {
        return host.events->logged("Failed to connect unknown.mesh.test:1 (Path failure #1): no route to unknown.mesh.test:1");
      });
      EXPECT_TRUE(logged);
    }
    co_await host.engine->shutdown();
  });
}

TEST(EngineMeshTest, AttemptsAreRefusedSilentlyDuringShutdownAndForUnknownIdentities) {
  if (!test_support::PrivateNetwork::ready()) GTEST_SKIP() << "no private network namespace";
  in_runtime([]() -> rt::Task<void> {
    auto relay = start_relay();
    CO_ASSERT_TRUE(relay != nullptr);
    const std::string address = address_text(relay->address());
    EngineConfig config;
    config.relays = {address};
    config.network = mesh_network_config();
    auto engine = NetworkEngine::create(std::move(config), rt::current());
    // No identity: nothing to attach with.
    {
      const bool awaited_3 = co_await NetworkEngine::connect_to(engine, address);
      EXPECT_FALSE(awaited_3);
    }
    std::optional<platform::Instant> last_run;
    EXPECT_FALSE(NetworkEngine::replenish_connections(engine, last_run).has_value());
    EXPECT_FALSE(last_run.has_value());
    co_await engine->shutdown();
    {
      const bool awaited_4 = co_await NetworkEngine::connect_to(engine, address);
      EXPECT_FALSE(awaited_4);
    }
    EXPECT_TRUE(EngineInternals::backoff_table(*engine).empty());
  });
}

}  // namespace
}  // namespace korvane_client_lib::network::mesh_testing
