#pragma once
// Limits on the owner-facing lines a relay or peer can make the engine write as often as
// it sends (drops, refusals, topology notices, acknowledgements): each call site lets a
// burst of PEER_LINE_BURST lines through, then one per PEER_LINE_INTERVAL, on the engine's
// clock. A line keeps its text; the first one to pass after some were held back ends with
// " (suppressed=N)".
//
//   PeerLineLimits limits(runtime.clock());
//   if (auto line = limits.admit("SESSION DROP: " + reason, std::source_location::current())) write(*line);

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <source_location>
#include <string>
#include <unordered_map>

#include "platform/clock.hpp"
#include "platform/log.hpp"

namespace korvane_client_lib::events {

inline constexpr std::uint32_t PEER_LINE_BURST = 10;
inline constexpr platform::Duration PEER_LINE_INTERVAL = std::chrono::seconds(1);

class PeerLineLimits {
 public:
  explicit PeerLineLimits(const platform::Clock& clock) : clock_(clock) {}
  PeerLineLimits(const PeerLineLimits&) = delete;
  PeerLineLimits& operator=(const PeerLineLimits&) = delete;

  // The line to write, or nothing when its call site's limit holds it back.
  std::optional<std::string> admit(std::string line, const std::source_location& site);

 private:
  struct Site {
    const char* file;
    std::uint_least32_t line;
    std::uint_least32_t column;
    bool operator==(const Site&) const = default;
  };
  struct SiteHash {
    std::size_t operator()(const Site& site) const noexcept {
      return std::hash<const void*>()(site.file) ^ (std::size_t{site.line} << 16) ^ site.column;
    }
  };

  const platform::Clock& clock_;
  std::mutex lock_;
  // One entry per call site that ever wrote, so bounded by the program's text.
  std::unordered_map<Site, platform::log::RateLimit, SiteHash> limits_;  // under lock_
};

}  // namespace korvane_client_lib::events
