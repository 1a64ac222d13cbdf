/*
 * Checks three containers through their public calls: a byte ring, a queue of packets laid out
 * contiguously in such a ring, and a tracker of filled ranges and the holes between them. Each
 * test builds its own objects, but within a test the steps depend on the positions that earlier
 * ones left, so reordering them changes the expected numbers. Capacities are small enough to work
 * out every offset by hand.
 */
#include <gtest/gtest.h>

#include <numeric>

#include "brastack/storage/assembler.hpp"
#include "brastack/storage/packet_buffer.hpp"
#include "brastack/storage/ring_buffer.hpp"

namespace brastack::storage {
namespace storage_test {

// Consecutive values show where each byte ended up: bytes(3, 10) is 10, 11, 12. The counter is a
// std::uint8_t, so it wraps to 0 after 255.
std::vector<std::uint8_t> bytes(std::size_t count, std::uint8_t first = 1) {
  std::vector<std::uint8_t> out(count);
  std::iota(out.begin(), out.end(), first);
  return out;
}

TEST(RingBuffer, EnqueueSliceWrapsInTwoPiecesAndRestartsWhenEmpty) {
  RingBuffer<std::uint8_t> ring(8);
  ASSERT_EQ(ring.enqueue_slice(bytes(6)), 6u);
  ring.dequeue_allocated(6);
  ASSERT_EQ(ring.enqueue_slice(bytes(3, 10)), 3u);  // read at 6: stored at 6, 7, 0
  // An empty ring gives back its whole capacity as one run; not this one.
  EXPECT_EQ(ring.enqueue_slice(bytes(8, 20)), 5u);  // written at 1 to 5
  std::vector<std::uint8_t> out(8);
  EXPECT_EQ(ring.dequeue_slice(out), 8u);
  EXPECT_EQ(out, (std::vector<std::uint8_t>{10, 11, 12, 20, 21, 22, 23, 24}));

  ring.clear();
  ASSERT_EQ(ring.enqueue_slice(bytes(6)), 6u);
  ring.dequeue_allocated(6);
  // Draining leaves the read position where it stopped; the return to 0 below comes with the next
  // enqueue.
  EXPECT_EQ(ring.read_position(), 6u);
  EXPECT_EQ(ring.enqueue_slice(bytes(8)), 8u);  // an empty ring restarts at 0
  EXPECT_EQ(ring.read_position(), 0u);
}

TEST(RingBuffer, StorageComesWithTheFirstWriteOnly) {
  struct Case {
    const char* name;
    void (*write)(RingBuffer<std::uint8_t>&);
  };
  const Case cases[] = {
      {"enqueue_slice", [](RingBuffer<std::uint8_t>& r) { r.enqueue_slice(bytes(3)); }},
      {"enqueue_many_with",
       [](RingBuffer<std::uint8_t>& r) {
         r.enqueue_many_with([](auto space) { return std::pair{space.size(), 0}; });
       }},
      {"write_unallocated", [](RingBuffer<std::uint8_t>& r) { r.write_unallocated(2, bytes(3)); }},
      {"enqueue_one", [](RingBuffer<std::uint8_t>& r) { *r.enqueue_one() = 1; }},
  };
  for (const Case& c : cases) {
    // Each case needs a fresh ring, since storage left by an earlier write would hide one that
    // allocates nothing.
    RingBuffer<std::uint8_t> ring(1 << 20);
    // Reading, sizing and emptying an unused ring allocate nothing.
    std::vector<std::uint8_t> out(4);
    EXPECT_EQ(ring.dequeue_slice(out), 0u) << c.name;
    EXPECT_TRUE(ring.get_allocated(0, 10).empty()) << c.name;
    EXPECT_TRUE(ring.contiguous_stored().empty()) << c.name;
    EXPECT_EQ(ring.window(), std::size_t{1} << 20) << c.name;
    ring.clear();
    EXPECT_FALSE(ring.has_storage()) << c.name;
    c.write(ring);
    EXPECT_TRUE(ring.has_storage()) << c.name;
  }
  RingBuffer<std::uint8_t> empty(0);
  EXPECT_EQ(empty.enqueue_slice(bytes(3)), 0u);
  EXPECT_FALSE(empty.has_storage());
}

TEST(RingBuffer, WriteUnallocatedStaysWithinTheFreeSpace) {
  RingBuffer<std::uint8_t> ring(8);
  ring.enqueue_slice(bytes(2));  // 6 free
  // Offsets count from the end of the stored bytes, so with 6 free the last writable offset is 5.
  EXPECT_EQ(ring.write_unallocated(6, bytes(3)), 0u);
  // From offset 2, 6 - 2 = 4 bytes fit and the rest are cut off. The length stays 2 until
  // enqueue_unallocated counts them in.
  EXPECT_EQ(ring.write_unallocated(2, bytes(10)), 4u);
  EXPECT_EQ(ring.len(), 2u);
  ring.enqueue_unallocated(6);
  std::vector<std::uint8_t> out(8);
  ring.read_allocated(0, out);
  // 2 stored bytes plus offset 2 put the first written byte at index 4. Nothing wrote indexes 2
  // and 3, so they go unchecked.
  EXPECT_EQ(out[4], 1);
  EXPECT_EQ(out[7], 4);
}

TEST(PacketBuffer, PadsTheEndOfTheRingToKeepPacketsContiguous) {
  PacketBuffer<int> buffer(8, 100);
  // 10 bytes stored at 80 to 89.
  ASSERT_TRUE(buffer.enqueue(80, 0));
  ASSERT_TRUE(buffer.enqueue(10, 1));
  buffer.dequeue();
  // Free are 90 to 99 and 0 to 79. The tail is too short for 60 bytes, so it becomes padding and
  // the packet goes to 0 to 59.
  auto space = buffer.enqueue(60, 2);
  ASSERT_TRUE(space);
  buffer.dequeue();  // the 10 bytes, then the padding at 90 to 99
  auto packet = buffer.peek();
  ASSERT_TRUE(packet);
  EXPECT_EQ(*packet->first, 2);
  EXPECT_EQ(packet->second.data(), space->data());
  EXPECT_EQ(packet->second.size(), 60u);
  EXPECT_EQ(buffer.payload_ring().read_position(), 0u);  // the packet starts the storage
}

TEST(PacketBuffer, RefusesAPacketThatFitsOnlyInPieces) {
  PacketBuffer<int> buffer(8, 100);
  ASSERT_TRUE(buffer.enqueue(40, 0));
  ASSERT_TRUE(buffer.enqueue(30, 1));  // at 40 to 69: 30 free at the end, 40 at the start
  buffer.dequeue();
  // 70 bytes are free in total, but neither piece holds 45.
  EXPECT_FALSE(buffer.enqueue(45, 2));
  // 30 bytes of padding plus 40 of payload use up exactly the 70 free.
  EXPECT_TRUE(buffer.enqueue(40, 3));
  EXPECT_FALSE(buffer.enqueue(101, 4));
}

TEST(Assembler, RunsGrowWithTheBufferAndOneRangeMayJoinMany) {
  EXPECT_EQ(Assembler::runs_for(0), Assembler::MIN_RUNS);
  // One run per 1024 bytes of buffer: 65536 / 1024 = 64.
  EXPECT_EQ(Assembler::runs_for(65536), 64u);
  EXPECT_EQ(Assembler::runs_for(393216), 384u);
  Assembler assembler(Assembler::runs_for(8192));
  ASSERT_EQ(assembler.max_runs(), 8u);
  // Runs start at 10, 30, 50 and so on to 150, with holes of 10 between them.
  for (std::size_t i = 0; i < 8; ++i) ASSERT_TRUE(assembler.add(10 + 20 * i, 10)) << i;
  EXPECT_FALSE(assembler.add(500, 10));
  EXPECT_EQ(assembler.run_count(), 8u);
  // A range from the third run's data to beyond the sixth's joins them, and shortens the
  // next hole.
  ASSERT_TRUE(assembler.add(55, 70));
  // The added range ends at 125, so the joined run is 50 to 125, 75 long, and the hole before 130
  // shrinks to 5.
  EXPECT_EQ(assembler.to_string(), "[ (10) 10 (10) 10 (10) 75 (5) 10 (10) 10 ]");
  EXPECT_EQ(assembler.range_containing(60), (std::pair<std::size_t, std::size_t>{50, 125}));
  // Filling the first hole makes a front run of 10 + 10 = 20; removing it shifts later offsets
  // down by 20.
  ASSERT_TRUE(assembler.add(0, 10));
  EXPECT_EQ(assembler.remove_front(), 20u);
  EXPECT_EQ(assembler.to_string(), "[ (10) 10 (10) 75 (5) 10 (10) 10 ]");
}

TEST(Assembler, MergesRangesAndRefusesAFifthHole) {
  Assembler assembler;
  ASSERT_TRUE(assembler.add(0, 4));
  ASSERT_TRUE(assembler.add(8, 4));
  EXPECT_EQ(assembler.to_string(), "[ 4 (4) 4 ]");
  ASSERT_TRUE(assembler.add(4, 4));
  EXPECT_EQ(assembler.to_string(), "[ 12 ]");
  EXPECT_EQ(assembler.remove_front(), 12u);
  EXPECT_TRUE(assembler.is_empty());

  Assembler holes;
  for (std::size_t i = 0; i < 4; ++i) ASSERT_TRUE(holes.add(10 * i + 5, 2)) << i;
  EXPECT_FALSE(holes.add(45, 2));
  EXPECT_FALSE(holes.add(0, 2));  // would need a new run in front
  EXPECT_EQ(holes.to_string(), "[ (5) 2 (8) 2 (8) 2 (8) 2 ]");
  // An empty range needs no run, so it succeeds even when full.
  EXPECT_TRUE(holes.add(0, 0));
  // A range that touches a run joins it.
  ASSERT_TRUE(holes.add(3, 2));
  EXPECT_EQ(holes.to_string(), "[ (3) 4 (8) 2 (8) 2 (8) 2 ]");
  // Dropping the run at 35 frees a slot for the separate run at 0.
  holes.drop_last();
  EXPECT_TRUE(holes.add(0, 2));
  EXPECT_EQ(holes.to_string(), "[ 2 (1) 4 (8) 2 (8) 2 ]");
  EXPECT_EQ(holes.range_containing(6), (std::pair<std::size_t, std::size_t>{3, 7}));
  EXPECT_EQ(holes.range_containing(26), (std::pair<std::size_t, std::size_t>{25, 27}));
  // The end of a range is exclusive, so 7 lies in the hole after 3 to 7.
  EXPECT_FALSE(holes.range_containing(7));
}

}  // namespace storage_test
}  // namespace brastack::storage
