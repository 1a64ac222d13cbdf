// A client and a server endpoint complete the QUIC handshake over the simulator: what each
// side learns of the other, the size of the client's first flight, coalescing, and the
// anti-amplification limit while the client's address is unproven.

#include <gtest/gtest.h>

#include "sim_fixture.hpp"
#include "transfer.hpp"

namespace veltra_proto::sim {
namespace sim_handshake_test {

using Kind = connection::Event::Kind;

// The packet types of one datagram, in order; Initial, Handshake, 0-RTT or 1-RTT (Data).
std::vector<std::string> packet_kinds(platform::ByteView datagram) {
  std::vector<std::string> kinds;
  BytesMut rest = BytesMut::copy_from(datagram);
  while (!rest.empty()) {
    auto decoded = PartialDecode::decode(std::move(rest), packet::FixedLengthConnectionIdParser{8},
                                         default_supported_versions(), true);
    if (!decoded) break;
    kinds.push_back(decoded->packet.is_initial()               ? "Initial"
                    : decoded->packet.is_0rtt()                ? "0-RTT"
                    : decoded->packet.has_long_header()        ? "Handshake"
                                                               : "1-RTT");
    if (!decoded->rest) break;
    rest = std::move(*decoded->rest);
  }
  return kinds;
}

TEST(SimHandshake, BothSidesSettleKeysProtocolParametersAndExporter) {
  SimPair pair;
  std::vector<std::vector<std::uint8_t>> client_sent;
  std::vector<std::vector<std::uint8_t>> server_sent;
  std::uint64_t server_received = 0;
  std::uint64_t server_sent_unvalidated = 0;
  std::uint64_t most_before_validation = 0;
  pair.client.on_send = [&](Instant, const Transmit& transmit, platform::ByteView bytes) {
    const std::size_t segment = transmit.segment_size.value_or(transmit.size);
    for (std::size_t at = 0; at < transmit.size; at += segment) {
      client_sent.emplace_back(bytes.begin() + at, bytes.begin() + std::min(transmit.size, at + segment));
      server_received += client_sent.back().size();
    }
  };
  pair.server.on_send = [&](Instant, const Transmit& transmit, platform::ByteView bytes) {
    server_sent.emplace_back(bytes.begin(), bytes.begin() + transmit.size);
    if (pair.has_server_conn() && !pair.server_conn().path().validated) {
      server_sent_unvalidated += transmit.size;
      most_before_validation = std::max(most_before_validation, server_sent_unvalidated);
      EXPECT_LE(server_sent_unvalidated, 3 * server_received) << "beyond the anti-amplification limit";
    }
  };

  ASSERT_TRUE(pair.handshake());
  Connection& client = pair.client_conn();
  Connection& server = pair.server_conn();

  // The client's first datagram is one Initial padded to exactly 1,200 bytes; the server's
  // first answer coalesces its Initial and Handshake packets.
  ASSERT_FALSE(client_sent.empty());
  EXPECT_EQ(client_sent[0].size(), 1200u);
  EXPECT_EQ(packet_kinds(client_sent[0]), std::vector<std::string>{"Initial"});
  ASSERT_FALSE(server_sent.empty());
  const auto first_answer = packet_kinds(server_sent[0]);
  ASSERT_GE(first_answer.size(), 2u);
  EXPECT_EQ(first_answer[0], "Initial");
  EXPECT_EQ(first_answer[1], "Handshake");
  EXPECT_GT(most_before_validation, 0u);

  // Keys: both sides are in the Data space with 1-RTT keys.
  EXPECT_EQ(client.highest_space(), SpaceId::Data);
  EXPECT_EQ(server.highest_space(), SpaceId::Data);
  EXPECT_TRUE(client.space(SpaceId::Data).crypto);
  EXPECT_TRUE(server.space(SpaceId::Data).crypto);

  // ALPN and server name.
  const auto client_data = client.handshake_data();
  const auto server_data = server.handshake_data();
  ASSERT_TRUE(client_data && server_data);
  ASSERT_TRUE(client_data->protocol && server_data->protocol);
  EXPECT_EQ(platform::as_text(*client_data->protocol), ALPN);
  EXPECT_EQ(platform::as_text(*server_data->protocol), ALPN);
  EXPECT_EQ(server_data->server_name, "localhost");
  EXPECT_TRUE(client.peer_identity());

  // The exporter gives both sides the same secret.
  std::array<std::uint8_t, 32> client_secret{};
  std::array<std::uint8_t, 32> server_secret{};
  ASSERT_TRUE(client.export_keying_material(client_secret, platform::as_bytes("EXPORTER-test"), {}));
  ASSERT_TRUE(server.export_keying_material(server_secret, platform::as_bytes("EXPORTER-test"), {}));
  EXPECT_EQ(client_secret, server_secret);

  // Transport parameters both ways, with the identifiers that authenticate the handshake.
  const TransportParameters& of_server = client.peer_params();
  const TransportParameters& of_client = server.peer_params();
  EXPECT_EQ(of_server.initial_src_cid, server.local_handshake_cid());
  EXPECT_EQ(of_client.initial_src_cid, client.local_handshake_cid());
  EXPECT_TRUE(of_server.stateless_reset_token);
  EXPECT_EQ(of_server.initial_max_streams_bidi.into_inner(), 100u);
  EXPECT_EQ(of_client.initial_max_data.into_inner(), VarInt::MAX);
  EXPECT_EQ(client.idle_timeout(), 30s);

  // 1-RTT data flows both ways once established.
  Transfer transfer(100'000);
  pair.client.app = [&](Instant now, ConnectionSlot& slot) { transfer.send(now, slot); };
  pair.server.app = [&](Instant now, ConnectionSlot& slot) { transfer.receive(now, slot); };
  pair.sim.wake(pair.client_id);
  ASSERT_TRUE(pair.run_until([&] { return transfer.done(); }, 5s));
  EXPECT_TRUE(transfer.intact());
}

TEST(SimHandshake, AServerFlightLargerThanThreeDatagramsWaitsForTheClient) {
  SimPair pair(SimSetup{.certificate = &large_sim_certificate()});
  std::uint64_t sent_total = 0;
  std::uint64_t sent_unvalidated = 0;
  std::uint64_t sent_on_first_datagram = 0;
  pair.server.on_send = [&](Instant, const Transmit& transmit, platform::ByteView) {
    sent_total += transmit.size;
    const std::uint64_t arrived = pair.link_to_server().stats().delivered_bytes;
    if (arrived == 1200) sent_on_first_datagram += transmit.size;
    if (pair.has_server_conn() && !pair.server_conn().path().validated) {
      sent_unvalidated += transmit.size;
      EXPECT_LE(sent_unvalidated, 3 * arrived) << "beyond the anti-amplification limit";
    }
  };
  ASSERT_TRUE(pair.handshake());
  // The first datagram's allowance was used and the rest of the flight followed the
  // client's next datagrams.
  EXPECT_GT(sent_on_first_datagram, 2u * 1200u);
  EXPECT_LE(sent_on_first_datagram, 3u * 1200u);
  EXPECT_GT(sent_total, 3u * 1200u);
  EXPECT_FALSE(pair.client.only().lost());
}

// A client that sends its ClientHello and then nothing more, e.g. one with a spoofed
// address: everything the server sends it in 10 s stays within three times what arrived
// (RFC 9000 §8.1), whether the ClientHello fills one Initial or two.
TEST(SimHandshake, ASilentClientDrawsAtMostThreeTimesWhatItSent) {
  for (const std::size_t initials : {1u, 2u}) {
    SCOPED_TRACE(initials);
    // A slow link toward the server spaces the client's Initials, so that the server answers
    // the first (with an acknowledgement) before the second arrives.
    SimPair pair(SimSetup{.to_server = {.delay = 10ms, .rate = quic_sim::mbit_per_second(1)},
                          .certificate = &large_sim_certificate()});
    // A long address token from an earlier visit leaves too little room in the first
    // Initial, so the ClientHello spans a second one.
    if (initials == 2) {
      pair.client_config.address_tokens()->insert("localhost",
                                                  platform::Bytes::copy_from(std::vector<std::uint8_t>(850, 7)));
    }
    std::uint64_t server_sent = 0;
    pair.server.on_send = [&](Instant, const Transmit& transmit, platform::ByteView) { server_sent += transmit.size; };
    pair.connect();
    pair.run_until([] { return false; }, 1ms);
    ASSERT_EQ(pair.link_to_server().stats().offered, initials) << "the client's first flight";
    pair.link_to_server().config().up = false;  // the client falls silent
    pair.run_until([] { return false; }, 10s);

    const std::uint64_t arrived = pair.link_to_server().stats().delivered_bytes;
    EXPECT_EQ(arrived, initials * 1200);
    EXPECT_LE(server_sent, 3 * arrived) << "beyond the anti-amplification limit";
    EXPECT_GT(server_sent, 2 * arrived) << "the server's flight should use most of its allowance";
  }
}

TEST(SimHandshake, TheServerKnowsTheClientsFirstDestinationIdentifier) {
  SimPair pair;
  ConnectionSlot& slot = pair.connect();
  const ConnectionId first_dcid = slot.connection->remote_cid();
  ASSERT_TRUE(pair.run_until(
      [&] { return slot.saw(Kind::Connected) && pair.has_server_conn() && pair.server.only().saw(Kind::Connected); },
      5s));
  EXPECT_EQ(pair.client_conn().peer_params().original_dst_cid, first_dcid);
  EXPECT_NE(pair.client_conn().remote_cid(), first_dcid) << "the client moved to the server's identifier";
}

TEST(SimHandshake, AClientPresentingATokenFromAnEarlierVisitConnects) {
  SimPair pair;
  // A token this server cannot open (from another server of the same name): the address stays
  // unvalidated, and the server's connection expects the same token in later Initials.
  pair.client_config.address_tokens()->insert("localhost", platform::Bytes::copy_from(std::vector<std::uint8_t>(40, 7)));
  ASSERT_TRUE(pair.handshake());
  EXPECT_FALSE(pair.client.only().lost());
}

}  // namespace sim_handshake_test
}  // namespace veltra_proto::sim
