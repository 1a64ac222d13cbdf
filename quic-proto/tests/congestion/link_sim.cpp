#include "link_sim.hpp"

#include <algorithm>

namespace veltra_proto::congestion::testing {

namespace {

Duration transmission_time(std::uint64_t bytes, std::uint64_t rate) {
  return Duration((bytes * 1'000'000'000ULL + rate - 1) / rate);
}

}  // namespace

LinkSim::LinkSim(std::unique_ptr<Controller> controller, LinkConfig config, Instant start)
    : controller_(std::move(controller)),
      config_(config),
      pacer_(config.initial_rtt, controller_->initial_window(), config.mtu, start),
      now_(start),
      last_ack_time_(start),
      app_credit_time_(start),
      last_departure_(start),
      latest_(config.initial_rtt),
      var_(config.initial_rtt / 2),
      min_(config.initial_rtt) {}

void LinkSim::run_for(Duration duration) {
  const Instant end = now_ + duration;
  while (now_ < end) {
    try_send();

    Instant next = end;
    if (!acks_.empty()) next = std::min(next, acks_.top().at);
    if (pacer_deadline_) next = std::min(next, *pacer_deadline_);
    const Duration pto = std::max<Duration>(3 * smoothed_rtt() + 4 * var_, 10ms);
    if (!outstanding_.empty()) next = std::min(next, last_ack_time_ + pto);
    if (config_.app_rate && app_credit_ < config_.mtu) {
      const double missing = config_.mtu - app_credit_;
      next = std::min(next, now_ + Duration(static_cast<std::int64_t>(missing * 1e9 / *config_.app_rate) + 1));
    }
    now_ = std::max(next, now_ + 1us);

    if (pacer_deadline_ && *pacer_deadline_ <= now_) pacer_deadline_.reset();
    process_acks();
    if (!outstanding_.empty() && now_ >= last_ack_time_ + pto) {
      detect_losses(largest_acked_, /*timeout=*/true);
      last_ack_time_ = now_;
    }
  }
}

void LinkSim::refresh_pacing() {
  const std::uint64_t window = controller_->window();
  pacer_.set_burst_override(controller_->metrics().send_quantum);
  pacer_.refresh_rate(now_, window, config_.mtu,
                      connection::pacing_model_for(controller_->pacing_decision(), smoothed_rtt(), window));
}

void LinkSim::try_send() {
  if (config_.app_rate) {
    app_credit_ += static_cast<double>(*config_.app_rate) * static_cast<double>((now_ - app_credit_time_).count()) / 1e9;
    app_credit_ = std::min(app_credit_, 10.0 * config_.mtu);
    app_credit_time_ = now_;
  }
  if (pacer_deadline_) return;
  refresh_pacing();
  std::uint64_t bytes = 0;
  for (;;) {
    if (config_.app_rate && app_credit_ < config_.mtu) {
      if (bytes == 0) {
        app_limited_ = true;
        controller_->on_app_limited(in_flight_);
        controller_->on_idle(now_);
      }
      break;
    }
    const std::uint64_t window = controller_->window();
    if (in_flight_ + config_.mtu > window) {
      controller_->on_cwnd_limited();
      pacer_.interrupt(now_);
      break;
    }
    if (config_.pacing) {
      const auto delay = pacer_.delay_with_remaining(smoothed_rtt(), config_.mtu, config_.mtu, window,
                                                     window - in_flight_, now_);
      if (delay) {
        pacer_deadline_ = delay;
        break;
      }
    }
    send_one();
    app_limited_ = false;
    bytes += config_.mtu;
  }
  if (bytes > 0) controller_->on_sent(now_, bytes, next_pn_ - 1);
}

std::uint64_t LinkSim::queue_bytes_at(Instant t) {
  while (!queue_.empty() && queue_.front().first <= t) {
    queued_bytes_ -= queue_.front().second;
    queue_.pop();
  }
  return queued_bytes_;
}

void LinkSim::send_one() {
  const std::uint64_t pn = next_pn_++;
  const std::uint16_t size = config_.mtu;
  auto snapshot = controller_->on_packet_sent(now_, size, pn, SpaceId::Data);
  pacer_.on_sent(size);
  outstanding_[pn] = Packet{now_, size, snapshot};
  in_flight_ += size;
  ++stats_.sent_packets;
  if (config_.app_rate) app_credit_ -= size;

  if (queue_bytes_at(now_) + size > config_.queue_limit) {
    ++stats_.dropped_packets;
    return;
  }
  const Instant departure = std::max(now_, last_departure_) + transmission_time(size, config_.rate);
  last_departure_ = departure;
  queue_.emplace(departure, size);
  queued_bytes_ += size;
  stats_.max_queue_bytes = std::max(stats_.max_queue_bytes, queued_bytes_);
  acks_.push(Arrival{departure + 2 * config_.one_way_delay, pn});
}

void LinkSim::process_acks() {
  if (acks_.empty() || acks_.top().at > now_) return;
  refresh_pacing();
  std::vector<std::uint64_t> newly;
  while (!acks_.empty() && acks_.top().at <= now_) {
    if (outstanding_.contains(acks_.top().packet_number)) newly.push_back(acks_.top().packet_number);
    acks_.pop();
  }
  if (newly.empty()) return;
  std::sort(newly.begin(), newly.end());

  const std::uint64_t largest = newly.back();
  const Instant largest_sent = outstanding_.at(largest).sent;
  for (const std::uint64_t pn : newly) {
    const Packet packet = outstanding_.at(pn);
    outstanding_.erase(pn);
    in_flight_ -= packet.size;
    stats_.delivered_bytes += packet.size;
    controller_->on_ack(now_, packet.sent, packet.size, pn, SpaceId::Data, app_limited_, smoothed_rtt(),
                        packet.snapshot);
  }
  largest_acked_ = std::max(largest_acked_.value_or(0), largest);
  controller_->on_end_acks(now_, in_flight_, app_limited_, largest_acked_, SpaceId::Data);
  const Duration sample = now_ - largest_sent;
  update_rtt(sample);
  controller_->on_application_ack(ApplicationAck{.now = now_,
                                                 .rtt = smoothed_rtt(),
                                                 .largest_sent_time = largest_sent,
                                                 .rtt_sample = sample,
                                                 .largest_acked = largest,
                                                 .next_packet_number = next_pn_,
                                                 .bytes_in_flight = in_flight_,
                                                 .acked_bytes = newly.size() * config_.mtu,
                                                 .app_limited = app_limited_});
  detect_losses(largest_acked_, /*timeout=*/false);
  last_ack_time_ = now_;
  refresh_pacing();
  if (after_ack) after_ack(*this);
}

void LinkSim::detect_losses(std::optional<std::uint64_t> largest_acked, bool timeout) {
  const Duration threshold = std::max(smoothed_rtt(), latest_) * 9 / 8;
  std::vector<std::uint64_t> lost;
  for (const auto& [pn, packet] : outstanding_) {
    if (timeout) {
      lost.push_back(pn);
    } else if (largest_acked && pn < *largest_acked &&
               (pn + 3 <= *largest_acked || packet.sent + threshold <= now_)) {
      lost.push_back(pn);
    }
  }
  if (lost.empty()) return;
  std::uint64_t lost_bytes = 0;
  Instant newest{};
  for (const std::uint64_t pn : lost) {
    const Packet packet = outstanding_.at(pn);
    outstanding_.erase(pn);
    in_flight_ -= packet.size;
    lost_bytes += packet.size;
    newest = std::max(newest, packet.sent);
    ++stats_.declared_lost;
    controller_->on_packet_lost(LostPacketRecord{packet.sent, packet.snapshot, pn, packet.size, SpaceId::Data},
                                now_);
  }
  pacer_.interrupt(now_);
  controller_->on_congestion_event(now_, newest, false, false, lost_bytes, lost.back(), SpaceId::Data,
                                   LostPacketRecord{std::nullopt, std::nullopt, lost.back(), 0, SpaceId::Data});
}

void LinkSim::update_rtt(Duration sample) {
  latest_ = sample;
  min_ = std::min(min_, sample);
  if (!smoothed_) {
    smoothed_ = sample;
    var_ = sample / 2;
    min_ = sample;
    return;
  }
  const Duration deviation = *smoothed_ > sample ? *smoothed_ - sample : sample - *smoothed_;
  var_ = (3 * var_ + deviation) / 4;
  smoothed_ = (7 * *smoothed_ + sample) / 8;
}

}  // namespace veltra_proto::congestion::testing
