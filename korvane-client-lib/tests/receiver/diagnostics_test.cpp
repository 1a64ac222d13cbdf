// Packet-path telemetry of the receive task over loopback QUIC: with tracing on, a sampled
// envelope from a device reports its stream's stages and its own parsing, in that order and
// with their fields; with tracing off no stream carries a diagnostic and nothing is written.

#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "network/receiver/diagnostics.hpp"
#include "platform/log.hpp"
#include "receive_host.hpp"
#include "test_support/co_assert.hpp"
#include "test_support/runtime.hpp"

namespace korvane_client_lib::network::receiver::testing {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Captures log events through a replacement log writer and checks the records left by one traced
// envelope against each other. The recorder turns each event into owned strings under a lock, and
// the tests read copies, so they can poll while the receive task still writes. Each test creates
// its recorder before the runtime runs and keeps it until after, since the writer points into it.
// Each also accepts one stream by hand before starting the receive task, which would otherwise
// compete for that stream, and then sends live payloads one at a time.
struct TraceEvent {
  std::string target;
  std::vector<std::pair<std::string, std::string>> fields;

  // Returns the first match. An absent name gives an empty string, which std::stoull rejects with
  // an exception, so a missing number cannot pass for 0 in the checks below.
  std::string field(std::string_view name) const {
    for (const auto& [key, value] : fields) {
      if (key == name) return value;
    }
    return {};
  }
  // Keeps the order of writing and any duplicates, so comparing the result with an expected list
  // checks the order and number of fields as well as their names.
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& field : fields) out.push_back(field.first);
    return out;
  }
};

// Records every event written while it lives, with packet-path tracing on or off.
class TraceRecorder {
 public:
  // The writer captures `this`, so the recorder must stay at one address, hence the deleted
  // copies. The filter lets warnings through from everywhere and adds trace level for the
  // packet-path target only when tracing is on.
  explicit TraceRecorder(bool tracing) {
    platform::log::set_writer([this](const platform::log::Event& event) {
      TraceEvent recorded{std::string(event.target), {}};
      for (const auto& field : event.fields) {
        recorded.fields.emplace_back(std::string(field.name), std::visit(
                                                                  [](const auto& value) -> std::string {
                                                                    // std::to_string takes no string_view, so text is
                                                                    // copied and numbers become decimal text, which the
                                                                    // tests turn back into numbers with std::stoull.
                                                                    if constexpr (std::is_same_v<std::decay_t<decltype(value)>, std::string_view>) {
                                                                      return std::string(value);
                                                                    } else {
                                                                      return std::to_string(value);
                                                                    }
                                                                  },
                                                                  field.value));
      }
      // Taken only after the fields are converted, so the lock covers just the append. The order
      // of `events_` is the order in which writers get here.
      std::lock_guard guard(lock_);
      events_.push_back(std::move(recorded));
    });
    platform::log::set_filter(
        *platform::log::Filter::parse(tracing ? "warn,korvanemesh::packet_path=trace" : "warn"));
  }
  // Removes the writer first, before the members it appends to are destroyed. The filter goes back
  // to the default, not to whatever was set before the recorder.
  ~TraceRecorder() {
    platform::log::reset_writer();
    platform::log::set_filter(*platform::log::Filter::parse(platform::log::DEFAULT_FILTER));
  }
  TraceRecorder(const TraceRecorder&) = delete;
  TraceRecorder& operator=(const TraceRecorder&) = delete;

  // The packet-path events of the receiving end's stages.
  std::vector<TraceEvent> endpoint_events() const {
    std::lock_guard guard(lock_);
    std::vector<TraceEvent> out;
    for (const auto& event : events_) {
      if (event.target != relay_lib::telemetry::packet_path::TARGET) continue;
      const std::string stage = event.field("stage");
      // Other stages under the same target are skipped, so the count of four records expected per
      // envelope concerns the receiving end alone.
      if (stage.starts_with("endpoint_stream_") || stage == diagnostics::STAGE_ENVELOPE_PARSED) out.push_back(event);
    }
    return out;
  }
  // Counts every packet-path event whatever its stage, unlike endpoint_events(), so a zero here
  // also rules out stages that the other method skips.
  std::size_t packet_path_events() const {
    std::lock_guard guard(lock_);
    return static_cast<std::size_t>(std::count_if(events_.begin(), events_.end(), [](const TraceEvent& event) {
      return event.target == relay_lib::telemetry::packet_path::TARGET;
    }));
  }

