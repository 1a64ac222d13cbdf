// The attached service on a real mesh: pools on a test relay over loopback QUIC and a real
// user-space gateway device. The role and the device are checked before any worker starts;
// a start that fails later aborts what it started; a gateway over its device and a client on
// its home network run their worker sets, say so with the running status, and on cancellation
// end with success after shutting their pool down; and a device admitted through the running service's pump
// gets the gateway's DNS answer back through the feeder and the batch senders.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "../admission/admission_fixtures.hpp"
#include "../mesh_pool_live/live_pools.hpp"
#include "../service_adapters/live_mesh.hpp"
#include "../service_attached/gateway_rig.hpp"
#include "mesh/pool.hpp"
#include "mesh_vpn/control/classic.hpp"
#include "mesh_vpn/pairing/host.hpp"
#include "mesh_vpn/protocol.hpp"
#include "netstack_brastack/udp.hpp"
#include "platform/clock.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/runtime/time.hpp"
#include "service/attached/run.hpp"
#include "service/policy.hpp"
#include "test_relay/test_relay.hpp"
#include "test_support/co_assert.hpp"
#include "test_support/private_network.hpp"

namespace mesh_vpn::service::attached {
namespace attached_live_test {

namespace rt = platform::runtime;
using namespace std::chrono_literals;

// Generous: these wait for events on a loaded machine.
constexpr platform::Duration ATTACHED_LIVE_LIMIT = 90s;

using attached::testing::GatewayRig;

// Each call assembles a new admission with its own address pool. A test that needs the policy set,
// the device rig and a lease to agree must therefore call this once and share the pointer.
std::shared_ptr<admission::GatewayAdmission> home_admission() {
  return admission::GatewayAdmission::assemble(admission::fixtures::gateway_config(), false,
                                               pairing::PairingHost::make(),
                                               admission::HomePasswordAccess::disabled());
}

// Turns both outcomes into text, so one equality check covers success and failure, and a mismatch
// prints the error that came instead.
std::string outcome_text(const VpnResult<void>& outcome) {
  return outcome ? "success" : to_string(outcome.error());
}

enum class Device { Present, Absent };

// One start that must be refused. A row that sets client_authorization must set admission too,
// because the lease behind the authorization is taken from that admission's address pool and the
// pointer is null otherwise.
struct StartCase {
  const char* name;
  config::VpnMode mode;
  Device device;
  bool admission;             // the policy set has a gateway admission
  bool client_authorization;  // the policy set has a client Home authorization
  std::optional<std::string> gateway_identity;
  // The full text of the error, so a row checks the kind of error as well as its message.
  std::string expected;
};

TEST(AttachedServiceLive, ARoleThatDoesNotFitItsDeviceOrAMissingStartPartEndsTheRunWithItsPoolShutDown) {
  TEST_NEEDS_PRIVATE_NETWORK();
  const std::vector<StartCase> cases = {
      {"Home routes with a packet device", config::VpnMode::Gateway, Device::Present, true, true,
       std::nullopt, to_string(VpnError::config(std::string(HOME_ROUTES_TEXT)))},
      {"a gateway without a packet device", config::VpnMode::Gateway, Device::Absent, true, false,
       std::nullopt, to_string(VpnError::state(std::string(NO_DEVICE_TEXT)))},
      {"a gateway admission without a packet device", config::VpnMode::Client, Device::Absent, true, false,
       "gateway", to_string(missing_gateway_device())},
      {"a client without its gateway", config::VpnMode::Client, Device::Absent, false, false, std::nullopt,
       to_string(VpnError::config(std::string(NO_GATEWAY_IDENTITY_TEXT)))},
      {"a client without its Home authorization", config::VpnMode::Client, Device::Absent, false, false,
       "gateway", to_string(VpnError::state(std::string(NO_CLIENT_AUTHORIZATION_TEXT)))},
  };
  // The runtime and the relay serve all rows, while the token, the telemetry and the pool are made
  // anew in each one. A pool shut down by one row therefore cannot make the next row's check pass.
  auto runtime = rt::Runtime::multi_thread({});
  runtime.block_on([&]() -> rt::Task<void> {
    auto relay = test_relay::TestRelay::start({});
    CO_ASSERT_TRUE(relay.has_value(), relay.error());
    const std::vector<std::string> seeds = {veltra_proto::to_string((*relay)->address())};
    for (const auto& row : cases) {
      rt::CancellationToken service;
      auto telemetry = telemetry::Telemetry::create(platform::system_clock());
      auto starting = mesh::MeshPool::start(mesh::testing::live_pool_start(seeds, telemetry, service));
      auto started = co_await std::move(starting);
      CO_ASSERT_TRUE(started.has_value(), row.name);
      // The names refer into started, so it has to stay alive for the rest of the row, even after
      // payloads has been moved out of it.
      auto& [pool, payloads] = *started;

      // Mode and gateway identity are written before PolicySet::from_config reads the config, so
      // that the policy set and the prepared service describe the same role.
      config::AppConfig config = admission::fixtures::gateway_config();
      config.mode = row.mode;
      config.gateway_identity = row.gateway_identity;
      const auto admission = row.admission ? home_admission() : nullptr;
      PolicySet policy = PolicySet::from_config(config, admission);
      // with_home_authorization returns a new set, which has to be assigned back for the
      // authorization to take effect.
      if (row.client_authorization) {
        auto lease = admission::fixtures::home_lease("device", admission->address_pool(), 1, 0);
        CO_ASSERT_TRUE(lease.has_value());
        policy = policy.with_home_authorization(lease->authorization);
      }
      // The rig exists in every row but is started only for Device::Present. In the other rows the
      // device of an unstarted rig is passed on, and that is how a row says it has no packet
      // device.
      GatewayRig gateway;
      if (row.device == Device::Present) CO_ASSERT_TRUE(gateway.start(admission).has_value(), row.name);

      // The pool pointer is shared with the service, so the test can still ask for the pool's
      // state once the service has ended. The payloads and the policy set are handed over and must
      // not be used here again.
      PreparedService prepared{.config = config,
                               .mesh_pool = pool,
                               .incoming = std::move(payloads),
                               .policy = std::make_shared<const PolicySet>(std::move(policy)),
                               .tunnel = {}};
      // The run is awaited directly, with no time limit and without cancelling the token, so a row
      // finishes only because the service refuses the start by itself.
      auto running = run_attached_service(std::move(prepared), service, telemetry, gateway.device);
      auto ended = co_await std::move(running);
      EXPECT_EQ(outcome_text(ended), row.expected) << row.name;
      EXPECT_TRUE(pool->cancellation().is_cancelled()) << row.name << ": the pool is shut down";
      // The telemetry belongs to this row alone, so a Running state here could come only from the
      // refused start.
      EXPECT_NE(telemetry->snapshot().state, telemetry::StatusCode::Running) << row.name;
    }
  }());
}

// One role that must come up. The status is compared with the exact telemetry message once the
// state is Running.
struct RunningCase {
  const char* name;
  config::VpnMode mode;
  std::string status;
};

TEST(AttachedServiceLive, AServiceRunsItsWorkersReportsRunningAndEndsWithSuccessWhenCancelled) {
  TEST_NEEDS_PRIVATE_NETWORK();
  const std::vector<RunningCase> cases = {
      {"a Home host over its gateway device", config::VpnMode::Gateway, std::string(HOST_RUNNING_TEXT)},
      {"a Home client on its home network", config::VpnMode::Client, std::string(ON_HOME_NETWORK_TEXT)},
  };
  for (const auto& row : cases) {
    auto runtime = rt::Runtime::multi_thread({});
    runtime.block_on([&]() -> rt::Task<void> {
      // The pools get a token of their own, apart from the service's token below. It is not
      // cancelled in this test, so a cancelled pool at the end points to the service having shut
      // it down.
      rt::CancellationToken pools_token;
      auto telemetry = telemetry::Telemetry::create(platform::system_clock());
      auto starting = mesh::testing::start_live_pools(pools_token, telemetry);
      auto pools = co_await std::move(starting);
      CO_ASSERT_TRUE(pools.has_value(), pools.error());
      auto& [host, host_payloads] = pools->host;
      auto& [client, client_payloads] = pools->client;
      // The role picks the pool, its payloads, the policy set and whether the rig is started, so
      // these four always belong to the same side.
      const bool gateway_role = row.mode == config::VpnMode::Gateway;

      // The host runs its service over a gateway device; the client, with its Home
      // authorization and its gateway (whose renewals nobody answers), without one.
      config::AppConfig config = admission::fixtures::gateway_config();
      config.mode = row.mode;
      const auto admission = home_admission();
      GatewayRig gateway;
      // A second handle to the client's authorization, kept because the policy set that holds the
      // other one is moved into the service before the final check.
      std::optional<home_authorization::HomeAuthorizationHandle> authorization;
      // For the client this is only a first value: the gateway identity is not in the config yet,
      // so the branch below sets it and derives the policy set again.
      PolicySet policy = PolicySet::from_config(config, gateway_role ? admission : nullptr);
      if (gateway_role) {
        CO_ASSERT_TRUE(gateway.start(admission).has_value(), row.name);
      } else {
        config.gateway_identity = host->identity();
        policy = PolicySet::from_config(config, nullptr);
        // In the client role the admission serves only as a source for the lease's address. It is
        // not put into the client's policy set.
        auto lease = admission::fixtures::home_lease("device", admission->address_pool(), 1, 0);
        CO_ASSERT_TRUE(lease.has_value(), row.name);
        authorization = lease->authorization;
        policy = policy.with_home_authorization(*authorization);
      }
      const std::shared_ptr<mesh::MeshPool> pool = gateway_role ? host : client;
      // Both operands of the conditional are lvalues, so the move takes just the chosen side's
      // payloads and leaves the other side's in place.
      PreparedService prepared{.config = config,
                               .mesh_pool = pool,
                               .incoming = std::move(gateway_role ? host_payloads : client_payloads),
                               .policy = std::make_shared<const PolicySet>(std::move(policy)),
                               .tunnel = {}};
      rt::CancellationToken service;
      // Spawned rather than awaited, because the service runs until it is cancelled and the test
      // has to watch it meanwhile.
      auto serving = rt::spawn(run_attached_service(std::move(prepared), service, telemetry, gateway.device));

      const platform::Instant end = rt::now() + ATTACHED_LIVE_LIMIT;
      // Polls every 10 ms. The second assertion ends the wait as soon as the service has finished
      // early, so a failed start is reported at once and not after the full 90 s.
      while (telemetry->snapshot().state != telemetry::StatusCode::Running) {
        CO_ASSERT_TRUE(rt::now() < end, row.name);
        CO_ASSERT_TRUE(!serving.is_finished(), row.name);
        auto pausing = rt::sleep(10ms);
        co_await std::move(pausing);
      }
      EXPECT_EQ(telemetry->snapshot().message, row.status) << row.name;
      // Taken before the cancellation, so the opposite check further down proves a change and not
      // a state that was there all along.
      EXPECT_FALSE(pool->cancellation().is_cancelled()) << row.name;

      service.cancel();
      auto ending = rt::timeout(ATTACHED_LIVE_LIMIT, std::move(serving));
      auto ended = co_await std::move(ending);
      // The result has three layers: the time limit, the join of the spawned task and the
      // service's own outcome. The first two are asserted here, so the next line can read the
      // third with a double dereference.
      CO_ASSERT_TRUE(ended.has_value() && ended->has_value(), row.name);
      EXPECT_EQ(outcome_text(**ended), "success") << row.name;
      EXPECT_TRUE(pool->cancellation().is_cancelled()) << row.name << ": the pool is shut down";
      EXPECT_EQ(gateway.forwarders->size(), 0U) << row.name;
      if (authorization) {
        EXPECT_TRUE(authorization->is_cancelled()) << row.name << ": the authorization is drained";
      }

      // One of the two pools was already shut down by the service, so shutdown is called on it a
      // second time. The other has not been stopped by the service and would still be running.
      for (const auto& other : {host, client}) {
        auto stopping = other->shutdown();
        co_await std::move(stopping);
      }
    }());
  }
}

// An AAAA question for example.com with the given id.
std::vector<std::uint8_t> aaaa_query(std::uint16_t id) {
  // The 12-byte DNS header: the id with its high byte first, the recursion-desired flag, one
  // question and no other records. For 0x5a17 the first two bytes are 0x5a and 0x17.
  std::vector<std::uint8_t> query = {
      static_cast<std::uint8_t>(id >> 8), static_cast<std::uint8_t>(id), 1, 0, 0, 1, 0, 0, 0, 0, 0, 0};
  // Each label is preceded by its length, giving 7 and "example", then 3 and "com". That adds 12
  // bytes to the header's 12.
  for (std::string_view label : {"example", "com"}) {
    query.push_back(static_cast<std::uint8_t>(label.size()));
    query.insert(query.end(), label.begin(), label.end());
  }
  // The zero byte ends the name, then come type 28 (AAAA) and class 1 (IN), two bytes each. The
  // whole question is 29 bytes long.
  const std::vector<std::uint8_t> tail = {0, 0, 28, 0, 1};
  query.insert(query.end(), tail.begin(), tail.end());
  return query;
}

// Reads the device's packet data until a batch holds a DNS response with the id; what the
// mesh tests sent before is passed by.
rt::Task<bool> dns_answer_arrives(mesh::IncomingPayloads& payloads, std::uint16_t id) {
  // One deadline covers the whole search. Since it is not renewed for each receive, a stream of
  // unrelated payloads cannot keep the loop going past it.
  const platform::Instant end = rt::now() + ATTACHED_LIVE_LIMIT;
  for (;;) {
    auto receiving = rt::timeout_at(end, payloads.recv_control_first(false));
    auto received = co_await std::move(receiving);
    // The outer result is empty when the deadline passes, the inner one when the receive yields no
    // payload. Both count as no answer.
    if (!received || !*received) co_return false;
    const auto& bytes = (*received)->payload;
    auto batch = protocol::decode(platform::ByteView(bytes.data(), bytes.size()));
    if (!batch) continue;
    // The packets are views, so received has to live until this loop is done. The length check
    // needs 28 bytes of headers and a 12-byte DNS header, 40 in all, and comes before any byte is
    // indexed; byte 9 is the IP protocol, 17 for UDP.
    for (const platform::ByteView packet : *batch) {
      // IPv4 without options, then UDP: the DNS message starts at byte 28.
      if (packet.size() < 28 + 12 || packet[9] != 17) continue;
      const std::uint16_t got = static_cast<std::uint16_t>((packet[28] << 8) | packet[29]);
      // The top bit of the third DNS byte marks a response. Without this test a question with the
      // same id would pass for its answer.
      if (got == id && (packet[30] & 0x80) != 0) co_return true;
    }
  }
}

TEST(AttachedServiceLive, ADeviceAdmittedThroughTheRunningServiceGetsItsDnsAnswerBackOverTheMesh) {
  TEST_NEEDS_PRIVATE_NETWORK();
  auto runtime = rt::Runtime::multi_thread({});
  runtime.block_on([&]() -> rt::Task<void> {
    rt::CancellationToken pools_token;
    auto host_telemetry = telemetry::Telemetry::create(platform::system_clock());
    auto starting = mesh::testing::start_live_pools(pools_token, host_telemetry);
    auto pools = co_await std::move(starting);
    CO_ASSERT_TRUE(pools.has_value(), pools.error());
    auto& [host, host_payloads] = pools->host;
    auto& [client, client_payloads] = pools->client;

    // A plain gateway that lists the device, with no IPv6 egress.
    config::AppConfig config = admission::fixtures::gateway_config({client->identity()});
    // Built from the config that lists the client's identity. The same object goes to the rig and
    // to the policy set, so the lease granted through the service is the one the device side
    // knows.
    const auto admission = admission::GatewayAdmission::assemble(config, true, nullptr,
                                                                 admission::HomePasswordAccess::disabled());
    GatewayRig gateway;
    CO_ASSERT_TRUE(gateway.start(admission, nullptr, false).has_value());
    PreparedService prepared{
        .config = config,
        .mesh_pool = host,
        .incoming = std::move(host_payloads),
        .policy = std::make_shared<const PolicySet>(PolicySet::from_config(config, admission)),
        .tunnel = {}};
    rt::CancellationToken service;
    auto serving =
        rt::spawn(run_attached_service(std::move(prepared), service, host_telemetry, gateway.device));
    // The route is awaited in both directions before anything is sent, since the request travels
    // from client to host and the answer comes back the other way.
    auto to_host = adapters::testing::until_routed(*client, host->identity());
    const bool host_reached = co_await std::move(to_host);
    CO_ASSERT_TRUE(host_reached);
    auto to_client = adapters::testing::until_routed(*host, client->identity());
    const bool client_reached = co_await std::move(to_client);
    CO_ASSERT_TRUE(client_reached);

    // Admission through the service's pump and its lanes.
    auto requesting =
        client->send_admission_request(host->identity(), adapters::testing::classic_connect_request(), 1);
    auto requested = co_await std::move(requesting);
    CO_ASSERT_TRUE(requested.has_value());
    std::optional<control::classic::Accepted> accepted;
    const platform::Instant end = rt::now() + ATTACHED_LIVE_LIMIT;
    // Payloads that do not decode, and control messages other than an acceptance, are passed by. A
    // refusal is among them, so it shows up as a missing answer once the deadline has passed.
    while (!accepted) {
      auto answering = rt::timeout_at(end, client_payloads.recv_control_first(true));
      auto answer = co_await std::move(answering);
      CO_ASSERT_TRUE(answer.has_value() && answer->has_value(), "no admission answer");
      auto decoded =
          control::classic::decode(platform::ByteView((*answer)->payload.data(), (*answer)->payload.size()));
      if (decoded && *decoded) {
        // The acceptance is copied out because the decoded message is gone at the end of this
        // iteration.
        if (const auto* got = std::get_if<control::classic::Accepted>(&**decoded)) accepted = *got;
      }
    }

    // A DNS question to the gateway's resolver, and its answer back to the device.
    const std::uint16_t id = 0x5a17;
    // The source is the tunnel address from the acceptance, so the packet carries the address this
    // device was leased. The answer is expected back at that address and port 40000.
    auto packet = netstack_brastack::udp::WriteHalf::build(aaaa_query(id), {accepted->tunnel_ipv4, 40000},
                                                           {platform::net::IpAddr::v4(10, 77, 0, 1), 53});
    CO_ASSERT_TRUE(packet.has_value());
    const std::vector<std::vector<std::uint8_t>> packets = {*packet};
    auto batch = protocol::encode(packets);
    CO_ASSERT_TRUE(batch.has_value());
    auto sending = client->send_routed(host->identity(), *batch);
    auto sent = co_await std::move(sending);
    CO_ASSERT_TRUE(sent.has_value());
    auto waiting = dns_answer_arrives(client_payloads, id);
    const bool answered = co_await std::move(waiting);
    EXPECT_TRUE(answered) << "the answer crossed the gateway, the feeder and a batch sender";

    service.cancel();
    auto ending = rt::timeout(ATTACHED_LIVE_LIMIT, std::move(serving));
    auto ended = co_await std::move(ending);
    CO_ASSERT_TRUE(ended.has_value() && ended->has_value());
    EXPECT_EQ(outcome_text(**ended), "success");
    // Only the client's pool is stopped by hand; the host's pool was handed to the service, which
    // shuts it down when it ends.
    auto client_stopping = client->shutdown();
    co_await std::move(client_stopping);
  }());
}

}  // namespace attached_live_test
}  // namespace mesh_vpn::service::attached
