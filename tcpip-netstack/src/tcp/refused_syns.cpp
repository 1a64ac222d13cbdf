#include "tcp/refused_syns.hpp"

#include <algorithm>
#include <bit>

namespace netstack_brastack::tcp::packet_input {

RefusedSyns::RefusedSyns(std::size_t sockets) noexcept
    // Eight sets a socket: a flood at twice the socket limit a second lands, in the second a
    // client waits for its retry, a quarter of a SYN in each set.
    : sets_(std::bit_ceil(std::max<std::size_t>(sockets, 4) * 8)) {}

std::uint32_t RefusedSyns::millis(platform::Instant now) const noexcept {
  // Wraps after 49 days; an entry is compared only with times a few seconds apart.
  return static_cast<std::uint32_t>(std::chrono::duration_cast<std::chrono::milliseconds>(now - base_).count());
}

void RefusedSyns::note(const SocketTuple& tuple, platform::Instant now) {
  if (entries_.empty()) {
    entries_.resize(sets_ * WAYS);
    base_ = now;
  }
  last_ = now;
  const std::size_t hash = hash_(tuple);
  const auto tag = static_cast<std::uint32_t>(hash >> 32) | 1;
  const std::uint32_t at = millis(now);
  Entry* const set = entries_.data() + (hash & (sets_ - 1)) * WAYS;
  // The tuple's own entry, else an empty one, else the oldest.
  Entry* chosen = nullptr;
  for (Entry* entry = set; entry != set + WAYS; ++entry) {
    if (entry->tag == tag) {
      chosen = entry;
      break;
    }
    if (chosen == nullptr ||
        (chosen->tag != 0 && (entry->tag == 0 || at - entry->at_ms > at - chosen->at_ms))) {
      chosen = entry;
    }
  }
  *chosen = {tag, at};
}

bool RefusedSyns::sent_again(const SocketTuple& tuple, platform::Instant now) const {
  if (entries_.empty()) return false;
  const std::size_t hash = hash_(tuple);
  const auto tag = static_cast<std::uint32_t>(hash >> 32) | 1;
  const std::uint32_t at = millis(now);
  const Entry* const set = entries_.data() + (hash & (sets_ - 1)) * WAYS;
  return std::any_of(set, set + WAYS, [&](const Entry& entry) {
    return entry.tag == tag && at - entry.at_ms < static_cast<std::uint32_t>(
                                                      std::chrono::milliseconds(REFUSED_SYN_AWAITED).count());
  });
}

}  // namespace netstack_brastack::tcp::packet_input
