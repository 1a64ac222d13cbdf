#pragma once
// Reassembly of one byte stream (a QUIC stream or a space's CRYPTO data) from frames that
// arrive in any order, overlapping or repeated. Received data stays a slice of the datagram
// that carried it until memory use says otherwise: when the bytes pinned by buffered
// pieces exceed max(1.5 × the unique buffered bytes, 32 KiB), or 2,049 pieces are held,
// the pieces are copied into compact storage. A peer that leaves 1,025 or more gaps even
// after that is refused.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "platform/bytes.hpp"
#include "veltra_proto/range_set/btree_range_set.hpp"

namespace veltra_proto::connection::streams {

using platform::Bytes;

// Data handed to the reader, at its stream offset.
struct Chunk {
  std::uint64_t offset = 0;
  Bytes bytes;
  friend bool operator==(const Chunk&, const Chunk&) = default;
};

// An ordered read was asked of an assembler that already served an unordered one.
struct IllegalOrderedRead {
  friend bool operator==(IllegalOrderedRead, IllegalOrderedRead) = default;
};

class Assembler {
 public:
  // Memory bounds (see the file comment).
  static constexpr std::size_t MIN_OVER_ALLOCATION = 32'768;
  static constexpr std::size_t DEFRAGMENT_PIECES = 2'049;
  static constexpr std::size_t MAX_PIECES_AFTER_DEFRAGMENT = 1'025;
  // Room for pieces a reinitialized assembler keeps for its next stream; a stream that
  // needed more gives its storage back.
  static constexpr std::size_t MAX_KEPT_PIECE_CAPACITY = 16;

  struct Buffer {
    std::uint64_t offset = 0;
    Bytes bytes;
    // Bytes of the allocation these bytes keep alive (the received datagram's payload).
    std::size_t allocation_size = 0;
    // The piece has its own compact storage.
    bool defragmented = false;

    std::uint64_t end() const { return offset + bytes.size(); }
  };

  // Adds data at offset; allocation_size is what the bytes keep alive. True when the insert
  // is refused for leaving too many gaps (the data stays; the caller closes the connection).
  [[nodiscard]] bool insert(std::uint64_t offset, Bytes bytes, std::size_t allocation_size);

  // Switches to the requested mode before a read. Unordered reading is for good: an ordered
  // read after it fails.
  std::optional<IllegalOrderedRead> ensure_ordering(bool ordered);

  // The next piece of at most max_length bytes: in ordered mode the one at the read offset
  // (none at a gap), otherwise any buffered piece.
  std::optional<Chunk> read(std::size_t max_length, bool ordered);

  // Drops all buffered data, keeping the heap's storage for reuse.
  void clear();
  // Back to a fresh ordered assembler at offset 0, keeping the heap's storage while it is
  // small.
  void reinitialize();

  std::uint64_t bytes_consumed() const { return bytes_consumed_; }
  std::uint64_t end() const { return end_; }
  std::size_t buffered() const { return buffered_; }
  std::size_t allocated() const { return allocated_; }
  std::size_t pieces() const { return heap_.size(); }
  std::size_t piece_capacity() const { return heap_.capacity(); }
  bool ordered() const { return !received_ranges_.has_value(); }

 private:
  void push(Buffer buffer);
  void pop();
  void sift_down(std::size_t index);
  void sift_up(std::size_t index);
  // Removes the top piece's first n bytes.
  void advance_top(std::size_t n);
  void defragment();
  bool over_limits() const;

  std::vector<Buffer> heap_;
  // Which pieces a defragmentation keeps as they are; kept to reuse its storage.
  std::vector<bool> compact_scratch_;
  // Present once reading is unordered: every offset ever received.
  std::optional<RangeSet> received_ranges_;
  std::size_t buffered_ = 0;
  std::size_t allocated_ = 0;
  std::uint64_t bytes_consumed_ = 0;
  std::uint64_t end_ = 0;
};

}  // namespace veltra_proto::connection::streams
