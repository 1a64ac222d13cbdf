/*
 * Wraps a UDP socket and injects faults into what is sent through it. Both send calls meet in
 * send(), which first draws the socket's own faults (refusal, would-block, a partial take) and
 * then passes the bytes on. With a path that does nothing they go straight to the wrapped socket;
 * otherwise the link decides each datagram's fate and arrival time, and the delay line sends the
 * survivors from a background task. One mutex guards faults, random state, link and counters, so
 * set_faults() may be called between sends.
 */
#include "quic_impair/faulty_socket.hpp"

#include "platform/runtime/runtime.hpp"
#include "platform/runtime/select.hpp"
#include "platform/runtime/time.hpp"

namespace quic_impair {

namespace faulty_socket_detail {

// A path that does nothing: datagrams go straight to the wrapped socket, batches whole.
bool transparent(const quic_sim::LinkConfig& path) {
  return path.delay == Duration::zero() && path.rate == 0 && path.loss <= 0 && path.reorder <= 0 &&
         path.duplicate <= 0 && !path.mtu && path.ce_mark <= 0 && !path.ce_threshold && path.up;
}

// Owns the line but not the FaultySocket: holding the socket here would keep its destructor, which
// cancels `stop`, from running.
platform::runtime::Task<void> pump(std::shared_ptr<DelayLine> line, platform::runtime::CancellationToken stop) {
  co_await platform::runtime::select(line->run(), stop.cancelled());
}

// Writable once an injected would-block has passed and the wrapped socket has room.
platform::runtime::Task<veltra::IoResult> wait_writable(std::shared_ptr<veltra::UdpPoller> inner,
                                                        Instant blocked_until) {
  // The deadline is fixed when the wait begins; a block extended later is seen by the next wait.
  if (blocked_until > platform::runtime::now()) co_await platform::runtime::sleep_until(blocked_until);
  co_return co_await inner->poll_writable();
}

std::unexpected<std::error_code> would_block() {
  return std::unexpected(std::make_error_code(std::errc::resource_unavailable_try_again));
}

}  // namespace faulty_socket_detail

// The two derived seeds give the socket faults and the path separate random streams. The line is
// built from the member `inner_`, since the parameter has been moved from by then.
FaultySocket::FaultySocket(std::shared_ptr<veltra::AsyncUdpSocket> inner, Faults faults, std::uint64_t seed)
    : inner_(std::move(inner)),
      faults_(faults),
      random_(quic_sim::derive_seed(seed, 0)),
      path_(faults.path, quic_sim::derive_seed(seed, 1)),
      line_(std::make_shared<DelayLine>(inner_)) {}

std::shared_ptr<FaultySocket> FaultySocket::wrap(std::shared_ptr<veltra::AsyncUdpSocket> inner, Faults faults,
                                                 std::uint64_t seed) {
  std::shared_ptr<FaultySocket> socket(new FaultySocket(std::move(inner), faults, seed));
  // Needs a running runtime. The detached task ends when the destructor cancels `stop_`.
  platform::runtime::spawn(faulty_socket_detail::pump(socket->line_, socket->stop_)).detach();
  return socket;
}

// Datagrams still held in the line when the pump stops are not sent.
FaultySocket::~FaultySocket() { stop_.cancel(); }

// Applies from the next send. Datagrams already held keep their arrival times, and a block in
// progress runs to its end even if the new faults have none.
void FaultySocket::set_faults(const Faults& faults) {
  std::lock_guard lock(mutex_);
  faults_ = faults;
  path_.config() = faults.path;
}

FaultStats FaultySocket::stats() const {
  std::lock_guard lock(mutex_);
  return stats_;
}

Instant FaultySocket::blocked_until() const {
  std::lock_guard lock(mutex_);
  return blocked_until_;
}

std::string FaultySocket::debug_string() const { return "FaultySocket { inner: " + inner_->debug_string() + " }"; }

std::unique_ptr<veltra::UdpPoller> FaultySocket::create_io_poller() {
  // The poller shares ownership of this socket, because each wait reads blocked_until() anew.
  auto self = std::static_pointer_cast<FaultySocket>(shared_from_this());
  std::shared_ptr<veltra::UdpPoller> inner = inner_->create_io_poller();
  return std::make_unique<veltra::UdpPollHelper>(
      [self, inner] { return faulty_socket_detail::wait_writable(inner, self->blocked_until()); });
}

veltra::IoResult FaultySocket::try_send(const veltra::udp::Transmit& transmit) {
  const auto taken = send(transmit, /*partial_allowed=*/false);
  if (!taken) return std::unexpected(taken.error());
  return {};
}

veltra::IoSize FaultySocket::try_send_partial(const veltra::udp::Transmit& transmit) {
  return send(transmit, /*partial_allowed=*/true);
}

veltra::IoSize FaultySocket::send(const veltra::udp::Transmit& transmit, bool partial_allowed) {
  const std::size_t size = transmit.contents.size();
  // A zero segment size would otherwise make the loop below cut the batch into one-byte datagrams.
  if (transmit.segment_size && *transmit.segment_size == 0) {
    return std::unexpected(std::make_error_code(std::errc::invalid_argument));
  }
  const Instant now = platform::runtime::now();
  std::lock_guard lock(mutex_);
  // One draw of each kind per send, so that one fault's rate does not move the others.
  const bool refuse = random_.chance(faults_.refuse);
  // The draw stands left of the `||` so that a send during a block still makes it; the other way
  // round, timing would shift later draws.
  const bool block = random_.chance(faults_.would_block) || now < blocked_until_;
  const bool partial = random_.chance(faults_.partial);
  const std::uint64_t cut = random_.next_u64();
  // Refusal wins over blocking and leaves the block's deadline alone.
  if (refuse) {
    ++stats_.refused;
    return std::unexpected(faults_.refuse_error);
  }
  if (block) {
    ++stats_.would_block;
    // A retry during a block extends it: with blocked_for 2s, sends at 0s and 1s block until 3s.
    blocked_until_ = std::max(blocked_until_, now + faults_.blocked_for);
    return faulty_socket_detail::would_block();
  }

  const std::size_t segment = std::min(transmit.segment_size.value_or(size), size);
  // Rounds up for a short last segment: 4500 bytes in segments of 1000 are 5 datagrams. An empty
  // send counts as one.
  const std::size_t segments = segment == 0 ? 1 : (size + segment - 1) / segment;
  std::size_t take = size;
  if (partial_allowed && partial && segments > 1) {
    // Takes at least one segment and never all: with 5 segments, `cut % 4` is 0 to 3, so 1 to 4
    // whole segments are taken.
    take = (1 + cut % (segments - 1)) * segment;
    ++stats_.partial;
  }
  veltra::udp::Transmit taken = transmit;
  taken.contents = transmit.contents.first(take);

  if (faulty_socket_detail::transparent(faults_.path)) {
    if (!partial_allowed) {
      const auto sent = inner_->try_send(taken);
      if (!sent) return std::unexpected(sent.error());
      stats_.datagrams_taken += segments;
      return take;
    }
    const auto sent = inner_->try_send_partial(taken);
    // The wrapped socket may take less than it was offered, so the count comes from the bytes it
    // reports. The check on `segment` avoids dividing by zero on an empty send.
    if (sent && segment > 0) stats_.datagrams_taken += (*sent + segment - 1) / segment;
    return sent;
  }

  for (std::size_t at = 0; at < take; at += std::max<std::size_t>(segment, 1)) {
    const auto bytes = taken.contents.subspan(at, std::min(std::max<std::size_t>(segment, 1), take - at));
    ++stats_.datagrams_taken;
    const quic_sim::Passage passage = path_.offer(now, bytes.size(), transmit.ecn);
    // The caller is not told of a loss: the bytes still count as taken, as with a real network.
    // Any fate but delivery counts as lost here.
    if (passage.fate != quic_sim::Fate::Delivered) {
      ++stats_.lost;
      continue;
    }
    if (passage.reordered) ++stats_.reordered;
    // Copies the bytes, since the line sends them after this call has returned, and takes the ECN
    // codepoint from the path, which may have marked it.
    HeldDatagram datagram{transmit.destination, passage.ecn, {bytes.begin(), bytes.end()}, transmit.src_ip};
    if (passage.duplicated) {
      ++stats_.duplicated;
      // The duplicate goes in first, as a copy, because the push below moves the datagram away.
      // Both share one arrival time.
      line_->push(passage.arrival, datagram);
    }
    line_->push(passage.arrival, std::move(datagram));
  }
  return take;
}

}  // namespace quic_impair
