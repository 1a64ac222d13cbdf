/*
 * Holds back a socket whose next hop could not be resolved, so that it does not retry on every
 * poll. neighbor_missing starts the silence, egress_permitted ends it once the neighbor is
 * reachable, and poll_at tells the caller when to come back.
 */
#include "brastack/iface/socket_meta.hpp"

#include "platform/log.hpp"

namespace brastack::iface {

namespace socket_meta_detail {
constexpr std::string_view LOG_TARGET = "brastack::iface::socket_meta";
}  // namespace socket_meta_detail

bool Meta::egress_permitted(time::Instant now, const InterfaceInner& inner) noexcept {
  if (!waiting_) return true;
  const std::string prefix = std::to_string(handle_) + ": neighbor " + waiting_->neighbor.to_string();
  if (inner.has_neighbor(waiting_->neighbor)) {
    VLOG_TRACE(socket_meta_detail::LOG_TARGET, prefix + " discovered, unsilencing");
    waiting_.reset();
    return true;
  }
  // waiting_ stays set here: the socket may send to trigger discovery again, and another
  // neighbor_missing call restarts the silence from that moment.
  if (now >= waiting_->silent_until) {
    VLOG_TRACE(socket_meta_detail::LOG_TARGET, prefix + " silence timer expired, rediscovering");
    return true;
  }
  return false;
}

void Meta::neighbor_missing(time::Instant now, const wire::ip::Address& neighbor) noexcept {
  VLOG_TRACE(socket_meta_detail::LOG_TARGET, std::to_string(handle_) + ": neighbor " + neighbor.to_string() +
                                                 " missing, silencing until t+" +
                                                 time::to_string(NEIGHBOR_SILENCE));
  waiting_ = Waiting{neighbor, now + NEIGHBOR_SILENCE};
}

socket::tcp::PollAt Meta::poll_at(socket::tcp::PollAt socket_poll_at,
                                  const InterfaceInner& inner) const noexcept {
  // Being const, this cannot clear a finished wait; it just ignores it and leaves the reset to
  // egress_permitted.
  if (!waiting_ || inner.has_neighbor(waiting_->neighbor)) return socket_poll_at;
  return socket::tcp::PollAt{socket::tcp::PollAt::Kind::Time, waiting_->silent_until};
}

}  // namespace brastack::iface
