#pragma once
// The stack's clock: signed microseconds since the runner started, and unsigned
// microsecond durations. The protocol core never reads a clock; callers pass `now`.

#include <compare>
#include <cstdint>
#include <string>

namespace brastack::time {

class Duration {
 public:
  constexpr Duration() noexcept = default;
  static constexpr Duration from_micros(std::uint64_t micros) noexcept { return Duration(micros); }
  static constexpr Duration from_millis(std::uint64_t millis) noexcept { return Duration(millis * 1000); }
  static constexpr Duration from_secs(std::uint64_t secs) noexcept { return Duration(secs * 1000000); }

  constexpr std::uint64_t total_micros() const noexcept { return micros_; }
  constexpr std::uint64_t total_millis() const noexcept { return micros_ / 1000; }

  friend constexpr Duration operator+(Duration a, Duration b) noexcept {
    return Duration(a.micros_ + b.micros_);
  }
  // Saturates at zero.
  friend constexpr Duration operator-(Duration a, Duration b) noexcept {
    return Duration(a.micros_ > b.micros_ ? a.micros_ - b.micros_ : 0);
  }
  friend constexpr Duration operator*(Duration a, std::uint64_t factor) noexcept {
    return Duration(a.micros_ * factor);
  }
  friend constexpr auto operator<=>(Duration, Duration) noexcept = default;

 private:
  explicit constexpr Duration(std::uint64_t micros) noexcept : micros_(micros) {}
  std::uint64_t micros_ = 0;
};

inline constexpr Duration ZERO_DURATION{};

class Instant {
 public:
  constexpr Instant() noexcept = default;
  static constexpr Instant from_micros(std::int64_t micros) noexcept { return Instant(micros); }
  static constexpr Instant from_millis(std::int64_t millis) noexcept { return Instant(millis * 1000); }
  static constexpr Instant from_secs(std::int64_t secs) noexcept { return Instant(secs * 1000000); }

  constexpr std::int64_t total_micros() const noexcept { return micros_; }
  constexpr std::int64_t total_millis() const noexcept { return micros_ / 1000; }

  friend constexpr Instant operator+(Instant a, Duration d) noexcept {
    return Instant(a.micros_ + static_cast<std::int64_t>(d.total_micros()));
  }
  friend constexpr Instant operator-(Instant a, Duration d) noexcept {
    return Instant(a.micros_ - static_cast<std::int64_t>(d.total_micros()));
  }
  // The distance between two instants, whichever is later.
  friend constexpr Duration operator-(Instant a, Instant b) noexcept {
    const std::int64_t difference = a.micros_ - b.micros_;
    return Duration::from_micros(static_cast<std::uint64_t>(difference < 0 ? -difference : difference));
  }
  friend constexpr auto operator<=>(Instant, Instant) noexcept = default;

 private:
  explicit constexpr Instant(std::int64_t micros) noexcept : micros_(micros) {}
  std::int64_t micros_ = 0;
};

// Seconds, a point and three digits of milliseconds, then "s": "1.000s".
std::string to_string(Duration duration);
// Seconds, a point and three digits of milliseconds, then "s".
std::string to_string(Instant instant);

}  // namespace brastack::time
