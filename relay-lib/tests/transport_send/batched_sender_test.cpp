// The batched sender: how the queue forms groups, and over real loopback QUIC, that
// concurrent small packets share streams as stream batches while a lone or large packet
// gets a stream of its own, that a failing group fails each member alike, and that a
// send gives up after 5 s without an enqueue permit.

#include "relay_lib/transport/batched_uni_sender.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "test_support/co_assert.hpp"
#include "platform/runtime/join_set.hpp"
#include "platform/runtime/time.hpp"
#include "relay_lib/transport/stream_batch.hpp"
#include "test_support/private_network.hpp"
#include "sink_relay.hpp"

namespace relay_lib::transport::batched_uni_sender {
namespace {

using namespace std::chrono_literals;
using completion_observer::CompletionObserver;
using platform::runtime::Runtime;
using platform::runtime::Task;
using send_testing::SinkOptions;
using Bytes = std::vector<std::uint8_t>;

struct QueuedForTest {
  QueuedMessage message;
  platform::runtime::oneshot::Receiver<direct::SendResult> result;
};

QueuedForTest queued(std::size_t size, direct::SignedDeadline deadline = std::nullopt) {
  auto [sender, receiver] = platform::runtime::oneshot::channel<direct::SendResult>();
  return {QueuedMessage{OwnedWireBuffer(Bytes(size, 1)), deadline, {}, {}, std::move(sender)}, std::move(receiver)};
}

std::vector<std::size_t> group_sizes(QueueState& queue, std::optional<std::uint64_t> bound) {
  std::vector<std::size_t> sizes;
  while (auto group = queue.next_group(bound)) {
    sizes.push_back(group->size());
    queue.complete();
  }
  return sizes;
}

TEST(QueueState, GroupsAreOldestFirstWithinTheCountAndTheSizeBound) {
  struct Case {
    const char* name;
    std::vector<std::size_t> sizes;
    std::optional<std::uint64_t> bound;
    std::vector<std::size_t> groups;
  };
  const Case cases[] = {
      {"40 small packets without pacing admission", std::vector<std::size_t>(40, 100), std::nullopt, {32, 8}},
      // 11,000 + 11 × 64 + 128 = 11,832 fits; a twelfth member would give 12,896.
      {"a 12,000-byte pacing quantum", std::vector<std::size_t>(12, 1'000), 12'000, {11, 1}},
      {"a first member above the bound still leaves", {20'000, 1'000}, 12'000, {1, 1}},
      {"a member above 31,790 bytes travels alone", {100, 31'791, 100}, std::nullopt, {1, 1, 1}},
  };
  for (const auto& c : cases) {
    QueueState queue;
    std::vector<QueuedForTest> waiting;
    for (std::size_t size : c.sizes) {
      auto item = queued(size);
      queue.push(std::move(item.message));
      waiting.push_back(std::move(item));
    }
    EXPECT_EQ(group_sizes(queue, c.bound), c.groups) << c.name;
  }

  QueueState queue;
  auto abandoned = queued(100);
  auto kept = queued(100);
  queue.push(std::move(abandoned.message));
  queue.push(std::move(kept.message));
  { auto gone = std::move(abandoned.result); }
  auto group = queue.next_group(std::nullopt);
  ASSERT_TRUE(group.has_value());
  EXPECT_EQ(group->size(), 1u) << "a message whose caller gave up is never sent";
  EXPECT_FALSE(queue.next_group(std::nullopt).has_value()) << "one group in flight at a time";
}

TEST(QueueState, PruningCompletesExpiredMembersAndDropsAbandonedOnes) {
  const platform::Instant now{std::chrono::seconds(50)};
  auto expired = queued(10, now);
  auto later = queued(10, now + 1s);
  auto abandoned = queued(10);
  Group group;
  group.push_back(std::move(expired.message));
  group.push_back(std::move(later.message));
  group.push_back(std::move(abandoned.message));
  { auto gone = std::move(abandoned.result); }
  EXPECT_EQ(earliest_member_deadline(group), now);
  prune_expired_group(group, now);
  ASSERT_EQ(group.size(), 1u);
  EXPECT_EQ(group.front().deadline, now + 1s);
  auto result = expired.result.try_recv();
  ASSERT_TRUE(result.has_value());
  ASSERT_FALSE(result->has_value());
  EXPECT_EQ(to_string(result->error()), "signed packet expired before transport emission");
}

// Every packet the relay got, with batches split into their members.
std::vector<Bytes> unbatched(const std::vector<Bytes>& streams, std::size_t& batches) {
  std::vector<Bytes> packets;
  batches = 0;
  for (const auto& stream : streams) {
    auto payload = stream_batch::decode_stream_payload(stream);
    EXPECT_TRUE(payload.has_value());
    if (!payload) continue;
    if (auto* batch = std::get_if<stream_batch::StreamBatchRef>(&*payload)) {
      ++batches;
      for (std::size_t i = 0; i < batch->size(); ++i) {
        const auto member = batch->payload(i);
        packets.emplace_back(member.begin(), member.end());
      }
    } else {
      packets.push_back(stream);
    }
  }
  std::sort(packets.begin(), packets.end());
  return packets;
}

Task<direct::SendResult> send_owned(BatchedUniSender sender, Bytes bytes, direct::SignedDeadline deadline = std::nullopt) {
  co_return co_await sender.send_borrowed(bytes, deadline);
}

// 200 small packets and one above the batch member limit, all sent at once: each send
// succeeds, every packet reaches the relay exactly once (the large one alone and unwrapped)
// and each counts in the byte metrics. Yields how many streams were stream batches and how
// many streams the relay read.
Task<std::pair<std::size_t, std::size_t>> send_all_at_once(send_testing::SinkRelay& sink) {
  std::pair<std::size_t, std::size_t> batches_and_streams{0, 0};
  metrics::RelayMetrics metrics;
  auto sender = BatchedUniSender::with_observer(sink.connection, std::make_shared<CompletionObserver>(metrics));
  if (!sender) {
    ADD_FAILURE() << "no batched sender on a batch connection";
    co_return batches_and_streams;
  }
  std::vector<Bytes> packets;
  std::uint64_t total = 0;
  for (std::size_t i = 0; i < 200; ++i) {
    Bytes bytes(100 + i % 50, static_cast<std::uint8_t>(i));
    bytes[0] = static_cast<std::uint8_t>(i >> 8);
    packets.push_back(bytes);
  }
  packets.push_back(Bytes(31'791, 0xee));  // never queued
  for (const auto& bytes : packets) total += bytes.size();
  platform::runtime::JoinSet<direct::SendResult> sends;
  for (const auto& bytes : packets) sends.spawn(send_owned(*sender, bytes));
  while (auto joined = co_await sends.join_next()) {
    EXPECT_TRUE(joined->has_value() && joined->value().has_value())
        << (joined->has_value() ? to_string(joined->value().error()) : "the send task ended abnormally");
  }
  EXPECT_EQ(sender->active_sends(), 0u);
  EXPECT_EQ(metrics.bytes_sent(), total);

  // Every send succeeded, so every stream was finished: wait until the relay read them all.
  const auto arrived = co_await platform::runtime::timeout(30s, [&]() -> Task<std::vector<Bytes>> {
    for (;;) {
      auto more = sink.log->arrived.notified();
      more.enable();
      auto received = unbatched(sink.log->snapshot(), batches_and_streams.first);
      if (received.size() >= packets.size()) co_return received;
      co_await std::move(more);
    }
  }());
  if (!arrived) {
    ADD_FAILURE() << "the relay did not read every packet within 30 s";
    co_return batches_and_streams;
  }
  std::sort(packets.begin(), packets.end());
  EXPECT_EQ(*arrived, packets);
  for (const auto& stream : sink.log->snapshot()) {
    if (stream.size() > ALONE_ABOVE_BYTES) {
      EXPECT_EQ(stream, Bytes(31'791, 0xee)) << "sent alone, unwrapped";
    }
  }
  batches_and_streams.second = sink.log->count.load();
  co_return batches_and_streams;
}

TEST(BatchedSender, SendsFromManyThreadsEachArriveOnce) {
  TEST_NEEDS_PRIVATE_NETWORK();
  // How the sends group depends on how the threads interleave; what arrives does not.
  auto runtime = Runtime::multi_thread({.worker_threads = 3, .thread_name = "batch-send"});
  send_testing::run_with_sink(runtime, {}, [](send_testing::SinkRelay& sink) -> Task<void> {
    co_await send_all_at_once(sink);
  });
}

TEST(BatchedSender, SmallPacketsQueuedBehindSendsInProgressShareStreams) {
  TEST_NEEDS_PRIVATE_NETWORK();
  // On one thread every send is dispatched before any stream credit comes back: with two
  // streams granted at a time, the sends beyond the first few find two in progress and
  // queue, and the queue leaves in groups.
  auto runtime = Runtime::current_thread({});
  SinkOptions options;
  options.uni_streams = 2;
  send_testing::run_with_sink(runtime, std::move(options), [](send_testing::SinkRelay& sink) -> Task<void> {
    const auto [batches, streams] = co_await send_all_at_once(sink);
    EXPECT_GT(batches, 0u);
    EXPECT_LT(streams, 201u);
  });
}

TEST(BatchedSender, AFailingGroupFailsEachMemberWithTheSameText) {
  TEST_NEEDS_PRIVATE_NETWORK();
  auto runtime = Runtime::current_thread({.virtual_time = true});
  // No stream is ever granted: the direct sends and the group wait for their opens.
  SinkOptions options;
  options.uni_streams = 0;
  send_testing::run_with_sink(runtime, std::move(options), [](send_testing::SinkRelay& sink) -> Task<void> {
    auto sender = BatchedUniSender::with_observer(sink.connection, std::make_shared<CompletionObserver>());
    CO_ASSERT_TRUE(sender.has_value());
    platform::runtime::JoinSet<direct::SendResult> sends;
    for (std::size_t i = 0; i < 6; ++i) sends.spawn(send_owned(*sender, Bytes(100, static_cast<std::uint8_t>(i))));
    std::vector<std::string> texts;
    while (auto joined = co_await sends.join_next()) {
      CO_ASSERT_TRUE(joined->has_value() && !joined->value().has_value());
      texts.push_back(to_string(joined->value().error()));
    }
    std::sort(texts.begin(), texts.end());
    // Two went straight to streams of their own; the rest waited in one group, which ran
    // out of its 5 s open limit as their callers ran out of theirs.
    EXPECT_EQ(std::count(texts.begin(), texts.end(), "batch sender direct send timed out"), 2);
    EXPECT_EQ(std::count(texts.begin(), texts.end(), "batch send timed out") +
                  std::count(texts.begin(), texts.end(), "batch sender stream timed out"),
              4);
  });
}

TEST(BatchedSender, ASendThatFindsNoEnqueuePermitWithinFiveSecondsTimesOut) {
  TEST_NEEDS_PRIVATE_NETWORK();
  metrics::RelayMetrics metrics;  // outlives the runtime and the sender task left in it
  auto runtime = Runtime::current_thread({.virtual_time = true});
  // No stream is ever granted, so a group in flight keeps its members' permits for its
  // whole 5 s open wait.
  SinkOptions options;
  options.uni_streams = 0;
  send_testing::run_with_sink(runtime, std::move(options), [&metrics](send_testing::SinkRelay& sink) -> Task<void> {
    auto sender = BatchedUniSender::with_observer(sink.connection, std::make_shared<CompletionObserver>(metrics));
    CO_ASSERT_TRUE(sender.has_value());
    const auto started = platform::runtime::now();
    platform::runtime::JoinSet<direct::SendResult> holders;
    // Two sends in progress make every later one queue.
    for (int i = 0; i < 2; ++i) holders.spawn(send_owned(*sender, Bytes(100, 1)));
    co_await platform::runtime::sleep(1ms);
    // The first group holds one packet that expires at 1 s; the next group starts its open
    // then and keeps the other permits until 6 s.
    holders.spawn(send_owned(*sender, Bytes(100, 2), started + 1s));
    co_await platform::runtime::sleep(1ms);
    // 63 take the remaining permits; the 64th waits first in line for the expired one's.
    for (std::size_t i = 0; i < ENQUEUE_PERMITS; ++i) holders.spawn(send_owned(*sender, Bytes(100, 3)));
    co_await platform::runtime::sleep(500ms);

    auto late = co_await send_owned(*sender, Bytes(100, 4));
    CO_ASSERT_TRUE(!late.has_value());
    EXPECT_EQ(late.error().kind(), SendErrorKind::TimedOut);
    EXPECT_EQ(to_string(late.error()), "batch send timed out");
    EXPECT_LT(platform::runtime::now(), started + 6s) << "it gave up waiting for a permit, not for a group";
    while (co_await holders.join_next()) {
    }
    const auto capacity = metrics.send_phase_snapshot().at(
        static_cast<std::size_t>(metrics::SendPhaseScope::UnmanagedQueuedTransport) * metrics::send_phases::SEND_PHASE_COUNT +
        static_cast<std::size_t>(metrics::SendPhase::SenderCapacity));
    EXPECT_EQ(capacity.succeeded, ENQUEUE_PERMITS + 1);
    EXPECT_EQ(capacity.failed, 1u);
  });
}

}  // namespace
}  // namespace relay_lib::transport::batched_uni_sender
