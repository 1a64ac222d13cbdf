// The outbound pump against a scripted gateway device and a fake local tunnel policy, on the
// virtual clock: which packets are queued and in which class, which are dropped and how the
// drops are counted and reported, how the pump ends, and how a lease stack that sends faster
// than the queue drains is held back instead of overflowing the queue.

#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "../home_authorization/authorization_fixtures.hpp"
#include "../outbound_queue/queue_fixtures.hpp"
#include "../packet/packet_fixtures.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/runtime/time.hpp"
#include "service/sender/feeder.hpp"
#include "test_support/captured_log.hpp"
#include "test_support/co_assert.hpp"
#include "test_support/runtime.hpp"
#include "userspace_gateway/home_forwarder/stack.hpp"

namespace mesh_vpn::service::sender {
namespace {

using namespace std::chrono_literals;
namespace rt = platform::runtime;
namespace packets = packet::testing;
using DevicePacket = userspace_gateway::UserSpaceGatewayDevice::DevicePacket;

// Gives its script in order, waiting for more when it runs out.
class ScriptedSource final : public OutboundSource {
 public:
  // An entry may be a packet or an error, which lets a test place a receive failure at an exact
  // point after earlier packets.
  std::deque<VpnResult<DevicePacket>> script;
  rt::Notify added;
  // The entry is stored before the notification, so a woken receiver finds it. Tests that fill the
  // script before the pump starts append to it directly, since nobody is waiting yet.
  void push(VpnResult<DevicePacket> next) {
    script.push_back(std::move(next));
    added.notify_one();
  }
  rt::Task<VpnResult<DevicePacket>> receive_packet() override {
    // The script is examined before each wait and again after each wake, so entries added
    // beforehand are returned without waiting and a wake that finds nothing simply waits again.
    for (;;) {
      if (!script.empty()) break;
      auto waiting = added.notified();
      co_await std::move(waiting);
    }
    auto next = std::move(script.front());
    script.pop_front();
    co_return next;
  }
};

// Sends everything to "device-a" except packets to 10.77.0.99, which no lease owns.
class FakePolicy final : public OutboundPolicy {
 public:
  rt::Task<VpnResult<Target>> outbound_target(const packet::IpPacket& packet,
                                              const std::optional<HomeAuthorizationHandle>&) const override {
    // This error concerns one packet. The pump must drop that packet and go on, unlike an error
    // from receive_packet, which ends it.
    if (packet.destination() == packets::address("10.77.0.99")) {
      co_return std::unexpected(VpnError::security("destination 10.77.0.99 is not a connected client"));
    }
    co_return testing::target("device-a");
  }
};

// The IPv4 packet is the payload plus 28 bytes of headers: 32 bytes by default, and 1628 for a
// payload of 1600.
DevicePacket udp_to(const std::string& destination, std::uint16_t source_port, std::uint16_t destination_port,
                    std::size_t payload = 4) {
  return {.packet = packets::ipv4("192.168.1.5", destination, packets::UDP,
                                  packets::udp(source_port, destination_port, payload)),
          .authorization = std::nullopt};
}

// The lease egress queue as the gateway device gives it out: each packet with its credit.
class LeaseEgressSource final : public OutboundSource {
 public:
  explicit LeaseEgressSource(rt::mpsc::Receiver<userspace_gateway::home_forwarder::LeaseEgress> egress)
      : egress_(std::move(egress)) {}
  rt::Task<VpnResult<DevicePacket>> receive_packet() override {
    auto receiving = egress_.recv();
    auto next = co_await std::move(receiving);
    // A closed channel becomes a receive error, the kind of result that ends the pump, so the pump
    // does not keep polling a finished queue.
    if (!next) co_return std::unexpected(VpnError::state("Home egress queue closed"));
    // The credit travels with its packet. If it were given up here, the lease's share would be
    // free again while the packet was still queued, and the stack would no longer be held back.
    co_return DevicePacket{std::move(next->packet), std::move(next->authorization), std::move(next->credit)};
  }

