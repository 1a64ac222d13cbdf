/*
 * Judges one head packet at a time and supplies the header checks and rewriting that marking
 * relies on. A caller runs ecn_capable first, hands the answer to decide inside a HeadPacket, and
 * calls mark_congestion_experienced only on a Mark verdict. CoDel state lasts across passes, while
 * TurnMarkers carry the effect of a drop into the next decide call of the same turn. Both drop
 * scheduling and resuming go through control_law.
 */
#include "service/sender/codel.hpp"

#include <cmath>
#include <limits>

namespace mesh_vpn::service::sender::codel {

void CoDel::advance(platform::Duration interval) {
  if (drop_next) drop_next = control_law(*drop_next, count, interval);
}

platform::Instant control_law(platform::Instant base, std::uint32_t count, platform::Duration interval) {
  const auto whole = std::chrono::duration_cast<std::chrono::seconds>(interval);
  const double seconds =
      static_cast<double>(whole.count()) + static_cast<double>((interval - whole).count()) / 1e9;
  // With 100 ms and a count of 4 the quotient is 0.05 s, so the result is base plus 50 ms.
  const double quotient = seconds / std::sqrt(static_cast<double>(count == 0 ? 1 : count));
  return base + platform::Duration(std::llround(quotient * 1e9));
}

bool ecn_capable(std::span<const std::uint8_t> packet) {
  if (packet.empty()) return false;
  const unsigned version = packet[0] >> 4;
  if (version == 4) {
    if (packet.size() < 20) return false;
    const std::size_t header = std::size_t{packet[0] & 0x0Fu} * 4;
    return header >= 20 && header <= packet.size() && (packet[1] & 0x03u) != 0;
  }
  if (version == 6) return packet.size() >= 40 && (packet[1] & 0x30u) != 0;
  return false;
}

// Lengths are not checked here, so the packet must have passed ecn_capable, which establishes that
// the header fits.
void mark_congestion_experienced(std::span<std::uint8_t> packet) {
  if ((packet[0] >> 4) == 6) {
    packet[1] |= 0x30u;
    return;
  }
  packet[1] |= 0x03u;
  const std::size_t header = std::size_t{packet[0] & 0x0Fu} * 4;
  packet[10] = 0;
  packet[11] = 0;
  std::uint32_t sum = 0;
  for (std::size_t at = 0; at + 1 < header; at += 2) sum += (std::uint32_t{packet[at]} << 8) | packet[at + 1];
  // The first fold can itself carry, for example 0x1FFFF becomes 0x10000, so a second one brings
  // the sum into 16 bits.
  sum = (sum & 0xFFFFu) + (sum >> 16);
  sum = (sum & 0xFFFFu) + (sum >> 16);
  const auto checksum = static_cast<std::uint16_t>(~sum);
  packet[10] = static_cast<std::uint8_t>(checksum >> 8);
  packet[11] = static_cast<std::uint8_t>(checksum);
}

Verdict decide(CoDel& state, TurnMarkers& markers, const HeadPacket& packet, bool fits, platform::Instant now,
               std::uint64_t backlog_bytes, std::uint64_t mtu) {
  // After a drop the new head still has to update the state, so only a turn without markers may
  // stop this early.
  if (!fits && !markers.deliver_next && !markers.drop_run) return Verdict::Stop;

  const platform::Duration sojourn = now > packet.enqueued_at ? now - packet.enqueued_at : platform::Duration::zero();
  bool ok_to_drop = false;
  if (sojourn < CODEL_TARGET || backlog_bytes - packet.length <= mtu) {
    state.first_above_time.reset();
  } else if (!state.first_above_time) {
    state.first_above_time = now + CODEL_INTERVAL;
  } else {
    ok_to_drop = now >= *state.first_above_time;
  }

  if (markers.drop_run) {
    // The schedule moves on after a repeated drop only if the following packet is late too;
    // otherwise the dropping period ends.
    if (ok_to_drop && state.drop_next) {
      state.drop_next = control_law(*state.drop_next, state.count, CODEL_INTERVAL);
    } else if (!ok_to_drop) {
      state.dropping = false;
    }
  }
  if (!fits) return Verdict::Stop;
  if (markers.deliver_next) return Verdict::Take;

  bool first_drop = false;
  if (state.dropping) {
    if (!ok_to_drop) {
      state.dropping = false;
      return Verdict::Take;
    }
    if (!state.drop_next || now < *state.drop_next) return Verdict::Take;
    if (state.count != std::numeric_limits<std::uint32_t>::max()) ++state.count;
  } else {
    if (!ok_to_drop) return Verdict::Take;
    // With count 9 and lastcount 1, a recent period resumes at 8, so the next drop is due after
    // about 35 ms instead of 100 ms.
    const std::uint32_t delta = state.count > state.lastcount ? state.count - state.lastcount : 0;
    const bool recent = state.drop_next &&
                        (now > *state.drop_next ? now - *state.drop_next : platform::Duration::zero()) <
                            CODEL_RESUME_WINDOW;
    state.count = delta >= 2 && recent ? delta : 1;
    state.lastcount = state.count;
    state.dropping = true;
    state.drop_next = control_law(now, state.count, CODEL_INTERVAL);
    first_drop = true;
  }

  if (packet.ecn_capable) {
    // A marked packet is delivered and ends the turn, so no later call would move the schedule as
    // the drop_run branch does.
    if (!first_drop) state.advance(CODEL_INTERVAL);
    return Verdict::Mark;
  }
  markers.deliver_next = first_drop;
  markers.drop_run = !first_drop;
  return Verdict::Drop;
}

}  // namespace mesh_vpn::service::sender::codel
