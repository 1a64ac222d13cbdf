#include "korvane_client_lib/events/peer_lines.hpp"

namespace korvane_client_lib::events {

std::optional<std::string> PeerLineLimits::admit(std::string line, const std::source_location& site) {
  platform::log::RateLimit* limit = nullptr;
  {
    std::lock_guard guard(lock_);
    const Site key{site.file_name(), site.line(), site.column()};
    limit = &limits_.try_emplace(key, PEER_LINE_INTERVAL, PEER_LINE_BURST).first->second;
  }
  // Entries are never removed and the map's nodes never move, so the limit outlives the lock.
  const auto held_back = limit->admit(clock_.now());
  if (!held_back) return std::nullopt;
  if (*held_back != 0) line += " (suppressed=" + std::to_string(*held_back) + ")";
  return line;
}

}  // namespace korvane_client_lib::events
