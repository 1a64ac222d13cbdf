// The relay QUIC client against the test relay over real loopback QUIC: what it offers,
// the channel binding of each connection, answers at and past the size limit, connection
// generations in the metrics, closing from either side.

#include "relay_lib/transport/quic_client.hpp"

#include <gtest/gtest.h>

#include "../transport/eventually.hpp"
#include "platform/runtime/runtime.hpp"
#include "relay_lib/transport/quic/session_protocols.hpp"
#include "relay_session.hpp"
#include "test_support/captured_log.hpp"
#include "test_support/co_assert.hpp"
#include "test_support/runtime.hpp"

namespace relay_lib::transport::quic_client {
namespace {

using namespace std::chrono_literals;
using platform::runtime::Runtime;
using platform::runtime::Task;
using test_relay::AlpnChoice;
using test_relay::AnswerFault;
using test_relay::RelayCore;
using test_relay::TestRelay;
using testing::connected_client;
using testing::handshake;

// Reports a failed start as a test failure and then returns null, so a caller has to check the
// pointer with CO_ASSERT_TRUE before using it.
std::unique_ptr<TestRelay> start_relay(AlpnChoice alpn = AlpnChoice::SessionBatchV1, bool ipv6 = false) {
  test_relay::TestRelayOptions options;
  options.alpn = alpn;
  options.ipv6 = ipv6;
  auto relay = TestRelay::start(std::move(options));
  EXPECT_TRUE(relay) << relay.error();
  return relay ? std::move(*relay) : nullptr;
}

// The client's offer as byte vectors, in the order of RELAY_ALPN_OFFER, so that it compares
// directly with what the relay recorded. A reordered offer fails the comparison just as a missing
// name does.
std::vector<std::vector<std::uint8_t>> offered_by_clients() {
  std::vector<std::vector<std::uint8_t>> offered;
  for (auto name : quic::RELAY_ALPN_OFFER) offered.emplace_back(name.begin(), name.end());
  return offered;
}

// Each case starts a relay with another protocol choice and checks both ends: what the client
// negotiated, what the relay saw offered, and whether the channel handshake then passes.
TEST(QuicClientTest, OffersEveryProtocolInOrderAndBindsOnlySessionProtocols) {
  struct Case {
    AlpnChoice relay_choice;
    std::string_view negotiated;
    // Empty where the handshake must succeed; otherwise the exact error text it must end with.
    std::optional<std::string> handshake_error;
  };
  const std::vector<Case> cases = {
      {AlpnChoice::SessionBatchV1, quic::SESSION_BATCH_V1, std::nullopt},
      {AlpnChoice::SessionV2_168, quic::SESSION_V2_168, std::nullopt},
      {AlpnChoice::Hq29Only, quic::HQ_29, "relay did not negotiate the required session protocol"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.negotiated));
    // Each case gets a runtime, relay and client of its own, so connections().front() below cannot
    // be a connection left by an earlier case.
    test_support::run_current_thread([&]() -> Task<void> {
      auto relay = start_relay(c.relay_choice);
      CO_ASSERT_TRUE(relay);
      auto client = co_await connected_client(relay->address());
      CO_ASSERT_TRUE(client, client.error());
      const auto protocol = client->connection()->handshake_data()->protocol;
      CO_ASSERT_TRUE(protocol);
      EXPECT_EQ(std::string(protocol->begin(), protocol->end()), c.negotiated);
      // Only the batch protocol carries stream batches.
      EXPECT_EQ(client->sender().has_value(), c.negotiated == quic::SESSION_BATCH_V1);
      // The relay's only connection is this client's.
      const bool connected = co_await relay->wait_for_connections(1, test_waits::EVENT_LIMIT);
      // The relay may register the connection later than the client finishes dialling. Without
      // this wait the list read next could still be empty, and front() on an empty list is
      // undefined.
      CO_ASSERT_TRUE(connected);
      const test_relay::ConnectionId id = relay->connections().front();
      relay->with_core([&](RelayCore& core) {
        const auto* offered = core.offered_alpns(id);
        // A failed ASSERT_NE returns from this lambda alone. The coroutine around it needs
        // CO_ASSERT_TRUE instead, because a plain return is not allowed in a coroutine.
        ASSERT_NE(offered, nullptr);
        EXPECT_EQ(*offered, offered_by_clients());
      });
      auto outcome = co_await handshake(*client, testing::random_identity());
      // With hq-29 the QUIC connection itself comes up, as the checks above have shown. The
      // missing session protocol is refused one step later, by the channel handshake.
      if (c.handshake_error) {
        CO_ASSERT_TRUE(!outcome);
        EXPECT_EQ(outcome.error(), *c.handshake_error);
      } else {
        CO_ASSERT_TRUE(outcome, outcome.error());
        EXPECT_EQ(outcome->relay_identity, relay->identity());
      }
    });
  }
}

TEST(QuicClientTest, EachConnectionHasItsOwnBindingAndAReplayedAnswerIsRefused) {
  test_support::run_current_thread([]() -> Task<void> {
    auto relay = start_relay();
    CO_ASSERT_TRUE(relay);
    // Both connections stay open side by side to the same relay, so a difference between their
    // bindings comes from the connection and not from the peer.
    auto first = co_await connected_client(relay->address());
    auto second = co_await connected_client(relay->address());
    CO_ASSERT_TRUE(first && second);
    const auto first_binding = channel_handshake::channel_exporter_binding(*first->connection());
    const auto second_binding = channel_handshake::channel_exporter_binding(*second->connection());
    CO_ASSERT_TRUE(first_binding && second_binding);
    EXPECT_NE(*first_binding, *second_binding);

    // The relay's side of each binding is the client's: both handshakes pass.
    auto first_outcome = co_await handshake(*first, testing::random_identity());
    EXPECT_TRUE(first_outcome) << first_outcome.error();
    // The fault is set after the first handshake has passed, so it touches the second one alone.
    // The client must then reject the answer because its binding does not belong to this
    // connection.
    relay->with_core([](RelayCore& core) { core.faults().answer = AnswerFault::ForeignAnswer; });
    auto replayed = co_await handshake(*second, testing::random_identity());
    CO_ASSERT_TRUE(!replayed);
    EXPECT_EQ(replayed.error(), "channel handshake exporter binding mismatch");
  });
}

// All cases run over one client and one connection, which also shows that a refused answer does
// not spoil the requests after it. The case at the limit comes first, the two failures follow.
TEST(QuicClientTest, AnswersUpToTheWirePayloadLimit) {
  struct Case {
    std::string name;
    AnswerFault fault;
    // The answer length the relay is told to produce; empty leaves the length to the relay, as in
    // the case where the answer has no bytes.
    std::optional<std::size_t> size;
    std::optional<QuicClientError> error;
  };
  const std::vector<Case> cases = {
      {"at the limit", AnswerFault::None, MAX_RESPONSE_BYTES, std::nullopt},
      {"one byte more", AnswerFault::None, MAX_RESPONSE_BYTES + 1,
       QuicClientError{QuicClientErrorKind::Read, "stream too long"}},
      {"empty", AnswerFault::EmptyAnswer, std::nullopt,
       QuicClientError{QuicClientErrorKind::EmptyResponse, "application response stream closed without a response"}},
  };
  test_support::run_current_thread([&]() -> Task<void> {
    auto relay = start_relay();
    CO_ASSERT_TRUE(relay);
    metrics::RelayMetrics metrics;
    auto client = co_await connected_client(relay->address(), metrics);
    CO_ASSERT_TRUE(client, client.error());
    const auto identity = testing::random_identity();
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      // Both knobs are written in every pass, including the empty values, so that no case inherits
      // the fault or the size of the one before it.
      relay->with_core([&](RelayCore& core) {
        core.faults().answer = c.fault;
        core.faults().answer_size = c.size;
      });
      // The request is built for this connection's binding, and the relay is asked for a real
      // answer to it; only the length or the fault changes between cases.
      const auto binding = channel_handshake::channel_exporter_binding(*client->connection());
      auto request = identity.request(*binding);
      // The counter runs on across the cases, so each one is judged by the difference from this
      // reading and not by the total.
      const std::uint64_t received_before = metrics.bytes_received();
      auto answer = co_await client->send_message_with_response(request->bytes, 5s);
      if (c.error) {
        CO_ASSERT_TRUE(!answer);
        EXPECT_EQ(answer.error(), *c.error);
        // A refused answer adds nothing to the received bytes, not even the part that arrived
        // before the limit was passed.
        EXPECT_EQ(metrics.bytes_received(), received_before);
      } else {
        CO_ASSERT_TRUE(answer, answer.error().message);
        EXPECT_EQ(answer->size(), *c.size);
        EXPECT_EQ(metrics.bytes_received() - received_before, *c.size);
      }
    }
    // Reading too much or nothing at all fails the single request; the connection has to survive
    // both.
    EXPECT_TRUE(client->is_connected());
  });
}

