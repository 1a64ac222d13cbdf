/*
 * Formats a duration by taking the first unit, from seconds down to microseconds, that fits at
 * least once, and falls back to whole nanoseconds; negative durations print as "0ns".
 */
#include "network/pool/duration_text.hpp"

#include <cstdint>

namespace korvane_client_lib::network::pool {

std::string duration_text(platform::Duration duration) {
  const auto nanos = static_cast<std::uint64_t>(duration.count() < 0 ? 0 : duration.count());
  struct Unit {
    std::uint64_t nanos;
    const char* name;
  };
  for (const Unit unit : {Unit{1'000'000'000, "s"}, Unit{1'000'000, "ms"}, Unit{1'000, "µs"}}) {
    if (nanos < unit.nanos) continue;
    std::string text = std::to_string(nanos / unit.nanos);
    if (const std::uint64_t rest = nanos % unit.nanos; rest != 0) {
      // For 1.05 s the rest is 50000000; adding the unit gives 1050000000, and dropping its
      // leading 1 keeps the zero in front, so trimming leaves "05".
      std::string fraction = std::to_string(rest + unit.nanos).substr(1);  // zero-padded
      while (fraction.back() == '0') fraction.pop_back();
      text += "." + fraction;
    }
    return text + unit.name;
  }
  return std::to_string(nanos) + "ns";
}

}  // namespace korvane_client_lib::network::pool
