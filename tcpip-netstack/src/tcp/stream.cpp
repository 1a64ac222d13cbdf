#include "netstack_brastack/tcp/stream.hpp"

#include <mutex>
#include <utility>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

namespace netstack_brastack::tcp {

void SpinLock::lock() noexcept {
  for (;;) {
    std::uint8_t expected = 0;
    if (flag_.compare_exchange_weak(expected, 1, std::memory_order_acquire, std::memory_order_relaxed))
      return;
    while (flag_.load(std::memory_order_relaxed) != 0) {
#if defined(__x86_64__) || defined(__i386__)
      _mm_pause();
#endif
    }
  }
}

TcpStream::TcpStream(SocketAddress source, SocketAddress destination, platform::runtime::Notify stream_notify,
                     std::shared_ptr<TcpSocketControl> control) noexcept
    : source_(std::move(source)),
      destination_(std::move(destination)),
      stream_notify_(std::move(stream_notify)),
      control_(std::move(control)) {}

TcpStream& TcpStream::operator=(TcpStream&& other) noexcept {
  if (this != &other) {
    release();
    source_ = other.source_;
    destination_ = other.destination_;
    stream_notify_ = std::move(other.stream_notify_);
    control_ = std::move(other.control_);
  }
  return *this;
}

TcpStream::~TcpStream() {
  release();
}

void TcpStream::release() noexcept {
  if (!control_) return;
  {
    std::lock_guard guard(control_->lock);
    if (control_->receive_state == TcpSocketState::Normal) control_->receive_state = TcpSocketState::Close;
    if (control_->send_state == TcpSocketState::Normal) control_->send_state = TcpSocketState::Close;
    control_->released = true;
  }
  stream_notify_.notify_one();
  control_.reset();
}

std::optional<std::expected<std::size_t, IoError>> TcpStream::try_read(std::span<std::uint8_t> buffer) {
  using Read = std::expected<std::size_t, IoError>;
  std::size_t copied = 0;
  bool wake = false;
  {
    std::lock_guard guard(control_->lock);
    if (control_->receive_queue.is_empty()) {
      if (control_->receive_state != TcpSocketState::Closed) return std::nullopt;
      if (control_->receive_reset)
        return Read(std::unexpected(IoError::connection_reset("connection reset")));
      return Read(0);
    }
    copied = control_->receive_queue.dequeue_slice(buffer);
    wake = copied > 0 && std::exchange(control_->receive_waits_for_room, false);
  }
  if (wake) stream_notify_.notify_one();
  return Read(copied);
}

std::optional<std::expected<std::size_t, IoError>> TcpStream::try_write(std::span<const std::uint8_t> bytes) {
  std::size_t appended = 0;
  {
    std::lock_guard guard(control_->lock);
    if (control_->send_state != TcpSocketState::Normal) {
      return std::expected<std::size_t, IoError>(std::unexpected(IoError::broken_pipe("broken pipe")));
    }
    if (control_->send_queue.is_full()) return std::nullopt;
    appended = control_->send_queue.enqueue_slice(bytes);
  }
  if (appended > 0) stream_notify_.notify_one();
  return std::expected<std::size_t, IoError>(appended);
}

bool TcpStream::try_shutdown() {
  {
    std::lock_guard guard(control_->lock);
    if (control_->send_state == TcpSocketState::Normal) {
      control_->send_state = TcpSocketState::Close;
    } else if (control_->send_state == TcpSocketState::Closed) {
      return true;
    }
  }
  stream_notify_.notify_one();
  return false;
}

platform::runtime::Task<std::expected<std::size_t, IoError>> TcpStream::read(std::span<std::uint8_t> buffer) {
  for (;;) {
    // Register before looking, so that a wake-up in between is kept.
    platform::runtime::Notified woken = control_->reader_notify.notified();
    woken.enable();
    if (auto got = try_read(buffer)) co_return std::move(*got);
    co_await woken;
  }
}

platform::runtime::Task<std::expected<std::size_t, IoError>> TcpStream::write(
    std::span<const std::uint8_t> bytes) {
  for (;;) {
    platform::runtime::Notified woken = control_->writer_notify.notified();
    woken.enable();
    if (auto written = try_write(bytes)) co_return std::move(*written);
    co_await woken;
  }
}

platform::runtime::Task<std::expected<void, IoError>> TcpStream::write_all(
    std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    auto written = co_await write(bytes);
    if (!written) co_return std::unexpected(std::move(written.error()));
    bytes = bytes.subspan(*written);
  }
  co_return std::expected<void, IoError>{};
}

