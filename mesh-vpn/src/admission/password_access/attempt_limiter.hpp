#pragma once
// Slows down password guessing. Each key (the requesting device's identity) may fail four
// times within 60 s of its first failure; all keys together may try 64 times in any 60 s.
// At most 256 keys are tracked: a new key's first failure then evicts the oldest window.
// Memory stays bounded whatever the callers send.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "platform/clock.hpp"
#include "platform/seeded_hash.hpp"

namespace mesh_vpn::admission::password_access {

class AttemptLimiter {
 public:
  static constexpr platform::Duration WINDOW = std::chrono::seconds(60);
  // A key is refused once its window holds more failures than this.
  static constexpr std::uint32_t KEY_FAILURES_ALLOWED = 4;
  // All keys are refused while this many admitted attempts lie in the last 60 s.
  static constexpr std::size_t ATTEMPTS_PER_WINDOW = 64;
  static constexpr std::size_t MAX_KEYS = 256;

  AttemptLimiter();

  // Whether the attempt may go ahead; an admitted attempt is counted, a refused one is not.
  bool admit(std::string_view key, platform::Instant now);
  // Counts a wrong password for the key.
  void record_failure(std::string_view key, platform::Instant now);
  // Drops the attempts and windows that have expired at `now`; both calls above do it first.
  void expire(platform::Instant now);

  std::size_t tracked_keys() const { return windows_.size(); }
  std::size_t queued_windows() const { return window_order_.size(); }
  std::size_t recent_attempts() const { return recent_attempts_.size(); }

 private:
  struct FailureWindow {
    platform::Instant expires_at;
    std::uint32_t failures = 0;
  };

  std::unordered_map<std::string, FailureWindow, platform::SeededHash, std::equal_to<>> windows_;
  std::deque<std::pair<platform::Instant, std::string>> window_order_;  // creation order
  std::deque<platform::Instant> recent_attempts_;                       // one deadline per attempt
};

}  // namespace mesh_vpn::admission::password_access
