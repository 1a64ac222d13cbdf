// The engine's bounded stores, as tables: the tombstones, the keyed send queue, the
// deadline queue, the timings' range, the received-name sanitiser and the reorder buffer.

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "file_transfer/deadline_queue.hpp"
#include "file_transfer/incoming.hpp"
#include "file_transfer/indexed_queue.hpp"
#include "korvane_client_lib/file_transfer/names.hpp"
#include "file_transfer/tombstones.hpp"

namespace korvane_client_lib::file_transfer {
namespace {

using namespace std::chrono_literals;

// The other fourteen bytes are zero, so two ids differ only if their pair does: id_of(1) and
// id_of(1, 0) are the same id.
TransferId id_of(std::uint8_t first, std::uint8_t second = 0) {
  return TransferId(std::array<std::uint8_t, 16>{first, second});
}

// Records made here differ only in their peer, so a test tells which one was evicted by its id.
Tombstone buried(std::string peer) { return Tombstone{std::move(peer), ReplyKind::Refuse, 1, 0, {}}; }

// The other peer's record goes in first and is the oldest in the whole store. The eviction must
// pass it over, because the limit of 16 counts within one peer.
TEST(Tombstones, TheSeventeenthOfAPeerEvictsItsOldestOnly) {
  Tombstones store;
  ASSERT_FALSE(store.insert(id_of(0, 1), buried("other")));
  // Ids (1, 0) to (1, 15) bring the peer exactly to its limit, and an empty result means that
  // nothing had to go.
  for (std::uint8_t i = 0; i < 16; ++i) ASSERT_FALSE(store.insert(id_of(1, i), buried("peer")));
  auto evicted = store.insert(id_of(1, 16), buried("peer"));
  ASSERT_TRUE(evicted);
  EXPECT_EQ(evicted->first, id_of(1, 0));
  EXPECT_EQ(store.count_of("peer"), 16u);
  EXPECT_EQ(store.count_of("other"), 1u);
}

// Four peers with 16 records each fill the store's 64 places without any of them passing its own
// limit, so the next eviction comes from the store's total.
TEST(Tombstones, AFullStoreEvictsFromTheHeaviestPeerTheGreatestTextAmongEquals) {
  Tombstones store;
  for (std::uint8_t peer = 0; peer < 4; ++peer) {
    for (std::uint8_t i = 0; i < 16; ++i) store.insert(id_of(peer, i), buried("peer-" + std::to_string(peer)));
  }
  auto evicted = store.insert(id_of(9), buried("fifth"));
  ASSERT_TRUE(evicted);
  // All four peers hold 16, so the text decides: "peer-3" is the greatest, and (3, 0) is its
  // oldest record.
  EXPECT_EQ(evicted->first, id_of(3, 0));
  EXPECT_EQ(store.count_of("peer-3"), 15u);
  EXPECT_EQ(store.count_of("fifth"), 1u);

  // Uneven: a light peer keeps its records while the heavy one loses its oldest first.
  Tombstones uneven;
  // 2 light records, 14 of heavy-0 and 16 for each of the other three make 64.
  for (std::uint8_t i = 0; i < 2; ++i) uneven.insert(id_of(20, i), buried("light"));
  for (std::uint8_t peer = 0; peer < 4; ++peer) {
    for (std::uint8_t i = 0; i < (peer == 0 ? 14 : 16); ++i) uneven.insert(id_of(peer, i), buried("heavy-" + std::to_string(peer)));
  }
  // The store has to be exactly full here, because the next line reads the evicted record without
  // first checking that there is one.
  ASSERT_EQ(uneven.size(), 64u);
  // The inserting peer holds 2 records and loses none. The heaviest are heavy-1 to heavy-3 with 16
  // each, and the greatest text picks heavy-3.
  EXPECT_EQ(uneven.insert(id_of(21), buried("light"))->first, id_of(3, 0));
  EXPECT_EQ(uneven.count_of("light"), 3u);
}

TEST(Tombstones, ReburialReplacesAndRemovalSkipsStaleQueueEntries) {
  Tombstones store;
  store.insert(id_of(1), buried("peer"));
  store.insert(id_of(2), buried("peer"));
  store.insert(id_of(3), buried("peer"));
  // The same id again replaces its record without evicting or counting twice.
  EXPECT_FALSE(store.insert(id_of(1), Tombstone{"peer", ReplyKind::Stop, 4, 2, 1s}));
  EXPECT_EQ(store.count_of("peer"), 3u);
  EXPECT_EQ(store.find(id_of(1))->terminal, ReplyKind::Stop);
  // Removed out of order, id 2 stays in the queue until the eviction skips it.
  ASSERT_TRUE(store.remove(id_of(2)));
  // Id 1 was buried before id 3 but leaves after it, since burying it again made it the newest.
  EXPECT_EQ(store.evict_oldest_of("peer")->first, id_of(3));
  EXPECT_EQ(store.evict_oldest_of("peer")->first, id_of(1));
  EXPECT_FALSE(store.evict_oldest_of("peer"));
  EXPECT_EQ(store.count_of("peer"), 0u);
  EXPECT_FALSE(store.remove(id_of(1)));
}

TEST(IndexedQueue, KeepsOrderReplacesInPlaceAndReusesSlots) {
  IndexedQueue<int, std::string> queue;
  ASSERT_TRUE(queue.try_insert(1, "one"));
  ASSERT_TRUE(queue.try_insert(2, "two"));
  ASSERT_TRUE(queue.try_insert(1, "uno"));  // replaced, still first
  EXPECT_EQ(*queue.front_key(), 1);
  EXPECT_EQ(*queue.front(), "uno");
  EXPECT_EQ(queue.remove(1), "uno");  // removing the head makes the second the head
  EXPECT_EQ(*queue.front_key(), 2);
  EXPECT_EQ(queue.remove(2), "two");
  EXPECT_EQ(queue.front(), nullptr);  // the only entry gone: no head, no tail
  EXPECT_FALSE(queue.remove(7));

  // The queue is empty again at this point, so keys 0 to 127 take exactly its 128 places.
  for (int key = 0; key < 128; ++key) ASSERT_TRUE(queue.try_insert(key, std::to_string(key)));
  auto refused = queue.try_insert(500, "late");
  ASSERT_FALSE(refused);
  // A refused insert hands the value back to the caller in the error.
  EXPECT_EQ(refused.error(), "late");
  ASSERT_TRUE(queue.remove(64));
  ASSERT_TRUE(queue.try_insert(500, "late"));  // reuses the freed slot, goes to the tail
  // Still 128 after one removal and one insert: the new entry did not add a 129th slot.
  EXPECT_EQ(queue.slot_count(), 128u);
  queue.rotate();  // 0 goes behind 500
  std::vector<int> order;
  while (auto entry = queue.pop_front()) order.push_back(entry->first);
  // The order is now 1 to 63, 65 to 127, 500, 0.
  EXPECT_EQ(order.front(), 1);
  EXPECT_EQ(order[order.size() - 2], 500);
  EXPECT_EQ(order.back(), 0);

  queue.try_insert(3, "three");
  queue.clear();
  // Clearing gives up the slots as well as the entries.
  EXPECT_EQ(queue.slot_count(), 0u);
  EXPECT_TRUE(queue.empty());
}

TEST(DeadlineQueue, OneDeadlinePerKeyEarliestFirstTiesInSchedulingOrder) {
  DeadlineQueue<Deadline, DeadlineHash> queue;
  const Instant start{};
  // The kind is part of the key: a and b share a transfer id and still hold separate deadlines.
  const Deadline a{DeadlineKind::Retransmit, id_of(1)};
  const Deadline b{DeadlineKind::Timeout, id_of(1)};
  const Deadline c{DeadlineKind::Retransmit, id_of(2)};
  queue.schedule(a, start + 5s);
  queue.schedule(a, start + 3s);  // the later scheduling replaces the earlier
  queue.schedule_if_idle(a, start + 1s);  // a key already scheduled keeps its instant
  queue.schedule(b, start + 3s);
  queue.schedule(c, start + 2s);
  // Five calls leave three entries, one for each key.
  EXPECT_EQ(queue.size(), 3u);
  // Had schedule_if_idle moved a to 1 s, it would be due here. The earliest is c at 2 s.
  EXPECT_FALSE(queue.pop_due(start + 1s));
  EXPECT_EQ(queue.pop_due(start + 10s), c);
  EXPECT_EQ(queue.pop_due(start + 10s), a);  // same instant as b, scheduled before it
  queue.cancel(b);
  // Cancelling a key that is no longer scheduled does nothing.
  queue.cancel(b);
  EXPECT_FALSE(queue.pop_due(start + 10s));
  EXPECT_FALSE(queue.earliest());
}

TEST(TransferTimings, RangeAndOrderOfTheRetransmissionTimeouts) {
  // Each case starts from the default timings and changes them through the callback, so a refusal
  // comes from that change alone.
  const auto with = [](auto change) {
    TransferTimings timings;
    change(timings);
    return timings.valid();
  };
  EXPECT_TRUE(with([](TransferTimings&) {}));
  EXPECT_FALSE(with([](TransferTimings& t) { t.min_rto = 0s; }));
  EXPECT_FALSE(with([](TransferTimings& t) { t.initial_rto = 30s; }));  // above max_rto
  EXPECT_FALSE(with([](TransferTimings& t) { t.initial_rto = 500ms; }));  // below min_rto
  // One nanosecond past the upper bound of 86,400 s, which is itself allowed, as the last case
  // shows.
  EXPECT_FALSE(with([](TransferTimings& t) { t.tombstone_ttl = 86'400s + 1ns; }));
  EXPECT_TRUE(with([](TransferTimings& t) {
    t = TransferTimings{86'400s, 86'400s, 86'400s, 86'400s, 86'400s, 86'400s, 86'400s, 86'400s, 86'400s, 86'400s};
  }));
}

struct NameCase {
  std::string offered;
  std::string expected;
};

class ReceivedNames : public ::testing::TestWithParam<NameCase> {};

TEST_P(ReceivedNames, AreMadeHarmless) {
  EXPECT_EQ(names::sanitize_received_name(GetParam().offered), GetParam().expected);
}

// Dots and spaces are trimmed at both ends, and separators and control characters each become an
// underscore: "../x/y.txt" loses its leading dots, then "/x/y.txt" turns into "_x_y.txt". Device
// names are matched without regard to case on the part before the dot, so "Con .log" gets a prefix
// while "COM10" does not. Names are cut to 255 bytes and keep a short last extension: 252 letters
// plus ".gz". A 40-byte extension is not kept. U+200B is dropped, but the joiner U+200D stays.
INSTANTIATE_TEST_SUITE_P(
    Table, ReceivedNames,
    ::testing::Values(NameCase{"../x/y.txt", "_x_y.txt"}, NameCase{" . report.pdf . ", "report.pdf"},
                      NameCase{"a.b.c", "a.b.c"}, NameCase{"con.txt", "_con.txt"}, NameCase{"Con .log", "_Con .log"},
                      NameCase{"LPT9", "_LPT9"}, NameCase{"conin$.x", "_conin$.x"}, NameCase{"CONSOLE.txt", "CONSOLE.txt"},
                      NameCase{"COM10", "COM10"}, NameCase{". . .", "received-file"}, NameCase{"", "received-file"},
                      NameCase{"\u200B\u200E", "received-file"}, NameCase{"tab\there", "tab_here"},
                      NameCase{"zero\u200Bwidth", "zerowidth"}, NameCase{"join\u200Der", "join\u200Der"},
                      NameCase{"a:b*c?d\"e<f>g|h\\i", "a_b_c_d_e_f_g_h_i"}, NameCase{"del\x7F\u0085", "del__"},
                      NameCase{std::string(300, 'a') + ".tar.gz", std::string(252, 'a') + ".gz"},
                      NameCase{std::string(300, 'a') + "." + std::string(39, 'e'), std::string(255, 'a')},
                      // 254 ASCII bytes then a 2-byte character: cut before the character.
                      NameCase{std::string(254, 'a') + "\u00E9\u00E9", std::string(254, 'a')},
                      NameCase{"bad\xFF" "byte", "bad_byte"}));

TEST(ReorderBuffer, PlacesChunksAndReportsWhatArrivedAhead) {
  using Placement = ReorderBuffer::Placement;
  ReorderBuffer buffer;
  const platform::Bytes chunk = platform::Bytes::copy_from(std::vector<std::uint8_t>{1});
  // The first argument is the next chunk expected. Chunk 9 lies before it, so it counts as already
  // received.
  EXPECT_EQ(buffer.place(10, 9, chunk), Placement::Duplicate);
  // The window is 64 chunks wide from the expected one: 10 to 73 fit, 74 does not.
  EXPECT_EQ(buffer.place(10, 10 + 64, chunk), Placement::TooFar);
  EXPECT_EQ(buffer.place(10, 11, chunk), Placement::Buffered);
  EXPECT_EQ(buffer.place(10, 19, chunk), Placement::Buffered);
  EXPECT_EQ(buffer.place(10, 19, chunk), Placement::Duplicate);
  // Bit 0 of the first byte stands for chunk 11, the one after the expected chunk. Chunk 19 is 8
  // further on, which is bit 0 of the second byte.
  EXPECT_EQ(buffer.received_after(), (std::vector<std::uint8_t>{0x01, 0x01}));
  EXPECT_EQ(buffer.place(10, 10 + 63, chunk), Placement::Buffered);
  // Chunk 73 is bit 62, in the eighth byte.
  EXPECT_EQ(buffer.received_after().size(), 8u);
  // The gap filled: the run behind it is released.
  EXPECT_EQ(buffer.place(10, 10, chunk), Placement::InOrder);
  // Chunk 10 itself is not stored, so the one taken is 11. Chunk 12 is missing and stops the run,
  // which leaves 19 and 73.
  EXPECT_TRUE(buffer.take_front());
  EXPECT_FALSE(buffer.take_front());
  EXPECT_EQ(buffer.buffered(), 2u);
}

TEST(ProgressRecord, TheRateMovesAQuarterOfTheWayToEachSample) {
  ProgressRecord progress;
  const Instant start{};
  // The first sample measures its elapsed time from this instant.
  progress.sampled_at = start;
  progress.bytes_done = 1'000;
  progress.sample(start);  // no time has passed: nothing changes
  EXPECT_EQ(progress.rate, 0u);
  progress.sample(start + 1s);
  EXPECT_EQ(progress.rate, 1'000u);  // the first sample is taken whole
  progress.bytes_done = 3'000;
  progress.sample(start + 2s);
  EXPECT_EQ(progress.rate, 1'250u);  // 1,000 + (2,000 - 1,000) / 4
  progress.sample(start + 3s);       // stalled: a quarter of the gap down
  // The step is -1,250 / 4 = -312 in whole numbers, and 1,250 - 312 = 938. Rounding down instead
  // would give 937.
  EXPECT_EQ(progress.rate, 938u);    // 1,250 - 1,250 / 4, truncated toward zero
  EXPECT_EQ(progress.bytes_at_sample, 3'000u);
}

}  // namespace
}  // namespace korvane_client_lib::file_transfer
