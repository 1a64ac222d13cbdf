// Direct signed-packet sends over real loopback QUIC: one stream per packet, the limits of
// the open and the write, reserved sends and their pre-emission failures.

#include "relay_lib/transport/batched_uni_sender/direct.hpp"

#include <gtest/gtest.h>

#include "../api/fixtures.hpp"
#include "test_support/co_assert.hpp"
#include "../transport/eventually.hpp"
#include "captured_events.hpp"
#include "relay_lib/api/session_envelope.hpp"
#include "platform/runtime/time.hpp"
#include "relay_lib/transport/batched_uni_sender.hpp"
#include "test_support/private_network.hpp"
#include "sink_relay.hpp"

namespace relay_lib::transport::batched_uni_sender {
namespace {

using namespace std::chrono_literals;
using completion_observer::CompletionObserver;
using metrics::RelayMetrics;
using metrics::SendPhase;
using metrics::SendPhaseScope;
using platform::runtime::Runtime;
using platform::runtime::Task;
using send_testing::SinkOptions;

std::vector<std::uint8_t> packet(std::size_t size, std::uint8_t fill) { return std::vector<std::uint8_t>(size, fill); }

// The snapshot is one flat array with SEND_PHASE_COUNT entries for each scope, so an entry sits at
// scope × count + phase. at() throws if the two enums and the array ever disagree on the size.
metrics::SendPhaseSnapshot phase(const RelayMetrics& metrics, SendPhaseScope scope, SendPhase which) {
  return metrics.send_phase_snapshot().at(static_cast<std::size_t>(scope) * metrics::send_phases::SEND_PHASE_COUNT +
                                          static_cast<std::size_t>(which));
}

// The rules that need no connection: the payload size limits, when a deadline counts as reached,
// and how a failure before emission wraps its cause.
TEST(DirectSendRules, PayloadBoundsDeadlinesAndThePreEmissionText) {
  // The limit is inclusive: exactly MAX_PAYLOAD_BYTES passes and one byte more is refused. An
  // empty payload is refused with a text of its own.
  const std::vector<std::uint8_t> largest(direct::MAX_PAYLOAD_BYTES);
  EXPECT_TRUE(direct::validate_payload(largest));
  const std::vector<std::uint8_t> too_large(direct::MAX_PAYLOAD_BYTES + 1);
  EXPECT_EQ(to_string(direct::validate_payload(too_large).error()), "batch sender payload exceeds receive limit");
  EXPECT_EQ(to_string(direct::validate_payload({}).error()), "empty batch sender payload");

  const platform::Instant now{std::chrono::seconds(100)};
  EXPECT_FALSE(direct::ensure_not_expired(now, now)) << "a deadline is reached at the instant itself";
  // One nanosecond left is enough, and a packet without a deadline does not expire.
  EXPECT_TRUE(direct::ensure_not_expired(now + 1ns, now));
  EXPECT_TRUE(direct::ensure_not_expired(std::nullopt, now));
  // A missing deadline sets no limit, so the one that is present wins whichever is earlier in
  // time.
  EXPECT_EQ(direct::earliest_deadline(now, std::nullopt), now);
  EXPECT_EQ(direct::earliest_deadline(now, now - 1s), now - 1s);

  // The wrapper adds its prefix to the cause's text and keeps the cause reachable through
  // source(), so callers can tell that the packet never left and still see why.
  const SendError wrapped = SendError::pre_emission(SendError::of(SendErrorKind::Expired));
  EXPECT_EQ(to_string(wrapped), "packet was not emitted: signed packet expired before transport emission");
  EXPECT_EQ(debug_string(wrapped), "PreEmissionFailure { source: Expired }");
  // Points at the error itself, so the result is valid only as long as that error lives.
  EXPECT_EQ(wrapped.find_pre_emission(), &wrapped);
  EXPECT_EQ(wrapped.source()->kind(), SendErrorKind::Expired);
  // A write error is not a pre-emission failure: by then the stream was open and bytes may have
  // left.
  EXPECT_EQ(SendError::write(veltra::WriteError::stopped(veltra::VarInt())).find_pre_emission(), nullptr);
}

// Sends three packets of very different sizes one after the other and checks the relay's view, the
// phase counts, the byte metric and the observer's count for the same three sends.
TEST(DirectSend, EachPacketTravelsAloneAndIsMeasuredCountedAndOffered) {
  TEST_NEEDS_PRIVATE_NETWORK();
  auto runtime = Runtime::multi_thread({.worker_threads = 2, .thread_name = "direct-send"});
  send_testing::run_with_sink(runtime, {}, [](send_testing::SinkRelay& sink) -> Task<void> {
    RelayMetrics metrics;
    auto observer = std::make_shared<CompletionObserver>(metrics);
    const std::vector<std::vector<std::uint8_t>> packets = {packet(1, 1), packet(1'200, 2), packet(300'000, 3)};
    for (const auto& bytes : packets) {
      auto sent = co_await direct::send_direct_until(sink.connection, *observer, bytes, std::nullopt);
      CO_ASSERT_TRUE(sent.has_value());
    }
    // A send returns once its stream is finished locally, which may be before the relay has read
    // it, so the log is read only after this wait.
    co_await sink.wait_for_streams(packets.size());
    auto received = sink.log->snapshot();
    // Separate streams may be read in any order. The three sizes differ, so sorting by size gives
    // back the order of `packets`.
    std::sort(received.begin(), received.end(), [](const auto& a, const auto& b) { return a.size() < b.size(); });
    EXPECT_EQ(received, packets);

    EXPECT_EQ(phase(metrics, SendPhaseScope::UnmanagedDirectTransport, SendPhase::QuicOpen).succeeded, 3u);
    EXPECT_EQ(phase(metrics, SendPhaseScope::UnmanagedDirectTransport, SendPhase::QuicWrite).succeeded, 3u);
    // 1 + 1,200 + 300,000 bytes: payload only, without stream or packet overhead.
    EXPECT_EQ(metrics.bytes_sent(), 301'201u);
    // Counts what was offered, not what was sampled, so it is 3 even if an offer found the
    // observer busy.
    EXPECT_EQ(observer->counters().eligible_finished_streams, 3u);
    EXPECT_TRUE(direct::batch_protocol_negotiated(sink.connection));
  });
}

// With a different protocol negotiated, the connection is not recognised as a batch connection and
// no batched sender can be made on it, so batches cannot reach a relay that did not agree to them.
TEST(DirectSend, OnlyTheBatchProtocolCarriesBatches) {
  TEST_NEEDS_PRIVATE_NETWORK();
  auto runtime = Runtime::multi_thread({.worker_threads = 2, .thread_name = "direct-send"});
  SinkOptions options;
  options.alpn = std::string(quic::SESSION_V2);
  send_testing::run_with_sink(runtime, std::move(options), [](send_testing::SinkRelay& sink) -> Task<void> {
    EXPECT_FALSE(direct::batch_protocol_negotiated(sink.connection));
    EXPECT_FALSE(BatchedUniSender::with_observer(sink.connection, std::make_shared<CompletionObserver>()));
    // Nothing is awaited here; the co_return is what makes the lambda a coroutine.
    co_return;
  });
}

// The relay grants no unidirectional stream, so every open waits: the signed deadline or
// the 5 s limit ends it, on the virtual clock.
TEST(DirectSend, AnOpenThatNeverComesEndsAtTheDeadlineOrTheLimit) {
  TEST_NEEDS_PRIVATE_NETWORK();
  // The virtual clock makes the waits short in real time and lets the elapsed times below be
  // compared for exact equality.
  auto runtime = Runtime::current_thread({.virtual_time = true});
  SinkOptions options;
  options.uni_streams = 0;
  send_testing::run_with_sink(runtime, std::move(options), [](send_testing::SinkRelay& sink) -> Task<void> {
    RelayMetrics metrics;
    CompletionObserver observer(metrics);
    const auto bytes = packet(100, 9);

    auto start = platform::runtime::now();
    // The deadline at 1 s comes before the 5 s limit, so the send ends at 1 s and reports expiry
    // rather than a timeout.
    auto expired = co_await direct::send_direct_until(sink.connection, observer, bytes, start + 1s);
    CO_ASSERT_TRUE(!expired.has_value());
    EXPECT_EQ(to_string(expired.error()), "signed packet expired before transport emission");
    EXPECT_EQ(platform::runtime::now() - start, 1s);

    start = platform::runtime::now();
    // Now the deadline at 9 s lies beyond the limit, so the limit ends the send at 5 s and the
    // text changes to a timeout.
    auto timed_out = co_await direct::send_direct_until(sink.connection, observer, bytes, start + 9s);
    CO_ASSERT_TRUE(!timed_out.has_value());
    EXPECT_EQ(to_string(timed_out.error()), "batch sender direct send timed out");
    EXPECT_EQ(platform::runtime::now() - start, 5s);
    // Both endings count as a failed open, 1 + 1 = 2, since neither got a stream to write to.
    EXPECT_EQ(phase(metrics, SendPhaseScope::UnmanagedDirectTransport, SendPhase::QuicOpen).failed, 2u);

    auto gate = emission_gate::EmissionGate::create();
    // Reserves exactly the 100 bytes of the packet. The reservation is moved into the send, so it
    // cannot be used again afterwards.
    auto reservation = co_await gate->reserve_preparation(100, std::nullopt);
    CO_ASSERT_TRUE(reservation.has_value());
    auto reserved = co_await direct::send_reserved_for_scope(SendPhaseScope::ManagedReservedTransport,
                                                             sink.connection, observer, bytes, std::nullopt,
                                                             std::move(*reservation), direct::PreWriteCheck());
    CO_ASSERT_TRUE(!reserved.has_value());
    // The same timeout as above, now wrapped, because a reserved send tells its caller that the
    // packet never left.
    EXPECT_EQ(to_string(reserved.error()), "packet was not emitted: batch sender direct send timed out");
    // Recorded under the scope passed in, so the two failures of the direct scope are not mixed
    // with this one.
    EXPECT_EQ(phase(metrics, SendPhaseScope::ManagedReservedTransport, SendPhase::QuicOpen).failed, 1u);
    EXPECT_EQ(sink.log->count.load(), 0u);
  });
}

// A reserved send shrinks its reservation to the packet and starts it after the open; a
// policy change or a refused check before the write means the packet never left.
TEST(ReservedSend, StartsTheReservationAndReportsWhatNeverLeft) {
  // Four reserved sends share one gate, observer and connection: one that goes through, then one
  // refused by the check, one by a policy change and one for its payload. Each block depends on
  // the policy the block before it left in the gate.
  TEST_NEEDS_PRIVATE_NETWORK();
  auto runtime = Runtime::current_thread({.virtual_time = true});
  send_testing::run_with_sink(runtime, {}, [](send_testing::SinkRelay& sink) -> Task<void> {
    RelayMetrics metrics;
    CompletionObserver observer(metrics);
    auto gate = emission_gate::EmissionGate::create();
    gate->update(true, 1'000'000, 60'000);
    const auto bytes = packet(1'200, 4);

    {
      // Reserves 10,000 bytes for a packet of 1,200, so this send has an excess to give back.
      auto reservation = co_await gate->reserve_preparation(10'000, std::nullopt);
      CO_ASSERT_TRUE(reservation.has_value());
      // Records that the check really ran; a send that skipped it would otherwise succeed just the
      // same.
      bool checked = false;
      direct::PreWriteCheck check = [&checked]() -> std::expected<void, std::string> {
        checked = true;
        return {};
      };
      auto sent = co_await direct::send_direct_reserved(sink.connection, observer, bytes, std::nullopt,
                                                        std::move(*reservation), std::move(check));
      CO_ASSERT_TRUE(sent.has_value());
      EXPECT_TRUE(checked);
      co_await sink.wait_for_streams(1);
      EXPECT_EQ(sink.log->snapshot().front(), bytes);
      // send_direct_reserved records under the live-session scope, while send_reserved_for_scope
      // lets its caller choose the scope.
      EXPECT_EQ(phase(metrics, SendPhaseScope::ReservedLiveSession, SendPhase::QuicWrite).succeeded, 1u);
      EXPECT_EQ(gate->snapshot().reserved, 0u) << "the reservation ends with the call";
    }
    {
      auto reservation = co_await gate->reserve_preparation(1'200, std::nullopt);
      CO_ASSERT_TRUE(reservation.has_value());
      // The text returned by the check becomes the cause in the error, so it must make sense after
      // the pre-emission prefix.
      direct::PreWriteCheck check = []() -> std::expected<void, std::string> {
        return std::unexpected("peer session changed");
      };
      auto refused = co_await direct::send_direct_reserved(sink.connection, observer, bytes, std::nullopt,
                                                           std::move(*reservation), std::move(check));
      CO_ASSERT_TRUE(!refused.has_value());
      EXPECT_EQ(to_string(refused.error()), "packet was not emitted: peer session changed");
      // Callers find out that the packet never left from the error's type, without having to
      // compare texts.
      EXPECT_NE(refused.error().find_pre_emission(), nullptr);
    }
    {
      auto reservation = co_await gate->reserve_preparation(1'200, std::nullopt);
      CO_ASSERT_TRUE(reservation.has_value());
      // Must come between the reservation and the send: the reservation is then held under the old
      // policy and used under the new one, which is the case the send has to notice.
      gate->update(true, 0, 60'000);  // stopped: the grant's generation is over
      // An empty PreWriteCheck means there is no check to run, so only the change of policy can
      // refuse this packet.
      auto stale = co_await direct::send_direct_reserved(sink.connection, observer, bytes, std::nullopt,
                                                         std::move(*reservation), direct::PreWriteCheck());
      CO_ASSERT_TRUE(!stale.has_value());
      EXPECT_EQ(to_string(stale.error()), "packet was not emitted: emission policy changed before write");
    }
    {
      // The block above left the gate stopped. This replaces that policy, so the next reservation
      // is granted again.
      gate->update(false, 0, 0);
      auto reservation = co_await gate->reserve_preparation(1'200, std::nullopt);
      CO_ASSERT_TRUE(reservation.has_value());
      // The reservation is good and the payload is empty, so the refusal comes from the payload
      // rule, still wrapped as a failure before emission.
      auto empty = co_await direct::send_direct_reserved(sink.connection, observer, {}, std::nullopt,
                                                         std::move(*reservation), direct::PreWriteCheck());
      CO_ASSERT_TRUE(!empty.has_value());
      EXPECT_EQ(to_string(empty.error()), "packet was not emitted: empty batch sender payload");
    }
    // The refused streams were reset: only the first packet ever arrived.
    const auto marker = packet(7, 8);
    // A packet with recognisable content, sent after the refused ones. The relay's log must then
    // hold exactly the first packet and this one; any stream let through in between would show up
    // as an extra entry.
    auto last = co_await direct::send_direct_until(sink.connection, observer, marker, std::nullopt);
    CO_ASSERT_TRUE(last.has_value());
    co_await sink.wait_for_streams(2);
    EXPECT_EQ(sink.log->snapshot(), (std::vector<std::vector<std::uint8_t>>{bytes, marker}));
  });
}

// Calls the write step by itself on an open stream, with a deadline that has already been reached,
// and checks that the stream cannot be finished afterwards.
TEST(WriteStream, AWriteAfterTheDeadlineResetsTheStreamInsteadOfFinishing) {
  TEST_NEEDS_PRIVATE_NETWORK();
  auto runtime = Runtime::current_thread({.virtual_time = true});
  send_testing::run_with_sink(runtime, {}, [](send_testing::SinkRelay& sink) -> Task<void> {
    auto stream = co_await sink.connection.open_uni();
    CO_ASSERT_TRUE(stream.has_value());
    const auto bytes = packet(64, 5);
    // The deadline is the current instant, which counts as expired. The last argument is the text
    // for a timeout, and it must not appear here because expiry is reported with its own text.
    auto expired = co_await direct::write_stream_until(*stream, bytes, platform::runtime::now(), "routed block timed out");
    CO_ASSERT_TRUE(!expired.has_value());
    EXPECT_EQ(to_string(expired.error()), "signed packet expired before transport emission");
    // Finishing would succeed on a stream that was merely left open, so the failure shows that the
    // write step itself ended the stream.
    auto finished_again = stream->finish();
    EXPECT_FALSE(finished_again.has_value()) << "the stream was reset";
  });
}

// Serialized session envelopes: the first whose block digest is sampled (the low four bits
// of its first byte are zero, one block in sixteen), and the first that is not.
std::pair<std::vector<std::uint8_t>, std::vector<std::uint8_t>> session_envelopes() {
  const auto owner = api::test::key_from_byte(7);
  std::optional<std::vector<std::uint8_t>> sampled;
  std::optional<std::vector<std::uint8_t>> unsampled;
  // The fill byte changes the block's content and with it the digest, so the loop tries new blocks
  // until it has one of each kind. With one in sixteen sampled, the sampled one usually takes the
  // longer search.
  for (std::uint8_t fill = 0; !sampled || !unsampled; ++fill) {
    auto block = api::test::serialized(api::test::sample_block(api::test::key_text(owner), {{0xA1, 0xA2}}, {fill}));
    // Two proofs, the second with a session id of its own.
    std::vector<api::SessionProof> proofs(2);
    proofs[1].session_id.fill(1);
    auto envelope = api::SessionEnvelope::for_first_hop(owner.verifying_key(), std::move(block), std::move(proofs));
    // A failure to build, serialize or read an envelope returns two empty vectors, which the
    // caller has to check for before sending.
    if (!envelope) return {};
    auto serialized = envelope->serialize();
    if (!serialized) return {};
    std::vector<std::uint8_t> bytes(serialized->as_slice().begin(), serialized->as_slice().end());
    // The digest is taken from the envelope as read back from its bytes, so the choice rests on
    // the same bytes that will be sent. A first byte of 0x30 has zero low bits and is sampled;
    // 0x31 is not.
    auto read = api::SessionEnvelopeRef::from_bytes(bytes);
    if (!read || !read->has_value()) return {};
    ((*read)->block_digest()[0] & 0x0f) == 0 ? sampled.emplace(bytes) : unsampled.emplace(bytes);
  }
  // A later find replaces an earlier one of the same kind; any envelope of the right kind serves
  // the test.
  return {*sampled, *unsampled};
}

// Sends packets that must leave no trace first and the sampled envelope last, then follows the
// envelope from the open through the write and the finish to its acknowledgement, matching events
// by stream and connection id.
TEST(PathTrace, ASampledEnvelopeIsTracedAtEveryStageAndOthersNever) {
  TEST_NEEDS_PRIVATE_NETWORK();
  // The packet path needs trace level here; other targets stay at warn so that they add no noise.
  send_testing::CapturedEvents events("warn,korvanemesh::packet_path=trace");
  auto runtime = Runtime::current_thread({.virtual_time = true});
  send_testing::run_with_sink(runtime, {}, [&events](send_testing::SinkRelay& sink) -> Task<void> {
    RelayMetrics metrics;
    CompletionObserver observer(metrics);
    const auto [sampled, unsampled] = session_envelopes();
    CO_ASSERT_TRUE(!sampled.empty() && !unsampled.empty());
    // Two reasons for silence: an envelope whose digest is not sampled, and 200 equal bytes that
    // are no session envelope at all.
    for (const auto& bytes : {unsampled, packet(200, 1)}) {
      auto sent = co_await direct::send_direct_until(sink.connection, observer, bytes, std::nullopt);
      CO_ASSERT_TRUE(sent.has_value());
    }
    EXPECT_EQ(events.count("encrypted envelope transport") + events.count("QUIC stream buffer transition"), 0u);

    // The sends above may have left an observation running. It has to end first, or the sampled
    // envelope's offer would be skipped as busy and the outcome checked below would not be
    // "sampled".
    const bool observed = co_await test_waits::eventually(
        [&] { return observer.counters().completed() >= observer.counters().sampled; });
    CO_ASSERT_TRUE(observed);
    auto sent = co_await direct::send_direct_until(sink.connection, observer, sampled, std::nullopt);
    CO_ASSERT_TRUE(sent.has_value());
    auto text = [](const auto& event, const char* name) { return std::get<std::string>(event.fields.at(name)); };
    auto number = [](const auto& event, const char* name) { return std::get<std::uint64_t>(event.fields.at(name)); };
    const auto envelope_events = events.all("encrypted envelope transport");
    // Events are kept in the order they were written, so index 0 is the start of the open and
    // index 1 the point where the stream is known.
    CO_ASSERT_EQ(envelope_events.size(), 2u);
    EXPECT_EQ(text(envelope_events[0], "stage"), "transport_open_started");
    // Before the open completes there is no stream, so the event must not name one.
    EXPECT_FALSE(envelope_events[0].fields.contains("stream_id"));
    EXPECT_EQ(text(envelope_events[1], "stage"), "transport_stream_member");
    // A direct send puts one packet on its stream, so the packet is member 0.
    EXPECT_EQ(number(envelope_events[1], "member_index"), 0u);
    EXPECT_EQ(number(envelope_events[1], "encoded_bytes"), sampled.size());
    EXPECT_EQ(text(envelope_events[1], "block_digest").size(), 64u);
    EXPECT_EQ(number(envelope_events[1], "stable_connection_id"), sink.connection.stable_id());
    const auto stream_events = events.all("QUIC stream buffer transition");
    // Exactly three transitions, in the order the stream goes through them: write started, write
    // accepted, finish accepted.
    CO_ASSERT_EQ(stream_events.size(), 3u);
    const char* stages[] = {"transport_write_started", "transport_write_accepted", "transport_fin_accepted"};
    for (std::size_t i = 0; i < 3; ++i) {
      EXPECT_EQ(text(stream_events[i], "stage"), stages[i]);
      // The stream id ties these events to the envelope event, which is the only one of the two
      // kinds checked for the digest.
      EXPECT_EQ(number(stream_events[i], "stream_id"), number(envelope_events[1], "stream_id"));
      EXPECT_EQ(number(stream_events[i], "stable_connection_id"), sink.connection.stable_id());
    }
    const auto offer = events.last("QUIC bounded recovery sample admission");
    CO_ASSERT_TRUE(offer.has_value());
    EXPECT_EQ(text(*offer, "outcome"), "sampled");
    // The acknowledgement comes after the send has returned, so its event is waited for, unlike
    // the earlier stages, which are already logged by then.
    const bool sampled_ended = co_await test_waits::eventually(
        [&] { return events.last("QUIC recovery sample since registration").has_value(); });
    CO_ASSERT_TRUE(sampled_ended);
    EXPECT_EQ(text(*events.last("QUIC recovery sample since registration"), "outcome"), "acknowledged");
  });
}

}  // namespace
}  // namespace relay_lib::transport::batched_uni_sender
