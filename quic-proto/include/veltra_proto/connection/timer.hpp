#pragma once
// The nine timers of a connection and the table holding their deadlines.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <ostream>
#include <string_view>

#include "platform/clock.hpp"

namespace veltra_proto::connection {

using platform::Instant;

// In the order handle_timeout visits them.
enum class Timer : std::uint8_t {
  LossDetection,
  Idle,
  Close,
  KeyDiscard,
  PathValidation,
  KeepAlive,
  Pacing,
  PushNewCid,
  MaxAckDelay,
};
inline constexpr std::size_t TIMER_COUNT = 9;

// The variant name: "LossDetection", "Idle", ...
std::string_view debug_name(Timer timer);
std::ostream& operator<<(std::ostream& out, Timer timer);

// One optional deadline per timer; setting replaces, stopping clears.
class TimerTable {
 public:
  void set(Timer timer, Instant time) { slots_[index(timer)] = time; }
  void stop(Timer timer) { slots_[index(timer)].reset(); }
  void stop_all() { slots_.fill(std::nullopt); }
  std::optional<Instant> get(Timer timer) const { return slots_[index(timer)]; }
  bool is_armed(Timer timer) const { return slots_[index(timer)].has_value(); }
  // Armed and not later than now.
  bool is_expired(Timer timer, Instant now) const {
    const auto& slot = slots_[index(timer)];
    return slot.has_value() && *slot <= now;
  }
  // The earliest armed deadline.
  std::optional<Instant> next_timeout() const;

 private:
  static std::size_t index(Timer timer) { return static_cast<std::size_t>(timer); }
  std::array<std::optional<Instant>, TIMER_COUNT> slots_{};
};

}  // namespace veltra_proto::connection
