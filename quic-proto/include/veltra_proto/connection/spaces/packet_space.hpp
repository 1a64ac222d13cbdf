#pragma once
// Everything kept per packet-number space (RFC 9000 §12.3): keys, packet numbers, the
// packets sent and not yet settled, the frames owed, and the acknowledgement state of
// received packets.

#include <cstdint>
#include <map>
#include <optional>
#include <utility>
#include <vector>

#include "platform/clock.hpp"
#include "veltra_proto/connection/spaces/duplicate_window.hpp"
#include "veltra_proto/connection/spaces/pending_acks.hpp"
#include "veltra_proto/connection/spaces/retransmits.hpp"
#include "veltra_proto/connection/lost_packets/adaptive_loss_recovery.hpp"
#include "veltra_proto/connection/spaces/sent_packet.hpp"
#include "veltra_proto/connection/streams/assembler.hpp"
#include "veltra_proto/crypto/keys.hpp"
#include "veltra_proto/deep_copy.hpp"
#include "veltra_proto/frame/frame.hpp"

namespace veltra_proto::connection::spaces {

struct PacketSpace {
  // Non-ack-eliciting packets sent after the latest ack-eliciting one beyond this many make
  // the oldest of them forgotten, so at most this many plus one stay recorded.
  static constexpr std::uint64_t MAX_NON_ELICITING_TAIL = 1000;

  explicit PacketSpace(Instant now) : largest_acked_send_time(now) {}

  // The next packet number; counts toward the packets sent under the current keys.
  std::uint64_t take_packet_number();

  // Removes the record of a sent packet.
  std::optional<SentPacket> take(std::uint64_t number);

  // Records a packet just sent. A long tail of non-ack-eliciting packets makes the oldest
  // of them forgotten: that one is returned, for the caller to remove from in-flight.
  std::optional<std::pair<std::uint64_t, SentPacket>> record_sent(std::uint64_t number, SentPacket packet);

  // Makes sure an owed probe carries something: pending frames, the frames of the oldest
  // packet that has any, or else a PING (or the IMMEDIATE_ACK when one was requested).
  template <class CanSendCredit>
  void maybe_queue_probe(bool request_immediate_ack, CanSendCredit&& can_send_credit) {
    if (probes_owed == 0) return;
    if (request_immediate_ack) immediate_ack_owed = true;
    if (!pending.is_empty(can_send_credit)) return;
    for (auto& [number, packet] : sent_packets) {
      if (packet.retransmits.is_empty(can_send_credit)) continue;
      pending |= std::move(*packet.retransmits.take());
      return;
    }
    if (!immediate_ack_owed) ping_owed = true;
  }

  // Takes out every packet recorded as sent that the ACK's ranges cover, appending them in
  // ascending order: the newly acknowledged packets.
  void take_newly_acked(const frame::Ack& ack, std::vector<std::pair<std::uint64_t, SentPacket>>& out);

  // Packet and header protection keys; none before they are installed and after discard.
  DeepCopy<std::optional<crypto::Keys>> crypto;
  DuplicateWindow dedup;
  Retransmits pending;
  // The peer's CRYPTO bytes of this space, reassembled; its bytes_consumed() is the count
  // already read.
  streams::Assembler crypto_stream;
  // Offset of the next CRYPTO byte this side sends.
  std::uint64_t crypto_offset = 0;
  PendingAcks pending_acks;
  // Always below 2^62.
  std::uint64_t next_packet_number = 0;
  // Largest number received and authenticated; 0 before any.
  std::uint64_t largest_received_packet = 0;
  std::optional<std::uint64_t> largest_acked_packet;
  Instant largest_acked_send_time;
  std::uint64_t last_ack_eliciting_number = 0;
  // Non-ack-eliciting packets sent after that one and still recorded.
  std::uint64_t non_eliciting_tail_count = 0;
  std::map<std::uint64_t, SentPacket> sent_packets;
  frame::EcnCounts ecn_received_counts;
  // What the peer last reported.
  frame::EcnCounts ecn_peer_counts;
  std::optional<Instant> loss_time;
  std::optional<Instant> last_ack_eliciting_time;
  std::uint32_t probes_owed = 0;
  bool ping_owed = false;
  bool immediate_ack_owed = false;
  std::uint64_t packets_under_current_keys = 0;
  // next_packet_number when the current path began: packets below it were sent on an
  // earlier path.
  std::uint64_t path_start_packet_number = 0;
  // Loss thresholds that widen after spurious losses, when configured.
  std::optional<lost_packets::AdaptiveLossRecovery> adaptive_loss;

 private:
  using SentNode = std::map<std::uint64_t, SentPacket>::node_type;
  // At most this many nodes of sent_packets wait to be reused.
  static constexpr std::size_t MAX_SPARE_NODES = 32;
  // Nodes of sent_packets whose packets were acknowledged, reused by the next packets
  // recorded: a bulk sender records one packet and settles another for every packet it
  // sends. A copy of the space starts without any.
  struct SpareNodes {
    SpareNodes() = default;
    SpareNodes(const SpareNodes&) {}
    SpareNodes& operator=(const SpareNodes&) {
      nodes.clear();
      return *this;
    }
    SpareNodes(SpareNodes&&) = default;
    SpareNodes& operator=(SpareNodes&&) = default;
    ~SpareNodes() = default;
    std::vector<SentNode> nodes;
  };

  // A packet left the record: the non-eliciting tail shrinks when it was part of it.
  void on_removed(std::uint64_t number, const SentPacket& packet);

  SpareNodes spare_;
};

}  // namespace veltra_proto::connection::spaces
