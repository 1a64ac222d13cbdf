#pragma once
// Unreliable datagrams (RFC 9221): the bounded queue of received payloads, the queue of
// outgoing ones, how large a datagram may be on the current path, and writing them into
// packets.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <optional>
#include <string_view>
#include <vector>

#include "veltra_proto/crypto/keys.hpp"
#include "veltra_proto/frame/frame.hpp"
#include "veltra_proto/transport_error.hpp"
#include "veltra_proto/varint.hpp"

namespace veltra_proto::connection::datagrams {

inline constexpr std::string_view DATAGRAMS_LOG_TARGET = "veltra_proto::connection::datagrams";

// Outgoing datagrams, oldest first, with their payload byte total.
class DatagramBuffer {
 public:
  void push_back(frame::Datagram datagram);
  // The oldest datagram is not overtaken: a writer that cannot fit it puts it back.
  void push_front(frame::Datagram datagram);
  std::optional<frame::Datagram> pop_front();
  // Whether the oldest datagram, with its type byte and length field, fits into bytes.
  bool can_send_1rtt(std::size_t bytes) const;
  // Removes every datagram whose payload is not below limit; the rest keep their order.
  void drop_oversized(std::size_t limit);

  std::size_t bytes() const { return bytes_; }
  std::size_t size() const { return queue_.size(); }
  bool empty() const { return queue_.empty(); }
  const std::deque<frame::Datagram>& queue() const { return queue_; }

 private:
  std::deque<frame::Datagram> queue_;
  std::size_t bytes_ = 0;
};

struct DatagramState {
  // What a queued received datagram costs beyond its payload.
  static constexpr std::size_t PER_DATAGRAM_OVERHEAD = 32;

  // Queues a received datagram within the receive window, dropping the oldest queued ones
  // to make room. True when the queue was empty before (one arrival event covers a burst).
  std::expected<bool, TransportError> received(frame::Datagram datagram, std::optional<std::size_t> window);
  // Moves the oldest outgoing datagram into the packet (a DATAGRAM frame with length) when
  // it fits below max_size; true when it did.
  bool write(std::vector<std::uint8_t>& packet, std::size_t max_size);
  // After the path MTU shrank: drops outgoing datagrams that no longer fit.
  void drop_oversized(std::size_t limit) { outgoing.drop_oversized(limit); }

  // The charge of the receive queue: payloads plus the per-datagram overhead, saturating.
  std::size_t receive_charge() const;

  std::deque<frame::Datagram> incoming;
  std::size_t recv_buffered = 0;
  DatagramBuffer outgoing;
  // An application send was turned away; cleared when datagrams are next written.
  bool send_blocked = false;
};

// The largest datagram payload the peer accepts and the current path carries; none when the
// peer sent no max_datagram_frame_size. The budget assumes a short header with the longest
// packet number and a DATAGRAM frame with the longest length field.
std::optional<std::size_t> max_datagram_size(std::optional<VarInt> peer_max_datagram_frame_size,
                                             std::uint16_t path_mtu, std::size_t remote_cid_len,
                                             std::size_t tag_len);

// The AEAD tag length of 1-RTT packets: from the 1-RTT key when there is one, else the 0-RTT
// key, else 16.
std::size_t datagram_tag_len(const crypto::PacketKey* one_rtt, const crypto::PacketKey* zero_rtt);

}  // namespace veltra_proto::connection::datagrams
