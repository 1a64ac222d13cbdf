// Declaring packets lost (RFC 9002 §6, §7.6): the packet and time thresholds, what losses
// tell the controller, the lost-packet memory and MTU discovery, the probe timeout and the
// loss-detection timer.

#include <string>
#include <vector>

#include "congestion/arith.hpp"
#include "platform/log.hpp"
#include "veltra_proto/connection/connection.hpp"
#include "veltra_proto/connection/loss_detection/loss_detection.hpp"

namespace veltra_proto::connection {

namespace loss_detection_detail {

// Data must stay last: pto_time_and_space stops at it during the handshake, by which time the
// other two have to be examined. The comparisons are strict, so on a tie the earlier space wins.
constexpr SpaceId SPACE_ORDER[] = {SpaceId::Initial, SpaceId::Handshake, SpaceId::Data};

// A negative duration becomes 0 before the unsigned cast, where it would otherwise turn into a
// huge number.
std::uint64_t micros(Duration d) {
  return static_cast<std::uint64_t>(std::max<Duration::rep>(
      std::chrono::duration_cast<std::chrono::microseconds>(d).count(), 0));
}

void log_packets_lost(const std::vector<std::pair<std::uint64_t, spaces::SentPacket>>& lost, std::uint64_t bytes) {
  if (!platform::log::enabled(LOG_TARGET, platform::log::Level::Trace)) return;
  std::string text = "packets lost: [";
  for (std::size_t i = 0; i < lost.size(); ++i) {
    if (i != 0) text += ", ";
    text += std::to_string(lost[i].first);
  }
  text += "], bytes lost: " + std::to_string(bytes);
  VLOG_TRACE(LOG_TARGET, text);
}

}  // namespace loss_detection_detail

// Scans one space for lost packets and applies the outcome in steps: take the records out, tell
// the controller, requeue their contents, check for an MTU black hole, report one congestion
// event. A lost MTU probe is dealt with separately at the end.
void Connection::detect_lost_packets(Instant now, SpaceId space_id, bool due_to_ack) {
  using namespace loss_detection_detail;
  spaces::PacketSpace& space = space_mut(space_id);
  // The old deadline is cleared first and comes back only if the scan finds a packet that may
  // still time out. Without an acknowledged packet in the space there is nothing to measure losses
  // against.
  space.loss_time.reset();
  if (!space.largest_acked_packet) return;

  loss_detection::LossScanInput input;
  input.space = space_id;
  input.now = now;
  input.largest_acked = *space.largest_acked_packet;
  input.thresholds = loss_detection::thresholds_for(path_.rtt, space.adaptive_loss, *config_);
  input.epoch = path_epoch(space_id);
  input.first_packet_after_sample = path_.first_packet_after_sample;
  // Based on the Data space's timeout whichever space is scanned: 100 ms with a threshold of 3
  // gives a period of 300 ms.
  input.congestion_period = congestion::sat_mul(pto(SpaceId::Data), config_->persistent_congestion_threshold());
  input.due_to_ack = due_to_ack;
  // The probe's number is passed in so that the scan reports its loss apart from ordinary losses.
  if (space_id == SpaceId::Data) input.mtu_probe = path_.mtud.in_flight_probe();
  const loss_detection::LossScan scan = loss_detection::scan_for_losses(space, input);
  space.loss_time = scan.loss_time;

  if (!scan.lost.empty()) {
    std::vector<std::pair<std::uint64_t, spaces::SentPacket>> lost;
    lost.reserve(scan.lost.size());
    std::uint64_t lost_bytes = 0;
    // Entry i of lost matches entry i of scan.lost; the loop below relies on this to find each
    // packet's verdict.
    for (const loss_detection::LostPacket& entry : scan.lost) {
      auto packet = space.take(entry.number);
      lost_bytes = congestion::sat_add(lost_bytes, packet->size);
      lost.emplace_back(entry.number, std::move(*packet));
    }
    stats_.path.lost_packets = congestion::sat_add(stats_.path.lost_packets, lost.size());
    stats_.path.lost_bytes = congestion::sat_add(stats_.path.lost_bytes, lost_bytes);
    log_packets_lost(lost, lost_bytes);

    congestion::Controller& controller = *path_.congestion;
    std::uint64_t reported_bytes = 0;
    // Points into lost, which must therefore not grow or be reordered until the congestion event
    // has been reported.
    std::optional<std::pair<std::uint64_t, const spaces::SentPacket*>> newest_eliciting;
    for (std::size_t i = 0; i < lost.size(); ++i) {
      const auto& [number, packet] = lost[i];
      // Packets of an earlier path are retransmitted but say nothing about this one.
      if (!input.epoch.covers(number, packet)) continue;
      log_declared_lost(now, space_id, number, packet, input, scan.lost[i], due_to_ack);
      const congestion::LostPacketRecord record{packet.sent_at, packet.send_state, number, packet.size, space_id};
      const bool remember = controller.on_packet_lost(record, now);
      reported_bytes = congestion::sat_add(reported_bytes, packet.size);
      // The controller's answer decides whether the packet is remembered, in case its ACK comes
      // late, or the memory is invalidated. Packets of size 0 touch neither.
      if (packet.size != 0) {
        if (remember) {
          lost_packets_.insert(space_id, number, packet.sent_at, now);
        } else {
          lost_packets_.invalidate(now);
        }
      }
      if (packet.ack_eliciting) newest_eliciting = std::pair{number, &packet};
    }
    // Covers all lost packets, those of earlier paths too: their data is still owed to the peer,
    // even though the controller was not told about them.
    for (auto& [number, packet] : lost) {
      remove_in_flight(packet);
      if (auto retransmits = packet.retransmits.take()) space.pending |= std::move(*retransmits);
      for (const frame::StreamMeta& meta : packet.stream_frames) streams_.retransmit(meta);
      path_.mtud.on_non_probe_lost(number, packet.size);
    }

    // A detected black hole lowers the usable MTU, so the controller is told and queued datagrams
    // that no longer fit are dropped; they could not be sent any more.
    if (path_.mtud.black_hole_detected(now)) {
      stats_.path.black_holes_found = congestion::sat_add(stats_.path.black_holes_found, 1);
      controller.on_mtu_update(path_.current_mtu());
      if (const auto limit = datagrams::max_datagram_size(peer_params_.max_datagram_frame_size, path_.current_mtu(),
                                                          rem_cids_.active().size(), one_rtt_tag_len())) {
        datagrams_.drop_oversized(*limit);
      }
    }

    // One event is reported for the whole scan, not one per packet: three lost packets of 1,200
    // bytes give a single event with 3,600 bytes. Without an ack-eliciting loss on the current
    // path there is no event.
    if (newest_eliciting) {
      const auto& [number, packet] = *newest_eliciting;
      path_.pacing.interrupt(now);
      stats_.path.congestion_events = congestion::sat_add(stats_.path.congestion_events, 1);
      const congestion::LostPacketRecord record{std::nullopt, std::nullopt, number, packet->size, space_id};
      controller.on_congestion_event(now, packet->sent_at, scan.persistent_congestion, false, reported_bytes, number,
                                     space_id, record);
    }
  }

  // A lost probe suggests that its size does not fit the path, not that the path is congested. It
  // is therefore reported to the controller as discarded, and its outcome goes to MTU discovery.
  if (scan.mtu_probe_lost) {
    const std::uint64_t number = *input.mtu_probe;
    if (auto packet = space.take(number)) {
      remove_in_flight(*packet);
      if (input.epoch.covers(number, *packet)) path_.congestion->on_packet_discarded(packet->size, number, space_id);
    }
    path_.mtud.on_probe_lost();
    stats_.path.mtu_probes_lost = congestion::sat_add(stats_.path.mtu_probes_lost, 1);
  }
}

void Connection::log_declared_lost(Instant now, SpaceId space_id, std::uint64_t number,
                                   const spaces::SentPacket& packet, const loss_detection::LossScanInput& input,
                                   const loss_detection::LostPacket& verdict, bool due_to_ack) const {
  using loss_detection_detail::micros;
  // Logs the packet's age next to the thresholds used, so a verdict can be checked from this one
  // record.
  VLOG_DEBUG(lost_packets::LOSS_EVIDENCE_LOG_TARGET, "packet_declared_lost", {"local_side", debug_name(side())},
             {"space", debug_name(space_id)}, {"packet_number", number}, {"packet_bytes", packet.size},
             {"sent_age_us", micros(congestion::saturating_since(now, packet.sent_at))},
             {"loss_delay_us", micros(input.thresholds.loss_delay)}, {"rtt_us", micros(input.thresholds.rtt_base)},
             {"largest_acked_packet", input.largest_acked},
             {"packet_threshold", input.thresholds.packet_threshold},
             {"time_threshold_reached", verdict.time_threshold_reached},
             {"packet_threshold_reached", verdict.packet_threshold_reached}, {"due_to_ack", due_to_ack});
}

// RFC 9002 §6.2.1, with the backoff capped at 2^16.
std::optional<std::pair<Instant, SpaceId>> Connection::pto_time_and_space(Instant now) const {
  // A deadline beyond the clock's range becomes Instant::max().
  const auto at = [](Instant base, Duration d) { return congestion::checked_add(base, d).value_or(Instant::max()); };
  // With nothing ack-eliciting in flight there is no send time to count from, so the timeout runs
  // from now. A client needs this while the server may be held back by its amplification limit.
  if (path_.in_flight.ack_eliciting == 0) {
    const SpaceId space = highest_space_ == SpaceId::Handshake ? SpaceId::Handshake : SpaceId::Initial;
    return std::pair{at(now, loss_detection::pto_backoff(pto(space), pto_count_)), space};
  }
  std::optional<std::pair<Instant, SpaceId>> earliest;
  for (SpaceId space_id : loss_detection_detail::SPACE_ORDER) {
    const spaces::PacketSpace& space = spaces_[index(space_id)];
    if (!has_ack_eliciting_in_flight(space)) continue;
    // The handshake must finish before 1-RTT packets are probed (RFC 9002 §6.2.1).
    if (space_id == SpaceId::Data && is_handshaking()) return earliest;
    // Counts from the last ack-eliciting send, which the check above guarantees to be set. The
    // wait doubles with each unanswered timeout: 100 ms at a count of 2 becomes 400 ms.
    const Instant candidate = at(*space.last_ack_eliciting_time, loss_detection::pto_backoff(pto(space_id), pto_count_));
    if (!earliest || candidate < earliest->first) earliest = std::pair{candidate, space_id};
  }
  return earliest;
}

bool Connection::has_ack_eliciting_in_flight(const spaces::PacketSpace& space) {
  // Ack-eliciting packets older than the latest one are below the largest acknowledged
  // once that one is acknowledged, and loss detection times them instead.
  if (!space.last_ack_eliciting_time || space.sent_packets.empty()) return false;
  // A sender of data sent it last nearly always: the newest record answers without a search.
  if (const auto& newest = *space.sent_packets.rbegin(); newest.first <= space.last_ack_eliciting_number) {
    // If the newest record is older than the last ack-eliciting number, that packet has already
    // been removed: with number 7 wanted and 5 the newest, the answer is no. With 9 the newest,
    // the search below looks for 7.
    return newest.first == space.last_ack_eliciting_number && newest.second.ack_eliciting;
  }
  const auto it = space.sent_packets.find(space.last_ack_eliciting_number);
  return it != space.sent_packets.end() && it->second.ack_eliciting;
}

// RFC 9002 §6.2.2.1.
void Connection::set_loss_detection_timer(Instant now) {
  if (state_.is_closed()) return;
  std::optional<Instant> loss_time;
  for (SpaceId space : loss_detection_detail::SPACE_ORDER) {
    const auto& candidate = spaces_[index(space)].loss_time;
    if (candidate && (!loss_time || *candidate < *loss_time)) loss_time = candidate;
  }
  // A pending loss deadline takes precedence over the probe timeout, since both share this timer
  // and on_loss_detection_timeout checks for a loss time first.
  if (loss_time) {
    timers_.set(Timer::LossDetection, *loss_time);
    return;
  }
  // The server's probes would be blocked too; the client's next datagram unblocks it.
  if (path_.anti_amplification_exhausted() ||
      (path_.in_flight.ack_eliciting == 0 && peer_completed_address_validation())) {
    timers_.stop(Timer::LossDetection);
    return;
  }
  if (const auto pto = pto_time_and_space(now)) {
    timers_.set(Timer::LossDetection, pto->first);
  } else {
    timers_.stop(Timer::LossDetection);
  }
}

// A loss time in some space means that the timer ran for the time threshold, so that space is
// scanned. Otherwise it ran as a probe timeout: probes are owed, but no packet is declared lost.
void Connection::on_loss_detection_timeout(Instant now) {
  std::optional<std::pair<Instant, SpaceId>> earliest_loss;
  for (SpaceId space : loss_detection_detail::SPACE_ORDER) {
    const auto& loss_time = spaces_[index(space)].loss_time;
    if (loss_time && (!earliest_loss || *loss_time < earliest_loss->first)) earliest_loss = std::pair{*loss_time, space};
  }
  if (earliest_loss) {
    detect_lost_packets(now, earliest_loss->second, false);
    set_loss_detection_timer(now);
    return;
  }
  const auto pto = pto_time_and_space(now);
  if (!pto) {
    VLOG_ERROR(LOG_TARGET, "PTO expired while unset");
    return;
  }
  const SpaceId space_id = pto->second;
  VLOG_TRACE(LOG_TARGET, "PTO fired", {"in_flight", path_.in_flight.bytes}, {"count", pto_count_},
             {"space", debug_name(space_id)});
  spaces::PacketSpace& space = space_mut(space_id);
  // Two probes when something awaits an ACK, so that losing one is not enough to cause another
  // timeout; otherwise one is enough to draw a reply.
  const std::uint32_t probes = path_.in_flight.ack_eliciting > 0 ? 2 : 1;
  space.probes_owed = space.probes_owed > UINT32_MAX - probes ? UINT32_MAX : space.probes_owed + probes;
  // Raised after the space was chosen and before the timer is set again, so the next wait is
  // longer: a first timeout of 100 ms is followed by one of 200 ms.
  if (pto_count_ != UINT32_MAX) ++pto_count_;
  set_loss_detection_timer(now);
}

}  // namespace veltra_proto::connection