 private:
  mutable std::mutex lock_;
  std::vector<TraceEvent> events_;
};

// Whether a stream the relay opens to the host carries a diagnostic, and whose it is.
rt::Task<void> check_accepted_stream(ReceiveWorld& world, bool tracing) {
  const auto transport = world.host->client()->transport();
  const auto connection = transport->connection();
  CO_ASSERT_TRUE(connection);
  // Ten filler bytes are enough: the stream is only accepted here and its content is never read.
  world.push(Bytes(10, 1));
  auto permits = std::make_shared<rt::Semaphore>(READER_LIMIT);
  auto accepting = diagnostics::accept_stream(*transport, permits);
  auto accepted = co_await rt::timeout(120s, std::move(accepting));
  // The outer value tells whether the wait ended in time, the inner one whether a stream was
  // accepted. Both must hold before the stream is used.
  CO_ASSERT_TRUE(accepted && *accepted);
  // The accepted stream holds one permit for as long as it lives, which is how the number of
  // concurrent readers stays within READER_LIMIT.
  EXPECT_EQ(permits->available_permits(), READER_LIMIT - 1);
  auto& stream = **accepted;
  CO_ASSERT_EQ(stream.diagnostic.has_value(), tracing);
  // Without tracing the diagnostic is empty, so the checks below must not dereference it.
  if (!tracing) co_return;
  EXPECT_EQ(stream.diagnostic->stable_connection_id, connection->stable_id());
  EXPECT_EQ(stream.diagnostic->stream_id, stream.receive.id().value());
  // Accepting sets neither read time; nothing has read from the stream yet.
  EXPECT_FALSE(stream.diagnostic->read_started_trace_us || stream.diagnostic->read_completed_trace_us);
}

