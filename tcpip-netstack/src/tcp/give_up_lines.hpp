#pragma once
// The warn line of the connections the stack gives up for a bound of its own (a device that
// takes nothing, an orphan held too long). A device may cause them by the dozen at once: a
// line goes out at most once a second, and each counts the connections given up since the
// line before, one following a burst once the second has passed, so that the lines account
// for every connection. A line names the reason, state and peer of the last it counts.

#include <cstdint>
#include <optional>

#include "brastack/socket/tcp.hpp"
#include "brastack/time.hpp"

namespace netstack_brastack::tcp::give_up_lines {

inline constexpr brastack::time::Duration LINE_INTERVAL = brastack::time::Duration::from_secs(1);

class GiveUpLines {
 public:
  // Says the give-up at once unless a line went out less than LINE_INTERVAL ago; counts it
  // for the next line otherwise.
  void given_up(const brastack::socket::tcp::GivenUp& given_up, brastack::time::Instant now);
  // Says what was counted once LINE_INTERVAL has passed since the last line; until then,
  // when it is due.
  std::optional<brastack::time::Instant> flush(brastack::time::Instant now);

 private:
  void say(brastack::time::Instant now);

  std::optional<brastack::time::Instant> last_line_;
  std::uint64_t counted_ = 0;  // given up since the last line
  std::optional<brastack::socket::tcp::GivenUp> last_;
};

}  // namespace netstack_brastack::tcp::give_up_lines
