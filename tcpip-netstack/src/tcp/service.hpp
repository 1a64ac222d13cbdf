#pragma once
// The connection service: the one task of a stack that owns its interface, device and
// sockets. A cycle takes in admitted connections, polls the interface, moves bytes between
// each socket and its stream's control block, carries out close and abort requests, says the
// connections the stack gave up, removes closed connections, settles every peer's retained
// bytes and delivery group, hands out send grants, and then sleeps until a stream, the packet
// input, egress room or a timer wakes it. It never ends normally: it returns the first
// broken invariant.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <unordered_map>
#include <vector>

#include "brastack/iface/interface.hpp"
#include "brastack/iface/socket_set.hpp"
#include "netstack_brastack/device.hpp"
#include "netstack_brastack/io_error.hpp"
#include "netstack_brastack/tcp/runner_config.hpp"
#include "platform/clock.hpp"
#include "platform/runtime/mpsc.hpp"
#include "platform/runtime/notify.hpp"
#include "platform/runtime/task.hpp"
#include "tcp/give_up_lines.hpp"
#include "tcp/peer_budgets.hpp"
#include "tcp/socket_creation.hpp"

namespace netstack_brastack::tcp {

// Bytes a socket may move from its stream into its send buffer in one cycle.
inline constexpr std::uint64_t GRANT_CAP = 16384;
// How long a grown send buffer stays empty, its stream with nothing to send, before it
// shrinks back: a flow idle longer than a retransmission time-out starts again from a small
// window (RFC 5681 section 4.1), which the configured size holds.
inline constexpr brastack::time::Duration SEND_GROWTH_QUIET = brastack::time::Duration::from_secs(1);

struct RetainedSocket {
  packet_input::SocketRegistration registration;
  std::shared_ptr<TcpSocketControl> control;
  peer_budgets::PeerBudgetHandle peer;
  std::uint64_t retained_bytes = 0;
  std::uint64_t grant_index = 0;
  // Since when the socket's grown send buffer and its stream have held nothing to send.
  std::optional<brastack::time::Instant> send_quiet_since;
  // Of a stream that let go: since when the device has left a re-send or a zero-window probe
  // unanswered, as last seen, and from when that counts as answering nothing.
  struct Silence {
    std::optional<brastack::time::Instant> since;
    brastack::time::Instant from{};
  } silence{};
};

class ConnectionService {
 public:
  ConnectionService(brastack::iface::Interface interface, device::VirtualDevice device,
                    platform::runtime::Notify stream_notify, platform::runtime::Notify input_notify,
                    platform::runtime::mpsc::Receiver<TcpSocketCreation> creations,
                    std::uint64_t socket_buffer_bytes, std::uint64_t socket_limit);

  // Completes only with the error that stopped the service.
  platform::runtime::Task<IoError> run();

 private:
  using Handle = brastack::iface::SocketHandle;

  brastack::time::Instant stack_now() const;
  std::optional<IoError> cycle();
  std::optional<IoError> intake();
  std::optional<IoError> socket_pass();
  std::optional<IoError> visit(Handle handle, RetainedSocket& retained);
  std::optional<IoError> refund(brastack::socket::tcp::Socket& socket, RetainedSocket& retained);
  // Moves what the socket received into the stream's receive queue, as far as it has room
  // (under the control's lock); whether any byte moved.
  bool move_received(Handle handle, brastack::socket::tcp::Socket& socket, TcpSocketControl& control);
  // Whether the device answers nothing: a re-send or a zero-window probe has gone unanswered for
  // three retransmission timeouts, as long as R1's re-sends take. An answer takes a round trip,
  // and the ACK that ends a fast retransmit may take more: the device is alive meanwhile.
  bool peer_silent(const brastack::socket::tcp::Socket& socket, RetainedSocket& retained);
  // Gives a send buffer's growth back once it has been quiet a while (under the control's lock).
  void quiet_send_growth(brastack::socket::tcp::Socket& socket, RetainedSocket& retained);
  // Removes a connection that gives way to a new one; `registration`, when given, takes
  // over its registration.
  std::optional<IoError> evict(TcpSocketControl& control,
                               std::optional<packet_input::SocketRegistration>* registration = nullptr);
  std::optional<IoError> removal();
  std::optional<IoError> remove(Handle handle,
                                std::optional<packet_input::SocketRegistration>* registration = nullptr);
  std::optional<IoError> remove_accounting(RetainedSocket& retained);
  std::optional<IoError> peer_updates();
  std::optional<IoError> grants();
  std::optional<IoError> grant(Handle handle, std::size_t position);
  void lower_wakeup(std::optional<brastack::time::Instant> at) noexcept;

  brastack::iface::Interface interface_;
  device::VirtualDevice device_;
  platform::runtime::Notify stream_notify_;
  platform::runtime::Notify input_notify_;
  brastack::iface::SocketSet sockets_;
  std::unordered_map<Handle, RetainedSocket, brastack::iface::SocketHandleHash> retained_;
  platform::runtime::mpsc::Receiver<TcpSocketCreation> creations_;
  std::uint64_t socket_buffer_bytes_;
  std::uint64_t socket_limit_;
  platform::Instant clock_base_;
  peer_budgets::PeerBudgets peer_budgets_;
  std::vector<Handle> grant_order_;
  std::uint64_t grant_cursor_ = 0;
  std::vector<peer_budgets::PeerBudgetHandle> touched_peers_;
  std::vector<Handle> closed_sockets_;
  give_up_lines::GiveUpLines give_up_lines_;
  std::optional<brastack::time::Instant> next_wakeup_;
  brastack::time::Instant now_;
  bool egress_had_room_ = true;
};

}  // namespace netstack_brastack::tcp
