/*
 * Limits how often given-up connections are logged. given_up counts each one and logs at once if
 * the interval allows; otherwise the count waits for flush, which the caller must call again at
 * the instant it returns.
 */
#include "tcp/give_up_lines.hpp"

#include <string>

#include "platform/log.hpp"

namespace netstack_brastack::tcp::give_up_lines {

namespace give_up_lines_detail {
constexpr std::string_view LOG_TARGET = "netstack_brastack::tcp";
}  // namespace give_up_lines_detail

void GiveUpLines::given_up(const brastack::socket::tcp::GivenUp& given_up, brastack::time::Instant now) {
  ++counted_;
  last_ = given_up;
  if (!last_line_ || now >= *last_line_ + LINE_INTERVAL) say(now);
}

std::optional<brastack::time::Instant> GiveUpLines::flush(brastack::time::Instant now) {
  if (counted_ == 0) return std::nullopt;
  // last_line_ is set whenever something is counted, because the very first give-up is logged at
  // once and sets it.
  const brastack::time::Instant due = *last_line_ + LINE_INTERVAL;
  if (now < due) return due;
  say(now);
  return std::nullopt;
}

void GiveUpLines::say(brastack::time::Instant now) {
  const std::string peer = last_->peer.to_string();
  VLOG_WARN(give_up_lines_detail::LOG_TARGET, "TCP connection given up",
            {"reason", brastack::socket::tcp::to_string(last_->reason)},
            {"state", brastack::socket::tcp::short_name(last_->state)}, {"peer", peer},
            {"connections", counted_});
  last_line_ = now;
  counted_ = 0;
}

}  // namespace netstack_brastack::tcp::give_up_lines
