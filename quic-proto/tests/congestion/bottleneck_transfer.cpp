#include "bottleneck_transfer.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

namespace veltra_proto::congestion::testing {

namespace bottleneck_detail {

const quic_sim::SocketAddress SENDER{IpAddress::v4({192, 0, 2, 1}), 4433};
const quic_sim::SocketAddress RECEIVER{IpAddress::v4({192, 0, 2, 2}), 443};

void put_packet_number(std::uint8_t* at, std::uint64_t pn) { std::memcpy(at, &pn, sizeof pn); }

std::uint64_t get_packet_number(const std::uint8_t* at) {
  std::uint64_t pn = 0;
  std::memcpy(&pn, at, sizeof pn);
  return pn;
}

}  // namespace bottleneck_detail

ControlledSender::ControlledSender(std::unique_ptr<Controller> controller, BottleneckConfig config,
                                   quic_sim::SocketAddress peer, Instant start)
    : controller_(std::move(controller)),
      config_(config),
      peer_(peer),
      pacer_(config.initial_rtt, controller_->initial_window(), config.mtu, start),
      last_ack_time_(start),
      latest_(config.initial_rtt),
      var_(config.initial_rtt / 2),
      min_(config.initial_rtt) {}

Duration ControlledSender::probe_timeout() const { return std::max<Duration>(3 * smoothed_rtt() + 4 * var_, 10ms); }

std::optional<Instant> ControlledSender::poll_timeout() {
  std::optional<Instant> next = pacer_deadline_;
  if (!outstanding_.empty()) {
    const Instant pto = last_ack_time_ + probe_timeout();
    if (!next || pto < *next) next = pto;
  }
  return next;
}

void ControlledSender::handle_timeout(Instant now) {
  if (pacer_deadline_ && *pacer_deadline_ <= now) pacer_deadline_.reset();
  if (!outstanding_.empty() && now >= last_ack_time_ + probe_timeout()) {
    detect_losses(now, /*timeout=*/true);
    last_ack_time_ = now;
  }
}

void ControlledSender::refresh_pacing(Instant now) {
  const std::uint64_t window = controller_->window();
  pacer_.set_burst_override(controller_->metrics().send_quantum);
  pacer_.refresh_rate(now, window, config_.mtu,
                      connection::pacing_model_for(controller_->pacing_decision(), smoothed_rtt(), window));
}

std::optional<Transmit> ControlledSender::poll_transmit(Instant now, std::size_t max_datagrams,
                                                        std::vector<std::uint8_t>& buffer) {
  if (pacer_deadline_) return std::nullopt;
  refresh_pacing(now);
  std::size_t count = 0;
  while (count < max_datagrams) {
    const std::uint64_t window = controller_->window();
    if (in_flight_ + config_.mtu > window) {
      controller_->on_cwnd_limited();
      pacer_.interrupt(now);
      break;
    }
    if (config_.pacing) {
      const auto delay = pacer_.delay_with_remaining(smoothed_rtt(), config_.mtu, config_.mtu, window,
                                                     window - in_flight_, now);
      if (delay) {
        pacer_deadline_ = delay;
        break;
      }
    }
    const std::uint64_t pn = next_pn_++;
    auto snapshot = controller_->on_packet_sent(now, config_.mtu, pn, SpaceId::Data);
    pacer_.on_sent(config_.mtu);
    outstanding_[pn] = Packet{now, config_.mtu, snapshot};
    in_flight_ += config_.mtu;
    const std::size_t at = buffer.size();
    buffer.resize(at + config_.mtu);
    bottleneck_detail::put_packet_number(buffer.data() + at, pn);
    ++count;
  }
  if (count == 0) return std::nullopt;
  controller_->on_sent(now, buffer.size(), next_pn_ - 1);
  Transmit transmit{peer_, std::nullopt, buffer.size(), std::nullopt, std::nullopt};
  if (count > 1) transmit.segment_size = config_.mtu;
  return transmit;
}

void ControlledSender::handle_datagram(Instant now, const quic_sim::Datagram& datagram) {
  std::vector<std::uint64_t> acked;
  for (std::size_t at = 0; at + 8 <= datagram.payload.size(); at += 8) {
    acked.push_back(bottleneck_detail::get_packet_number(datagram.payload.data() + at));
  }
  process_acks(now, std::move(acked));
}

void ControlledSender::process_acks(Instant now, std::vector<std::uint64_t> packet_numbers) {
  refresh_pacing(now);
  std::erase_if(packet_numbers, [&](std::uint64_t pn) { return !outstanding_.contains(pn); });
  if (packet_numbers.empty()) return;
  std::sort(packet_numbers.begin(), packet_numbers.end());

  const std::uint64_t largest = packet_numbers.back();
  const Instant largest_sent = outstanding_.at(largest).sent;
  for (const std::uint64_t pn : packet_numbers) {
    const Packet packet = outstanding_.at(pn);
    outstanding_.erase(pn);
    in_flight_ -= packet.size;
    delivered_bytes_ += packet.size;
    controller_->on_ack(now, packet.sent, packet.size, pn, SpaceId::Data, false, smoothed_rtt(), packet.snapshot);
  }
  largest_acked_ = std::max(largest_acked_.value_or(0), largest);
  controller_->on_end_acks(now, in_flight_, false, largest_acked_, SpaceId::Data);
  const Duration sample = now - largest_sent;
  update_rtt(sample);
  controller_->on_application_ack(ApplicationAck{.now = now,
                                                 .rtt = smoothed_rtt(),
                                                 .largest_sent_time = largest_sent,
                                                 .rtt_sample = sample,
                                                 .largest_acked = largest,
                                                 .next_packet_number = next_pn_,
                                                 .bytes_in_flight = in_flight_,
                                                 .acked_bytes = packet_numbers.size() * config_.mtu,
                                                 .app_limited = false});
  detect_losses(now, /*timeout=*/false);
  last_ack_time_ = now;
  refresh_pacing(now);
  if (after_ack) after_ack(now);
}

void ControlledSender::detect_losses(Instant now, bool timeout) {
  const Duration threshold = std::max(smoothed_rtt(), latest_) * 9 / 8;
  std::vector<std::uint64_t> lost;
  for (const auto& [pn, packet] : outstanding_) {
    if (timeout) {
      lost.push_back(pn);
      continue;
    }
    // Only packets sent before the largest acknowledged one can be declared lost.
    if (!largest_acked_ || pn >= *largest_acked_) break;
    if (pn + 3 <= *largest_acked_ || packet.sent + threshold <= now) lost.push_back(pn);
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
    ++declared_lost_;
    controller_->on_packet_lost(LostPacketRecord{packet.sent, packet.snapshot, pn, packet.size, SpaceId::Data}, now);
  }
  pacer_.interrupt(now);
  controller_->on_congestion_event(now, newest, false, false, lost_bytes, lost.back(), SpaceId::Data,
                                   LostPacketRecord{std::nullopt, std::nullopt, lost.back(), 0, SpaceId::Data});
}

void ControlledSender::update_rtt(Duration sample) {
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

void AckingReceiver::handle_datagram(Instant, const quic_sim::Datagram& datagram) {
  peer_ = datagram.source;
  if (datagram.payload.size() >= 8) pending_.push_back(bottleneck_detail::get_packet_number(datagram.payload.data()));
}

std::optional<Transmit> AckingReceiver::poll_transmit(Instant, std::size_t, std::vector<std::uint8_t>& buffer) {
  if (pending_.empty() || !peer_) return std::nullopt;
  buffer.resize(8 * pending_.size());
  for (std::size_t i = 0; i < pending_.size(); ++i) bottleneck_detail::put_packet_number(buffer.data() + 8 * i, pending_[i]);
  pending_.clear();
  return Transmit{*peer_, std::nullopt, buffer.size(), std::nullopt, std::nullopt};
}

BottleneckTransfer::BottleneckTransfer(std::unique_ptr<Controller> controller, BottleneckConfig config,
                                       Instant start, std::uint64_t seed)
    : sim_(seed, start), sender_(std::move(controller), config, bottleneck_detail::RECEIVER, start) {
  sender_id_ = sim_.add_node(sender_, bottleneck_detail::SENDER);
  receiver_id_ = sim_.add_node(receiver_, bottleneck_detail::RECEIVER);
  sim_.add_link(sender_id_, receiver_id_,
                {.delay = config.one_way_delay, .rate = config.rate, .queue_limit = config.queue_limit});
  sim_.add_link(receiver_id_, sender_id_, {.delay = config.one_way_delay});
}

void BottleneckTransfer::run_for(Duration duration) {
  // The sender always settles: a stall would be a fault of the harness itself.
  if (!sim_.run_for(duration)) ADD_FAILURE() << "the simulator stalled at " << sim_.now().time_since_epoch().count();
}

TransferStats BottleneckTransfer::stats() {
  const quic_sim::LinkStats& link = sim_.link(sender_id_, receiver_id_).stats();
  return TransferStats{.sent_packets = sender_.sent_packets(),
                       .dropped_packets = link.dropped_queue,
                       .declared_lost = sender_.declared_lost(),
                       .delivered_bytes = sender_.delivered_bytes(),
                       .max_queue_bytes = link.max_queue_bytes};
}

}  // namespace veltra_proto::congestion::testing
