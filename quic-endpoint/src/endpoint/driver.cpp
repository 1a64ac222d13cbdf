#include "driver.hpp"

#include <array>
#include <cstdlib>
#include <memory>
#include <new>
#include <coroutine>
#include <string>
#include <utility>
#include <variant>

#include "platform/log.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/runtime/select.hpp"
#include "../datagram_pool.hpp"
#include "../work_limiter.hpp"

namespace veltra::endpoint {

namespace endpoint_driver_detail {

using platform::Instant;
using platform::runtime::Task;
using veltra_proto::endpoint::NewConnection;
using veltra_proto::endpoint::Response;
using veltra_proto::endpoint::Routed;

// Such errors are undefined in QUIC and can be forged: receiving goes on.
bool is_connection_reset(const std::error_code& error) { return error == std::errc::connection_reset; }

// Receives what the socket has now; none when it would have to wait.
Task<std::optional<IoSize>> receive_now(AsyncUdpSocket& socket, std::span<const platform::MutableByteView> buffers,
                                        std::span<udp::RecvMeta> meta) {
  auto received = co_await platform::runtime::select_in_order(socket.poll_recv(buffers, meta), std::suspend_never{});
  if (received.index() == 0) co_return std::get<0>(std::move(received));
  co_return std::nullopt;
}

// Messages one receive call may take: where the kernel does not coalesce datagrams (no
// GRO, or a sender that does not batch), each message is one datagram, and a call for
// several saves a system call and a readiness wait per datagram. With GRO a slot must hold
// a whole coalesced message; the buffer's pages are only touched where the kernel writes,
// so slots that only ever hold single datagrams cost a page each.
constexpr std::size_t RECEIVE_SLOTS = udp::UdpSocketState::RECV_BATCH;

struct FreeBytes {
  void operator()(std::uint8_t* bytes) const noexcept { std::free(bytes); }
};

// What only the driver touches: the receive buffers, the storage for their copies, and
// the limiter.
struct Receiver {
  Receiver(std::size_t size, std::size_t slots)
      // Zeroed memory of this size comes fresh from the system: nothing is written until
      // the kernel fills a slot.
      : slot_size(size), buffer(static_cast<std::uint8_t*>(std::calloc(slots, size))), meta(slots) {
    if (!buffer) throw std::bad_alloc();
    for (std::size_t i = 0; i < slots; ++i) slot.emplace_back(buffer.get() + i * size, size);
  }

  std::size_t slot_size;
  std::unique_ptr<std::uint8_t[], FreeBytes> buffer;
  std::vector<platform::MutableByteView> slot;
  std::vector<udp::RecvMeta> meta;
  std::vector<std::uint8_t> response;
  DatagramPool copies;
  WorkLimiter limiter{WorkLimiter::RECEIVE_CYCLE};
};

// Hands one received message, split into its datagrams, to the protocol endpoint. The
// message is copied once, into one block of storage (reused once every part of an earlier
// copy is gone), and its datagrams are parts of that copy: the kernel coalesces datagrams of
// one flow only, so they belong together.
void process_message(State& state, Instant now, Receiver& receiver, std::size_t index) {
  const udp::RecvMeta& meta = receiver.meta[index];
  const std::size_t stride = meta.stride == 0 ? meta.len : meta.stride;
  veltra_proto::BytesMut rest = receiver.copies.copy(platform::ByteView(receiver.slot[index]).first(meta.len));
  while (!rest.empty()) {
    veltra_proto::BytesMut segment = rest.size() > stride ? rest.split_to(stride) : std::exchange(rest, {});
    receiver.response.clear();
    auto outcome = state.inner->handle(now, meta.addr, meta.dst_ip, meta.ecn, std::move(segment), receiver.response);
    if (!outcome) continue;
    if (auto* routed = std::get_if<Routed>(&*outcome)) {
      state.connections.send_in_batch(routed->handle, std::move(routed->event));
    } else if (auto* attempt = std::get_if<NewConnection>(&*outcome)) {
      state.incoming.push_back(std::move(attempt->incoming));
    } else {
      // Stateless answers are sent again when the peer retries: a failed send is dropped.
      const auto& datagram = std::get<Response>(*outcome).datagram;
      (void)state.socket->try_send(udp::submission(datagram, receiver.response));
    }
  }
}

// However the driver ends (returning, failing or cancelled), the endpoint stops: new
// connections are refused and every connection sees its channel close.
class DriverLost {
 public:
  explicit DriverLost(std::shared_ptr<EndpointInner> inner) : inner_(std::move(inner)) {}
  DriverLost(const DriverLost&) = delete;
  DriverLost& operator=(const DriverLost&) = delete;
  ~DriverLost() {
    std::lock_guard lock(inner_->mutex);
    inner_->state.driver_lost = true;
    inner_->incoming.notify_waiters();
    inner_->state.connections.clear();
  }

