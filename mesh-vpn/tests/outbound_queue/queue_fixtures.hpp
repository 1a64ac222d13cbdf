#pragma once
// What the outbound queue tests build on: a queue of MTU 1500 on a hand-moved clock with its
// own metrics and telemetry, packets of chosen size, flow, target and class, and the check of
// every invariant of the queue's state.

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "../home_authorization/authorization_fixtures.hpp"
#include "service/sender/queue.hpp"

namespace mesh_vpn::service::sender::testing {

inline constexpr std::uint16_t TEST_MTU = 1500;

inline Target target(const std::string& name) { return std::make_shared<const std::string>(name); }

// An IPv4 packet of `size` bytes (at least 20) whose header says ECN field `ecn`; bytes 12..19
// carry `id` so tests can follow it.
inline std::vector<std::uint8_t> ipv4_bytes(std::size_t size, std::uint64_t id = 0, std::uint8_t ecn = 0) {
  std::vector<std::uint8_t> bytes(size, 0);
  if (size >= 20) {
    bytes[0] = 0x45;
    bytes[1] = ecn;
    bytes[2] = static_cast<std::uint8_t>(size >> 8);
    bytes[3] = static_cast<std::uint8_t>(size);
    bytes[8] = 64;
    bytes[9] = 17;
    for (int i = 0; i < 8; ++i) bytes[12 + i] = static_cast<std::uint8_t>(id >> (8 * i));
  }
  return bytes;
}

inline std::uint64_t packet_id(const std::vector<std::uint8_t>& bytes) {
  std::uint64_t id = 0;
  for (int i = 0; i < 8; ++i) id |= std::uint64_t{bytes[12 + i]} << (8 * i);
  return id;
}

inline packet::queue_flow::QueueFlow flow(std::uint16_t port) {
  return {.source = platform::net::IpAddr::v4(192, 168, 1, 20),
          .destination = platform::net::IpAddr::v4(10, 77, 0, 5),
          .protocol = 17,
          .ports = packet::queue_flow::PortPair{port, 40000}};
}

// A live authorization of the test admission with session id bytes all `session_byte`.
inline HomeAuthorizationHandle authorization(const platform::Clock& clock, std::uint8_t session_byte) {
  auto admission = home_authorization::testing::admission();
  std::array<std::uint8_t, 16> id{};
  id.fill(session_byte);
  admission.session_id = ::mesh_vpn::home::HomeSessionId::create(id).value();
  return HomeAuthorizationHandle::create(std::move(admission),
                                         home_authorization::testing::endpoint(clock.now() + std::chrono::hours(24), 1),
                                         true, clock);
}

struct QueueHarness {
  platform::ManualClock clock;
  relay_lib::metrics::RelayMetrics metrics{clock};
  std::shared_ptr<telemetry::Telemetry> telemetry = telemetry::Telemetry::create(clock);
  std::shared_ptr<OutboundQueue> queue = OutboundQueue::create(TEST_MTU, clock, metrics).value();
  std::uint64_t next_id = 1;

  OutboundPacket make(const Target& to, std::uint16_t port, std::size_t size, bool dns = false,
                      std::optional<HomeAuthorizationHandle> auth = std::nullopt, std::uint8_t ecn = 0) {
    return OutboundPacket{.data = ipv4_bytes(size, next_id++, ecn),
                          .enqueued_at = clock.now(),
                          .target = to,
                          .authorization = std::move(auth),
                          .flow = flow(port),
                          .dns = dns};
  }

  std::uint64_t offer(const Target& to, std::uint16_t port, std::size_t size, bool dns = false,
                      std::optional<HomeAuthorizationHandle> auth = std::nullopt) {
    const std::uint64_t dropped = queue->enqueue(make(to, port, size, dns, std::move(auth)));
    expect_invariants();
    return dropped;
  }

  std::optional<SelectedBatch> take(unsigned cls = 0) {
    auto batch = queue->select(cls, telemetry);
    expect_invariants();
    return batch;
  }

  void expect_invariants() {
    queue->inspect([](const QueueState& state) { EXPECT_EQ(state.invariant_violation(), ""); });
  }

  template <class Read>
  auto read(Read&& reader) {
    decltype(reader(std::declval<const QueueState&>())) value{};
    queue->inspect([&](const QueueState& state) { value = reader(state); });
    return value;
  }
};

struct OutboundQueueFixture : ::testing::Test, QueueHarness {};

}  // namespace mesh_vpn::service::sender::testing
