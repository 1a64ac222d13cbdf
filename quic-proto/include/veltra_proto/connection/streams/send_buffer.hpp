#pragma once
// Every byte the application wrote to one stream, kept until the peer acknowledges it,
// with what has been sent once, what was acknowledged out of order and what was lost and
// must be sent again.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <vector>

#include "platform/bytes.hpp"
#include "veltra_proto/range_set/btree_range_set.hpp"

namespace veltra_proto::connection::streams {

using platform::Bytes;

// A byte range for a STREAM frame, and whether the frame must carry an explicit length
// (it will not fill the rest of the packet).
struct TransmitRange {
  Range range;
  bool encode_length = false;
  friend bool operator==(const TransmitRange&, const TransmitRange&) = default;
};

class SendBuffer {
 public:
  // About three full packets.
  static constexpr std::size_t PREFETCH_AHEAD = 4096;

  void write(Bytes data);

  // The next range to send in a frame whose offset, length and data must fit max_len bytes
  // (the room after the frame's type byte and stream id; always above 16): lost ranges
  // first, then new data. A frame never mixes data sent before a rewind with data never
  // sent. The range may be empty.
  TransmitRange poll_transmit(std::size_t max_len);

  // The peer acknowledged a range; acknowledged prefixes are released.
  void ack(Range range);
  // A range was declared lost.
  void retransmit(Range range) {
    if (!range.empty()) retransmits_.insert(range);
  }
  // Everything sent so far is to be sent again (0-RTT data after a Retry).
  void rewind();

  // Appends the bytes of range (which must lie in unacknowledged data) to out.
  void copy_range(Range range, std::vector<std::uint8_t>& out) const;
  // Asks the processor to fetch the PREFETCH_AHEAD bytes from `end` on, where the next
  // packets' data begins, each line once. Data waits in the buffer for as long as the send
  // window takes to drain and has left the caches by then; fetched while the current
  // packet is sealed and sent, it no longer stalls the next packet's copy line by line, and
  // a 4 KiB page boundary stops the processor's own prefetching.
  void prefetch_after(std::uint64_t end);

  std::uint64_t offset() const { return offset_; }
  std::uint64_t unsent() const { return unsent_; }
  std::uint64_t highest_unsent() const { return highest_unsent_; }
  // Every byte below it has been put into a frame at least once.
  std::uint64_t first_sent_end() const { return unsent_ > highest_unsent_ ? unsent_ : highest_unsent_; }
  // Written but never sent.
  std::uint64_t never_sent() const { return offset_ - first_sent_end(); }
  std::uint64_t acked_base() const { return offset_ - unacked_total_; }
  std::uint64_t unacked_total() const { return unacked_total_; }
  // Unacknowledged bytes, leaving out ranges acknowledged above the acknowledged prefix.
  std::uint64_t unacked_bytes() const { return unacked_total_ - acked_above_base_; }
  bool has_unsent() const { return unsent_ != offset_; }
  bool has_retransmits() const { return !retransmits_.empty(); }
  // Bytes to be sent again: lost ranges or data rewound.
  bool has_resend() const { return !retransmits_.empty() || unsent_ < highest_unsent_; }
  const RangeSet& retransmits() const { return retransmits_; }
  const RangeSet& acks() const { return acks_; }
  std::size_t segments() const { return segments_.size(); }

 private:
  struct Segment {
    std::uint64_t offset;
    Bytes bytes;
  };
  void release_to(std::uint64_t new_base);
  std::deque<Segment>::const_iterator segment_holding(std::uint64_t offset) const;

  std::deque<Segment> segments_;
  std::uint64_t unacked_total_ = 0;
  std::uint64_t offset_ = 0;
  std::uint64_t unsent_ = 0;
  std::uint64_t highest_unsent_ = 0;
  RangeSet acks_;
  std::uint64_t acked_above_base_ = 0;  // total length of acks_
  std::uint64_t prefetched_end_ = 0;    // prefetch_after has asked for everything below
  // Segments released from the front so far, and the segment the last lookup found, counted
  // from the first segment ever written: a stream is framed in order, so the next lookup
  // almost always finds its segment there or just after it.
  std::uint64_t released_segments_ = 0;
  mutable std::uint64_t last_found_ = 0;
  RangeSet retransmits_;
};

}  // namespace veltra_proto::connection::streams
