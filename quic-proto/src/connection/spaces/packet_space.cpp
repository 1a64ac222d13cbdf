/*
 * Keeps the sent packets of one packet number space, ordered by number, from sending until they
 * are acknowledged or forgotten. Packets that are not ack-eliciting may never be acknowledged, so
 * the run of them after the last ack-eliciting packet is bounded. Map nodes freed by
 * acknowledgements are reused for new packets.
 */
#include "veltra_proto/connection/spaces/packet_space.hpp"

#include <algorithm>
#include <cassert>
#include <iterator>

#include "veltra_proto/coding.hpp"

namespace veltra_proto::connection::spaces {

std::uint64_t PacketSpace::take_packet_number() {
  assert(next_packet_number < VARINT_MAX);
  const std::uint64_t number = next_packet_number++;
  ++packets_under_current_keys;
  return number;
}

std::optional<SentPacket> PacketSpace::take(std::uint64_t number) {
  auto it = sent_packets.find(number);
  if (it == sent_packets.end()) return std::nullopt;
  SentPacket packet = std::move(it->second);
  sent_packets.erase(it);
  on_removed(number, packet);
  return packet;
}

void PacketSpace::on_removed(std::uint64_t number, const SentPacket& packet) {
  // Only packets above the last ack-eliciting one belong to the counted tail; removing an earlier
  // one must leave the count alone.
  if (!packet.ack_eliciting && number > last_ack_eliciting_number && non_eliciting_tail_count > 0) {
    --non_eliciting_tail_count;
  }
}

// Returns the packet pushed out to make room, if there was one, so that the caller can account for
// it.
std::optional<std::pair<std::uint64_t, SentPacket>> PacketSpace::record_sent(std::uint64_t number,
                                                                             SentPacket packet) {
  std::optional<std::pair<std::uint64_t, SentPacket>> forgotten;
  if (packet.ack_eliciting) {
    // An ack-eliciting packet ends the tail: what was sent before it no longer counts.
    non_eliciting_tail_count = 0;
    last_ack_eliciting_number = number;
  } else if (auto oldest = sent_packets.upper_bound(last_ack_eliciting_number);
             non_eliciting_tail_count > MAX_NON_ELICITING_TAIL && oldest != sent_packets.end()) {
    // The oldest of the tail makes room; the tail count stays as it is.
    forgotten.emplace(oldest->first, std::move(oldest->second));
    sent_packets.erase(oldest);
  } else {
    ++non_eliciting_tail_count;
  }
  // The paths below insert at the end, which suits only a number above all those stored.
  if (!sent_packets.empty() && number <= sent_packets.rbegin()->first) {
    sent_packets.insert_or_assign(number, std::move(packet));
  } else if (!spare_.nodes.empty()) {
    // Numbers only grow: the new packet goes last, into a node an acknowledgement freed.
    SentNode node = std::move(spare_.nodes.back());
    spare_.nodes.pop_back();
    // A node's key may be changed only while it is outside the map.
    node.key() = number;
    node.mapped() = std::move(packet);
    sent_packets.insert(sent_packets.end(), std::move(node));
  } else {
    sent_packets.emplace_hint(sent_packets.end(), number, std::move(packet));
  }
  return forgotten;
}

// Appends the newly acknowledged packets in ascending order and leaves earlier entries of out in
// place. Ranges 8-9 and 3-4 are collected as 9, 8, 4, 3 and reversed to 3, 4, 8, 9.
void PacketSpace::take_newly_acked(const frame::Ack& ack, std::vector<std::pair<std::uint64_t, SentPacket>>& out) {
  const std::size_t first = out.size();
  // Ranges come highest first: take each one downwards, then turn the whole run around.
  auto ranges = ack.iter();
  while (auto range = ranges.next()) {
    // The end of a range is exclusive, so the walk starts just below it. Extracting a node leaves
    // this iterator valid.
    auto above = sent_packets.lower_bound(range->end);
    while (above != sent_packets.begin()) {
      const auto it = std::prev(above);
      if (it->first < range->start) break;
      SentNode node = sent_packets.extract(it);
      on_removed(node.key(), node.mapped());
      out.emplace_back(node.key(), std::move(node.mapped()));
      if (spare_.nodes.size() < MAX_SPARE_NODES) spare_.nodes.push_back(std::move(node));
    }
  }
  std::reverse(out.begin() + static_cast<std::ptrdiff_t>(first), out.end());
}

}  // namespace veltra_proto::connection::spaces
