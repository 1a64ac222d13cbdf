#pragma once
// CoDel (RFC 8289) per queue bucket, decided at dequeue time: a flow whose packets wait
// longer than the target for a whole interval loses, or gets marked Congestion Experienced
// (RFC 3168), a packet at a rate that rises with the square root of the drops.

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>

#include "platform/clock.hpp"

namespace mesh_vpn::service::sender::codel {

inline constexpr platform::Duration CODEL_TARGET = std::chrono::milliseconds(5);
inline constexpr platform::Duration CODEL_INTERVAL = std::chrono::milliseconds(100);
// A flow that drops again within this long of its last drop time resumes its drop rate.
inline constexpr platform::Duration CODEL_RESUME_WINDOW = 16 * CODEL_INTERVAL;

struct CoDel {
  std::optional<platform::Instant> first_above_time;
  std::optional<platform::Instant> drop_next;
  std::uint32_t count = 0;
  std::uint32_t lastcount = 0;
  bool dropping = false;

  // When the bucket runs empty: the sojourn episode ends, the drop rate is remembered.
  void on_empty() {
    first_above_time.reset();
    dropping = false;
  }
  // drop_next moves on by the control law while one is due.
  void advance(platform::Duration interval);
};

// base + interval / sqrt(max(count, 1)), the quotient rounded to the nearest nanosecond.
platform::Instant control_law(platform::Instant base, std::uint32_t count, platform::Duration interval);

// Whether the packet carries an ECN-capable transport codepoint in a header we can rewrite.
bool ecn_capable(std::span<const std::uint8_t> packet);
// Sets the ECN field to CE (11); for IPv4 also recomputes the header checksum. The packet
// must be ECN-capable.
void mark_congestion_experienced(std::span<std::uint8_t> packet);

// The markers of one bucket's turn in a selection pass.
struct TurnMarkers {
  bool deliver_next = false;  // the previous packet was the first drop of a dropping period
  bool drop_run = false;      // the previous packet was dropped while dropping
};

enum class Verdict : std::uint8_t {
  Stop,  // selection ends; the packet stays at the head, untouched
  Take,  // into the batch as it is
  Mark,  // marked CE, then into the batch
  Drop,  // removed from the bucket
};

// The decision on a bucket's head packet. `fits` says whether the packet fits the batch being
// built; `backlog_bytes` is the queue's byte backlog including the packet. Updates the
// bucket's state and the markers (a Drop sets them; the caller clears them on a take).
struct HeadPacket {
  platform::Instant enqueued_at;
  std::uint64_t length = 0;
  bool ecn_capable = false;
};
Verdict decide(CoDel& state, TurnMarkers& markers, const HeadPacket& packet, bool fits, platform::Instant now,
               std::uint64_t backlog_bytes, std::uint64_t mtu);

}  // namespace mesh_vpn::service::sender::codel
