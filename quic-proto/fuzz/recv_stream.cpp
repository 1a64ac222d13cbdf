// Feeds one receive stream arbitrary STREAM and RESET_STREAM frames and reads between
// them, checking that every byte read is the byte sent at that offset, that no offset is
// delivered twice, and that the memory the stream keeps stays within its bounds.
//
// Input: records of 8 bytes: offset (3 bytes, scaled by the top bits of the flags), length
// (2 bytes, at most 4,095), payload overhead (1 byte), flags (1 byte), read size (1 byte).

#include <cstddef>
#include <cstdint>
#include <vector>

#include "veltra_proto/connection/streams/recv.hpp"
#include "veltra_proto/range_set/btree_range_set.hpp"

using namespace veltra_proto;
using veltra_proto::connection::streams::Assembler;
using veltra_proto::connection::streams::Recv;

namespace recv_stream_fuzz {

constexpr std::uint64_t STREAM_WINDOW = 1 << 22;
constexpr std::uint64_t CONNECTION_WINDOW = 1 << 23;

std::uint8_t byte_at(std::uint64_t offset) {
  return static_cast<std::uint8_t>((offset * 131) ^ (offset >> 8));
}

void check(bool condition) {
  if (!condition) __builtin_trap();
}

struct Reader {
  bool ordered = true;
  RangeSet delivered;
  std::uint64_t next_ordered = 0;

  void drain(Recv& recv, std::size_t max_length) {
    Assembler& assembler = recv.assembler();
    while (auto chunk = assembler.read(max_length, ordered)) {
      check(!chunk->bytes.empty() || max_length == 0);
      if (chunk->bytes.empty()) return;
      const Range range{chunk->offset, chunk->offset + chunk->bytes.size()};
      if (ordered) check(chunk->offset == next_ordered);
      next_ordered = range.end;
      // Nothing is handed out twice.
      auto replace = delivered.replace(range);
      check(!replace.next().has_value());
      for (std::size_t i = 0; i < chunk->bytes.size(); ++i)
        check(chunk->bytes[i] == byte_at(chunk->offset + i));
    }
  }
};

void check_bounds(const Assembler& a) {
  const std::uint64_t unread = a.end() - std::min(a.end(), a.bytes_consumed());
  const std::size_t unique = std::min<std::size_t>(a.buffered(), unread);
  check(a.allocated() <= unique + std::max(unique * 3 / 2, Assembler::MIN_OVER_ALLOCATION));
  check(a.pieces() < Assembler::DEFRAGMENT_PIECES);
  check(unique <= STREAM_WINDOW);
}

}  // namespace recv_stream_fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace recv_stream_fuzz;
  Recv recv(STREAM_WINDOW);
  Reader reader;
  std::uint64_t received = 0;
  for (std::size_t at = 0; at + 8 <= size && recv.receiving(); at += 8) {
    const std::uint8_t* r = data + at;
    const std::uint8_t flags = r[6];
    const std::uint64_t scale = (flags >> 5) == 7 ? 40 : (flags >> 5);  // 7: far beyond any window
    const std::uint64_t offset = ((std::uint64_t{r[0]} << 16) | (std::uint64_t{r[1]} << 8) | r[2]) << scale;
    const std::size_t length = ((std::size_t{r[3]} << 8) | r[4]) & 0x0fff;
    const std::size_t overhead = r[5];
    const std::size_t read_size = r[7] == 0 ? SIZE_MAX : std::size_t{r[7]} * 16;

    if ((flags & 0x0c) == 0x0c) {
      // A RESET_STREAM with the final size taken from the offset.
      if (!recv.reset(VarInt::from_u32(1), offset, received, CONNECTION_WINDOW)) return 0;
      check(recv.assembler().buffered() == 0);
      continue;
    }
    std::vector<std::uint8_t> payload(overhead + length);
    for (std::size_t i = 0; i < length; ++i) payload[overhead + i] = byte_at(offset + i);
    const platform::Bytes packet = platform::Bytes::from_vector(std::move(payload));
    const frame::Stream stream{StreamId(1), offset, (flags & 0x01) != 0, *packet.slice(overhead, length)};
    auto ingested = recv.ingest(stream, overhead + length, received, CONNECTION_WINDOW);
    if (!ingested) return 0;  // the connection would close
    received += ingested->new_bytes;
    check(received <= CONNECTION_WINDOW);
    check(recv.end() <= STREAM_WINDOW);
    check_bounds(recv.assembler());

    if ((flags & 0x02) != 0 && reader.ordered) {
      check(!recv.assembler().ensure_ordering(false));
      reader.ordered = false;
    }
    if ((flags & 0x10) != 0) {
      reader.drain(recv, read_size);
      check_bounds(recv.assembler());
    }
  }
  reader.drain(recv, SIZE_MAX);
  // With every byte up to the final size received, everything was read.
  if (const auto final_size = recv.final_size(); final_size && recv.receiving()) {
    RangeSet all;
    if (*final_size > 0) all.insert({0, *final_size});
    if (reader.delivered == all) check(recv.assembler().buffered() == 0);
  }
  return 0;
}
