/*
 * Turns each datagram offered to a link into a Passage: a drop with its reason, or an arrival
 * instant with the ECN mark and duplicate flag it travels with. The bottleneck needs no events of
 * its own, because each departure is computed at once from the one before and the queue is drained
 * only when it is next looked at. Instants passed in must therefore not go backwards. Deliveries
 * are counted separately, when the caller reports an arrival.
 */
#include "quic_sim/link.hpp"

#include <algorithm>

namespace quic_sim {

namespace link_detail {

// Time to serialise `bytes` at `rate` bytes per second, rounded up to a nanosecond.
Duration serialisation_time(std::size_t bytes, std::uint64_t rate) {
  // The product is taken in 128 bits because it can exceed 64. 1000 bytes at 3,000,000 B/s give
  // 333,334 ns, not 333,333. The rate must not be zero.
  const auto wide = static_cast<unsigned __int128>(bytes) * 1'000'000'000U;
  return Duration(static_cast<Duration::rep>((wide + rate - 1) / rate));
}

}  // namespace link_detail

// Entries are in departure order, so the first one still to leave ends the drain. A datagram
// departing exactly at `now` no longer counts.
std::uint64_t Link::queued_bytes(Instant now) {
  while (!queue_.empty() && queue_.front().first <= now) {
    queue_bytes_ -= queue_.front().second;
    queue_.pop_front();
  }
  return queue_bytes_;
}

Passage Link::offer(Instant now, std::size_t size, std::optional<EcnCodepoint> ecn) {
  ++stats_.offered;
  stats_.offered_bytes += size;
  // Every draw is taken for every datagram, so that one impairment's setting does not
  // shift the random pattern of another.
  const bool lose = random_.chance(config_.loss);
  const bool mark = random_.chance(config_.ce_mark);
  const bool hold_back = random_.chance(config_.reorder);
  const bool twice = random_.chance(config_.duplicate);

  Passage passage;
  // Datagrams dropped here, by MTU or by loss take no queue room and no serialisation time.
  if (!config_.up) {
    ++stats_.dropped_down;
    passage.fate = Fate::DroppedDown;
    return passage;
  }
  if (config_.mtu && size > *config_.mtu) {
    ++stats_.dropped_mtu;
    passage.fate = Fate::DroppedMtu;
    return passage;
  }
  if (lose) {
    ++stats_.lost;
    passage.fate = Fate::Lost;
    return passage;
  }

  Instant departure = now;
  bool congested = false;
  if (config_.rate > 0) {
    const std::uint64_t waiting = queued_bytes(now);
    if (waiting + size > config_.queue_limit) {
      ++stats_.dropped_queue;
      passage.fate = Fate::DroppedQueue;
      return passage;
    }
    congested = config_.ce_threshold && waiting >= *config_.ce_threshold;
    // An idle link starts sending at `now`, a busy one after its last departure.
    departure = std::max(now, last_departure_) + link_detail::serialisation_time(size, config_.rate);
    last_departure_ = departure;
    queue_.emplace_back(departure, size);
    queue_bytes_ += size;
    stats_.max_queue_bytes = std::max(stats_.max_queue_bytes, queue_bytes_);
  }

  passage.ecn = ecn;
  // A datagram sent without ECN is never marked.
  if (ecn && (mark || congested)) {
    if (*ecn != EcnCodepoint::Ce) ++stats_.ce_marked;
    passage.ecn = EcnCodepoint::Ce;
  }
  passage.arrival = departure + config_.delay;
  // The extra delay leaves last_departure_ alone, so later datagrams can overtake this one.
  if (hold_back && config_.reorder_delay > Duration::zero()) {
    passage.reordered = true;
    passage.arrival += config_.reorder_delay;
    ++stats_.reordered;
  }
  passage.duplicated = twice;
  if (twice) ++stats_.duplicated;
  return passage;
}

void Link::count_arrival(std::size_t size) {
  ++stats_.delivered;
  stats_.delivered_bytes += size;
}

}  // namespace quic_sim
