/*
 * Pumps packets one at a time from the source through parsing, the policy decision and
 * classification into the outbound queue. Each failed step before the queue drops that packet and
 * returns to the receive, so one bad packet does not end the loop. The DNS flag, the flow and the
 * trace record are all taken from the packet before its bytes move into the queue. Drops are
 * counted in the shared telemetry, and a DropReport local to the coroutine limits the warnings.
 */
#include "service/sender/feeder.hpp"

#include <chrono>
#include <string_view>
#include <utility>
#include <variant>

#include "platform/log.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/runtime/select.hpp"
#include "relay_lib/telemetry/packet_path.hpp"

namespace mesh_vpn::service::sender {

namespace rt = platform::runtime;

namespace feeder_detail {

constexpr std::string_view TARGET = "mesh_vpn::service::sender";
constexpr auto WARNING_INTERVAL = std::chrono::seconds(1);

bool udp_port_53(std::span<const std::uint8_t> packet, std::size_t udp) noexcept {
  // Eight bytes is the whole UDP header, so the four port bytes read below are in range. An offset
  // past the end fails here too.
  if (packet.size() < udp + 8) return false;
  const unsigned source = (unsigned{packet[udp]} << 8) | packet[udp + 1];
  const unsigned destination = (unsigned{packet[udp + 2]} << 8) | packet[udp + 3];
  return source == 53 || destination == 53;
}

// One drop: counted always, reported at most once a second across both kinds.
class DropReport {
 public:
  // Starting at the current time lets the very first drop be reported at once.
  explicit DropReport(platform::Instant start) : next_warning_(start) {}
  void drop(telemetry::Telemetry& telemetry, std::string_view message, const VpnError& error) {
    telemetry.record_drop();
    const platform::Instant now = rt::now();
    // A drop inside the interval is counted but its error text is discarded, and it does not push
    // the next warning further away.
    if (now < next_warning_) return;
    next_warning_ = now + WARNING_INTERVAL;
    VLOG_WARN(TARGET, message, {"error", to_string(error)});
  }

 private:
  platform::Instant next_warning_;
};

// The packet's TRACE event as it enters the queue, when it is sampled and a record is left.
void trace_enqueue(std::span<const std::uint8_t> packet, platform::Instant received_at) {
  namespace packet_path = relay_lib::telemetry::packet_path;
  if (!packet_path::enabled()) return;
  const auto sampled = packet_path::sampled_packet(packet);
  if (!sampled) return;
  // A record is requested only after sampling has accepted the packet, so unsampled packets do not
  // use any up.
  const auto grant = packet_path::record();
  if (!grant) return;
  const auto waited = std::chrono::duration_cast<std::chrono::microseconds>(rt::now() - received_at).count();
  const std::string fingerprint = packet_path::to_string(*sampled);
  VLOG_TRACE(packet_path::TARGET, "", {"trace_sequence", grant->trace_sequence},
             {"trace_us", grant->trace_us}, {"stage", "vpn_packet_enqueue_started"},
             {"packet_fingerprint", fingerprint}, {"packet_bytes", static_cast<std::uint64_t>(packet.size())},
             {"receive_policy_us", static_cast<std::uint64_t>(waited < 0 ? 0 : waited)},
             {"fingerprint_stage", "before_queue_codel"});
}

}  // namespace feeder_detail

bool is_dns_packet(std::span<const std::uint8_t> packet) noexcept {
  using feeder_detail::udp_port_53;
  if (packet.empty()) return false;
  switch (packet[0] >> 4) {
    case 6:
      return packet.size() >= 40 && packet[6] == 17 && udp_port_53(packet, 40);
    case 4: {
      if (packet.size() < 20) return false;
      // Either the more-fragments bit or a nonzero 13-bit offset makes it a fragment. Bytes 0x40
      // 0x00 set only don't-fragment and pass, while 0x20 0x00 is a first fragment and is
      // rejected. Later fragments carry no UDP header, so their bytes must not be read as ports.
      const bool fragment = (packet[6] & 0x20) != 0 || (((packet[6] & 0x1f) << 8) | packet[7]) != 0;
      return !fragment && packet[9] == 17 && udp_port_53(packet, std::size_t{4} * (packet[0] & 0x0f));
    }
    default:
      return false;
  }
}

rt::Task<VpnResult<void>> device_to_mesh_queue(std::shared_ptr<OutboundSource> source,
                                               std::shared_ptr<const OutboundPolicy> policy,
                                               std::shared_ptr<OutboundQueue> queue, rt::CancellationToken cancel,
                                               std::shared_ptr<telemetry::Telemetry> telemetry, std::uint16_t mtu) {
  feeder_detail::DropReport drops(rt::now());
  for (;;) {
    auto receiving = source->receive_packet();
    // Cancellation is raced only against the receive. Once a packet is in hand it goes through the
    // policy and the queue before the token is looked at again.
    auto first = co_await rt::select(cancel.cancelled(), std::move(receiving));
    if (first.index() == 0) co_return VpnResult<void>();
    auto received = std::move(std::get<1>(first));
    if (!received) co_return std::unexpected(std::move(received.error()));
    // This time becomes enqueued_at, so time spent waiting for the policy counts towards the
    // packet's CoDel sojourn.
    const platform::Instant received_at = rt::now();

    auto parsed = packet::IpPacket::parse(received->packet, mtu);
    if (!parsed) {
      drops.drop(*telemetry, "local tunnel packet dropped", parsed.error());
      continue;
    }
    auto deciding = policy->outbound_target(*parsed, received->authorization);
    auto target = co_await std::move(deciding);
    if (!target) {
      drops.drop(*telemetry, "local tunnel policy drop", target.error());
      continue;
    }
    const bool dns = is_dns_packet(received->packet);
    const packet::queue_flow::QueueFlow flow = parsed->queue_flow();
    feeder_detail::trace_enqueue(received->packet, received_at);
    const std::uint64_t evicted = queue->enqueue(OutboundPacket{.data = std::move(received->packet),
                                                                .enqueued_at = received_at,
                                                                .target = std::move(*target),
                                                                .authorization = std::move(received->authorization),
                                                                .flow = flow,
                                                                .dns = dns,
                                                                .credit = std::move(received->credit)});
    // One enqueue can push out several queued packets, so the count may exceed one. These drops
    // are counted without a warning.
    for (std::uint64_t i = 0; i < evicted; ++i) telemetry->record_drop();
  }
}

}  // namespace mesh_vpn::service::sender
