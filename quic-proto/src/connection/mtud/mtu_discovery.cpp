/*
 * Searches for the largest datagram size the path carries by sending probes, and falls back to a
 * floor when a black hole is detected. poll_transmit drives the phases: it starts a search, picks
 * each size and ends in Complete, which lasts until a set time. on_acked raises the MTU in use,
 * on_probe_lost counts a failure, and the next poll acts on the outcome. The search state lives
 * inside phase_, so replacing the phase forgets a probe in flight.
 */
#include "veltra_proto/connection/mtud/mtu_discovery.hpp"

#include <algorithm>
#include <cstdlib>

#include "congestion/arith.hpp"
#include "platform/log.hpp"

namespace veltra_proto::connection::mtud {

MtuDiscovery::MtuDiscovery(std::uint16_t initial_mtu, std::uint16_t mtu_floor,
                           std::optional<std::uint16_t> peer_payload_limit, std::optional<MtuSearchSettings> settings)
    : current_mtu_(std::min(initial_mtu, peer_payload_limit.value_or(initial_mtu))),
      peer_payload_limit_(peer_payload_limit.value_or(DEFAULT_PEER_PAYLOAD_LIMIT)),
      settings_(settings),
      black_hole_(mtu_floor) {}

MtuDiscovery MtuDiscovery::enabled(std::uint16_t initial_mtu, std::uint16_t mtu_floor,
                                   std::optional<std::uint16_t> peer_payload_limit,
                                   const MtuSearchSettings& settings) {
  return MtuDiscovery(initial_mtu, mtu_floor, peer_payload_limit, settings);
}

MtuDiscovery MtuDiscovery::disabled(std::uint16_t initial_mtu, std::uint16_t mtu_floor,
                                    std::optional<std::uint16_t> peer_payload_limit) {
  return MtuDiscovery(initial_mtu, mtu_floor, peer_payload_limit, std::nullopt);
}

std::optional<std::uint16_t> MtuDiscovery::poll_transmit(Instant now, std::uint64_t next_packet_number) {
  if (!settings_) return std::nullopt;
  // Once the time has passed, control falls through to the block below and a new search starts
  // from the current MTU.
  if (const auto* complete = std::get_if<Complete>(&phase_); complete && now < complete->until) return std::nullopt;
  if (!std::holds_alternative<Searching>(phase_)) {
    // low must not exceed the peer limit, because std::clamp needs its bounds in order.
    const std::uint16_t low = std::min(current_mtu_, peer_payload_limit_);
    phase_ = Searching{
        .search_low = low,
        .mtu_ceiling = std::clamp(settings_->mtu_ceiling, low, peer_payload_limit_),
        .search_step_floor = settings_->search_step_floor,
        .latest_probe_size = low,
        .probe_in_flight = std::nullopt,
        .probe_losses = 0,
    };
  }
  auto& search = std::get<Searching>(phase_);
  if (search.probe_in_flight) return std::nullopt;

  // Fewer than MAX_PROBE_LOSSES losses may be chance, so the same size goes out again under a new
  // number.
  if (search.probe_losses > 0 && search.probe_losses < MAX_PROBE_LOSSES) {
    search.probe_in_flight = next_packet_number;
    return search.latest_probe_size;
  }
  if (search.probe_losses >= MAX_PROBE_LOSSES) {
    search.probe_losses = 0;
    search.mtu_ceiling = static_cast<std::uint16_t>(search.latest_probe_size - 1);
  } else {
    // Also reached on a fresh search, where latest_probe_size equals search_low and nothing
    // changes.
    search.search_low = search.latest_probe_size;
  }

  auto size = static_cast<std::uint16_t>((search.search_low + search.mtu_ceiling) / 2);
  // From 1200 to 1452 with a step floor of 20, acknowledged probes go 1326, 1389, 1420. The next
  // midpoint, 1436, is only 16 away, but the ceiling is 32 away, so 1452 is tried directly.
  if (std::abs(static_cast<int>(size) - static_cast<int>(search.latest_probe_size)) < search.search_step_floor) {
    // After repeated losses the ceiling lies one below the last probe, so the subtraction has to
    // saturate at 0.
    if (congestion::sat_sub(search.mtu_ceiling, search.latest_probe_size) < search.search_step_floor) {
      phase_ = Complete{congestion::add_or_same(now, settings_->interval)};
      return std::nullopt;
    }
    size = search.mtu_ceiling;  // close enough to the top to try it directly
  }
  search.probe_in_flight = next_packet_number;
  search.latest_probe_size = size;
  return size;
}

bool MtuDiscovery::on_acked(SpaceId space, std::uint64_t packet_number, std::uint16_t size) {
  // Packet numbers repeat across spaces, so a match in another space could confirm a probe that
  // never arrived.
  if (space != SpaceId::Data) return false;
  if (auto* search = std::get_if<Searching>(&phase_); search && search->probe_in_flight == packet_number) {
    search->probe_in_flight.reset();
    search->probe_losses = 0;
    current_mtu_ = search->latest_probe_size;
    VLOG_TRACE(LOG_TARGET, "new MTU detected", {"current_mtu", current_mtu_});
    black_hole_.on_probe_acked(packet_number, size);
    return true;
  }
  black_hole_.on_non_probe_acked(packet_number, size);
  return false;
}

std::optional<std::uint64_t> MtuDiscovery::in_flight_probe() const {
  if (const auto* search = std::get_if<Searching>(&phase_)) return search->probe_in_flight;
  return std::nullopt;
}

void MtuDiscovery::on_probe_lost() {
  auto* search = std::get_if<Searching>(&phase_);
  // The phase may have changed since the probe left, for instance after a black hole, and then
  // there is nothing to count.
  if (!search) return;
  search->probe_in_flight.reset();
  ++search->probe_losses;
}

bool MtuDiscovery::black_hole_detected(Instant now) {
  if (!black_hole_.black_hole_detected()) return false;
  current_mtu_ = black_hole_.mtu_floor();
  // Replaces a running search, so a late acknowledgement of its probe is handled like that of an
  // ordinary packet.
  if (settings_) phase_ = Complete{congestion::add_or_same(now, settings_->black_hole_pause)};
  return true;
}

void MtuDiscovery::apply_peer_payload_limit(std::uint64_t value) {
  // Clamped before narrowing; 65536 would otherwise become 0.
  const auto limit = static_cast<std::uint16_t>(std::min<std::uint64_t>(value, 65535));
  current_mtu_ = std::min(current_mtu_, limit);
  peer_payload_limit_ = limit;
}

void MtuDiscovery::reset(std::uint16_t initial_mtu, std::uint16_t mtu_floor) {
  // The peer's limit and the settings survive a reset, while the search and the loss history do
  // not.
  current_mtu_ = std::min(initial_mtu, peer_payload_limit_);
  phase_ = NotStarted{};
  black_hole_ = BlackHoleWatch(mtu_floor);
}

}  // namespace veltra_proto::connection::mtud