TEST(QuicClientTest, WithoutAConnectionEveryOperationSaysNotConnected) {
  test_support::run_current_thread([]() -> Task<void> {
    auto client = testing::new_client();
    CO_ASSERT_TRUE(client, client.error());
    const QuicClientError not_connected{QuicClientErrorKind::NotConnected, "Not connected"};
    EXPECT_FALSE(client->is_connected());
    EXPECT_FALSE(client->close_reason());
    // Closing without a connection has nothing to act on, and the operations below must still
    // report the same error afterwards.
    client->close();
    const std::vector<std::uint8_t> bytes(3, 1);
    auto sent = co_await client->send_message(bytes);
    EXPECT_EQ(sent.error(), not_connected);
    auto answer = co_await client->send_message_with_response(bytes, 1s);
    EXPECT_EQ(answer.error(), not_connected);
    auto opened = co_await client->open_uni();
    EXPECT_EQ(opened.error(), not_connected);
    auto accepted = co_await client->accept_bi();
    EXPECT_EQ(accepted.error(), not_connected);
    const std::vector<veltra_proto::SocketAddress> none;
    // With an empty address list there is no attempt whose error could be passed on, so dial gives
    // its general message.
    auto attempt = co_await client->dial(none);
    CO_ASSERT_TRUE(!attempt);
    EXPECT_EQ(attempt.error().message, "Could not connect to any address");
  });
}

