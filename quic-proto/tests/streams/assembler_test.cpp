// Reassembly against a plain model: the bytes read back are the bytes sent, whatever the
// order, overlap and repetition of the segments, and the memory bounds hold after every
// insert.

#include "veltra_proto/connection/streams/assembler.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

namespace veltra_proto::connection::streams {
namespace {

struct Segment {
  std::uint64_t offset;
  std::size_t length;
};

std::vector<std::uint8_t> pattern(std::size_t size, std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::vector<std::uint8_t> out(size);
  for (auto& b : out) b = static_cast<std::uint8_t>(rng());
  return out;
}

// The segment's bytes as a slice of a larger "datagram", so that allocation sizes are real.
Bytes datagram_slice(const std::vector<std::uint8_t>& data, Segment s, std::size_t overhead) {
  std::vector<std::uint8_t> datagram(overhead);
  datagram.insert(datagram.end(), data.begin() + s.offset, data.begin() + s.offset + s.length);
  return *Bytes::from_vector(std::move(datagram)).slice_from(overhead);
}

void expect_bounds(const Assembler& a) {
  const std::uint64_t unread = a.end() - std::min(a.end(), a.bytes_consumed());
  const std::size_t unique = std::min<std::size_t>(a.buffered(), unread);
  EXPECT_LE(a.allocated(), unique + std::max(unique * 3 / 2, Assembler::MIN_OVER_ALLOCATION));
  EXPECT_LT(a.pieces(), Assembler::DEFRAGMENT_PIECES);
}

// Random segments covering [0, size) at least once, with overlaps and duplicates, shuffled.
std::vector<Segment> scrambled_segments(std::size_t size, std::size_t max_length, std::mt19937_64& rng) {
  std::vector<Segment> segments;
  for (std::uint64_t at = 0; at < size;) {
    const std::size_t length = std::min<std::size_t>(size - at, 1 + rng() % max_length);
    segments.push_back({at, length});
    at += length;
  }
  const std::size_t extra = segments.size() / 2;
  for (std::size_t i = 0; i < extra; ++i) {
    const std::uint64_t at = rng() % size;
    segments.push_back({at, std::min<std::size_t>(size - at, rng() % (2 * max_length))});
  }
  std::shuffle(segments.begin(), segments.end(), rng);
  return segments;
}

// Odd seeds send full-size segments; even seeds send small segments in full-size datagrams,
// which makes the over-allocation bound defragment often.
struct Shape {
  std::size_t max_segment;
  std::size_t max_overhead;
};
Shape shape_for(std::uint64_t seed) {
  return seed % 2 == 1 ? Shape{1'500, 64} : Shape{100, 1'200};
}

TEST(Assembler, OrderedReadsMatchTheModelUnderAnyArrivalOrder) {
  for (std::uint64_t seed = 1; seed <= 40; ++seed) {
    std::mt19937_64 rng(seed);
    const Shape shape = shape_for(seed);
    const std::size_t size = 1 + rng() % (shape.max_segment * 130);
    const auto data = pattern(size, seed);
    Assembler assembler;
    std::vector<std::uint8_t> read;
    for (const Segment& s : scrambled_segments(size, shape.max_segment, rng)) {
      const std::size_t overhead = rng() % shape.max_overhead;
      ASSERT_FALSE(assembler.insert(s.offset, datagram_slice(data, s, overhead), s.length + overhead));
      expect_bounds(assembler);
      if (rng() % 3 == 0) {
        while (auto chunk = assembler.read(1 + rng() % 2000, true)) {
          ASSERT_EQ(chunk->offset, read.size());
          read.insert(read.end(), chunk->bytes.view().begin(), chunk->bytes.view().end());
        }
      }
    }
    while (auto chunk = assembler.read(SIZE_MAX, true)) {
      ASSERT_EQ(chunk->offset, read.size());
      read.insert(read.end(), chunk->bytes.view().begin(), chunk->bytes.view().end());
    }
    ASSERT_EQ(read, data) << "seed " << seed;
    EXPECT_EQ(assembler.bytes_consumed(), size);
  }
}

// Each byte reaches an unordered reader exactly once, also when reading switched from
// ordered to unordered half-way (stale duplicates below the read offset must not leak).
TEST(Assembler, UnorderedReadsDeliverEveryByteOnce) {
  for (std::uint64_t seed = 100; seed < 140; ++seed) {
    std::mt19937_64 rng(seed);
    const Shape shape = shape_for(seed);
    const std::size_t size = 1 + rng() % (shape.max_segment * 70);
    const auto data = pattern(size, seed);
    const auto segments = scrambled_segments(size, shape.max_segment, rng);
    const std::size_t switch_at = rng() % (segments.size() + 1);
    Assembler assembler;
    std::vector<int> seen(size, 0);
    std::vector<std::uint8_t> read(size);
    bool ordered = true;
    auto drain = [&] {
      while (auto chunk = assembler.read(1 + rng() % 3000, ordered)) {
        for (std::size_t i = 0; i < chunk->bytes.size(); ++i) {
          ++seen[chunk->offset + i];
          read[chunk->offset + i] = chunk->bytes[i];
        }
      }
    };
    for (std::size_t i = 0; i < segments.size(); ++i) {
      if (i == switch_at) {
        ASSERT_FALSE(assembler.ensure_ordering(false).has_value());
        ordered = false;
      }
      const Segment s = segments[i];
      const std::size_t overhead = rng() % shape.max_overhead;
      ASSERT_FALSE(assembler.insert(s.offset, datagram_slice(data, s, overhead), s.length + overhead));
      expect_bounds(assembler);
      if (rng() % 4 == 0) drain();
    }
    ASSERT_FALSE(assembler.ensure_ordering(false).has_value());
    ordered = false;
    drain();
    ASSERT_TRUE(std::all_of(seen.begin(), seen.end(), [](int n) { return n == 1; })) << "seed " << seed;
    ASSERT_EQ(read, data);
    EXPECT_EQ(assembler.ensure_ordering(true), IllegalOrderedRead{});
  }
}

Bytes one_byte() {
  return Bytes::copy_from(std::vector<std::uint8_t>{0x5a});
}

// Disjoint one-byte pieces cost no over-allocation until the last insert, whose huge
// allocation forces the defragmentation that counts the gaps.
bool insert_disjoint_then_defragment(Assembler& a, std::size_t pieces) {
  for (std::size_t i = 0; i + 1 < pieces; ++i) EXPECT_FALSE(a.insert(2 * i + 1, one_byte(), 1));
  return a.insert(2 * (pieces - 1) + 1, one_byte(), 1'000'000);
}

TEST(Assembler, GapLimitRefusesAtExactly1025PiecesAfterDefragmenting) {
  Assembler at_limit;
  EXPECT_FALSE(insert_disjoint_then_defragment(at_limit, 1'024));
  EXPECT_EQ(at_limit.pieces(), 1'024u);
  EXPECT_EQ(at_limit.allocated(), 1'024u);  // defragmented

  Assembler over_limit;
  EXPECT_TRUE(insert_disjoint_then_defragment(over_limit, 1'025));
  EXPECT_EQ(over_limit.pieces(), 1'025u);  // the data stays; the caller closes the connection
}

TEST(Assembler, PieceCountTriggersDefragmentationAt2049) {
  Assembler a;
  // 2,048 disjoint compact pieces: no defragmentation and no refusal however many gaps.
  for (std::size_t i = 0; i < 2'048; ++i) ASSERT_FALSE(a.insert(2 * i + 1, one_byte(), 1));
  EXPECT_EQ(a.pieces(), 2'048u);
  // The 2,049th defragments, which leaves 2,049 gaps: refused.
  EXPECT_TRUE(a.insert(2 * 2'048 + 1, one_byte(), 1));
}

// A large window with one early loss: thousands of contiguous full-size pieces wait behind
// one gap. That is one gap, not thousands.
TEST(Assembler, ContiguousPiecesBehindOneGapAreNotRefused) {
  const auto data = pattern(1'200 * 5'000, 7);
  Assembler a;
  for (std::uint64_t i = 1; i < 5'000; ++i) {
    const Segment s{i * 1'200, 1'200};
    ASSERT_FALSE(a.insert(s.offset, datagram_slice(data, s, 30), 1'230));
    ASSERT_LT(a.pieces(), Assembler::DEFRAGMENT_PIECES);
  }
  ASSERT_FALSE(a.insert(0, datagram_slice(data, {0, 1'200}, 30), 1'230));
  std::vector<std::uint8_t> read;
  while (auto chunk = a.read(SIZE_MAX, true))
    read.insert(read.end(), chunk->bytes.view().begin(), chunk->bytes.view().end());
  EXPECT_EQ(read, data);
}

TEST(Assembler, OverAllocationThresholdIsExact) {
  struct Case {
    std::size_t unique;
    std::size_t allocation;  // of the one piece holding the unique bytes
    bool defragments;
  };
  // over-allocation = allocation − unique; threshold = max(1.5 × unique, 32,768)
  const Case cases[] = {
      {1, 1 + 32'768, false},
      {1, 1 + 32'769, true},
      {100'000, 100'000 + 150'000, false},
      {100'000, 100'000 + 150'001, true},
  };
  for (const Case& c : cases) {
    Assembler a;
    ASSERT_FALSE(a.insert(10, Bytes::from_vector(std::vector<std::uint8_t>(c.unique, 1)), c.allocation));
    EXPECT_EQ(a.allocated() == c.unique, c.defragments) << c.unique << " " << c.allocation;
  }
}

TEST(Assembler, DuplicatesAndDataBelowTheReadOffsetAreDropped) {
  const auto data = pattern(100, 3);
  Assembler a;
  ASSERT_FALSE(a.insert(0, datagram_slice(data, {0, 60}, 0), 60));
  auto first = a.read(SIZE_MAX, true);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->bytes.size(), 60u);
  ASSERT_FALSE(a.insert(10, datagram_slice(data, {10, 40}, 0), 40));  // all read already
  EXPECT_EQ(a.pieces(), 0u);
  ASSERT_FALSE(a.insert(50, datagram_slice(data, {50, 50}, 0), 50));  // straddles the read offset
  EXPECT_EQ(a.buffered(), 40u);
  auto rest = a.read(SIZE_MAX, true);
  ASSERT_TRUE(rest);
  EXPECT_EQ(rest->offset, 60u);
  EXPECT_EQ(rest->bytes.view()[0], data[60]);
  EXPECT_FALSE(a.read(SIZE_MAX, true));
}

// A duplicate left below the read offset by a partial ordered read must not reach the
// reader again once it switches to unordered reading.
TEST(Assembler, SwitchToUnorderedAfterAPartialReadSkipsStaleDuplicates) {
  const auto data = pattern(100, 5);
  Assembler a;
  ASSERT_FALSE(a.insert(0, datagram_slice(data, {0, 100}, 0), 100));
  ASSERT_FALSE(a.insert(50, datagram_slice(data, {50, 10}, 0), 10));
  auto first = a.read(70, true);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->bytes.size(), 70u);
  ASSERT_FALSE(a.ensure_ordering(false));
  std::vector<Chunk> rest;
  while (auto chunk = a.read(SIZE_MAX, false)) rest.push_back(*chunk);
  ASSERT_EQ(rest.size(), 1u);
  EXPECT_EQ(rest[0].offset, 70u);
  EXPECT_EQ(rest[0].bytes.size(), 30u);
}

}  // namespace
}  // namespace veltra_proto::connection::streams
