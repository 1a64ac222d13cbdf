/*
 * Formats durations and instants as seconds with three decimals, so 1500 milliseconds gives
 * "1.500s".
 */
#include "brastack/time.hpp"

#include <cstdio>

namespace brastack::time {

std::string to_string(Duration duration) {
  char text[40];
  std::snprintf(text, sizeof text, "%llu.%03llus",
                static_cast<unsigned long long>(duration.total_millis() / 1000),
                static_cast<unsigned long long>(duration.total_millis() % 1000));
  return text;
}

std::string to_string(Instant instant) {
  const std::int64_t millis = instant.total_millis();
  // The sign is printed separately because the whole seconds can be zero: -500 must give
  // "-0.500s", and a negative remainder would spoil the padded digits.
  const std::uint64_t magnitude = static_cast<std::uint64_t>(millis < 0 ? -millis : millis);
  char text[48];
  std::snprintf(text, sizeof text, "%s%llu.%03llus", millis < 0 ? "-" : "",
                static_cast<unsigned long long>(magnitude / 1000),
                static_cast<unsigned long long>(magnitude % 1000));
  return text;
}

}  // namespace brastack::time
