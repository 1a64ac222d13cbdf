#include "userspace_gateway/flow_driver.hpp"

#include <sys/socket.h>

#include <atomic>
#include <optional>
#include <span>
#include <system_error>
#include <utility>
#include <vector>

#include "platform/log.hpp"
#include "platform/runtime/join_handle.hpp"
#include "platform/runtime/notify.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/runtime/select.hpp"
#include "platform/runtime/time.hpp"
#include "userspace_gateway/home_dns/tcp/device_stream.hpp"

namespace mesh_vpn::userspace_gateway::flow_driver {

namespace flow_driver_detail {

namespace rt = platform::runtime;
using netstack_brastack::tcp::TcpStream;
using IoOutcome = std::expected<void, std::error_code>;

VpnError cancelled() {
  return VpnError::state("forwarding was cancelled");
}
VpnError device_lost() {
  return VpnError::io(std::make_error_code(std::errc::connection_reset));
}
VpnError no_descriptor() {
  return VpnError::io(std::make_error_code(std::errc::too_many_files_open));
}
VpnError no_place() {
  return VpnError::state("no place for the flow");
}

// When a byte last moved either way, for the linger after one side's end.
class Progress {
 public:
  Progress() : last_(rt::now().time_since_epoch().count()) {}
  void moved() { last_.store(rt::now().time_since_epoch().count(), std::memory_order_relaxed); }
  platform::Instant last() const {
    return platform::Instant(platform::Duration(last_.load(std::memory_order_relaxed)));
  }