 private:
  std::shared_ptr<EndpointInner> inner_;
};

Task<IoResult> drive(std::shared_ptr<EndpointInner> inner, std::size_t receive_buffer_size, std::size_t slots) {
  DriverLost lost(inner);
  Receiver receiver(receive_buffer_size, slots);
  const platform::runtime::Notify driver = inner->driver;
  // Set under the lock at creation and never changed.
  AsyncUdpSocket& socket = *inner->state.socket;
  const Runtime& runtime = *inner->state.runtime;
  // A message that arrived while the driver waited.
  std::optional<IoSize> waited;
  // Events served since the driver last let the other tasks run; a wait that ends at once
  // does not, so the budget spans such polls.
  std::size_t events_since_yield = 0;
  for (;;) {
    const Instant now = runtime.now();
    receiver.limiter.start_cycle(now);
    bool receive_left = false;
    for (;;) {
      std::optional<IoSize> received = std::exchange(waited, std::nullopt);
      if (!received) received = co_await receive_now(socket, receiver.slot, receiver.meta);
      if (!received) break;
      if (!*received) {
        if (is_connection_reset(received->error())) continue;
        co_return std::unexpected(received->error());
      }
      receiver.limiter.record_work(**received);
      if (**received > 0) {
        std::lock_guard lock(inner->mutex);
        for (std::size_t i = 0; i < **received; ++i) process_message(inner->state, now, receiver, i);
        inner->state.connections.wake_batch();
      }
      if (!receiver.limiter.allow_work(runtime.now())) {
        receive_left = true;
        break;
      }
    }
    receiver.limiter.finish_cycle(runtime.now());

    bool events_left = false;
    bool finished = false;
    {
      std::lock_guard lock(inner->mutex);
      events_since_yield += endpoint::serve_events(*inner, MAX_EVENTS_PER_POLL - events_since_yield);
      events_left = events_since_yield == MAX_EVENTS_PER_POLL;
      if (!inner->state.incoming.empty()) inner->incoming.notify_waiters();
      finished = inner->handle_count.load(std::memory_order_acquire) == 0 && inner->state.connections.empty();
    }
    if (finished) co_return IoResult();
    if (receive_left || events_left) {
      co_await platform::runtime::yield_now();
      events_since_yield = 0;
      continue;
    }
    auto woken = co_await platform::runtime::select(driver.notified(), socket.poll_recv(receiver.slot, receiver.meta));
    if (woken.index() == 1) waited = std::get<1>(std::move(woken));
  }
}

}  // namespace endpoint_driver_detail

std::size_t serve_events(EndpointInner& inner, std::size_t budget) {
  State& state = inner.state;
  std::size_t served = 0;
  for (; served < budget; ++served) {
    auto next = state.events.try_recv();
    if (!next) break;
    auto& [handle, event] = *next;
    if (event.is_drained()) {
      state.connections.remove(handle);
      if (state.connections.empty()) inner.idle.notify_waiters();
    }
    if (auto reply = state.inner->handle_event(handle, event)) state.connections.send(handle, std::move(*reply));
  }
  return served;
}

platform::runtime::Task<void> run_endpoint_driver(std::shared_ptr<EndpointInner> inner, std::size_t receive_buffer_size) {
  const IoResult ended =
      co_await endpoint_driver_detail::drive(std::move(inner), receive_buffer_size, endpoint_driver_detail::RECEIVE_SLOTS);
  if (!ended) {
    const std::string message = "I/O error: " + ended.error().message();
    VLOG_ERROR(LOG_TARGET, message);
  }
}

}  // namespace veltra::endpoint