platform::runtime::Task<void> TcpStream::shutdown() {
  for (;;) {
    platform::runtime::Notified woken = control_->writer_notify.notified();
    woken.enable();
    if (try_shutdown()) co_return;
    co_await woken;
  }
}

void TcpStream::abort() && {
  {
    std::lock_guard guard(control_->lock);
    if (control_->send_state != TcpSocketState::Closed) control_->send_state = TcpSocketState::Abort;
  }
  release();
}

bool TcpStream::is_lost() const {
  std::lock_guard guard(control_->lock);
  return control_->lost;
}

namespace stream_detail {

// Until `reached` holds of the control (under its lock).
template <class Reached>
platform::runtime::Task<void> wait_until(std::shared_ptr<TcpSocketControl> control, Reached reached) {
  for (;;) {
    platform::runtime::Notified woken = control->state_notify.notified();
    woken.enable();
    {
      std::lock_guard guard(control->lock);
      if (reached(*control)) co_return;
    }
    co_await woken;
  }
}

}  // namespace stream_detail

platform::runtime::Task<void> TcpStream::lost() const {
  return stream_detail::wait_until(control_, [](const TcpSocketControl& control) { return control.lost; });
}

platform::runtime::Task<void> TcpStream::opened() const {
  return stream_detail::wait_until(
      control_, [](const TcpSocketControl& control) { return control.established || control.lost; });
}

void TcpSocketHandle::keep_until_closed(std::shared_ptr<void> kept) const {
  const std::shared_ptr<TcpSocketControl> control = control_.lock();
  if (!control) return;
  std::shared_ptr<void> earlier;
  {
    std::lock_guard guard(control->lock);
    if (control->removed || control->time_wait_rcv_nxt) return;
    earlier = std::exchange(control->kept_until_closed, std::move(kept));
  }
}

void TcpSocketHandle::give_up() const {
  const std::shared_ptr<TcpSocketControl> control = control_.lock();
  if (!control) return;
  std::shared_ptr<void> kept;
  {
    std::lock_guard guard(control->lock);
    kept = std::move(control->kept_until_closed);
    if (control->send_state == TcpSocketState::Closed || control->time_wait_rcv_nxt) return;
    control->send_state = TcpSocketState::Abort;
  }
  stream_notify_.notify_one();
}

bool TcpSocketHandle::serves_peer() const {
  const std::shared_ptr<TcpSocketControl> control = control_.lock();
  if (!control) return false;
  std::lock_guard guard(control->lock);
  if (control->removed || control->lost || control->send_state == TcpSocketState::Closed ||
      control->send_state == TcpSocketState::Abort) {
    return false;
  }
  if (!control->orphan_seen) return true;
  if (!control->handing_over && control->send_queue.is_empty()) return false;
  return !control->peer_silent;
}

bool TcpSocketHandle::opening() const {
  const std::shared_ptr<TcpSocketControl> control = control_.lock();
  if (!control) return false;
  std::lock_guard guard(control->lock);
  return !control->established && !control->lost && !control->evicted && !control->removed;
}

platform::runtime::Task<std::optional<TcpStream>> TcpListener::accept() {
  co_return co_await accepted_.recv();
}

std::optional<TcpStream> TcpListener::try_accept() {
  auto stream = accepted_.try_recv();
  if (!stream) return std::nullopt;
  return std::move(*stream);
}

}  // namespace netstack_brastack::tcp