 private:
  std::atomic<platform::Duration::rep> last_;
};

// Device to host: at the device's end of stream the host connection's writing side shuts down;
// a device connection that was reset or lost fails the copy, so that the home hears a reset and
// never takes a cut-off upload for a whole one.
rt::Task<IoOutcome> copy_to_host(TcpStream& device, rt::AsyncFd& host, Progress& progress) {
  std::vector<std::uint8_t> buffer(COPY_BUFFER_BYTES);
  const int fd = host.fd();
  for (;;) {
    auto reading = device.read(buffer);
    const auto read = co_await std::move(reading);
    if (!read) co_return std::unexpected(home_dns::tcp::to_error_code(read.error()));
    const std::size_t count = *read;
    if (count == 0) break;
    std::size_t at = 0;
    while (at < count) {
      auto writing = host.io(rt::Interest::Writable, [fd, &buffer, at, count] {
        return ::send(fd, buffer.data() + at, count - at, MSG_NOSIGNAL);
      });
      auto written = co_await std::move(writing);
      if (!written) co_return std::unexpected(written.error());
      at += *written;
      progress.moved();
    }
  }
  ::shutdown(fd, SHUT_WR);
  co_return IoOutcome();
}

// Host to device: at the host's end of stream the device's connection is asked to close.
rt::Task<IoOutcome> copy_to_device(std::shared_ptr<TcpStream> device, std::shared_ptr<rt::AsyncFd> host,
                                   std::shared_ptr<Progress> progress) {
  std::vector<std::uint8_t> buffer(COPY_BUFFER_BYTES);
  const int fd = host->fd();
  for (;;) {
    auto reading = host->io(rt::Interest::Readable,
                            [fd, &buffer] { return ::recv(fd, buffer.data(), buffer.size(), 0); });
    auto count = co_await std::move(reading);
    if (!count) co_return std::unexpected(count.error());
    if (*count == 0) break;
    auto writing = device->write_all(std::span<const std::uint8_t>(buffer.data(), *count));
    auto written = co_await std::move(writing);
    if (!written) co_return std::unexpected(home_dns::tcp::to_error_code(written.error()));
    progress->moved();
  }
  (void)device->try_shutdown();
  co_return IoOutcome();
}

using BackDirection = rt::AbortOnDropHandle<IoOutcome>;

// The back direction's outcome; an abort counts as a failure.
rt::Task<IoOutcome> join_back(BackDirection& back) {
  auto joined = co_await back;
  if (!joined) co_return std::unexpected(std::make_error_code(std::errc::operation_canceled));
  co_return std::move(*joined);
}

// What the home server should see of a device that is gone: a reset, once the socket closes.
void reset_on_close(const rt::AsyncFd& host) {
  const linger abortive{1, 0};
  (void)::setsockopt(host.fd(), SOL_SOCKET, SO_LINGER, &abortive, sizeof abortive);
}

// After one side's end: the other side's end (`other`), or HOST_LINGER since a byte last
// moved.
rt::Task<IoOutcome> linger(rt::Task<IoOutcome>& other, const Progress& progress) {
  for (;;) {
    const platform::Instant deadline = progress.last() + HOST_LINGER;
    if (rt::now() >= deadline) co_return std::unexpected(std::make_error_code(std::errc::timed_out));
    auto ended = co_await rt::timeout_at(deadline, other);
    if (ended) co_return std::move(*ended);
  }
}

// Until `stop` completes: then ECANCELED.
rt::Task<IoOutcome> stopped(rt::Task<void> stop) {
  co_await std::move(stop);
  co_return std::unexpected(std::make_error_code(std::errc::operation_canceled));
}

// Both directions until both ended, or the first failure, or `stop`. The device-to-host
// direction runs here; the other as a task of its own, aborted should this one be dropped.
// `device_left` tells, once a linger runs out, that it was the device's side that never ended.
rt::Task<IoOutcome> copy_until_end(std::shared_ptr<TcpStream> device, std::shared_ptr<rt::AsyncFd> host,
                                   BackDirection& back, Progress& progress, rt::Task<IoOutcome>& stop,
                                   bool& device_left) {
  rt::Task<IoOutcome> forth = copy_to_host(*device, *host, progress);
  rt::Task<IoOutcome> back_joined = join_back(back);
  auto first = co_await rt::select_in_order(stop, forth, back_joined);
  // Whichever side ended first cleanly, the other may go on sending (a half-close) as long
  // as it does not fall silent for HOST_LINGER; a failure ends the copy at once.
  rt::Task<IoOutcome>* rest = nullptr;
  switch (first.index()) {
    case 0: co_return std::move(std::get<0>(first));
    case 1: {
      IoOutcome device_side = std::move(std::get<1>(first));
      if (!device_side) co_return device_side;
      rest = &back_joined;
      break;
    }
    default: {
      IoOutcome home = std::move(std::get<2>(first));
      if (!home) co_return home;
      rest = &forth;
      device_left = true;
      break;
    }
  }
  progress.moved();  // the end counts as the last movement
  auto lingering = co_await rt::select_in_order(stop, linger(*rest, progress));
  co_return lingering.index() == 0 ? std::move(std::get<0>(lingering)) : std::move(std::get<1>(lingering));
}

// What `waiting` gives, unless the lease token or the loss of the device's connection comes
// first; `missing` when it gives nothing.
template <class T>
rt::Task<std::expected<T, VpnError>> unless_gone(const TcpStream& stream, const LeaseFlows& lease,
                                                 rt::Task<std::optional<T>> waiting, VpnError missing) {
  auto cancelled_wait = lease.cancel.cancelled();
  auto lost = stream.lost();
  auto first = co_await rt::select_in_order(std::move(cancelled_wait), std::move(lost), std::move(waiting));
  if (first.index() == 0) co_return std::unexpected(cancelled());
  if (first.index() == 1) co_return std::unexpected(device_lost());
  auto& value = std::get<2>(first);
  if (!value) co_return std::unexpected(std::move(missing));
  co_return std::move(*value);
}

// The flow's place. One refused while the device's connection is still opening (a SYN answered,
// its ACK not come) asks again once the connection has opened, when the device's own flows
// still opening make room for it: nothing tells a client's SYN from a flood's before then.
rt::Task<std::optional<LeasePlace>> take_place_once_opened(LeaseFlows& lease, const TcpStream& stream) {
  const netstack_brastack::tcp::TcpSocketHandle socket = stream.socket_handle();
  const fair_share::Opening opening = [socket] { return socket.opening(); };
  const bool was_opening = socket.opening();
  auto placed = co_await lease.take_place(opening);
  if (placed || !was_opening) co_return placed;
  co_await stream.opened();
  if (stream.is_lost()) co_return std::nullopt;
  co_return co_await lease.take_place(opening);
}

// The flow's place within PLACE_WAIT, or nothing; a wait in vain is said, as the gates say
// theirs.
rt::Task<std::optional<LeasePlace>> place_within(LeaseFlows& lease, const TcpStream& stream) {
  auto placed = co_await rt::timeout(PLACE_WAIT, take_place_once_opened(lease, stream));
  if (placed) co_return std::move(*placed);
  VLOG_LIMITED_BY(lease.lines.waits, platform::log::Level::Warn, lease.log_target,
                  "device waited in vain for a place for its new flow; its connection is reset",
                  {"device", platform::net::to_string(lease.device)},
                  {"waited_s", std::chrono::duration_cast<std::chrono::seconds>(PLACE_WAIT).count()});
  co_return std::nullopt;
}

// A descriptor within DESCRIPTOR_WAIT (the gate says a wait in vain), or nothing; nothing at
// once when the flow's place is asked back meanwhile, so that the gate waits for no holder.
rt::Task<std::optional<host_descriptors::DescriptorPermit>> descriptor_within(
    host_descriptors::DescriptorAccount account, rt::Task<void> place_recalled) {
  auto taking = account.take_within(DESCRIPTOR_WAIT);
  auto first = co_await rt::select_in_order(std::move(place_recalled), std::move(taking));
  if (first.index() == 0) co_return std::nullopt;
  co_return std::move(std::get<1>(first));
}

// The flow's place, shared with the device's connection from the copy on: it stays taken while
// the flow or the stack's socket lives, so that a connection whose flow has ended (an orphan,
// the rest of its data still on its way or its FIN not yet exchanged) counts toward its
// device's places until the socket ends. Once the flow ends, the gate asks for its place
// before the device's others as soon as the socket says it serves its device no more (nothing
// is left, or the device answers nothing), or while its device is over its share and another
// waits, and the stack resets the connection when it does.
class SocketPlace {
 public:
  SocketPlace(const TcpStream& device, LeasePlace place)
      : socket_(device.socket_handle()), place_(std::make_shared<LeasePlace>(std::move(place))) {
    socket_.keep_until_closed(place_);
  }
  SocketPlace(const SocketPlace&) = delete;
  SocketPlace& operator=(const SocketPlace&) = delete;
  ~SocketPlace() {
    place_->shared.orphan([socket = socket_] { socket.give_up(); },
                          [socket = socket_] { return socket.serves_peer(); });
  }

