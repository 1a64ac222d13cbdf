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

 private:
  struct Waiting {
    wire::ip::Address neighbor;
    time::Instant silent_until;
  };
  std::size_t handle_;
  std::optional<Waiting> waiting_;
};

}  // namespace brastack::iface