TEST(ReceiveDiagnosticsTest, ASampledEnvelopeReportsItsStreamStagesThenItsParsing) {
  TraceRecorder recorder(true);
  test_support::run_current_thread([&recorder]() -> rt::Task<void> {
    auto world = co_await ReceiveWorld::start();
    CO_ASSERT_TRUE(world);
    // Must come before start_receive_task(), so that this call and not the task takes the pushed
    // stream.
    co_await check_accepted_stream(*world, true);
    const auto connection = world->host->client()->transport()->connection();
    CO_ASSERT_TRUE(connection);
    const std::string connection_id = std::to_string(connection->stable_id());
    world->start_receive_task();
    // One block digest in sixteen is sampled: send until one is (400 sends miss with
    // probability below 10^-11), each once the one before has arrived.
    std::size_t sent = 0;
    for (; sent < 400 && recorder.endpoint_events().empty(); ++sent) {
      auto sending = world->device->send_live(world->host->identity(), Bytes(64, static_cast<std::uint8_t>(sent)));
      auto outcome = co_await std::move(sending);
      CO_ASSERT_TRUE(outcome, outcome.error().message());
      CO_ASSERT_TRUE(co_await delivered(*world, sent + 1), "payload " + std::to_string(sent));
    }
    // The loop increments `sent` before testing for events again, so it holds a count, not an
    // index: if the payload with index 2 is the first sampled, the loop ends with 3 sent and 3
    // delivered. The stream accepted by hand adds nothing to the sink.
    EXPECT_EQ(world->engine->sink->count(), sent);
    // The loop can end on the first record seen, so the copy checked below is taken only after the
    // world has stopped and includes what was written in between.
    co_await world->stop();

    // The events of the first sampled envelope, in the order they were written.
    const auto events = recorder.endpoint_events();
    CO_ASSERT_TRUE(!events.empty());
    const std::string digest = events.front().field("block_digest");
    EXPECT_EQ(digest.size(), 64u);
    // Keeps one envelope's records: three stream stages and one parsing record.
    std::vector<TraceEvent> traced;
    for (const auto& event : events) {
      if (event.field("block_digest") == digest) traced.push_back(event);
    }
    CO_ASSERT_EQ(traced.size(), 4u);
    const std::vector<std::string> stages{"endpoint_stream_accepted", "endpoint_stream_read_started",
                                          "endpoint_stream_read_completed", "endpoint_envelope_parsed"};
    const std::vector<std::string> stream_fields{"trace_sequence", "trace_us",          "emitted_trace_us",
                                                 "stage",          "block_digest",      "stable_connection_id",
                                                 "stream_id",      "member_index"};
    // The eight stream fields in the same order, then the encoded size and the three stage times,
    // so the parsing record alone gives the whole timeline.
    const std::vector<std::string> parsed_fields{"trace_sequence",          "trace_us",           "emitted_trace_us",
                                                 "stage",                   "block_digest",       "stable_connection_id",
                                                 "stream_id",               "member_index",       "encoded_bytes",
                                                 "accepted_trace_us",       "read_started_trace_us",
                                                 "read_completed_trace_us"};
    std::uint64_t previous_us = 0;
    for (std::size_t i = 0; i < traced.size(); ++i) {
      const auto& event = traced[i];
      EXPECT_EQ(event.field("stage"), stages[i]);
      EXPECT_EQ(event.names(), i < 3 ? stream_fields : parsed_fields) << stages[i];
      EXPECT_EQ(event.field("member_index"), "0");
      EXPECT_EQ(event.field("stream_id"), traced[0].field("stream_id"));
      EXPECT_EQ(event.field("stable_connection_id"), connection_id);
      // Stages follow one another in time; each record is at or after the stage it reports.
      const std::uint64_t at = std::stoull(event.field("trace_us"));
      // Equality is allowed, because two stages can fall within the same microsecond.
      EXPECT_GE(at, previous_us) << stages[i];
      previous_us = at;
      if (i < 3) {
        EXPECT_GE(std::stoull(event.field("emitted_trace_us")), at);
      }
    }
    const auto& parsed = traced[3];
    // The times repeated in the parsing record must equal those of the stream's own records, which
    // ties all four to the same stream.
    EXPECT_EQ(parsed.field("accepted_trace_us"), traced[0].field("trace_us"));
    EXPECT_EQ(parsed.field("read_started_trace_us"), traced[1].field("trace_us"));
    EXPECT_EQ(parsed.field("read_completed_trace_us"), traced[2].field("trace_us"));
    // The payload alone is 64 bytes and the envelope adds to it, so the size must be strictly
    // greater.
    EXPECT_GT(std::stoull(parsed.field("encoded_bytes")), 64u);
    // Sequence numbers are distinct: the parsing record was granted before the stream's.
    EXPECT_LT(std::stoull(parsed.field("trace_sequence")), std::stoull(traced[0].field("trace_sequence")));
    // Together with the check above this gives parsed < accepted < read started < read completed,
    // so sorting by sequence number would put the parsing record first although it is written
    // last.
    EXPECT_LT(std::stoull(traced[0].field("trace_sequence")), std::stoull(traced[1].field("trace_sequence")));
    EXPECT_LT(std::stoull(traced[1].field("trace_sequence")), std::stoull(traced[2].field("trace_sequence")));
  });
}

TEST(ReceiveDiagnosticsTest, WithTracingOffNoStreamHasADiagnosticAndNothingIsWritten) {
  TraceRecorder recorder(false);
  test_support::run_current_thread([&recorder]() -> rt::Task<void> {
    auto world = co_await ReceiveWorld::start();
    CO_ASSERT_TRUE(world);
    co_await check_accepted_stream(*world, false);
    world->start_receive_task();
    // At one digest in sixteen, 32 sends would hold two sampled envelopes on average, and none
    // with probability (15/16)^32, about 0.13, so silence here does tell something about the
    // filter.
    constexpr std::size_t COUNT = 32;
    for (std::size_t i = 0; i < COUNT; ++i) {
      auto sending = world->device->send_live(world->host->identity(), Bytes(64, static_cast<std::uint8_t>(i)));
      auto outcome = co_await std::move(sending);
      CO_ASSERT_TRUE(outcome, outcome.error().message());
      CO_ASSERT_TRUE(co_await delivered(*world, i + 1), "payload " + std::to_string(i));
    }
    EXPECT_EQ(world->engine->sink->count(), COUNT);
    co_await world->stop();
    // Read after the stop, so that records written late would be counted too.
    EXPECT_EQ(recorder.packet_path_events(), 0u);
  });
}

}  // namespace
}  // namespace korvane_client_lib::network::receiver::testing
