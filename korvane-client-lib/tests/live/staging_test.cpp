// The live dispatcher and its workers against a fake engine on the virtual clock: direct
// hand-over, staging behind a full queue or byte budget, the 17th identity, expiry exactly
// at the deadline, retired sender sessions, re-registration, the exhausted sequence, every
// refusal of a delivery, and shutdown.

#include <gtest/gtest.h>

#include <numeric>

#include "fake_engine.hpp"
#include "korvane_client_lib/schema/data_packet_generated.h"
#include "platform/runtime/time.hpp"
#include "test_support/captured_log.hpp"
#include "test_support/co_assert.hpp"

namespace korvane_client_lib::network::receiver::live::testing {
namespace {

using namespace std::chrono_literals;

// Byte 0 carries n, so two ids differ exactly when their n differ. Byte 31 is fixed and not zero,
// so even session_id(0) is not the all-zero id.
SessionId session_id(std::uint8_t n) {
  SessionId id{};
  id[0] = n;
  id[31] = 0x5a;
  return id;
}

// Writes the number as decimal text, so 10 becomes the two bytes '1' and '0'. number_of() turns it
// back, which lets a test recognise a packet after delivery by its payload alone.
std::vector<std::uint8_t> number_payload(int number) {
  const std::string text = std::to_string(number);
  return {text.begin(), text.end()};
}

// std::stoi throws on text that does not start with a number, so this fits payloads made by
// number_payload() and not those made by data_packet_bytes().
int number_of(const LivePayload& payload) {
  return std::stoi(std::string(payload.payload.begin(), payload.payload.end()));
}

// The byte vector has to be finished before the table that refers to it is begun, as FlatBuffers
// does not allow nested building. The result is copied out because the builder's buffer dies with
// the builder on return.
std::vector<std::uint8_t> data_packet_bytes(std::string_view text) {
  flatbuffers::FlatBufferBuilder builder;
  const auto data = builder.CreateVector(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
  builder.Finish(korvanemesh::packet::CreateDataPacket(builder, 0, data));
  return {builder.GetBufferPointer(), builder.GetBufferPointer() + builder.GetSize()};
}

// Reads the runtime's clock and not the machine's, so signed timestamps move together with the
// deadlines taken from rt::now(). The count is used as nanoseconds, which ties this to the unit of
// platform::Duration.
std::uint64_t wall_now_ns() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<platform::Duration>(rt::clock().system_now().time_since_epoch()).count());
}

// Lets every task that can run do so, without moving the virtual clock.
rt::Task<void> settle() {
  // A fixed number of yields, since nothing signals that the other tasks have come to rest. A
  // hand-over chain needing more than 2,000 turns would still be under way when the caller starts
  // its checks.
  for (int i = 0; i < 2'000; ++i) co_await rt::yield_now();
}

// One relay connection's dispatcher over a fake engine; made inside the runtime.
struct Harness {
  // The engine and the sink have default initializers and so exist before this body runs. The
  // dispatcher is started last because it needs both the engine and the receiving end of the
  // closed channel.
  explicit Harness(StagingOptions options = {}) {
    auto [closed_tx, closed_rx] = rt::watch::channel(false);
    closed.emplace(std::move(closed_tx));
    dispatch.emplace(start_live_dispatch(engine, std::move(closed_rx), options));
  }

  // The identity must be registered first, through ready(), because registry.at() throws for an
  // unknown name. `size` is set apart from the payload, so a packet can count as 600,000 bytes
  // while it carries a few digits.
  FakePacket packet(const std::string& identity, std::uint8_t session, int number, std::uint32_t size = 100) {
    FakePacket packet;
    packet.receiver = identity;
    packet.session = session_id(session);
    packet.timestamp_ns = wall_now_ns();
    // Far enough away that the limit derived from the signed timestamp normally comes first. Tests
    // that need an early deadline overwrite this field before they send.
    packet.own_deadline = rt::now() + 60s;
    packet.size = size;
    // Ties the packet to the registration of this moment. A packet built before the identity
    // registers again keeps the old sessions, and that is how the tests make a stale one.
    packet.sessions = engine->registry.at(identity).sessions;
    packet.sink = sink;
    packet.payload = number_payload(number);
    return packet;
  }
  // Can be repeated: what already exists is left alone. That allows a second session for one
  // identity, or one session shared by several identities, without replacing the registration that
  // earlier packets point to.
  void ready(const std::string& identity, std::uint8_t session = 1) {
    if (!engine->registry.contains(identity)) engine->register_identity(identity);
    if (!engine->receive_sessions.contains(session_id(session))) engine->open_session(session_id(session));
  }
  // Success means that the frame was taken, not that its packets were accepted: a refused packet
  // shows up later in the log and the counters. Call settle() before checking either. Without a
  // permit from the caller the frame gets a fresh one.
  std::expected<void, std::string_view> send(std::vector<FakePacket> packets, PermitHolder permit = nullptr) {
    if (!permit) permit = std::make_shared<rt::SemaphorePermit>();
    return dispatch->dispatch_frame(LiveFrame<FakePacket>{std::move(packets), std::move(permit)});
  }
  // Keeps the order in which the sink recorded the payloads, so comparing with a list checks
  // order, completeness and duplicates at once.
  std::vector<int> delivered_numbers() const {
    std::vector<int> numbers;
    for (const auto& payload : sink->delivered) numbers.push_back(number_of(payload));
    return numbers;
  }
  const LiveDispatchStats& stats() const { return dispatch->stats(); }

  std::shared_ptr<FakeEngine> engine = std::make_shared<FakeEngine>();
  std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();
  // Sending true here is how a test closes the relay connection. It is optional because the
  // channel is made in the constructor body.
  std::optional<rt::watch::Sender<bool>> closed;
  std::optional<LiveDispatch<FakePacket>> dispatch;
};

// With a virtual clock the tests can stop one nanosecond before a deadline or sleep for 61 seconds
// without waiting that long. One thread runs the test and the workers, so a test can change the
// fake engine between two settles.
rt::Runtime virtual_runtime() { return rt::Runtime::current_thread({.virtual_time = true}); }

// Matches a substring anywhere in what was captured so far, so a needle may leave out the level
// and target. An earlier line satisfies it too, which is why tests with several cases open a new
// log for each.
bool has_line(test_support::CapturedLog& log, std::string_view needle) {
  for (const auto& line : log.lines()) {
    if (line.find(needle) != std::string::npos) return true;
  }
  return false;
}

// Counts lines and not occurrences, to tell one line per event from one line per packet.
std::size_t count_lines(test_support::CapturedLog& log, std::string_view needle) {
  std::size_t count = 0;
  for (const auto& line : log.lines()) count += line.find(needle) != std::string::npos ? 1 : 0;
  return count;
}

// The prefix also covers the staging target below it, and the warn level lets the ERROR line of
// the exhausted sequence through.
constexpr std::string_view LIVE_FILTER = "korvane_client_lib::network::receiver::live=warn";

// With nothing queued for the identity the packet skips staging: one direct hand-over, none
// staged. The payload must arrive with the identity, session and timestamp it was sent with.
TEST(LiveStagingTest, AnIdlePacketGoesStraightToItsWorker) {
  virtual_runtime().block_on([]() -> rt::Task<void> {
    Harness harness;
    harness.ready("alice");
    auto packet = harness.packet("alice", 1, 7);
    const std::uint64_t timestamp = packet.timestamp_ns;
    auto permit = std::make_shared<rt::SemaphorePermit>();
    // The strong pointer is moved into send(), so this weak one expires exactly when the
    // dispatcher and its workers have let go of the permit.
    const std::weak_ptr<rt::SemaphorePermit> permit_alive = permit;
    CO_ASSERT_TRUE(harness.send({std::move(packet)}, std::move(permit)));
    co_await settle();

    // Ends the coroutine on failure, so the element access below never reads an empty vector.
    CO_ASSERT_EQ(harness.sink->delivered.size(), 1u);
    const LivePayload& payload = harness.sink->delivered[0];
    EXPECT_EQ(payload.identity, "alice");
    EXPECT_EQ(payload.sender, "peer-identity");
    EXPECT_EQ(number_of(payload), 7);
    EXPECT_EQ(payload.endpoint.session_id, session_id(1));
    EXPECT_EQ(payload.signed_timestamp_ns, timestamp);
    EXPECT_EQ(harness.stats().handed_directly.load(), 1u);
    EXPECT_EQ(harness.stats().staged.load(), 0u);
    EXPECT_TRUE(permit_alive.expired());  // the stream's reader slot is free again
    // A frame without packets is accepted and dropped at once.
    auto empty_permit = std::make_shared<rt::SemaphorePermit>();
    const std::weak_ptr<rt::SemaphorePermit> empty_alive = empty_permit;
    EXPECT_TRUE(harness.send({}, std::move(empty_permit)));
    // Checked without a settle() in between: the permit must be gone by the time send() returns.
    EXPECT_TRUE(empty_alive.expired());
  }());
}

// Both limits must lead to the same result: two packets staged, the rest handed over directly, and
// the original order kept on delivery.
TEST(LiveStagingTest, FullQueueOrByteBudgetStagesInArrivalOrder) {
  struct Case {
    const char* what;
    std::vector<std::uint32_t> sizes;
  };
  // 64 queued deliveries; or a budget of 1,049,088 bytes that holds one 600,000-byte
  // payload, where the small packet behind the staged one must not overtake it.
  const std::vector<Case> cases = {{"queue", std::vector<std::uint32_t>(66, 100)},
                                   {"byte budget", {600'000, 600'000, 100}}};
  for (const Case& c : cases) {
    virtual_runtime().block_on([](const Case& c) -> rt::Task<void> {
      Harness harness;
      harness.ready("alice");
      // Set before sending, so that no delivery completes and frees queue room or budget while the
      // packets are being counted.
      harness.engine->hold_commits = true;
      std::vector<FakePacket> frame;
      for (std::size_t i = 0; i < c.sizes.size(); ++i) {
        frame.push_back(harness.packet("alice", 1, static_cast<int>(i), c.sizes[i]));
      }
      auto permit = std::make_shared<rt::SemaphorePermit>();
      const std::weak_ptr<rt::SemaphorePermit> permit_alive = permit;
      CO_ASSERT_TRUE(harness.send(std::move(frame), std::move(permit)));
      co_await settle();
      // In the queue case 66 packets make 6,600 bytes, far below the budget, so the limit of 64
      // alone leaves two over. In the byte case 600,000 + 600,000 exceeds 1,049,088, so the second
      // is staged. The third would fit beside the first, at 600,100 bytes, but has to wait behind
      // the second.
      EXPECT_EQ(harness.stats().staged.load(), 2u) << c.what;
      EXPECT_EQ(harness.stats().handed_directly.load(), c.sizes.size() - 2) << c.what;
      EXPECT_FALSE(permit_alive.expired()) << c.what;  // staged packets hold their stream's share

      // More commits than either case has packets, so the whole backlog can drain and the staged
      // packets follow through the worker.
      harness.engine->release_commits(1'000);
      co_await settle();
      std::vector<int> expected(c.sizes.size());
      std::iota(expected.begin(), expected.end(), 0);
      EXPECT_EQ(harness.delivered_numbers(), expected) << c.what;
      EXPECT_EQ(harness.stats().handed_from_staging.load(), 2u) << c.what;
      // The permit is shared by the whole frame, so it comes back after the last staged packet has
      // gone and not with the first delivery.
      EXPECT_TRUE(permit_alive.expired()) << c.what;
    }(c));
  }
}

TEST(LiveStagingTest, ABusyIdentityDoesNotHoldBackAnother) {
  virtual_runtime().block_on([]() -> rt::Task<void> {
    Harness harness;
    harness.ready("alice");
    harness.ready("bob", 2);
    // Alice's commits never return; her worker's budget is full and she has a backlog.
    harness.engine->hold_commits = true;
    // Each packet takes the full budget, so number 0 occupies Alice's worker and numbers 1 and 2
    // are staged.
    std::vector<FakePacket> frame;
    for (int i = 0; i < 3; ++i) frame.push_back(harness.packet("alice", 1, i, WORKER_BYTE_BUDGET));
    CO_ASSERT_TRUE(harness.send(std::move(frame)));
    co_await settle();
    // Commits started from now on pass, while the one Alice's worker is already waiting in stays
    // blocked. Bob can therefore deliver although Alice cannot.
    harness.engine->hold_commits = false;
    CO_ASSERT_TRUE(harness.send({harness.packet("bob", 2, 100), harness.packet("bob", 2, 101)}));
    co_await settle();
    EXPECT_EQ(harness.delivered_numbers(), (std::vector<int>{100, 101}));
    // Still Alice's two, so neither of Bob's packets had to go through staging.
    EXPECT_EQ(harness.stats().staged.load(), 2u);
  }());
}

TEST(LiveStagingTest, SeventeenthIdentityWaitsForAWorkerSlot) {
  virtual_runtime().block_on([]() -> rt::Task<void> {
    Harness harness;
    harness.engine->hold_commits = true;
    std::vector<FakePacket> frame;
    // Each identity gets its own session, 1 to 17, and one small packet. Neither the queue limit
    // nor the byte budget is near, so a staged packet can only be waiting for a worker.
    for (int i = 0; i < 17; ++i) {
      const std::string identity = "identity-" + std::to_string(i);
      harness.ready(identity, static_cast<std::uint8_t>(i + 1));
      frame.push_back(harness.packet(identity, static_cast<std::uint8_t>(i + 1), i));
    }
    CO_ASSERT_TRUE(harness.send(std::move(frame)));
    co_await settle();
    EXPECT_EQ(harness.stats().workers_started.load(), 16u);
    EXPECT_EQ(harness.stats().staged.load(), 1u);
    EXPECT_EQ(harness.engine->commits_started, 16u);

    // The first worker delivers and goes idle; the waiting identity needs its slot, so the
    // idle lane is removed and the 17th identity gets a worker.
    harness.engine->release_commits(1);
    co_await settle();
    EXPECT_EQ(harness.delivered_numbers(), (std::vector<int>{0}));
    EXPECT_EQ(harness.stats().workers_started.load(), 17u);
    EXPECT_EQ(harness.stats().lanes_removed.load(), 1u);
    EXPECT_EQ(harness.engine->commits_started, 17u);
    // Fifteen of the first sixteen commits are still held, plus the one of the 17th identity,
    // which makes 16.
    harness.engine->release_commits(16);
    co_await settle();
    EXPECT_EQ(harness.sink->delivered.size(), 17u);
  }());
}

TEST(LiveStagingTest, StagedPacketExpiresWhenItsDeadlineIsNow) {
  struct Case {
    const char* what;
    platform::Duration own_deadline;   // from the start
    platform::Duration signed_before;  // how old the signed timestamp is at the start
    platform::Duration expiry;         // the earlier of the two deadlines
  };
  // The second case shows the window on the signed timestamp: signed 5 s before the start and
  // expired 4 s after it, so 9 s in all. In the first case that window would end at 9 s, so the
  // own deadline at 2 s decides.
  const std::vector<Case> cases = {
      {"own deadline first", 2s, 0s, 2s},
      {"signed timestamp first", 60s, 5s, 4s},
  };
  for (const Case& c : cases) {
    virtual_runtime().block_on([](Case c) -> rt::Task<void> {
      test_support::CapturedLog log(LIVE_FILTER);
      Harness harness;
      harness.ready("alice");
      harness.engine->hold_commits = true;
      const platform::Instant start = rt::now();
      // Fills the worker's budget and sits in a held commit, which forces the second packet into
      // staging, where its deadline is watched.
      auto first = harness.packet("alice", 1, 0, WORKER_BYTE_BUDGET);
      auto late = harness.packet("alice", 1, 1, WORKER_BYTE_BUDGET);
      late.own_deadline = start + c.own_deadline;
      late.timestamp_ns -= static_cast<std::uint64_t>(c.signed_before.count());
      CO_ASSERT_TRUE(harness.send({std::move(first), std::move(late)}));
      co_await settle();
      CO_ASSERT_EQ(harness.stats().staged.load(), 1u);

      // One nanosecond early nothing may have expired, and at the exact instant it must have.
      // settle() does not move the clock, so both checks see precisely the time slept to.
      co_await rt::sleep_until(start + c.expiry - 1ns);
      co_await settle();
      EXPECT_EQ(harness.stats().expired.load(), 0u) << c.what;
      co_await rt::sleep_until(start + c.expiry);
      co_await settle();
      EXPECT_EQ(harness.stats().expired.load(), 1u) << c.what;
      EXPECT_TRUE(has_line(log, "WARN korvane_client_lib::network::receiver::live::staging Live receive expired in "
                                "staging identity=alice"))
          << c.what;
      // At 2 s or 4 s the first packet is still within its own limits, so its held commit can
      // finish. The expired one must not follow, although there are commits to spare.
      harness.engine->release_commits(10);
      co_await settle();
      EXPECT_EQ(harness.delivered_numbers(), (std::vector<int>{0})) << c.what;
    }(c));
  }
}

TEST(LiveStagingTest, AStagedDeliveryKeepsItsDeadlineThroughTheCommit) {
  virtual_runtime().block_on([]() -> rt::Task<void> {
    test_support::CapturedLog log(LIVE_FILTER);
    Harness harness;
    harness.ready("alice");
    harness.engine->hold_commits = true;
    const platform::Instant start = rt::now();
    auto first = harness.packet("alice", 1, 0, WORKER_BYTE_BUDGET);
    auto second = harness.packet("alice", 1, 1, WORKER_BYTE_BUDGET);
    second.own_deadline = start + 3s;
    CO_ASSERT_TRUE(harness.send({std::move(first), std::move(second)}));
    co_await settle();
    harness.engine->release_commits(1);  // the first is delivered; the second's commit waits
    co_await settle();
    // Shows that the second packet has left staging. Its refusal below therefore comes from the
    // worker, with another log text than an expiry in staging.
    CO_ASSERT_EQ(harness.stats().handed_from_staging.load(), 1u);
    co_await rt::sleep_until(start + 3s);
    co_await settle();
    EXPECT_EQ(harness.delivered_numbers(), (std::vector<int>{0}));
    EXPECT_TRUE(has_line(log, "Live receive refused identity=alice error=live receive deadline expired"));
  }());
}

TEST(LiveStagingTest, RetiredSenderSessionDropsItsStagedPacketsOnce) {
  virtual_runtime().block_on([]() -> rt::Task<void> {
    test_support::CapturedLog log(LIVE_FILTER);
    Harness harness;
    harness.ready("alice", 1);
    harness.ready("alice", 2);
    harness.engine->hold_commits = true;
    // Number 0 fills the worker's budget and the other three are staged behind it. Numbers 1 and 3
    // belong to the session about to retire, with number 2 of the other session between them.
    CO_ASSERT_TRUE(harness.send({harness.packet("alice", 1, 0, WORKER_BYTE_BUDGET),
                                 harness.packet("alice", 1, 1, WORKER_BYTE_BUDGET),
                                 harness.packet("alice", 2, 2, WORKER_BYTE_BUDGET),
                                 harness.packet("alice", 1, 3, WORKER_BYTE_BUDGET)}));
    co_await settle();
    CO_ASSERT_EQ(harness.stats().staged.load(), 3u);

    harness.engine->retire_session(session_id(1));
    co_await settle();
    // Two staged packets are dropped, but the retirement is logged once for the lane and not once
    // per packet.
    EXPECT_EQ(count_lines(log, "Live receive staged endpoint retired identity=alice"), 1u);
    // The delivery already in the worker ends on the retirement too; session 2's packet stays.
    EXPECT_TRUE(has_line(log, "Live receive refused identity=alice error=live receive endpoint retired"));
    harness.engine->release_commits(10);
    co_await settle();
    EXPECT_EQ(harness.delivered_numbers(), (std::vector<int>{2}));
  }());
}

TEST(LiveStagingTest, RegistrationChangesRefuseOrReplaceTheLane) {
  virtual_runtime().block_on([]() -> rt::Task<void> {
    test_support::CapturedLog log(LIVE_FILTER);
    Harness harness;
    harness.ready("alice");
    CO_ASSERT_TRUE(harness.send({harness.packet("alice", 1, 0)}));
    co_await settle();

    // Classified before alice registered again: refused; the new registration's packets
    // get a new lane.
    auto stale = harness.packet("alice", 1, 1);
    // The old entry has to be ended before the name is registered again, because afterwards the
    // lookup would find the new registration.
    harness.engine->registry.at("alice").active.send_replace(false);
    harness.engine->register_identity("alice");
    // Both packets share a frame, so refusing the stale one must not cost the valid one behind it.
    CO_ASSERT_TRUE(harness.send({std::move(stale), harness.packet("alice", 1, 2)}));
    co_await settle();
    EXPECT_TRUE(has_line(log, "Authenticated live receive refused error=live receive identity changed"));
    EXPECT_EQ(harness.delivered_numbers(), (std::vector<int>{0, 2}));
    // One lane for packet 0 and one for packet 2. The stale packet created none.
    EXPECT_EQ(harness.stats().lanes_created.load(), 2u);

    // Built before the erase, since packet() looks the identity up in the registry.
    auto orphan = harness.packet("alice", 1, 3);
    harness.engine->registry.erase("alice");
    CO_ASSERT_TRUE(harness.send({std::move(orphan)}));
    co_await settle();
    EXPECT_TRUE(has_line(log, "Authenticated live receive refused error=live receive identity removed"));
    EXPECT_EQ(harness.stats().refused.load(), 2u);
  }());
}

TEST(LiveStagingTest, ExhaustedSequenceStopsTheDispatcher) {
  virtual_runtime().block_on([]() -> rt::Task<void> {
    test_support::CapturedLog log(LIVE_FILTER);
    // Starts close enough to the end for Alice's lane to be the last thing that gets a sequence
    // value. Bob's lane then finds none.
    Harness harness(StagingOptions{.next_sequence = UINT64_MAX - 1});
    harness.ready("alice");
    harness.ready("bob");
    // Alice's lane takes the last value, 2^64 - 1; her packet needs no ticket.
    CO_ASSERT_TRUE(harness.send({harness.packet("alice", 1, 0)}));
    co_await settle();
    EXPECT_EQ(harness.delivered_numbers(), (std::vector<int>{0}));
    CO_ASSERT_TRUE(harness.send({harness.packet("bob", 1, 1)}));
    co_await settle();
    EXPECT_TRUE(has_line(log, "ERROR korvane_client_lib::network::receiver::live::staging Live receive sequence exhausted"));
    EXPECT_TRUE(has_line(log, "Authenticated live receive refused error=live receive sequence exhausted"));
    EXPECT_TRUE(harness.stats().ended.load());
    // Alice had a working lane, yet her packet is refused too: once ended, the dispatcher takes no
    // frame from anyone, and send() reports that directly.
    const auto refused = harness.send({harness.packet("alice", 1, 2)});
    CO_ASSERT_TRUE(!refused);
    EXPECT_EQ(refused.error(), "live receive dispatcher stopped");
  }());
}

// Each case makes one thing go wrong on the way to delivery, either from the start or while the
// commit is held, and expects its own error text in the log.
TEST(LiveStagingTest, DeliveryRefusals) {
  struct Case {
    const char* what;
    std::function<void(Harness&)> before;  // before the packet is sent
    std::function<void(Harness&)> during;  // while its commit is held
    bool with_sink = true;
    std::vector<std::uint8_t> payload = number_payload(1);
    std::string error;
  };
  const std::vector<Case> cases = {
      {"shutdown", {}, [](Harness& h) { h.engine->shutdown.send_replace(true); }, true, number_payload(1),
       "live receive shutdown"},
      {"connection closed", {}, [](Harness& h) { h.closed->send_replace(true); }, true, number_payload(1),
       "live receive connection closed"},
      {"registration ended", {}, [](Harness& h) { h.engine->registry.at("alice").active.send_replace(false); }, true,
       number_payload(1), "live receive identity changed"},
      {"sender session retired", {}, [](Harness& h) { h.engine->retire_session(session_id(1)); }, true,
       number_payload(1), "live receive endpoint retired"},
      {"registration replaced during admission",
       [](Harness& h) {
         // The hook runs within the commit, when the packet has already passed the dispatcher's
         // registration check. Swapping the sessions there exercises the second check, whose text
         // names the rate admission.
         h.engine->on_commit = [&h](FakePacket&) { h.engine->registry.at("alice").sessions = std::make_shared<FakeSessions>(); };
       },
       {}, true, number_payload(1), "live receive identity changed during rate admission"},
      {"endpoint no longer bindable", [](Harness& h) { h.engine->endpoint_error = "peer session binding changed"; }, {},
       true, number_payload(1), "peer session binding changed"},
      {"no sink and no data packet", {}, {}, false, number_payload(1), "unsupported live payload"},
      {"no sink and the handler refuses", [](Harness& h) { h.engine->data_packet_accepted = false; }, {}, false,
       data_packet_bytes("hi"), "invalid live payload"},
      {"no sink and the handler is too slow", [](Harness& h) { h.engine->data_packet_delay = 120s; }, {}, false,
       data_packet_bytes("hi"), "live receive deadline expired"},
  };
  for (const Case& c : cases) {
    virtual_runtime().block_on([](const Case& c) -> rt::Task<void> {
      test_support::CapturedLog log(LIVE_FILTER);
      Harness harness;
      harness.ready("alice");
      if (c.before) c.before(harness);
      // Held only when the case has something to do meanwhile. Otherwise nothing would release the
      // commit, and the case would end in an expired deadline instead of its own error.
      harness.engine->hold_commits = static_cast<bool>(c.during);
      auto packet = harness.packet("alice", 1, 1);
      packet.payload = c.payload;
      // Without a sink the payload takes the handler path, where it must parse as a data packet.
      // The plain number text does not, hence the unsupported payload.
      if (!c.with_sink) packet.sink = nullptr;
      CO_ASSERT_TRUE(harness.send({std::move(packet)}));
      co_await settle();
      if (c.during) {
        c.during(harness);
        co_await settle();
        // Released after the event, so a worker that had missed the event would now deliver, and
        // the check for an empty sink would catch it.
        harness.engine->release_commits(1);
        co_await settle();
      }
      // Longer than the 60 s own deadline. The slow handler needs 120 s, so its case passes only
      // if the deadline cuts the handler off rather than waiting for it.
      co_await rt::sleep(61s);  // past every deadline
      EXPECT_TRUE(harness.sink->delivered.empty()) << c.what;
      EXPECT_TRUE(has_line(log, "Live receive refused identity=alice error=" + c.error)) << c.what << ::testing::PrintToString(log.lines());
    }(c));
  }
}

// The handler must receive the identity together with the unwrapped text, not the raw FlatBuffer
// bytes.
TEST(LiveStagingTest, DataPacketsWithoutASinkGoToTheHandler) {
  virtual_runtime().block_on([]() -> rt::Task<void> {
    Harness harness;
    harness.ready("alice");
    auto packet = harness.packet("alice", 1, 1);
    packet.sink = nullptr;
    packet.payload = data_packet_bytes("hello");
    CO_ASSERT_TRUE(harness.send({std::move(packet)}));
    co_await settle();
    EXPECT_EQ(harness.engine->data_packets, (std::vector<std::string>{"alice:hello"}));
  }());
}

TEST(LiveStagingTest, ShutdownEndsTheDispatcherAndEveryWorker) {
  virtual_runtime().block_on([]() -> rt::Task<void> {
    Harness harness;
    harness.engine->hold_commits = true;
    auto permit = std::make_shared<rt::SemaphorePermit>();
    const std::weak_ptr<rt::SemaphorePermit> permit_alive = permit;
    std::vector<FakePacket> frame;
    // Two budget-sized packets for each identity: one sits in a held commit and one is staged, so
    // shutdown meets four busy workers and four staged packets.
    for (int i = 0; i < 4; ++i) {
      const std::string identity = "identity-" + std::to_string(i);
      harness.ready(identity);
      frame.push_back(harness.packet(identity, 1, i, WORKER_BYTE_BUDGET));
      frame.push_back(harness.packet(identity, 1, i + 10, WORKER_BYTE_BUDGET));
    }
    CO_ASSERT_TRUE(harness.send(std::move(frame), std::move(permit)));
    co_await settle();
    CO_ASSERT_EQ(harness.stats().staged.load(), 4u);

    harness.engine->shutdown.send_replace(true);
    co_await settle();
    EXPECT_TRUE(harness.stats().ended.load());
    // Nothing was delivered, so the permit can come back only because both the staged packets and
    // those in the workers were dropped.
    EXPECT_TRUE(permit_alive.expired());
    harness.engine->tracker.close();
    // The timeout turns a worker that never ends into a failed check instead of a hung test.
    const auto ended = co_await rt::timeout(1s, harness.engine->tracker.wait());
    EXPECT_TRUE(ended.has_value());
    EXPECT_TRUE(harness.sink->delivered.empty());
  }());
}

}  // namespace
}  // namespace korvane_client_lib::network::receiver::live::testing
