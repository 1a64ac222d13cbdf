// The connection's side of pacing: refreshing the pacer from the controller, ending waits,
// and the hooks around paced stream writes.

#include "veltra_proto/connection/connection.hpp"

namespace veltra_proto::connection {

void Connection::refresh_pacing(Instant now) {
  congestion::Controller& controller = *path_.congestion;
  const congestion::PacingDecision decision = controller.pacing_decision();
  const bool admission = streams_.admission_enabled();
  const bool pacing_writers = admission && streams_.blocked().pacing_limited_entries() > 0;
  if (decision.is_rate()) {
    // A rate-paced connection with nothing to send and nobody waiting for credit must not
    // bank tokens for a later burst.
    if (!pacing_writers && !has_sendable_frames(one_rtt_frame_room(path_.current_mtu()))) path_.pacing.interrupt(now);
  } else if (admission && !pacing_writers && streams_.admission()->stats().never_first_packetized_stream_bytes == 0) {
    path_.pacing.interrupt(now);
  }

  const Duration rtt = path_.rtt.get();
  const std::uint64_t window = controller.window();
  path_.pacing.set_burst_override(controller.metrics().send_quantum);
  path_.pacing.refresh_rate(now, window, path_.current_mtu(), pacing_model_for(decision, rtt, window));

  // An idle-pending state completes once no accepted stream data waits for its first packet.
  if (app_limited_ != AppLimitedState::IdlePending || !admission ||
      streams_.admission()->stats().never_first_packetized_stream_bytes != 0) {
    return;
  }
  if (!pacing_writers || (!decision.is_rate() && !pacer_holds_for_writer())) {
    app_limited_ = AppLimitedState::AppLimited;
    controller.on_idle(now);
  }
}

void Connection::interrupt_pacing(Instant now) {
  path_.pacing.interrupt(now);
  refresh_unsent_admission();
}

void Connection::prepare_pacing_write(Instant now, StreamId stream) {
  refresh_pacing(now);
  streams_.prepare_paced_write(stream);
  refresh_unsent_admission();
}

void Connection::cancel_pacing_write(Instant now, StreamId stream) {
  streams_.cancel_paced_write(stream);
  refresh_pacing(now);
  refresh_unsent_admission();
}

bool Connection::pacer_holds_for_writer() const {
  const auto deadline = path_.pacing.hold_deadline();
  return deadline && *deadline > path_.pacing.latest_time();
}

}  // namespace veltra_proto::connection