TEST(QuicClientTest, WithoutStreamBatchesASendOffersItsStreamToTheObserver) {
  test_support::run_current_thread([]() -> Task<void> {
    auto relay = start_relay(AlpnChoice::SessionV2);
    CO_ASSERT_TRUE(relay);
    metrics::RelayMetrics metrics;
    auto client = co_await connected_client(relay->address(), metrics);
    CO_ASSERT_TRUE(client, client.error());
    // Precondition of the test: with no batched sender present, send_message has to take the
    // direct path, which is the one examined here.
    CO_ASSERT_TRUE(!client->sender());
    const std::vector<std::uint8_t> bytes(1'200, 3);
    auto sent = co_await client->send_message(bytes);
    CO_ASSERT_TRUE(sent, sent.error().message);
    // One message must give exactly one sampled stream, and the 1'200 bytes must appear both in
    // the observer's total and in the sent-bytes metric.
    const auto offered = client->completion_observer()->counters();
    EXPECT_EQ(offered.sampled, 1U);
    EXPECT_EQ(offered.sampled_encoded_bytes, bytes.size());
    EXPECT_EQ(metrics.bytes_sent(), bytes.size());
  });
}

// Runs both send paths against both ends of the size range: an empty message, and one of 1'049'089
// bytes, which is past the limit.
TEST(QuicClientTest, AMessageOutsideTheWirePayloadLimitIsRefusedWithOrWithoutBatches) {
  struct Case {
    AlpnChoice alpn;
    std::size_t size;
    std::string_view error;
  };
  for (const Case& c : {Case{AlpnChoice::SessionV2, 0, "empty batch sender payload"},
                        Case{AlpnChoice::SessionV2, 1'049'089, "batch sender payload exceeds receive limit"},
                        Case{AlpnChoice::SessionBatchV1, 0, "empty batch sender payload"},
                        Case{AlpnChoice::SessionBatchV1, 1'049'089, "batch sender payload exceeds receive limit"}}) {
    SCOPED_TRACE(std::to_string(c.size) + (c.alpn == AlpnChoice::SessionV2 ? " direct" : " batched"));
    test_support::run_current_thread([&]() -> Task<void> {
      auto relay = start_relay(c.alpn);
      CO_ASSERT_TRUE(relay);
      metrics::RelayMetrics metrics;
      auto client = co_await connected_client(relay->address(), metrics);
      CO_ASSERT_TRUE(client, client.error());
      auto sent = co_await client->send_message(std::vector<std::uint8_t>(c.size, 5));
      CO_ASSERT_TRUE(!sent);
      // Kind and text must be the same on both paths, so a caller need not know whether batches
      // were negotiated.
      EXPECT_EQ(sent.error(), (QuicClientError{QuicClientErrorKind::Send, std::string(c.error)}));
      // The refusal comes before anything is counted: no sent bytes, and no stream offered to the
      // observer.
      EXPECT_EQ(metrics.bytes_sent(), 0U);
      EXPECT_EQ(client->completion_observer()->counters().sampled, 0U);
    });
  }
}

// The error has to tell the caller that nothing left the client. For that it wraps the cause in a
// PreEmission error instead of returning the bare NotConnected.
TEST(QuicClientTest, APreReservedSendWithoutAConnectionMayBeSentAgain) {
  test_support::run_current_thread([]() -> Task<void> {
    auto client = testing::new_client();
    CO_ASSERT_TRUE(client, client.error());
    auto gate = emission_gate::EmissionGate::create();
    auto reservation = co_await gate->reserve_preparation(100, std::nullopt);
    CO_ASSERT_TRUE(reservation);
    // Set by the callback passed to the send. It must stay false, which shows that the send gave
    // up before calling it.
    bool checked = false;
    auto sent = co_await client->send_serialized_pre_reserved(
        api::SerializedEnvelope(flatbuffers::DetachedBuffer()), std::nullopt, std::move(*reservation),
        [&]() -> std::expected<void, std::string> {
          checked = true;
          return {};
        });
    CO_ASSERT_TRUE(!sent);
    CO_ASSERT_TRUE(sent.error().kind() == batched_uni_sender::SendErrorKind::PreEmission);
    // The source is a pointer and is read on the next line, so a missing cause has to stop the
    // test here.
    CO_ASSERT_TRUE(sent.error().source() != nullptr);
    EXPECT_EQ(sent.error().source()->kind(), batched_uni_sender::SendErrorKind::NotConnected);
    // The text joins both levels: "packet was not emitted" from the outer error, then "Not
    // connected" from its source.
    EXPECT_EQ(to_string(sent.error()), "packet was not emitted: Not connected");
    EXPECT_FALSE(checked);
  });
}

// Follows the two connection counters through a replacement: active goes 1, 1, 0 while established
// goes 1, 2. The first follows the connection in use, the second only grows.
TEST(QuicClientTest, EachNewConnectionIsANewGenerationInTheMetrics) {
  test_support::run_current_thread([]() -> Task<void> {
    auto relay = start_relay();
    CO_ASSERT_TRUE(relay);
    metrics::RelayMetrics metrics;
    auto client = co_await connected_client(relay->address(), metrics);
    CO_ASSERT_TRUE(client, client.error());
    EXPECT_EQ(metrics.active_connections(), 1U);
    EXPECT_EQ(metrics.established_connections(), 1U);
    // Identity and observer of the first connection are noted now, because the client gives out
    // those of the new one once it is replaced.
    const std::uint64_t first_id = client->connection()->stable_id();
    const auto first_observer = client->completion_observer();

    const std::vector<veltra_proto::SocketAddress> addresses{relay->address()};
    auto second = co_await client->dial(addresses);
    CO_ASSERT_TRUE(second, second.error().message);
    // dial only returns a connection; the client takes it over here. The old one stops counting as
    // active at the same moment, so active stays at 1 while established rises to 2.
    client->set_connection(second->connection);
    EXPECT_EQ(metrics.active_connections(), 1U);
    EXPECT_EQ(metrics.established_connections(), 2U);
    EXPECT_NE(client->connection()->stable_id(), first_id);
    EXPECT_NE(client->completion_observer(), first_observer);

    // The first connection is released, not closed: with no handle left it closes itself.
    second = std::unexpected(QuicClientError{QuicClientErrorKind::Connect, "released"});
    // The relay had two connections after the second dial. Falling back to one shows that the
    // replaced connection really ended, and the next check that the client kept the other.
    const bool one_left = co_await relay->wait_for_connections(1, test_waits::EVENT_LIMIT);
    EXPECT_TRUE(one_left);
    EXPECT_TRUE(client->is_connected());
    // Assigning an error destroys the client held in the expected, and the active count must drop
    // with it although close() was never called.
    client = std::unexpected(std::string("released"));
    EXPECT_EQ(metrics.active_connections(), 0U);
  });
}

TEST(QuicClientTest, ClosingLogsTheTransportOnceAndTheRelaySeesTheClose) {
  // Everything is silenced except the client's own log target from info upwards, so the lines
  // searched at the end are few.
  test_support::CapturedLog log("off,relay_lib::transport::quic_client=info");
  test_support::run_current_thread([&]() -> Task<void> {
    auto relay = start_relay();
    CO_ASSERT_TRUE(relay);
    auto client = co_await connected_client(relay->address());
    CO_ASSERT_TRUE(client, client.error());
    const std::vector<std::uint8_t> bytes(3, 1);
    auto sent = co_await client->send_message(bytes);
    CO_ASSERT_TRUE(sent, sent.error().message);
    client->close();
    // The second call must neither fail nor log again; the count of closing lines at the end
    // depends on this.
    client->close();
    EXPECT_FALSE(client->is_connected());
    EXPECT_EQ(client->close_reason()->kind(), veltra::ConnectionError::Kind::LocallyClosed);
    const bool none_left = co_await relay->wait_for_connections(0, test_waits::EVENT_LIMIT);
    EXPECT_TRUE(none_left);
    // After close() the client still has its connection and sender, so the failure is a Send error
    // and not the NotConnected of a client that never had a connection.
    auto after = co_await client->send_message(bytes);
    CO_ASSERT_TRUE(!after);
    EXPECT_EQ(after.error().kind, QuicClientErrorKind::Send);  // the batched sender's error
    EXPECT_EQ(after.error().message, "closed");
  });
  std::size_t closing = 0;
  // The log is read after the runtime has finished, so a closing line written late would be
  // counted too. Other lines of the same target are skipped.
  for (const std::string& line : log.lines()) {
    if (line.find("QUIC transport closing") == std::string::npos) continue;
    ++closing;
    EXPECT_NE(line.find("stable_connection_id="), std::string::npos) << line;
    EXPECT_NE(line.find("remote_address=127.0.0.1:"), std::string::npos) << line;
    EXPECT_NE(line.find("sent_packets="), std::string::npos) << line;
  }
  EXPECT_EQ(closing, 1U);
}

TEST(QuicClientTest, TheRelayClosingOrStoppingAStreamReachesTheClient) {
  test_support::run_current_thread([]() -> Task<void> {
    auto relay = start_relay();
    CO_ASSERT_TRUE(relay);
    auto client = co_await connected_client(relay->address());
    CO_ASSERT_TRUE(client, client.error());

    // Asks the relay to stop one incoming unidirectional stream. It is set before the stream is
    // opened, so that the stream cannot slip past it.
    relay->with_core([](RelayCore& core) { core.faults().stop_sending_uni = 1; });
    auto stream = co_await client->open_uni();
    CO_ASSERT_TRUE(stream, stream.error().message);
    const std::vector<std::uint8_t> bytes(4'000, 7);
    auto written = co_await stream->write_all(platform::ByteView(bytes));
    CO_ASSERT_TRUE(written);
    // Unfinished: a stream received whole has nothing left to stop.
    auto stopped = co_await stream->stopped();
    CO_ASSERT_TRUE(stopped);
    // The inner optional carries the code the relay sent with its stop, here a default-constructed
    // VarInt. An empty one would mean that no stop came.
    EXPECT_EQ(*stopped, std::optional(veltra::VarInt()));

    const test_relay::ConnectionId id = relay->connections().front();
    relay->perform([&](RelayCore& core) { return core.close(id, 7, "relay goes away"); });
    // The relay's close takes time to cross the connection. Waiting for closed() first makes the
    // checks below independent of that delay.
    const veltra::ConnectionError reason = co_await client->connection()->closed();
    EXPECT_EQ(reason.kind(), veltra::ConnectionError::Kind::ApplicationClosed);
    EXPECT_FALSE(client->is_connected());
    auto after = co_await client->send_message(bytes);
    CO_ASSERT_TRUE(!after);
    EXPECT_EQ(after.error().kind, QuicClientErrorKind::Send);  // the batched sender's error
    // Reason and code given to core.close come back in the text: "relay goes away" and 7.
    EXPECT_EQ(after.error().message, "closed by peer: relay goes away (code 7)");
  });
}

// The client starts with an IPv4 endpoint. The test shows that the address family of the target
// decides which endpoint is used, and that installing a connection moves the client to the
// endpoint it was dialled from.
TEST(QuicClientTest, AnIpv6RelayIsDialledFromASecondEndpoint) {
  test_support::run_current_thread([]() -> Task<void> {
    auto relay = start_relay(AlpnChoice::SessionBatchV1, /*ipv6=*/true);
    CO_ASSERT_TRUE(relay);
    auto client = testing::new_client();
    CO_ASSERT_TRUE(client, client.error());
    const auto own = client->endpoint().local_addr();
    CO_ASSERT_TRUE(own && own->ip.is_v4());
    // Nothing is sent to this address; it only has to be IPv4. An equal local address shows that
    // the existing endpoint was handed back.
    auto same = client->endpoint_for({veltra_proto::IpAddress::v4({127, 0, 0, 1}), 9});
    CO_ASSERT_TRUE(same);
    EXPECT_EQ(same->local_addr(), own);
    auto other = client->endpoint_for(relay->address());
    CO_ASSERT_TRUE(other);
    EXPECT_FALSE(other->local_addr()->ip.is_v4());

    const std::vector<veltra_proto::SocketAddress> addresses{relay->address()};
    auto attempt = co_await client->dial(addresses);
    CO_ASSERT_TRUE(attempt, attempt.error().message);
    // install takes the whole attempt, not just its connection as set_connection does, and
    // afterwards endpoint() is the IPv6 one.
    client->install(std::move(*attempt));
    EXPECT_FALSE(client->endpoint().local_addr()->ip.is_v4());
    auto outcome = co_await handshake(*client, testing::random_identity());
    EXPECT_TRUE(outcome) << outcome.error();
  });
}

}  // namespace
}  // namespace relay_lib::transport::quic_client