 private:
  rt::mpsc::Receiver<userspace_gateway::home_forwarder::LeaseEgress> egress_;
};

// Keeps whole lines with their error text, because the tests compare the reason for a drop as well
// as the message.
std::vector<std::string> feeder_lines(test_support::CapturedLog& log) {
  std::vector<std::string> lines;
  for (const auto& line : log.lines()) {
    if (line.find(" mesh_vpn::service::sender ") != std::string::npos) lines.push_back(line);
  }
  return lines;
}

TEST(OutboundFeeder, TheDnsClassIsUdpPort53OfAnUnfragmentedPacket) {
  // Builds the same DNS answer each time with a different fragment field, so any change in
  // classification comes from that field alone.
  const auto fragment = [](std::uint16_t field) {
    return packets::ipv4("192.168.1.1", "10.77.0.5", packets::UDP, packets::udp(53, 40000),
                         packets::Ipv4Shape{.fragment_field = field});
  };
  struct Case {
    const char* name;
    std::vector<std::uint8_t> packet;
    bool dns;
  };
  // Two options words move the UDP header from byte 20 to byte 28, so the ports cannot be read at
  // a fixed place. The short case holds ports 53 and 40000 but is below the 8-byte UDP header. A
  // later fragment starts with the same bytes as a header, yet they must not be read as ports. An
  // IPv6 packet with a hop-by-hop header stays in the general class even though UDP port 53
  // follows it.
  const std::vector<Case> cases = {
      {"answer", packets::ipv4("192.168.1.1", "10.77.0.5", packets::UDP, packets::udp(53, 40000)), true},
      {"query", packets::ipv4("10.77.0.5", "192.168.1.1", packets::UDP, packets::udp(40000, 53)), true},
      {"other port", packets::ipv4("10.77.0.5", "192.168.1.1", packets::UDP, packets::udp(40000, 54)), false},
      {"tcp 53", packets::ipv4("10.77.0.5", "192.168.1.1", packets::TCP, packets::udp(53, 53)), false},
      {"don't fragment", fragment(packets::DONT_FRAGMENT), true},
      {"more fragments", fragment(packets::MORE_FRAGMENTS), false},
      {"later fragment", fragment(0x0003), false},
      {"options", packets::ipv4("192.168.1.1", "10.77.0.5", packets::UDP, packets::udp(53, 40000),
                                packets::Ipv4Shape{.option_words = 2}), true},
      {"short udp", packets::ipv4("192.168.1.1", "10.77.0.5", packets::UDP, {0, 53, 0x9c, 0x40}), false},
      {"ipv6", packets::ipv6("fd00::1", "fd00::2", packets::UDP, packets::udp(40000, 53)), true},
      {"ipv6 extension", packets::ipv6("fd00::1", "fd00::2", 0, packets::hop_by_hop(packets::UDP, packets::udp(40000, 53))),
       false},
      {"empty", {}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_dns_packet(c.packet), c.dns) << c.name;
}

TEST(OutboundFeeder, PacketsAreQueuedByClassAndEveryDropIsCountedWithOneWarningASecond) {
  test_support::CapturedLog log("mesh_vpn::service::sender=warn");
  test_support::run_on_virtual_clock([&]() -> rt::Task<void> {
    relay_lib::metrics::RelayMetrics metrics{rt::clock()};
    auto telemetry = telemetry::Telemetry::create(rt::clock());
    auto queue = OutboundQueue::create(1500, rt::clock(), metrics).value();
    auto source = std::make_shared<ScriptedSource>();
    // The script is filled before the pump starts: one general packet, one too large, 1000 without
    // a destination lease and one DNS packet. The last one shows that the pump still works after
    // the long run of drops.
    source->script.push_back(udp_to("10.77.0.5", 40000, 9999));
    source->script.push_back(udp_to("10.77.0.5", 40000, 9999, 1600));  // above the MTU
    for (int i = 0; i < 1000; ++i) source->script.push_back(udp_to("10.77.0.99", 40000, 9999));
    source->script.push_back(udp_to("10.77.0.5", 53, 40000));
    rt::CancellationToken cancel;
    auto pump = rt::spawn(device_to_mesh_queue(source, std::make_shared<FakePolicy>(), queue, cancel, telemetry, 1500));
    // No time passes while the script is worked off, so the drops in it fall in the same second.
    // Two seconds then take the pump past the warning interval.
    co_await rt::sleep(2s);
    // One packet above the MTU and 1000 refused by the policy. Each is counted, whether or not it
    // was logged.
    EXPECT_EQ(telemetry->snapshot().dropped, 1001u);
    // Selecting from both classes shows that the accepted packets were separated: one general
    // packet and one DNS packet, with neither in the other's batch.
    const auto general = queue->select(0, telemetry);
    const auto dns = queue->select(1, telemetry);
    CO_ASSERT_TRUE(general.has_value() && dns.has_value());
    EXPECT_EQ(general->packet_count(), 1u);
    EXPECT_EQ(*general->target(), "device-a");
    EXPECT_EQ(dns->packet_count(), 1u);

    // A second on, the next drop is reported again; a receive error ends the pump with it.
    source->push(udp_to("10.77.0.99", 40000, 9999));
    // The refused packet comes first in the script, so it is counted and logged before the error
    // stops the pump.
    source->push(std::unexpected(VpnError::state("gateway device stopped")));
    auto ended = co_await std::move(pump);
    CO_ASSERT_TRUE(ended.has_value());
    CO_ASSERT_TRUE(!ended->has_value());
    EXPECT_EQ(to_string(ended->error()), to_string(VpnError::state("gateway device stopped")));
    EXPECT_EQ(telemetry->snapshot().dropped, 1002u);
  });
  // Both kinds of drop share one warning interval. The oversized packet uses it up at the start,
  // which silences the 1000 policy drops after it. The policy line seen here comes from the packet
  // pushed two seconds later.
  EXPECT_EQ(feeder_lines(log),
            (std::vector<std::string>{"WARN mesh_vpn::service::sender local tunnel packet dropped error=" +
                                          to_string(VpnError::packet("length 1628 exceeds MTU 1500")),
                                      "WARN mesh_vpn::service::sender local tunnel policy drop error=" +
                                          to_string(VpnError::security(
                                              "destination 10.77.0.99 is not a connected client"))}));
}

TEST(OutboundFeeder, CancellationWhileWaitingEndsThePumpAndEvictionsCountAsDrops) {
  test_support::CapturedLog log("mesh_vpn::service::sender=warn");
  test_support::run_on_virtual_clock([&]() -> rt::Task<void> {
    relay_lib::metrics::RelayMetrics metrics{rt::clock()};
    auto telemetry = telemetry::Telemetry::create(rt::clock());
    auto queue = OutboundQueue::create(1500, rt::clock(), metrics).value();
    auto source = std::make_shared<ScriptedSource>();
    // More packets than the queue has slots: each one taken out to make room is a drop.
    const std::size_t offered = 600;
    for (std::size_t i = 0; i < offered; ++i) {
      // The ports repeat after 50, giving 50 flows of 12 packets with 1028 bytes each. The
      // pressure on the queue is spread over many flows instead of coming from one.
      source->script.push_back(udp_to("10.77.0.5", static_cast<std::uint16_t>(1000 + i % 50), 9999, 1000));
    }
    rt::CancellationToken cancel;
    auto pump = rt::spawn(device_to_mesh_queue(source, std::make_shared<FakePolicy>(), queue, cancel, telemetry, 1500));
    co_await rt::sleep(1s);
    // Nothing is selected in this test, so a packet is either still queued or was evicted.
    // Deriving the drops from the snapshot keeps the check independent of the queue's exact limit.
    const auto queued = queue->snapshot().queued_packets;
    EXPECT_LT(queued, offered);
    EXPECT_EQ(telemetry->snapshot().dropped, offered - queued);
    // All 600 packets have been taken by now, so the pump is waiting inside receive_packet.
    // Cancellation has to interrupt that wait and end the pump with success.
    cancel.cancel();
    auto ended = co_await std::move(pump);
    CO_ASSERT_TRUE(ended.has_value());
    EXPECT_TRUE(ended->has_value());
  });
  // Evictions raise the drop count without a warning from the sender, unlike oversized and refused
  // packets.
  EXPECT_TRUE(feeder_lines(log).empty());
}

TEST(OutboundFeeder, ALeaseStackFasterThanTheQueueDrainsIsHeldBackAndLosesNothing) {
  namespace forwarder = userspace_gateway::home_forwarder;
  test_support::run_on_virtual_clock([&]() -> rt::Task<void> {
    relay_lib::metrics::RelayMetrics metrics{rt::clock()};
    auto telemetry = telemetry::Telemetry::create(rt::clock());
    auto queue = OutboundQueue::create(1500, rt::clock(), metrics).value();
    const auto& clock = rt::clock();
    // The endpoint expires 24 hours ahead on the virtual clock, far beyond the few seconds this
    // test uses, so expiry cannot interfere with the flow of packets.
    auto authorization = HomeAuthorizationHandle::create(
        home_authorization::testing::admission(),
        home_authorization::testing::endpoint(clock.now() + std::chrono::hours(24), 1), true, clock);
    // One download's burst: more packets than the queue has slots, all in the lease's stack at once.
    const std::size_t sent = SLOT_COUNT + 200;
    // The capacity equals the burst, so each try_send succeeds before anything reads from the
    // channel.
    auto stack_channel = rt::mpsc::channel<netstack_brastack::stack::Packet>(sent);
    for (std::size_t i = 0; i < sent; ++i) {
      CO_ASSERT_TRUE(stack_channel.first
                         .try_send(packets::ipv4("192.168.1.5", "10.77.0.2", packets::UDP, packets::udp(80, 40000, 1000)))
                         .has_value());
    }
    // The channel has room for twice the burst, so it cannot be what slows the stack. That leaves
    // the lease's credit as the limit under test.
    auto egress = rt::mpsc::channel<forwarder::LeaseEgress>(2 * sent);
    rt::CancellationToken cancel;
    auto lease = rt::spawn(forwarder::stack::forward_stack_egress(
        netstack_brastack::stack::StackStream(std::move(stack_channel.second)), authorization, egress.first, cancel,
        authorization.admission().tunnel_ip, authorization.admission().tunnel_ipv6, 1500));
    auto source = std::make_shared<LeaseEgressSource>(std::move(egress.second));
    auto pump = rt::spawn(device_to_mesh_queue(source, std::make_shared<FakePolicy>(), queue, cancel, telemetry, 1500));

    // Nothing drains: the lease's share is queued, the rest stays in its stack.
    co_await rt::sleep(1s);
    // The pump has queued exactly the lease's share. A larger number would mean that the stack
    // went on without credit, a smaller one that packets were stuck on the way.
    EXPECT_EQ(queue->snapshot().queued_packets, forwarder::LEASE_OUTSTANDING_PACKETS);
    EXPECT_EQ(telemetry->snapshot().dropped, 0u);
    // As batches are selected the stack goes on, until every packet has been through the queue.
    std::size_t delivered = 0;
    // The limit on passes turns a stalled stack into a failed count instead of an endless loop.
    // With 1 ms per pass that is at most one virtual second.
    for (int pass = 0; pass < 1000 && delivered < sent; ++pass) {
      while (auto batch = queue->select(0, telemetry)) {
        delivered += batch->packet_count();
        // The batch is settled as delivered before the next select, so the final check of zero
        // drops covers the selected packets as well.
        batch->mark_sent();
      }
      // The sleep lets the lease and pump tasks run and refill the queue with the freed share.
      // Without it the loop would use up its passes on an empty queue.
      co_await rt::sleep(1ms);
    }
    EXPECT_EQ(delivered, sent);
    // Delivery of the full count and zero overlimit drops belong together: the burst was larger
    // than the queue, yet no packet was pushed out to make room.
    EXPECT_EQ(queue->snapshot().overlimit_drops, 0u);
    EXPECT_EQ(telemetry->snapshot().dropped, 0u);
    // One token ends both tasks. Each is awaited so that neither is still running when the queue
    // and the other local objects are destroyed.
    cancel.cancel();
    co_await std::move(pump);
    co_await std::move(lease);
  });
}

}  // namespace
}  // namespace mesh_vpn::service::sender
