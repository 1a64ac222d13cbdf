#pragma once
// Per-socket metadata: a socket whose next hop is missing is held back from sending for a
// second, then tries again.

#include <cstddef>
#include <optional>

#include "brastack/iface/interface_inner.hpp"
#include "brastack/socket/tcp.hpp"
#include "brastack/time.hpp"
#include "brastack/wire/ip.hpp"

namespace brastack::iface {

inline constexpr time::Duration NEIGHBOR_SILENCE = time::Duration::from_micros(1000000);

class Meta {
 public:
  explicit Meta(std::size_t handle = 0) noexcept : handle_(handle) {}

  std::size_t handle() const noexcept { return handle_; }
  bool egress_permitted(time::Instant now, const InterfaceInner& inner) noexcept;
  void neighbor_missing(time::Instant now, const wire::ip::Address& neighbor) noexcept;
  // The socket's own poll time, or its silence deadline while its neighbour is missing.
  socket::tcp::PollAt poll_at(socket::tcp::PollAt socket_poll_at, const InterfaceInner& inner) const noexcept;

  // What a TCP socket's poll_at said when the interface last asked, valid until something
  // reaches the socket (a segment, or a change through the socket set): a socket that has
  // nothing to do before a later instant is neither dispatched nor asked again until then.
  const std::optional<socket::tcp::PollAt>& remembered_poll_at() const noexcept { return poll_at_; }
  void remember_poll_at(socket::tcp::PollAt at) noexcept { poll_at_ = at; }
  void forget_poll_at() noexcept { poll_at_.reset(); }
  // Whether the remembered poll time says there is nothing to do at `now`.
  bool idle_at(time::Instant now) const noexcept {
    return poll_at_ && (poll_at_->kind == socket::tcp::PollAt::Kind::Ingress ||
                        (poll_at_->kind == socket::tcp::PollAt::Kind::Time && now < poll_at_->at));
  }

 private:
  struct Waiting {
    wire::ip::Address neighbor;
    time::Instant silent_until;
  };
  std::size_t handle_;
  std::optional<Waiting> waiting_;
  std::optional<socket::tcp::PollAt> poll_at_;
};

}  // namespace brastack::iface
