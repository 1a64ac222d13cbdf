// Producing the connection's next datagrams: which spaces have something to send, how
// packets coalesce into datagrams and datagrams into a segmentation-offload batch, and the
// anti-amplification, congestion and pacing gates in front of every new datagram.

#include <algorithm>
#include <cassert>
#include <string>

#include "frame_writing.hpp"
#include "platform/log.hpp"
#include "veltra_proto/connection/connection.hpp"

namespace veltra_proto::connection {

using packet_builder::MIN_INITIAL_SIZE;
using packet_builder::PacketBuilder;

namespace transmit_detail {

using frame_writing::count;
using frame_writing::put_path_frame;
using frame_writing::put_type;
using frame_writing::token_hex;

// A packet joins the current datagram only with this much room (plus its tag) left.
constexpr std::size_t MIN_PACKET_SPACE = 87;
// Padding beyond this ends a segmentation-offload batch instead.
constexpr std::size_t MAX_GSO_PADDING = 16;
// The 1-RTT tag length assumed before any 1-RTT or 0-RTT keys exist.
constexpr std::size_t DEFAULT_TAG_LEN = 16;
// A PATH_CHALLENGE frame: its type and 8-byte token.
constexpr std::size_t PATH_CHALLENGE_SIZE = 9;

// The Data space comes last because a 1-RTT packet has a short header without a length field, so
// nothing can follow it in a datagram.
constexpr SpaceId SPACE_ORDER[] = {SpaceId::Initial, SpaceId::Handshake, SpaceId::Data};

// Adds one I/O call however many datagrams the batch holds.
void count_datagrams(UdpStats& udp, std::uint64_t datagrams, std::uint64_t bytes) {
  count(udp.datagrams, datagrams);
  count(udp.bytes, bytes);
  count(udp.io_calls);
}

}  // namespace transmit_detail

// The working state of one poll_transmit call.
struct Connection::TransmitRun {
  Instant now;
  // Holds the whole batch, with its datagrams back to back.
  std::vector<std::uint8_t>& buf;
  std::size_t max_datagrams = 1;
  // Bytes of buf promised to the datagrams started so far.
  std::size_t buf_capacity = 0;
  // Includes the datagram being filled, so it is 1 while the first one is open.
  std::size_t num_datagrams = 0;
  // Every datagram of the batch but the last has this size.
  std::size_t segment_size = 0;
  std::size_t datagram_start = 0;
  // Another packet may still join the current datagram.
  bool coalesce = true;
  // Asks for padding to MIN_INITIAL_SIZE; cleared whenever a new datagram opens.
  bool pad_datagram = false;
  // Once set, it holds for the rest of the call.
  bool pad_datagram_to_mtu = false;
  // Set by a pacing refusal as well as a congestion one. finish_transmit then does not take the
  // connection for one that lacks data.
  bool congestion_blocked = false;
  // Once the pacer has refused, the spaces that follow may send nothing but ACKs.
  bool pacing_blocked = false;
  bool close_mode = false;
  // The packet being written, still unsealed. It stays open so that padding can be added once it
  // is known what follows it.
  std::optional<PacketBuilder> builder{};
  // What the open packet carries, kept for loss tracking; empty for close packets.
  std::optional<spaces::SentFrames> sent_frames{};
  std::optional<std::uint64_t> last_packet_number{};
  // The call ends at once with this result (an off-path PATH_RESPONSE, or nothing after
  // the connection was killed).
  std::optional<std::optional<Transmit>> early_result{};
};

// What happens after a space's turn.
enum class Connection::SpaceTurn : std::uint8_t { NextSpace, Leave };
// What the gates decided about a new datagram: go ahead, try the next space, or end the
// batch.
enum class Connection::DatagramGate : std::uint8_t { Open, NextSpace, Leave };

// Prefers 1-RTT keys, then 0-RTT keys, so that size estimates work before either exists.
std::size_t Connection::one_rtt_tag_len() const {
  if (const auto& keys = spaces_[index(SpaceId::Data)].crypto) return keys->packet.local->tag_len();
  if (zero_rtt_crypto_) return zero_rtt_crypto_->packet->tag_len();
  return transmit_detail::DEFAULT_TAG_LEN;
}

// Room for frames in a short-header packet. With an 8-byte connection id, a 2-byte number and a
// 16-byte tag the overhead is 1 + 8 + 2 + 16 = 27, so a 1200-byte segment leaves 1173. The packet
// number is only previewed, and 4 bytes, the longest encoding, are assumed if it cannot be
// encoded.
std::size_t Connection::one_rtt_frame_room(std::size_t segment_size) const {
  const spaces::PacketSpace& data = spaces_[index(SpaceId::Data)];
  const auto number = PacketNumber::for_send(packet_number_filter_.preview(data), data.largest_acked_packet);
  const std::size_t overhead = 1 + rem_cids_.active().size() + (number ? number->len() : 4) + one_rtt_tag_len();
  return segment_size > overhead ? segment_size - overhead : 0;
}

// ACKs are reported apart from everything else because they may pass gates that hold other frames
// back. Without keys for the space the result is empty, whatever is queued.
Connection::SendableFrames Connection::sendable_frames(SpaceId space_id, std::size_t frame_room) const {
  if (!can_send_in(space_id)) return {};
  const spaces::PacketSpace& space = spaces_[index(space_id)];
  auto can_send_credit = [this](StreamId id) { return streams_.can_send_flow_control(id); };
  SendableFrames sendable;
  sendable.acks = space.pending_acks.ack_due();
  sendable.other = !space.pending.is_empty(can_send_credit) || space.ping_owed || space.immediate_ack_owed;
  if (space_id == SpaceId::Data && !sendable.other) {
    const datagrams::DatagramBuffer& outgoing = datagrams_.outgoing;
    // These sources belong to the Data space alone. A queued application datagram counts only if
    // it fits frame_room; otherwise fill_space would keep opening packets for a frame it cannot
    // write.
    sendable.other = streams_.has_pending_streams() || path_.challenge_owed ||
                     (prev_path_ && prev_path_->path.challenge_owed) || !path_responses_.empty() ||
                     (!outgoing.empty() && outgoing.can_send_1rtt(frame_room));
  }
  return sendable;
}

// A client may send Data packets under 0-RTT keys before the 1-RTT keys exist; a server may not.
bool Connection::can_send_in(SpaceId space) const {
  return spaces_[index(space)].crypto.has_value() || (space == SpaceId::Data && is_client() && zero_rtt_crypto_);
}

bool Connection::has_sendable_frames(std::size_t frame_room) const {
  if (close_) return true;
  for (SpaceId space : transmit_detail::SPACE_ORDER) {
    if (spaces_[index(space)].probes_owed > 0 || !sendable_frames(space, frame_room).is_empty()) return true;
  }
  return false;
}

// Fills buf with one batch for a single destination and describes it, or returns nothing. Path
// challenges that need their own datagram go first, then the spaces in order, and an MTU probe
// only if the buffer is still empty. finish_transmit must run after the spaces, as it seals the
// last packet.
std::optional<Transmit> Connection::poll_transmit(Instant now, std::size_t max_datagrams,
                                                  std::vector<std::uint8_t>& buf) {
  using namespace transmit_detail;
  assert(max_datagrams != 0 && buf.empty());

  // A write-admission accounting fault ends the connection before anything is sent.
  if (!state_.is_closed() && streams_.admission_enabled()) {
    if (auto fault = streams_.admission()->fault_error()) kill(ConnectionError::transport(std::move(*fault)));
  }
  refresh_pacing(now);
  refresh_unsent_admission();
  streams_.observation_clock_update(now);

  TransmitRun run{now, buf};
  run.max_datagrams = config_->segmentation_offload() ? max_datagrams : 1;
  if (const auto quantum = path_.congestion->metrics().send_quantum) {
    // A quantum of 3000 bytes with an MTU of 1200 allows 2 datagrams. A quantum below one MTU
    // divides to 0 and is raised to 1, so sending cannot stall.
    run.max_datagrams =
        std::min<std::size_t>(run.max_datagrams, std::max<std::uint64_t>(1, *quantum / path_.current_mtu()));
  }
  run.segment_size = path_.current_mtu();

  // This challenge goes to the old address, so it cannot share a batch with packets for the
  // current path.
  if (prev_path_ && prev_path_->path.challenge_owed) {
    if (auto transmit = send_path_challenge(now, buf)) return transmit;
  }

  auto can_send_credit = [this](StreamId id) { return streams_.can_send_flow_control(id); };
  // Has to come before fill_space, which skips a space without sendable frames even if it still
  // owes probes.
  space_mut(SpaceId::Initial).maybe_queue_probe(false, can_send_credit);
  space_mut(SpaceId::Handshake).maybe_queue_probe(false, can_send_credit);
  space_mut(SpaceId::Data).maybe_queue_probe(peer_params_.min_ack_delay.has_value(), can_send_credit);

  if (state_.is_drained() || (state_.is_closed() && !close_)) {
    // A closed connection with no close frame left to send stays silent.
    app_limited_ = AppLimitedState::AppLimited;
    return std::nullopt;
  }
  run.close_mode = state_.is_closed();
  if (!run.close_mode && path_.challenge_owed && path_.challenge && spaces_[index(SpaceId::Data)].crypto) {
    if (auto transmit = send_tight_path_challenge(now, buf)) return transmit;
  }

  if (const auto& settings = config_->ack_frequency()) {
    // Recomputed on each call, so a request that is no longer useful is withdrawn.
    space_mut(SpaceId::Data).pending.ack_frequency =
        ack_frequency_.should_send_ack_frequency(path_.rtt.get(), *settings, peer_params_) &&
        highest_space_ == SpaceId::Data && peer_params_.min_ack_delay.has_value();
  }

  for (SpaceId space : SPACE_ORDER) {
    const SpaceTurn turn = fill_space(run, space);
    // The outer optional says whether to stop at once, the inner one whether there is a datagram
    // to send.
    if (run.early_result) return std::move(*run.early_result);
    if (turn == SpaceTurn::Leave) break;
  }

  finish_transmit(run);
  // The probe goes out only when no ordinary packet was written.
  if (buf.empty() && state_.is_established()) {
    send_mtu_probe(run);
    if (run.early_result) return std::nullopt;
  }
  if (buf.empty()) return std::nullopt;

  VLOG_TRACE(LOG_TARGET, "sending " + std::to_string(buf.size()) + " bytes in " + std::to_string(run.num_datagrams) +
                             " datagrams");
  path_.on_bytes_sent(buf.size());
  count_datagrams(stats_.udp_sent, run.num_datagrams, buf.size());
  // The segment size is given only for two or more datagrams; a single one needs no splitting.
  return Transmit{path_.remote, path_.ecn_marking ? std::optional(EcnCodepoint::Ect0) : std::nullopt, buf.size(),
                  run.num_datagrams > 1 ? std::optional(run.segment_size) : std::nullopt, local_ip_};
}

std::optional<Transmit> Connection::send_path_challenge(Instant now, std::vector<std::uint8_t>& buf) {
  using namespace transmit_detail;
  PrevPath& prev = *prev_path_;
  // Cleared before the datagram is built, so a failure does not cause another attempt on the next
  // call.
  prev.path.challenge_owed = false;
  // The flag is only ever set together with a token.
  if (!prev.path.challenge) return std::nullopt;
  const std::uint64_t token = *prev.path.challenge;
  if (!write_challenge_datagram(now, buf, prev.remote_cid, token, MIN_INITIAL_SIZE)) return std::nullopt;
  VLOG_TRACE(LOG_TARGET, "validating previous path with PATH_CHALLENGE " + token_hex(token));
  count_datagrams(stats_.udp_sent, 1, buf.size());
  return Transmit{prev.path.remote, std::nullopt, buf.size(), std::nullopt, local_ip_};
}

// Returns nothing when a full-size datagram is allowed, as the challenge then travels in an
// ordinary packet, and when the allowance cannot hold even the challenge frame.
std::optional<Transmit> Connection::send_tight_path_challenge(Instant now, std::vector<std::uint8_t>& buf) {
  using namespace transmit_detail;
  const std::uint64_t allowance = path_.anti_amplification_allowance();
  // RFC 9000 §8.2.1: a datagram with a PATH_CHALLENGE is expanded to 1200 bytes unless the
  // anti-amplification limit does not allow it; then it goes out smaller rather than not at
  // all, or a client behind a rebinding NAT that sends only small packets is never followed.
  if (allowance >= path_.current_mtu() || one_rtt_frame_room(allowance) < PATH_CHALLENGE_SIZE) return std::nullopt;
  path_.challenge_owed = false;
  const std::uint64_t token = *path_.challenge;
  // An allowance of 600 bytes gives a 600-byte datagram; a larger one is cut to MIN_INITIAL_SIZE.
  // Never exceeding the allowance is what keeps the limit.
  const auto size = static_cast<std::size_t>(std::min<std::uint64_t>(allowance, MIN_INITIAL_SIZE));
  if (!write_challenge_datagram(now, buf, rem_cids_.active(), token, size)) return std::nullopt;
  VLOG_TRACE(LOG_TARGET, "validating new path with PATH_CHALLENGE " + token_hex(token) + " in " +
                             std::to_string(size) + " bytes");
  path_.on_bytes_sent(buf.size());
  count_datagrams(stats_.udp_sent, 1, buf.size());
  return Transmit{path_.remote, std::nullopt, buf.size(), std::nullopt, local_ip_};
}

// Builds a datagram holding a single challenge. The packet is finished without being tracked, so
// no SentFrames record is kept for it.
bool Connection::write_challenge_datagram(Instant now, std::vector<std::uint8_t>& buf, const ConnectionId& dst_cid,
                                          std::uint64_t token, std::size_t datagram_size) {
  using namespace transmit_detail;
  buf.reserve(datagram_size);
  auto builder = begin_packet(now, SpaceId::Data, dst_cid, buf, datagram_size, 0, false);
  if (!builder) return false;
  put_path_frame(buf, frame::FrameType::PATH_CHALLENGE, token);
  count(stats_.frames_sent.path_challenge);
  builder->pad_to(static_cast<std::uint16_t>(datagram_size));
  finish_packet(*builder, buf);
  return true;
}

// Writes packets for one space until it has nothing more to send or a gate refuses. Each pass
// decides whether the next packet joins the open datagram or starts a new one, finishes the
// previous packet and leaves the new one open in run.builder.
Connection::SpaceTurn Connection::fill_space(TransmitRun& run, SpaceId space_id) {
  using namespace transmit_detail;
  for (;;) {
    spaces::PacketSpace& space = space_mut(space_id);
    const SendableFrames sendable = sendable_frames(space_id, one_rtt_frame_room(run.segment_size));
    // While closing, a space with keys takes its turn even without frames, because write_close
    // supplies the content.
    if (sendable.is_empty() && !(run.close_mode && can_send_in(space_id))) return SpaceTurn::NextSpace;

    bool ack_eliciting = sendable.other;
    if (space_id == SpaceId::Data) run.pad_datagram_to_mtu |= config_->pad_datagrams();
    // A refused gate may still let one packet of nothing but ACKs out, as the first of
    // the call, in a space with its own keys.
    const bool ack_only_candidate = space.crypto.has_value() && space_id != SpaceId::Initial && sendable.acks &&
                                    !run.close_mode && !run.pad_datagram_to_mtu && run.num_datagrams == 0;
    // If other frames are waiting too, this starts out false and open_datagram may still turn it
    // on.
    bool ack_only = ack_only_candidate && (!ack_eliciting || run.pacing_blocked);
    if (run.pacing_blocked) {
      if (!ack_only) return SpaceTurn::NextSpace;
      ack_eliciting = false;
    }

    const crypto::PacketKey* key = local_packet_key(space_id);
    // Holds because sendable_frames and can_send_in both require keys before this point is
    // reached.
    assert(key != nullptr && "sending packets requires keys for the space");
    const std::size_t tag_len = key->tag_len();
    // Where the open packet will end once it is padded to its floor and its tag is added. With
    // 1200 bytes of capacity and a 16-byte tag, an end at 1000 leaves 200, at least 87 + 16 = 103,
    // so another packet fits; an end at 1100 leaves 100 and a new datagram is needed.
    const std::size_t buffer_end =
        run.builder ? std::max(run.buf.size(), run.builder->fill_floor) + run.builder->tag_len : run.buf.size();
    if (run.coalesce && run.buf_capacity >= buffer_end && run.buf_capacity - buffer_end >= MIN_PACKET_SPACE + tag_len) {
      finish_built_packet(run);
    } else {
      switch (open_datagram(run, space_id, ack_eliciting, ack_only, ack_only_candidate)) {
        case DatagramGate::Open: break;
        case DatagramGate::NextSpace: return SpaceTurn::NextSpace;
        case DatagramGate::Leave: return SpaceTurn::Leave;
      }
    }

    // RFC 9001 §4.9.1: a client drops its Initial keys once it sends a Handshake packet.
    if (is_client() && space_id == SpaceId::Handshake && spaces_[index(SpaceId::Initial)].crypto) {
      // Both branches above have finished any earlier Initial packet, so its keys are not needed
      // for sealing any more.
      discard_space(run.now, SpaceId::Initial);
    }
    if (prev_crypto_) prev_crypto_->update_unacked = false;

    run.builder = begin_packet(run.now, space_id, rem_cids_.active(), run.buf, run.buf_capacity, run.datagram_start,
                               ack_eliciting);
    if (!run.builder) {
      run.early_result = std::optional<Transmit>{};
      return SpaceTurn::Leave;
    }
    // A short-header packet runs to the end of its datagram, so nothing may be added behind it.
    run.coalesce = !run.builder->is_short_header;
    // Datagrams with a client's Initial packet, or a server's ack-eliciting one, must be expanded
    // (RFC 9000 §14.1).
    run.pad_datagram |= space_id == SpaceId::Initial && (is_client() || ack_eliciting);

    if (run.close_mode) return write_close(run, space_id);

    if (space_id == SpaceId::Data && !ack_only && run.num_datagrams == 1) {
      // The whole batch has one destination, so a response to another address is sent only from
      // the first datagram, and the call ends with it.
      if (auto response = path_responses_.pop_off_path(path_.remote)) {
        VLOG_TRACE(LOG_TARGET, "PATH_RESPONSE " + token_hex(response->first) + " (off-path)");
        put_path_frame(run.buf, frame::FrameType::PATH_RESPONSE, response->first);
        count(stats_.frames_sent.path_response);
        run.builder->pad_to(MIN_INITIAL_SIZE);
        spaces::SentFrames frames;
        frames.other_ack_eliciting = true;
        finish_and_track_packet(run.now, *run.builder, std::move(frames), run.buf);
        run.builder.reset();
        count_datagrams(stats_.udp_sent, 1, run.buf.size());
        run.early_result = Transmit{response->second, std::nullopt, run.buf.size(), std::nullopt, local_ip_};
        return SpaceTurn::Leave;
      }
    }

    spaces::SentFrames frames;
    // After a refusal only ACK frames are written; anything that elicits an acknowledgement would
    // have to obey the gate.
    if (ack_only) {
      populate_acks(run.now, receiving_ecn_, frames, space_id, run.buf);
    } else {
      frames = populate_packet(run.now, space_id, run.buf, run.builder->fill_limit, run.builder->full_number);
    }
    run.pad_datagram |= frames.needs_padding;
    if (frames.largest_acked) {
      // With the ACKs written, the delay timer has nothing left to wait for. Left running, it
      // would only ask for another ACK.
      space.pending_acks.on_acks_written();
      if (space_id == SpaceId::Data) timers_.stop(Timer::MaxAckDelay);
    }
    run.sent_frames = std::move(frames);
    // The exemption covers one packet, so the call does not go on to further datagrams.
    if (ack_only) return SpaceTurn::Leave;
  }
}

// Seals and tracks the open packet, if there is one. builder and sent_frames are cleared together
// so that the next packet cannot inherit the frames of this one.
void Connection::finish_built_packet(TransmitRun& run) {
  if (!run.builder) return;
  finish_and_track_packet(run.now, *run.builder, std::move(run.sent_frames), run.buf);
  run.last_packet_number = run.builder->full_number;
  run.builder.reset();
  run.sent_frames.reset();
}

// Passes the gates, closes the previous datagram and reserves room for the next. Leave keeps the
// previous packet open for finish_transmit to seal. ack_eliciting and ack_only are references
// because a refusal may reduce the caller's packet to ACKs.
Connection::DatagramGate Connection::open_datagram(TransmitRun& run, SpaceId space_id, bool& ack_eliciting,
                                                   bool& ack_only, bool ack_only_candidate) {
  using namespace transmit_detail;
  if (run.num_datagrams >= run.max_datagrams) return DatagramGate::Leave;

  // RFC 9000 §8: before validation at most three times what was received, counting the
  // datagrams of this call and, at its largest, the one about to be opened.
  if (path_.anti_amplification_blocked((run.num_datagrams + 1) * run.segment_size)) {
    VLOG_TRACE(LOG_TARGET, "blocked by anti-amplification");
    // Something other than the pacer is holding the data back, and the pacer is told so, just as
    // for a full congestion window below.
    path_.pacing.interrupt(run.now);
    return DatagramGate::Leave;
  }

  spaces::PacketSpace& space = space_mut(space_id);
  // Tail-loss probes pass the congestion window and the pacer.
  if ((ack_eliciting || run.pad_datagram_to_mtu) && space.probes_owed == 0) {
    congestion::Controller& controller = *path_.congestion;
    // The open packet enters the in-flight count only when it is finished, so its bytes are added
    // here. With 1200 of them, a 1200-byte segment and 10000 in flight, 12400 would exceed a
    // window of 12000 and is refused.
    const std::uint64_t untracked = run.builder ? run.buf_capacity - run.builder->header_encoding.start : 0;
    const std::uint64_t bytes_to_send = run.segment_size + untracked;
    const std::uint64_t window = controller.window();
    const std::uint64_t in_flight = path_.in_flight.bytes;
    if (congestion::sat_add(in_flight, bytes_to_send) > window) {
      if (space_id == SpaceId::Data) {
        record_refusal(run.now, transmission_observation::TransmissionRefusal::Congestion, bytes_to_send, std::nullopt);
      }
      controller.on_cwnd_limited();
      path_.pacing.interrupt(run.now);
      VLOG_TRACE(LOG_TARGET, "blocked by congestion control");
      run.congestion_blocked = true;
      // ACK-only packets are not subject to congestion control, so a candidate goes on without its
      // other frames.
      if (!ack_only_candidate) return DatagramGate::NextSpace;
      ack_only = true;
      ack_eliciting = false;
    }
    if (!ack_only) {
      const congestion::PacingDecision decision = controller.pacing_decision();
      const auto* fast = std::get_if<congestion::PacingDecision::WindowFast>(&decision.value);
      const Duration rtt = fast && fast->interval ? *fast->interval : path_.rtt.get();
      // Window left after the bytes in flight and the open packet: 12000 - 6000 - 1200 = 4800.
      // Both subtractions stop at zero.
      const std::uint64_t remaining = congestion::sat_sub(congestion::sat_sub(window, in_flight), untracked);
      if (const auto delay = path_.pacing.delay_with_remaining(rtt, bytes_to_send, path_.current_mtu(), window,
                                                               remaining, run.now)) {
        // Wakes the connection when the pacer expects to have enough credit.
        timers_.set(Timer::Pacing, *delay);
        if (space_id == SpaceId::Data) {
          record_refusal(run.now, transmission_observation::TransmissionRefusal::Pacing, bytes_to_send, *delay);
        }
        VLOG_TRACE(LOG_TARGET, "blocked by pacing");
        run.congestion_blocked = true;
        if (!ack_only_candidate) {
          run.pacing_blocked = true;
          // With nothing started, a later space may still have ACKs to send. Otherwise the batch
          // ends with what it has.
          return run.num_datagrams == 0 ? DatagramGate::NextSpace : DatagramGate::Leave;
        }
        ack_only = true;
        ack_eliciting = false;
      }
    }
  }

  if (run.builder) {
    PacketBuilder& builder = *run.builder;
    if (run.pad_datagram) builder.pad_to(MIN_INITIAL_SIZE);
    if (run.num_datagrams > 1 || run.pad_datagram_to_mtu) {
      // A batch holds datagrams of one size: a short one ends it rather than carrying much
      // padding, and so does a size-capped loss probe.
      const std::size_t unpadded = std::max(builder.fill_floor, run.buf.size()) - run.datagram_start + builder.tag_len;
      // With a 1200-byte segment, a datagram of 1190 is padded, since 1190 + 16 reaches 1200,
      // while one of 1180 ends the batch. The second test catches a probe whose capacity was
      // capped below the segment size and cannot be padded up to it.
      if ((unpadded + MAX_GSO_PADDING < run.segment_size && !run.pad_datagram_to_mtu) ||
          run.datagram_start + run.segment_size > run.buf_capacity) {
        VLOG_TRACE(LOG_TARGET, "GSO truncated by demand for " +
                                   std::to_string(congestion::sat_sub(run.segment_size, unpadded)) +
                                   " padding bytes or loss probe");
        return DatagramGate::Leave;
      }
      builder.pad_to(static_cast<std::uint16_t>(run.segment_size));
    }
    finish_built_packet(run);
    if (run.num_datagrams == 1) {
      // The first datagram's real size is the batch's segment size.
      run.segment_size = run.buf_capacity = run.buf.size();
      // The segment may have just become smaller, so what was sendable at full size is checked
      // again. Without this, a datagram could be opened for a frame that no longer fits.
      if (space_id == SpaceId::Data &&
          sendable_frames(SpaceId::Data, one_rtt_frame_room(run.segment_size)).is_empty()) {
        return DatagramGate::Leave;
      }
    }
  }

  std::size_t capacity = run.segment_size;
  if (space.probes_owed > 0) {
    // Each datagram opened uses up one owed probe. The cap gives the probe a better chance if the
    // path no longer carries full-size datagrams.
    --space.probes_owed;
    capacity = std::min<std::size_t>(capacity, MIN_INITIAL_SIZE);
  }
  run.buf_capacity += capacity;
  if (run.buf.capacity() < run.buf_capacity) {
    // Reserves for the whole batch at once, for example 10 datagrams of 1200 bytes, so that later
    // datagrams do not reallocate the buffer.
    run.buf.reserve(std::max(run.buf_capacity, run.buf.size() + run.max_datagrams * run.segment_size));
  }
  ++run.num_datagrams;
  run.coalesce = true;
  run.pad_datagram = false;
  // Valid only because the previous packet is already finished with its tag and padding; until
  // then buf.size() is not the real end of the datagram.
  run.datagram_start = run.buf.size();
  return DatagramGate::Open;
}

// Writes a close packet in each space with keys, since the peer may so far be able to read only
// one of them.
Connection::SpaceTurn Connection::write_close(TransmitRun& run, SpaceId space_id) {
  VLOG_TRACE(LOG_TARGET, "sending CONNECTION_CLOSE");
  const spaces::PacketSpace& space = spaces_[index(space_id)];
  if (!space.pending_acks.ranges().empty()) {
    // populate_acks needs a place to record the ACKs, but a close packet is not tracked, so the
    // record is dropped.
    spaces::SentFrames discarded;
    populate_acks(run.now, receiving_ecn_, discarded, space_id, run.buf);
  }
  const std::size_t fill_limit = run.builder->fill_limit;
  // If the ACKs left too little room, the packet goes out without the close frame.
  if (run.buf.size() + frame::CLOSE_MIN_SPACE < fill_limit) {
    frame::Close reason = frame::ConnectionClose{transport_error::Code::NO_ERROR, std::nullopt, {}};
    if (const auto* closed = std::get_if<state::Closed>(&state_.value)) {
      // RFC 9000 §10.2.3: an application close is not revealed before 1-RTT keys.
      reason = space_id == SpaceId::Data || std::holds_alternative<frame::ConnectionClose>(closed->reason)
                   ? closed->reason
                   : frame::Close{frame::ConnectionClose{transport_error::Code::APPLICATION_ERROR, std::nullopt, {}}};
    }
    frame::encode(reason, run.buf, fill_limit - run.buf.size());
    transmit_detail::count(stats_.frames_sent.connection_close);
  }
  // Close packets are never tracked.
  run.sent_frames.reset();
  // close_ is cleared only after the highest space has had its turn, so a call that ends earlier
  // tries again next time.
  if (space_id == highest_space_) {
    close_ = false;
    return SpaceTurn::Leave;
  }
  return SpaceTurn::NextSpace;
}

// The snapshot is taken before the refused bytes count as in flight. A deadline is given for
// pacing refusals only, as a full window has no known end.
void Connection::record_refusal(Instant now, transmission_observation::TransmissionRefusal kind,
                                std::uint64_t attempted, std::optional<Instant> deadline) {
  const congestion::Controller& controller = *path_.congestion;
  transmission_observation::TransmissionRefusalSnapshot snapshot;
  snapshot.at = now;
  snapshot.accepted_unacknowledged_stream_bytes = streams_.unacknowledged_bytes();
  snapshot.bytes_in_flight = path_.in_flight.bytes;
  snapshot.congestion_window = controller.window();
  snapshot.attempted_bytes = attempted;
  snapshot.model_rate_bytes_per_second = controller.pacing_decision().rate_bytes_per_second();
  snapshot.pacing_deadline = deadline;
  streams_.record_transmission_refusal(kind, snapshot);
}

// Seals the packet left open, reports the batch to the controller and records why sending stopped.
// Order matters: padding has to precede finish_built_packet, which sets the last_packet_number
// that on_sent reads.
void Connection::finish_transmit(TransmitRun& run) {
  using namespace transmit_detail;
  congestion::Controller& controller = *path_.congestion;
  if (run.builder) {
    if (run.pad_datagram) run.builder->pad_to(MIN_INITIAL_SIZE);
    // A size-capped loss probe is never padded beyond its cap.
    if (run.pad_datagram_to_mtu && run.buf_capacity >= run.datagram_start + run.segment_size) {
      run.builder->pad_to(static_cast<std::uint16_t>(run.segment_size));
    }
    finish_built_packet(run);
    // The controller hears once about the whole batch, under the number of its last packet.
    controller.on_sent(run.now, run.buf.size(), *run.last_packet_number);
    refresh_pacing(run.now);
  }

  const bool admission = streams_.admission_enabled();
  const bool pacing_writers = admission && streams_.blocked().pacing_limited_entries() > 0;
  // Writers waiting for pacing credit keep the pacer's tokens for themselves.
  auto writers_hold_pacer = [&] {
    return pacing_writers && (controller.pacing_decision().is_rate() || pacer_holds_for_writer());
  };
  if (run.buf.empty() && !run.congestion_blocked) {
    if (admission && streams_.blocked().pacing_limited_linked() > 0) path_.pacing.hold_for_waiting_writer();
    // An idle connection releases the pacer unless admitted writers are waiting for its credit.
    if (!writers_hold_pacer()) path_.pacing.interrupt(run.now);
  }

  if (!run.buf.empty() || run.congestion_blocked) {
    // Having sent or been refused means there was data, so the controller must not take the pause
    // for a lack of it.
    app_limited_ = AppLimitedState::NotAppLimited;
  } else if (writers_hold_pacer()) {
    // Writers are waiting for pacing credit, so the connection is not short of data and the
    // controller gets no idle signal.
    app_limited_ = AppLimitedState::IdlePending;
  } else {
    app_limited_ = AppLimitedState::AppLimited;
    controller.on_app_limited(path_.in_flight.bytes);
    controller.on_idle(run.now);
  }
  // Run again because sending has changed the amounts that the refresh at the start of the call
  // relied on.
  refresh_unsent_admission();
}

// Sends a PING padded to the size under test. It runs after finish_transmit, so neither the gates
// of open_datagram nor the controller's on_sent apply to it.
void Connection::send_mtu_probe(TransmitRun& run) {
  using namespace transmit_detail;
  const auto probe_size =
      path_.mtud.poll_transmit(run.now, packet_number_filter_.preview(spaces_[index(SpaceId::Data)]));
  if (!probe_size) return;
  run.buf.reserve(*probe_size);
  auto builder = begin_packet(run.now, SpaceId::Data, rem_cids_.active(), run.buf, *probe_size, 0, true);
  if (!builder) return;
  put_type(run.buf, frame::FrameType::PING);
  count(stats_.frames_sent.ping);
  if (peer_params_.min_ack_delay) {
    // Asks a peer that supports delayed acknowledgements to answer at once, so the result of the
    // probe is known sooner.
    put_type(run.buf, frame::FrameType::IMMEDIATE_ACK);
    count(stats_.frames_sent.immediate_ack);
  }
  builder->pad_to(*probe_size);
  spaces::SentFrames frames;
  // Marks the packet as ack-eliciting although it carries no data to repeat; its acknowledgement
  // or loss is the result of the probe.
  frames.other_ack_eliciting = true;
  finish_and_track_packet(run.now, *builder, std::move(frames), run.buf);
  count(stats_.path.mtu_probes_sent);
  // Set by hand because open_datagram was bypassed, and poll_transmit uses the number for its
  // statistics and the segment size.
  run.num_datagrams = 1;
  VLOG_TRACE(LOG_TARGET, "writing MTUD probe", {"probe_size", *probe_size});
}

}  // namespace veltra_proto::connection
