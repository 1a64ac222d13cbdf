// The endpoint's server role: Version Negotiation, the checks of a client's first Initial,
// pending attempts with their buffers and limits, and accept, refuse and ignore.

#include <gtest/gtest.h>

#include "../log_capture.hpp"
#include "endpoint_fixture.hpp"

namespace veltra_proto::endpoint {
namespace {

using namespace testing;
namespace ev = connection::endpoint_event;
using log_capture::LogCapture;

const ConnectionId CLIENT_DCID(std::array<std::uint8_t, 8>{0x83, 0x94, 0xc8, 0xf0, 0x3e, 0x51, 0x57, 0x08});
const ConnectionId CLIENT_SCID(std::array<std::uint8_t, 5>{0xc1, 0xc2, 0xc3, 0xc4, 0xc5});

struct ServerEndpoint : ::testing::Test {
  std::shared_ptr<ServerConfig> server = std::make_shared<ServerConfig>(tls_server());
  Endpoint endpoint{endpoint_config(), server, true, seed(9)};
  std::vector<std::uint8_t> buf;

  std::optional<DatagramOutcome> feed_at(Instant now, const SocketAddress& from, std::vector<std::uint8_t> bytes) {
    return feed(endpoint, now, from, std::move(bytes), buf);
  }
  Incoming attempt(const ConnectionId& dcid = CLIENT_DCID, const SocketAddress& from = address(1)) {
    auto outcome = feed_at(start(), from, client_initial({.dst_cid = dcid, .src_cid = CLIENT_SCID}));
    EXPECT_TRUE(outcome && std::holds_alternative<NewConnection>(*outcome));
    return std::move(std::get<NewConnection>(*outcome).incoming);
  }
};

// The CONNECTION_CLOSE of an Initial the endpoint answered with.
frame::ConnectionClose close_in(ByteView datagram, const ConnectionId& client_dcid) {
  for (const auto& frame : open_server_initial(datagram, client_dcid)) {
    if (const auto* close = frame.get_if<frame::Close>()) {
      if (const auto* transport = std::get_if<frame::ConnectionClose>(close)) return *transport;
    }
  }
  ADD_FAILURE() << "no CONNECTION_CLOSE";
  return {};
}

TEST_F(ServerEndpoint, VersionNegotiationListsTheSupportedVersionsAfterAReservedOne) {
  for (const auto& [client_version, first_listed] :
       {std::pair{0x12345678u, 0x0a1a2a3au}, std::pair{0x0a1a2a3au, 0x0a1a2a4au}}) {
    SCOPED_TRACE(client_version);
    auto outcome = feed_at(start(), address(1), long_datagram(0x00, client_version, CLIENT_DCID, CLIENT_SCID, 1180));
    ASSERT_TRUE(outcome);
    ASSERT_EQ(std::get<Response>(*outcome).datagram.size, buf.size());
    Cursor cursor(buf);
    EXPECT_EQ(*cursor.get_u8() & 0xc0, 0xc0);
    EXPECT_EQ(*cursor.get_u32(), 0u);
    EXPECT_EQ(ConnectionId::from_buf(cursor, *cursor.get_u8()), CLIENT_SCID);
    EXPECT_EQ(ConnectionId::from_buf(cursor, *cursor.get_u8()), CLIENT_DCID);
    std::vector<std::uint32_t> listed;
    while (cursor.remaining() >= 4) listed.push_back(*cursor.get_u32());
    EXPECT_EQ(cursor.remaining(), 0u);
    std::vector<std::uint32_t> expected = {first_listed};
    for (auto version : default_supported_versions()) expected.push_back(version);
    EXPECT_EQ(listed, expected);
  }
}

// A spoofed small packet must not draw a larger answer (RFC 9000 §5.2.2): only a datagram
// of a client's first-flight size gets Version Negotiation.
TEST_F(ServerEndpoint, VersionNegotiationAnswersOnlyDatagramsOfAtLeast1200Bytes) {
  const std::vector<std::uint8_t> smallest = {0xc0, 0x12, 0x34, 0x56, 0x78, 0, 0};  // both identifiers empty
  auto of_size = [](std::size_t size) {
    auto datagram = long_datagram(0x00, 0x12345678, CLIENT_DCID, CLIENT_SCID, 0);
    datagram.resize(size, 0);
    return datagram;
  };
  for (const auto& datagram : {smallest, of_size(100), of_size(1199), of_size(1200), of_size(1500)}) {
    const bool answered = datagram.size() >= 1200;
    SCOPED_TRACE(datagram.size());
    LogCapture logs("veltra_proto::endpoint=debug");
    auto outcome = feed_at(start(), address(1), datagram);
    ASSERT_EQ(outcome.has_value(), answered);
    if (answered) {
      EXPECT_TRUE(std::holds_alternative<Response>(*outcome));
    }
    EXPECT_EQ(logs.of("ignoring short packet with unsupported version").size(), answered ? 0u : 1u);
  }
}

TEST_F(ServerEndpoint, FirstInitialsThatCannotStartAConnection) {
  const ConnectionId short_dcid(std::array<std::uint8_t, 4>{1, 2, 3, 4});
  const auto retry_token_for_another_port =
      Token(RetryTokenPayload{address(1, 9999), CLIENT_DCID, platform::SystemClock().system_now()})
          .encode(*server->token_key());
  struct Case {
    std::string name;
    InitialSpec spec;
    std::string log;
    std::optional<transport_error::Code> close;  // the answer, if any
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"short datagram", InitialSpec{.dst_cid = CLIENT_DCID, .src_cid = CLIENT_SCID, .size = 1199},
       "ignoring short initial for connection " + to_string(CLIENT_DCID), std::nullopt, ""},
      {"short identifier", InitialSpec{.dst_cid = short_dcid, .src_cid = CLIENT_SCID},
       "rejecting connection due to invalid DCID length 4", transport_error::Code::PROTOCOL_VIOLATION,
       "invalid destination CID length"},
      {"reserved bits", InitialSpec{.dst_cid = CLIENT_DCID, .src_cid = CLIENT_SCID, .reserved_bits = 0x04},
       "dropping connection attempt with invalid reserved bits", std::nullopt, ""},
      {"retry token of another address",
       InitialSpec{.dst_cid = CLIENT_DCID, .src_cid = CLIENT_SCID, .token = retry_token_for_another_port},
       "rejecting invalid retry token", transport_error::Code::INVALID_TOKEN, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture logs("veltra_proto::endpoint=debug");
    auto outcome = feed_at(start(), address(1), client_initial(c.spec));
    EXPECT_EQ(logs.of(c.log).size(), 1u);
    EXPECT_EQ(endpoint.pending_attempts(), 0u);
    if (!c.close) {
      EXPECT_FALSE(outcome);
      continue;
    }
    ASSERT_TRUE(outcome);
    const auto& response = std::get<Response>(*outcome).datagram;
    EXPECT_EQ(response.destination, address(1));
    const auto close = close_in(ByteView(buf).first(response.size), c.spec.dst_cid);
    EXPECT_EQ(close.error_code, *c.close);
    EXPECT_EQ(platform::as_text(close.reason), c.reason);
  }
}

TEST_F(ServerEndpoint, PendingAttemptsBufferWithinTheirLimitsUntilRefusedOrIgnored) {
  server->incoming_buffer_size(2'500);
  Incoming incoming = attempt();
  EXPECT_EQ(incoming.remote_address(), address(1));
  EXPECT_EQ(incoming.orig_dst_cid(), CLIENT_DCID);
  EXPECT_FALSE(incoming.remote_address_validated());
  EXPECT_EQ(incoming.version(), 1u);
  EXPECT_EQ(endpoint.pending_attempts(), 1u);

  // Retransmissions for the attempt wait, within the per-attempt limit.
  for (int i = 0; i < 3; ++i) {
    EXPECT_FALSE(feed_at(start() + 10ms, address(1), client_initial({.dst_cid = CLIENT_DCID, .src_cid = CLIENT_SCID})));
  }
  EXPECT_EQ(endpoint.pending_attempt_bytes(), 2'400u);

  const OutgoingDatagram refused = endpoint.refuse(std::move(incoming), buf);
  EXPECT_EQ(refused.destination, address(1));
  EXPECT_EQ(close_in(ByteView(buf).first(refused.size), CLIENT_DCID).error_code,
            transport_error::Code::CONNECTION_REFUSED);
  EXPECT_EQ(endpoint.pending_attempts(), 0u);
  EXPECT_EQ(endpoint.pending_attempt_bytes(), 0u);
  EXPECT_EQ(endpoint.index().initial_route_count(), 0u);

  // The client trying again is a new attempt; ignoring it forgets it silently.
  Incoming again = attempt();
  endpoint.ignore(std::move(again));
  EXPECT_EQ(endpoint.pending_attempts(), 0u);

  LogCapture logs("veltra_proto::endpoint=warn");
  { Incoming dropped = attempt(); }
  EXPECT_EQ(logs.of("veltra_proto::Incoming dropped without passing to Endpoint::accept/refuse/retry/ignore (may "
                    "cause memory leak and eventual inability to accept new connections)")
                .size(),
            1u);
}

TEST_F(ServerEndpoint, AttemptsBeyondTheLimitAreIgnored) {
  server->max_incoming(1);
  Incoming first = attempt();
  const ConnectionId other(std::array<std::uint8_t, 8>{7, 7, 7, 7, 7, 7, 7, 7});
  LogCapture logs("veltra_proto::endpoint=debug");
  EXPECT_FALSE(feed_at(start(), address(2), client_initial({.dst_cid = other, .src_cid = CLIENT_SCID})));
  EXPECT_EQ(logs.of("ignoring initial for connection " + to_string(other) + " due to saturation").size(), 1u);
  endpoint.ignore(std::move(first));
}

TEST_F(ServerEndpoint, AcceptedConnectionsGetTheClientsFirstIdentifierRoutedToThem) {
  Incoming incoming = attempt();
  // A datagram that arrived while the attempt was pending.
  EXPECT_FALSE(feed_at(start(), address(1), client_initial({.dst_cid = CLIENT_DCID, .src_cid = CLIENT_SCID})));
  auto accepted = endpoint.accept(std::move(incoming), start(), buf);
  ASSERT_TRUE(accepted);
  auto& [handle, connection] = *accepted;
  EXPECT_EQ(connection->side(), Side::Server);
  EXPECT_EQ(connection->remote_address(), address(1));
  EXPECT_EQ(endpoint.pending_attempts(), 0u);
  EXPECT_EQ(endpoint.pending_attempt_bytes(), 0u);
  EXPECT_TRUE(endpoint.index().is_issued(connection->local_handshake_cid()));

  auto outcome = feed_at(start() + 1ms, address(1), client_initial({.dst_cid = CLIENT_DCID, .src_cid = CLIENT_SCID}));
  ASSERT_TRUE(outcome);
  EXPECT_EQ(std::get<Routed>(*outcome).handle, handle);

  endpoint.handle_event(handle, {ev::Drained{}});
  EXPECT_EQ(endpoint.index().initial_route_count(), 0u);
  EXPECT_EQ(endpoint.index().issued_count(), 0u);
}

TEST_F(ServerEndpoint, AnAttemptWhoseInitialFailsAuthenticationMakesNoConnection) {
  auto forged = client_initial({.dst_cid = CLIENT_DCID, .src_cid = CLIENT_SCID});
  forged.back() ^= 0x01;  // the AEAD tag; header protection still comes off
  auto outcome = feed_at(start(), address(1), std::move(forged));
  ASSERT_TRUE(outcome && std::holds_alternative<NewConnection>(*outcome));
  LogCapture logs("veltra_proto::endpoint=debug");
  auto accepted = endpoint.accept(std::move(std::get<NewConnection>(*outcome).incoming), start(), buf);
  ASSERT_FALSE(accepted);
  EXPECT_FALSE(accepted.error().response) << "no answer to an unauthenticated sender";
  EXPECT_EQ(logs.of("dropping connection attempt whose Initial failed authentication").size(), 1u);
  EXPECT_EQ(endpoint.open_connections(), 0u);
  EXPECT_EQ(endpoint.index().initial_route_count(), 0u);
  EXPECT_EQ(endpoint.index().issued_count(), 0u);

  // The genuine Initial of that identifier starts an attempt of its own.
  Incoming genuine = attempt();
  ASSERT_TRUE(endpoint.accept(std::move(genuine), start(), buf));
  EXPECT_EQ(endpoint.open_connections(), 1u);
}

}  // namespace
}  // namespace veltra_proto::endpoint
