#include "driver.hpp"

#include <algorithm>
#include <string>
#include <system_error>

#include "platform/log.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/runtime/select.hpp"

namespace veltra::connection {

namespace connection_driver_detail {

using platform::Instant;
using platform::runtime::Notify;
using platform::runtime::Task;

// A local send error is logged at most this often per connection.
constexpr auto SEND_LOSS_LOG_INTERVAL = std::chrono::seconds(60);

// What only the driver touches, kept in its frame.
struct Local {
  std::unique_ptr<UdpPoller> poller;
  std::unique_ptr<AsyncTimer> timer;
  std::optional<Instant> timer_deadline;  // what the timer is armed for
  bool first_poll = true;
  // The socket refused a submission for want of room: nothing is sent until it is
  // writable again.
  bool socket_blocked = false;
  // Datagrams sent since the driver last let the other tasks run. A wait that ends at
  // once (a timer already due, a wake-up already stored) does not let them run, so the
  // budget spans such polls and is renewed only by giving way.
  std::size_t sent_since_yield = 0;
};

struct PollOutcome {
  enum class End : std::uint8_t { Running, Done, Failed };
  End end = End::Running;
  std::error_code error;  // Failed
  bool more_work = false;
  bool wait_for_timer = false;
  // The writer that write admission handed budget, woken once the lock is released.
  std::optional<Notify> writer;
};

struct StepOutcome {
  bool more_work = false;
  std::optional<std::error_code> fatal;
};

// Errors compare by condition: a socket may report them in the system or the generic
// category.
bool is_would_block(const std::error_code& error) {
  return error == std::errc::resource_unavailable_try_again || error == std::errc::operation_would_block;
}

// A socket that answers with an impossible count has failed: it cannot be trusted with the
// rest of the transmit.
std::error_code invalid_data() { return std::make_error_code(std::errc::bad_message); }

// Errors that lose this transmit only: its content is resent by loss recovery.
bool is_transmit_loss(const std::error_code& error, const BufferedTransmit& current) {
  const std::size_t remaining = current.transmit.size - current.offset;
  const auto segment = current.transmit.segment_size;
  const bool one_datagram = !segment || *segment >= remaining;
  if (error == std::errc::message_size) return one_datagram;
  return error == std::errc::connection_refused || error == std::errc::connection_reset ||
         error == std::errc::host_unreachable || error == std::errc::network_unreachable;
}

// Whole segments, or everything that was left.
bool valid_acceptance(std::size_t accepted, std::size_t remaining, std::optional<std::size_t> segment) {
  if (accepted < 1 || accepted > remaining) return false;
  if (segment && *segment > 0) return accepted == remaining || accepted % *segment == 0;
  return accepted == remaining;
}

std::size_t datagrams_in(std::size_t bytes, std::optional<std::size_t> segment) {
  return segment ? (bytes + *segment - 1) / *segment : 1;
}

void log_send_loss(State& state, Instant now, const std::error_code& error, std::size_t bytes) {
  if (state.last_send_loss_log && now - *state.last_send_loss_log < SEND_LOSS_LOG_INTERVAL) return;
  state.last_send_loss_log = now;
  const std::string text = error.message();
  VLOG_DEBUG(LOG_TARGET, "UDP datagrams discarded after local send error", {"error", text}, {"bytes", bytes});
}

// Sending failed for good: the connection closes locally and leaves its endpoint.
std::error_code fail_sending(State& state, std::error_code error, std::optional<BufferedTransmit> current) {
  if (current && state.udp_submission) {
    state.udp_submission->send_error_discarded(current->offset, current->transmit.size - current->offset);
  }
  state.close_locally_if_open();
  state.forward_app_events();
  state.retire_endpoint();
  return error;
}

// Sends what the connection has, within the datagram budget.
StepOutcome transmit_step(State& state, Local& local, Instant now, std::size_t max_datagrams) {
  std::size_t& datagrams = local.sent_since_yield;
  if (datagrams >= MAX_DATAGRAMS_PER_POLL) return {true, std::nullopt};
  for (;;) {
    BufferedTransmit current;
    if (state.buffered_transmit) {
      current = *std::exchange(state.buffered_transmit, std::nullopt);
    } else {
      state.send_buffer.clear();
      state.send_buffer.reserve(state.inner->path().current_mtu());
      // Never more than the budget has left, so that it holds exactly.
      const std::size_t allowed = std::min(max_datagrams, MAX_DATAGRAMS_PER_POLL - datagrams);
      auto transmit = state.inner->poll_transmit(now, allowed, state.send_buffer);
      if (!transmit) return {};
      current = BufferedTransmit{*transmit, 0};
      if (state.udp_submission) state.udp_submission->generated(now, transmit->size);
    }

    if (local.socket_blocked) {
      if (state.udp_submission) state.udp_submission->writable_pending();
      state.inner->interrupt_pacing(now);
      state.buffered_transmit = current;
      return {};
    }

    const std::size_t remaining = current.transmit.size - current.offset;
    const auto segment = current.transmit.segment_size;
    const auto sent = state.socket->try_send_partial(udp::submission(current.transmit, state.send_buffer, current.offset));
    if (sent) {
      if (!valid_acceptance(*sent, remaining, segment)) return {false, fail_sending(state, invalid_data(), current)};
      const std::size_t accepted_datagrams = datagrams_in(*sent, segment);
      current.offset += *sent;
      if (state.udp_submission) {
        state.udp_submission->accepted(current.offset, current.transmit.size, *sent, accepted_datagrams, now);
      }
      if (current.offset < current.transmit.size) state.buffered_transmit = current;
      datagrams += accepted_datagrams;
    } else if (is_would_block(sent.error())) {
      if (state.udp_submission) state.udp_submission->would_block();
      state.inner->interrupt_pacing(now);
      state.buffered_transmit = current;
      local.socket_blocked = true;
      continue;
    } else if (is_transmit_loss(sent.error(), current)) {
      if (segment && *segment == 0) return {false, fail_sending(state, invalid_data(), current)};
      log_send_loss(state, now, sent.error(), remaining);
      if (state.udp_submission) state.udp_submission->send_error_discarded(current.offset, remaining);
      state.inner->interrupt_pacing(now);
      datagrams += datagrams_in(remaining, segment);
    } else {
      return {false, fail_sending(state, sent.error(), current)};
    }
    if (datagrams >= MAX_DATAGRAMS_PER_POLL) return {true, std::nullopt};
  }
}

// Runs the protocol's timers that are due and arms the one timer for the next.
StepOutcome timer_step(State& state, Local& local, bool& wait_for_timer) {
  wait_for_timer = false;
  const auto deadline = state.inner->poll_timeout();
  if (!deadline) {
    local.timer_deadline.reset();
    return {};
  }
  const Instant now = state.now();
  if (*deadline <= now) {
    state.inner->handle_timeout(now);
    update_controller_trace(state);
    local.timer_deadline.reset();
    return {true, std::nullopt};
  }
  if (!local.timer) {
    local.timer = state.runtime->new_timer(*deadline);
  } else if (local.timer_deadline != deadline) {
    local.timer->reset(*deadline);
  }
  local.timer_deadline = deadline;
  wait_for_timer = true;
  return {};
}

PollOutcome poll_once(State& state, Local& local) {
  PollOutcome outcome;
  if (std::exchange(local.first_poll, false) && state.controller_trace) {
    state.controller_trace->activate(state.inner->stable_id(), *state.inner->path().congestion,
                                     state.inner->remote_address());
  }

  if (state.connection_events) {
    for (;;) {
      auto event = state.connection_events->try_recv();
      if (event) {
        state.inner->handle_event(std::move(*event));
        update_controller_trace(state);
        continue;
      }
      if (event.error() == platform::runtime::mpsc::TryRecvError::Disconnected) {
        state.terminate(ConnectionError::transport(
            veltra_proto::TransportError::INTERNAL_ERROR("endpoint driver future was dropped")));
        outcome.end = PollOutcome::End::Done;
        return outcome;
      }
      break;
    }
  }

  const Instant now = state.now();
  const std::size_t max_datagrams = std::min(state.socket->max_transmit_segments(), MAX_TRANSMIT_DATAGRAMS);
  const StepOutcome sent = transmit_step(state, local, now, max_datagrams);
  if (sent.fatal) {
    outcome.end = PollOutcome::End::Failed;
    outcome.error = *sent.fatal;
    return outcome;
  }
  const StepOutcome timed = timer_step(state, local, outcome.wait_for_timer);

  while (auto event = state.inner->poll_endpoint_events()) {
    if (event->is_drained()) {
      state.retire_endpoint();
    } else if (state.endpoint_events) {
      state.endpoint_events->send({state.handle, std::move(*event)});
    }
  }
  state.forward_app_events();

  if (auto stream = state.inner->poll_admission_writer()) outcome.writer = state.take_writer_waker(*stream);
  const bool admission_wake_pending = state.inner->admission_wake_pending();

  if (state.inner->is_drained()) {
    // A closed connection hands budget to nobody, so there is no writer to wake.
    outcome.writer.reset();
    outcome.end = PollOutcome::End::Done;
    return outcome;
  }
  outcome.more_work = sent.more_work || timed.more_work || admission_wake_pending;
  return outcome;
}

enum class Woken : std::uint8_t { Notified, Timer, Writable };

struct WaitOutcome {
  Woken by = Woken::Notified;
  IoResult writable;
};

// Waits for a wake-up of the driver, the timer, or (while the socket refused a transmit)
// writability.
Task<WaitOutcome> wait_for_work(Notify driver, AsyncTimer* timer, UdpPoller* poller) {
  using platform::runtime::select;
  if (timer != nullptr && poller != nullptr) {
    auto woken = co_await select(driver.notified(), timer->poll(), poller->poll_writable());
    if (woken.index() == 2) co_return WaitOutcome{Woken::Writable, std::get<2>(woken)};
    co_return WaitOutcome{woken.index() == 0 ? Woken::Notified : Woken::Timer, {}};
  }
  if (timer != nullptr) {
    auto woken = co_await select(driver.notified(), timer->poll());
    co_return WaitOutcome{woken.index() == 0 ? Woken::Notified : Woken::Timer, {}};
  }
  if (poller != nullptr) {
    auto woken = co_await select(driver.notified(), poller->poll_writable());
    if (woken.index() == 1) co_return WaitOutcome{Woken::Writable, std::get<1>(woken)};
    co_return WaitOutcome{};
  }
  co_await driver.notified();
  co_return WaitOutcome{};
}

Task<IoResult> drive(std::shared_ptr<ConnectionInner> inner, Local local) {
  const Notify driver = inner->state.driver;
  for (;;) {
    PollOutcome outcome;
    {
      std::lock_guard lock(inner->mutex);
      outcome = poll_once(inner->state, local);
    }
    if (outcome.writer) outcome.writer->notify_one();
    if (outcome.end == PollOutcome::End::Done) co_return IoResult();
    if (outcome.end == PollOutcome::End::Failed) co_return std::unexpected(outcome.error);
    if (outcome.more_work) {
      co_await platform::runtime::yield_now();
      local.sent_since_yield = 0;
      continue;
    }
    WaitOutcome woken = co_await wait_for_work(driver, outcome.wait_for_timer ? local.timer.get() : nullptr,
                                               local.socket_blocked ? local.poller.get() : nullptr);
    if (woken.by != Woken::Writable) continue;
    if (woken.writable) {
      local.socket_blocked = false;
      continue;
    }
    {
      std::lock_guard lock(inner->mutex);
      State& state = inner->state;
      fail_sending(state, woken.writable.error(), std::exchange(state.buffered_transmit, std::nullopt));
    }
    co_return std::unexpected(woken.writable.error());
  }
}

}  // namespace connection_driver_detail

platform::runtime::Task<void> run_connection_driver(std::shared_ptr<ConnectionInner> inner,
                                                    std::unique_ptr<UdpPoller> poller) {
  connection_driver_detail::Local local;
  local.poller = std::move(poller);
  const IoResult ended = co_await connection_driver_detail::drive(std::move(inner), std::move(local));
  if (!ended) {
    const std::string message = "I/O error: " + ended.error().message();
    VLOG_ERROR(LOG_TARGET, message);
  }
}

}  // namespace veltra::connection
