/*
 * Buffers unreliable datagrams in both directions and works out how large one may be. Outgoing
 * ones wait in a queue that keeps a running total of payload bytes, and write moves them into
 * packets one at a time. Incoming ones are held within a receive window, where the oldest give way
 * to new arrivals.
 */
#include "veltra_proto/connection/datagrams/datagrams.hpp"

#include <algorithm>
#include <string>

#include "congestion/arith.hpp"
#include "platform/log.hpp"
#include "veltra_proto/coding.hpp"

namespace veltra_proto::connection::datagrams {

namespace datagrams_detail {

// A DATAGRAM frame with length: type byte, length field, payload.
std::size_t framed_size(const frame::Datagram& datagram) {
  // A 63-byte payload needs a one-byte length and comes to 65 bytes; 100 bytes need a two-byte
  // length and come to 103.
  return 1 + varint_size(datagram.data.size()) + datagram.data.size();
}

// Header and frame bytes beyond the connection id and the tag: first byte 1, longest packet
// number 4, DATAGRAM type and longest length field 9.
constexpr std::size_t SHORT_PACKET_OVERHEAD = 1 + 4 + 9;
// Used while no keys exist yet; the AEAD ciphers used with QUIC have 16-byte tags.
constexpr std::size_t DEFAULT_TAG_LEN = 16;

}  // namespace datagrams_detail

// bytes_ is the sum of the queued payloads without frame headers. Each method that adds or removes
// an entry has to keep it in step.
void DatagramBuffer::push_back(frame::Datagram datagram) {
  bytes_ += datagram.data.size();
  queue_.push_back(std::move(datagram));
}

void DatagramBuffer::push_front(frame::Datagram datagram) {
  bytes_ += datagram.data.size();
  queue_.push_front(std::move(datagram));
}

std::optional<frame::Datagram> DatagramBuffer::pop_front() {
  if (queue_.empty()) return std::nullopt;
  frame::Datagram datagram = std::move(queue_.front());
  queue_.pop_front();
  bytes_ -= datagram.data.size();
  return datagram;
}

bool DatagramBuffer::can_send_1rtt(std::size_t bytes) const {
  return !queue_.empty() && datagrams_detail::framed_size(queue_.front()) <= bytes;
}

// The limit is exclusive: at 1200, a 1200-byte payload is dropped and one of 1199 stays. The
// predicate runs once per entry, so adjusting bytes_ inside it counts each dropped payload once.
void DatagramBuffer::drop_oversized(std::size_t limit) {
  std::erase_if(queue_, [&](const frame::Datagram& datagram) {
    if (datagram.data.size() < limit) return false;
    VLOG_TRACE(DATAGRAMS_LOG_TARGET, "dropping " + std::to_string(datagram.data.size()) +
                                         " byte datagram violating " + std::to_string(limit) + " byte limit");
    bytes_ -= datagram.data.size();
    return true;
  });
}

// Charging a fixed overhead per entry keeps a flood of empty datagrams from growing the queue
// without limit.
std::size_t DatagramState::receive_charge() const {
  return congestion::sat_add(recv_buffered, congestion::sat_mul(PER_DATAGRAM_OVERHEAD, incoming.size()));
}

std::expected<bool, TransportError> DatagramState::received(frame::Datagram datagram,
                                                            std::optional<std::size_t> window) {
  if (!window) return std::unexpected(TransportError::PROTOCOL_VIOLATION("unexpected DATAGRAM frame"));
  const std::size_t cost = congestion::sat_add(datagram.data.size(), PER_DATAGRAM_OVERHEAD);
  // Checked before anything is dropped, so the loop below always ends: an empty queue leaves room
  // for any cost up to the window.
  if (cost > *window) return std::unexpected(TransportError::PROTOCOL_VIOLATION("oversized datagram"));
  // Taken before stale entries are dropped. The result is true only if nothing was waiting on
  // arrival, so the caller can tell when a reader has to be woken.
  const bool was_empty = incoming.empty();
  // The oldest go first, never the new one.
  while (congestion::sat_add(receive_charge(), cost) > *window && !incoming.empty()) {
    VLOG_DEBUG(DATAGRAMS_LOG_TARGET, "dropping stale datagram");
    recv_buffered -= incoming.front().data.size();
    incoming.pop_front();
  }
  recv_buffered += datagram.data.size();
  incoming.push_back(std::move(datagram));
  return was_empty;
}

bool DatagramState::write(std::vector<std::uint8_t>& packet, std::size_t max_size) {
  auto datagram = outgoing.pop_front();
  if (!datagram) return false;
  // The limit is inclusive: a 1100-byte packet with a limit of 1200 still takes a 97-byte payload,
  // framed as 1 + 2 + 97 = 100. One that does not fit returns to the front and keeps its turn.
  if (packet.size() + datagrams_detail::framed_size(*datagram) > max_size) {
    outgoing.push_front(std::move(*datagram));
    return false;
  }
  VLOG_TRACE(DATAGRAMS_LOG_TARGET, "DATAGRAM", {"len", datagram->data.size()});
  datagram->encode(true, packet);
  return true;
}

// Gives the largest payload that suits both the path and the peer, or nothing if the peer takes no
// datagrams. An MTU of 1200, an 8-byte id and a 16-byte tag leave 1200 - 8 - 16 - 14 = 1162. The
// peer's limit covers the whole frame, so the header bound is taken off it. Saturation turns
// limits that are too small into 0.
std::optional<std::size_t> max_datagram_size(std::optional<VarInt> peer_max_datagram_frame_size,
                                             std::uint16_t path_mtu, std::size_t remote_cid_len,
                                             std::size_t tag_len) {
  if (!peer_max_datagram_frame_size) return std::nullopt;
  const std::uint64_t path_budget =
      congestion::sat_sub(path_mtu, remote_cid_len + tag_len + datagrams_detail::SHORT_PACKET_OVERHEAD);
  const std::uint64_t peer_budget =
      congestion::sat_sub(peer_max_datagram_frame_size->into_inner(), frame::DATAGRAM_HEADER_SIZE_BOUND);
  return static_cast<std::size_t>(std::min(path_budget, peer_budget));
}

// 1-RTT keys take precedence over 0-RTT keys once both exist.
std::size_t datagram_tag_len(const crypto::PacketKey* one_rtt, const crypto::PacketKey* zero_rtt) {
  if (one_rtt) return one_rtt->tag_len();
  if (zero_rtt) return zero_rtt->tag_len();
  return datagrams_detail::DEFAULT_TAG_LEN;
}

}  // namespace veltra_proto::connection::datagrams