 private:
  netstack_brastack::tcp::TcpSocketHandle socket_;
  std::shared_ptr<LeasePlace> place_;
};

// Whether a copy ended because one side sent nothing for HOST_LINGER after the other's end:
// the linger's own code, which no socket gives (theirs are the system's).
bool linger_ran_out(const VpnError& error) {
  return error.kind() == VpnError::Kind::Io && error.io_error() == std::make_error_code(std::errc::timed_out);
}

}  // namespace flow_driver_detail

namespace rt = platform::runtime;

rt::Task<std::expected<HostHold, VpnError>> hold_host_side(const netstack_brastack::tcp::TcpStream& stream,
                                                           LeaseFlows& lease) {
  using namespace flow_driver_detail;
  HostHold hold;
  auto placing = unless_gone(stream, lease, place_within(lease, stream), no_place());
  auto placed = co_await std::move(placing);
  if (!placed) co_return std::unexpected(std::move(placed.error()));
  hold.place = std::move(*placed);
  auto taking =
      unless_gone(stream, lease, descriptor_within(lease.descriptors, hold.place.shared.recalled()), no_descriptor());
  auto taken = co_await std::move(taking);
  if (!taken) co_return std::unexpected(std::move(taken.error()));
  hold.descriptor = std::move(*taken);
  co_return hold;
}

rt::Task<void> HostHold::recalled() const {
  const fair_share::Permit* const held[] = {&place.shared, &descriptor};
  return fair_share::any_recalled(held);
}

rt::Task<VpnResult<void>> copy_both(std::shared_ptr<netstack_brastack::tcp::TcpStream> device,
                                    std::shared_ptr<rt::AsyncFd> host, rt::Task<void> stop) {
  using namespace flow_driver_detail;
  auto progress = std::make_shared<Progress>();
  BackDirection back(rt::spawn(copy_to_device(device, host, progress)));
  rt::Task<IoOutcome> stopping = stopped(std::move(stop));
  bool device_left = false;
  auto copying = copy_until_end(device, host, back, *progress, stopping, device_left);
  IoOutcome outcome = co_await std::move(copying);
  if (outcome) co_return VpnResult<void>();
  // The back direction ends before the device's connection is reset under it.
  if (!back.is_finished()) {
    back.abort();
    (void)co_await join_back(back);
  }
  // A home left silent after the device's end has had the device's whole request; a device
  // that fell silent before its end has not sent all it meant to, and the home must not take
  // the cut-off upload for a whole one.
  if (outcome.error() != std::errc::timed_out || device_left) reset_on_close(*host);
  std::move(*device).abort();
  co_return std::unexpected(VpnError::io(outcome.error()));
}

rt::Task<void> never_stops() {
  const rt::Notify never;
  auto waiting = never.notified();
  co_await std::move(waiting);
}

rt::Task<FlowResult> drive(netstack_brastack::tcp::TcpStream stream, std::shared_ptr<LeaseFlows> lease,
                           rt::Task<VpnResult<rt::AsyncFd>> connect, CopyGuard guard) {
  using namespace flow_driver_detail;
  auto holding = hold_host_side(stream, *lease);
  auto held = co_await std::move(holding);
  if (!held) {
    if (!stream.is_lost()) std::move(stream).abort();
    co_return std::unexpected(FlowFailure{FlowStage::Hold, std::move(held.error())});
  }
  std::optional<rt::AsyncFd> connected;
  {
    auto lost = stream.lost();
    auto recalled = held->recalled();
    auto first = co_await rt::select_in_order(std::move(lost), std::move(recalled), std::move(connect));
    if (first.index() == 0) co_return std::unexpected(FlowFailure{FlowStage::Connect, device_lost()});
    if (first.index() == 1) {
      std::move(stream).abort();
      co_return std::unexpected(FlowFailure{FlowStage::Connect, no_descriptor()});
    }
    auto& attempt = std::get<2>(first);
    if (!attempt) {
      std::move(stream).abort();
      co_return std::unexpected(FlowFailure{FlowStage::Connect, std::move(attempt.error())});
    }
    connected.emplace(std::move(*attempt));
  }
  auto device = std::make_shared<netstack_brastack::tcp::TcpStream>(std::move(stream));
  auto host = std::make_shared<rt::AsyncFd>(std::move(*connected));
  auto lost = device->lost();
  auto recalled = held->recalled();
  const SocketPlace place(*device, std::move(held->place));
  auto copying = guard(copy_both(device, host, std::move(recalled)));
  auto first = co_await rt::select_in_order(std::move(lost), std::move(copying));
  if (first.index() == 0) {
    reset_on_close(*host);
    co_return std::unexpected(FlowFailure{FlowStage::Copy, device_lost()});
  }
  auto& copied = std::get<1>(first);
  if (!copied) {
    if (linger_ran_out(copied.error())) {
      VLOG_LIMITED_BY(lease->lines.given_up, platform::log::Level::Warn, lease->log_target,
                      "one side of a flow sent nothing for the linger after the other side's end; the flow ends",
                      {"source", platform::net::to_string(device->source())},
                      {"destination", platform::net::to_string(device->destination())},
                      {"linger_s", std::chrono::duration_cast<std::chrono::seconds>(HOST_LINGER).count()});
    }
    co_return std::unexpected(FlowFailure{FlowStage::Copy, std::move(copied.error())});
  }
  co_return FlowResult();
}

}  // namespace mesh_vpn::userspace_gateway::flow_driver
