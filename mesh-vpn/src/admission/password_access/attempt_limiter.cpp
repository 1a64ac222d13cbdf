/*
 * Password guessing is bounded in two ways: a queue of deadlines for admitted attempts of all
 * keys, and a failure window for each key. The windows sit in a map, with a queue of deadlines and
 * keys in creation order beside it, so expiry and eviction start at the front. This needs times
 * that do not run backwards between calls. No lock is taken here; HomePasswordAccess calls in
 * under its own mutex.
 */
#include "admission/password_access/attempt_limiter.hpp"

namespace mesh_vpn::admission::password_access {

AttemptLimiter::AttemptLimiter() {
  windows_.reserve(MAX_KEYS);
}

void AttemptLimiter::expire(platform::Instant now) {
  while (!recent_attempts_.empty() && recent_attempts_.front() <= now) recent_attempts_.pop_front();
  while (!window_order_.empty() && window_order_.front().first <= now) {
    const auto& [deadline, key] = window_order_.front();
    // A window made later for the same key has another deadline and stays.
    if (auto window = windows_.find(key); window != windows_.end() && window->second.expires_at == deadline) {
      windows_.erase(window);
    }
    // Popped last, because `deadline` and `key` refer into the front element.
    window_order_.pop_front();
  }
}

bool AttemptLimiter::admit(std::string_view key, platform::Instant now) {
  expire(now);
  // Four recorded failures still pass; the fifth makes 5 > 4 and refuses the key until its window
  // expires.
  if (auto window = windows_.find(key);
      window != windows_.end() && window->second.failures > KEY_FAILURES_ALLOWED) {
    return false;
  }
  if (recent_attempts_.size() >= ATTEMPTS_PER_WINDOW) return false;
  recent_attempts_.push_back(now + WINDOW);
  return true;
}

void AttemptLimiter::record_failure(std::string_view key, platform::Instant now) {
  expire(now);
  if (auto window = windows_.find(key); window != windows_.end()) {
    // Stops at the maximum, since wrapping to 0 would admit a blocked key again. The deadline
    // stays that of the first failure.
    if (window->second.failures != UINT32_MAX) ++window->second.failures;
    return;
  }
  if (windows_.size() >= MAX_KEYS) {
    // Evict the oldest window; queue elements whose window is gone are dropped on the way.
    while (!window_order_.empty()) {
      auto [deadline, oldest] = std::move(window_order_.front());
      window_order_.pop_front();
      if (auto window = windows_.find(oldest);
          window != windows_.end() && window->second.expires_at == deadline) {
        windows_.erase(window);
        break;
      }
    }
  }
  const platform::Instant expires_at = now + WINDOW;
  windows_.emplace(std::string(key), FailureWindow{expires_at, 1});
  window_order_.emplace_back(expires_at, std::string(key));
}

}  // namespace mesh_vpn::admission::password_access
