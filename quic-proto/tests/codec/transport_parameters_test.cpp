#include "veltra_proto/transport_parameters.hpp"

#include <gtest/gtest.h>

#include "platform/hex.hpp"
#include "platform/random.hpp"

namespace veltra_proto {
namespace transport_parameters_test {

using Id = TransportParameterId;

std::vector<std::uint8_t> hex(std::string_view text) {
  std::string compact;
  for (char c : text)
    if (c != ' ') compact += c;
  return platform::hex_decode(compact).value();
}

// The ids of a serialized set, in wire order.
std::vector<std::uint64_t> ids_of(ByteView bytes) {
  std::vector<std::uint64_t> out;
  Cursor c(bytes);
  while (c.has_remaining()) {
    out.push_back(c.get_var().value());
    c.advance(c.get_var().value());
  }
  return out;
}

LocalTransportSettings client_settings() {
  return {
      .max_concurrent_bidi_streams = VarInt::constant(100),
      .max_concurrent_uni_streams = VarInt::constant(100),
      .receive_window = VarInt::constant(VarInt::MAX),
      .stream_receive_window = VarInt::constant(1250000),
      .max_idle_timeout = VarInt::constant(30000),
      .max_udp_payload_size = VarInt::constant(1472),
      .datagram_receive_limit = 1250000,
      .grease_quic_bit = true,
      .local_cid_len = 8,
      .initial_source_connection_id = ConnectionId(std::array<std::uint8_t, 8>{1, 2, 3, 4, 5, 6, 7, 8}),
      .server = std::nullopt,
  };
}

std::uint64_t random_u64() { return platform::random_u64(); }

TEST(TransportParameters, EmptyInputReadsAsDefaults) {
  auto p = TransportParameters::read(Side::Client, {});
  ASSERT_TRUE(p);
  EXPECT_EQ(p->max_udp_payload_size.into_inner(), 65527u);
  EXPECT_EQ(p->ack_delay_exponent.into_inner(), 3u);
  EXPECT_EQ(p->max_ack_delay.into_inner(), 25u);
  EXPECT_EQ(p->active_connection_id_limit.into_inner(), 2u);
  EXPECT_EQ(p->max_idle_timeout.into_inner(), 0u);
  EXPECT_FALSE(p->max_datagram_frame_size);
  EXPECT_EQ(*p, TransportParameters{});
}

TEST(TransportParameters, RefusesMalformedAndIllegalSets) {
  const std::string token16 = std::string(32, 'a');
  const std::string zero_pref = std::string(2 * 24, '0');  // IPv4, port, IPv6, port all zero
  const std::string v4_pref = "7f000001 01bb " + std::string(2 * 18, '0');
  struct Case {
    std::string_view name;
    std::string input;
    Side side;
    std::optional<TransportParameterError> error;  // none: accepted
  };
  const auto M = TransportParameterError::Malformed;
  const auto I = TransportParameterError::IllegalValue;
  const Case cases[] = {
      {"max ack delay 25 in one byte", "0b 01 19", Side::Client, std::nullopt},
      {"max ack delay 25 in two bytes", "0b 02 4019", Side::Client, M},
      {"integer shorter than its length", "01 02 05", Side::Client, M},
      {"empty integer", "01 00", Side::Client, M},
      {"repeated integer", "01 01 05 01 01 06", Side::Client, M},
      {"length beyond the input", "01 05 00", Side::Client, M},
      {"truncated id", "40", Side::Client, M},
      {"missing length", "01", Side::Client, M},
      {"active connection id limit 1", "0e 01 01", Side::Client, I},
      {"max udp payload 1199", "03 02 44af", Side::Client, I},
      {"max udp payload 1200", "03 02 44b0", Side::Client, std::nullopt},
      {"ack delay exponent 21", "0a 01 15", Side::Client, I},
      {"ack delay exponent 20", "0a 01 14", Side::Client, std::nullopt},
      {"max ack delay 2^14", "0b 04 80004000", Side::Client, I},
      {"max streams above 2^60", "08 08 d000000000000001", Side::Client, I},
      {"min ack delay 25001 over 25 ms", "c0000000ff04de1b 04 800061a9", Side::Client, I},
      {"min ack delay 25000 over 25 ms", "c0000000ff04de1b 04 800061a8", Side::Client, std::nullopt},
      {"min ack delay longer than its value", "c0000000ff04de1b 05 800061a800", Side::Client, M},
      {"reset token from a server", "02 10 " + token16, Side::Client, std::nullopt},
      {"reset token from a client", "02 10 " + token16, Side::Server, I},
      {"original destination id from a client", "00 04 01020304", Side::Server, I},
      {"retry source id from a client", "10 00", Side::Server, I},
      {"reset token of 15 bytes", "02 0f " + token16.substr(2), Side::Client, M},
      {"repeated reset token", "02 10 " + token16 + " 02 10 " + token16, Side::Client, M},
      {"21-byte connection id", "0f 15 " + std::string(42, '1'), Side::Client, M},
      {"repeated connection id", "0f 00 0f 00", Side::Client, M},
      {"disable migration with a value", "0c 01 00", Side::Client, M},
      {"repeated disable migration", "0c 00 0c 00", Side::Client, M},
      {"datagram size of 9 bytes", "20 09 c000000000000001 00", Side::Client, M},
      {"datagram size longer than its value", "20 02 05 00", Side::Client, M},
      {"repeated datagram size", "20 01 05 20 01 05", Side::Client, M},
      {"datagram size in a longer form filling its length", "20 02 4005", Side::Client, std::nullopt},
      {"grease quic bit with a value", "6ab2 01 00", Side::Client, M},
      {"unknown and grease ids skipped", "1b 03 010203 c000000012345678 00 3a 00", Side::Client, std::nullopt},
      {"preferred address without addresses", "0d 2d " + zero_pref + " 04 01020304 " + token16, Side::Client, I},
      {"preferred address with an empty id", "0d 29 " + v4_pref + " 00 " + token16, Side::Client, I},
      {"preferred address id of 21 bytes", "0d 3e " + v4_pref + " 15 " + std::string(42, '1') + token16,
       Side::Client, M},
      {"preferred address cut short", "0d 2c " + v4_pref + " 04 01020304 " + token16.substr(2), Side::Client, M},
      {"preferred address with trailing bytes", "0d 2e " + v4_pref + " 04 01020304 " + token16 + " 00",
       Side::Client, M},
      {"preferred address from a client", "0d 2d " + v4_pref + " 04 01020304 " + token16, Side::Server, I},
  };
  for (const Case& c : cases) {
    auto bytes = hex(c.input);
    auto result = TransportParameters::read(c.side, bytes);
    if (c.error) {
      ASSERT_FALSE(result) << c.name;
      EXPECT_EQ(result.error(), *c.error) << c.name;
    } else {
      EXPECT_TRUE(result) << c.name << ": " << result.error();
    }
  }
  // A repeated min_ack_delay is not an error: the last one counts.
  EXPECT_EQ(TransportParameters::read(Side::Client, hex("c0000000ff04de1b 02 4064 c0000000ff04de1b 02 43e8"))
                ->min_ack_delay,
            VarInt::constant(1000));
  EXPECT_EQ(to_transport_error(I).reason, "illegal value");
  EXPECT_EQ(to_transport_error(M).code, transport_error::Code::TRANSPORT_PARAMETER_ERROR);
}

TEST(TransportParameters, ClientSetRoundTripsWithoutDefaults) {
  TransportParameters local = TransportParameters::new_local(client_settings(), random_u64);
  EXPECT_EQ(local.active_connection_id_limit.into_inner(), 5u);
  EXPECT_EQ(local.max_datagram_frame_size, VarInt::constant(65535));
  EXPECT_EQ(local.min_ack_delay, VarInt::constant(1000));
  EXPECT_FALSE(local.original_dst_cid);
  std::vector<std::uint8_t> bytes;
  local.write(bytes);

  // Defaults (ack delay exponent 3, max ack delay 25) are left out, the grease id is there.
  auto ids = ids_of(bytes);
  EXPECT_EQ(std::ranges::count(ids, 0x0a), 0);
  EXPECT_EQ(std::ranges::count(ids, 0x0b), 0);
  EXPECT_EQ(std::ranges::count_if(ids, [](std::uint64_t id) { return id % 31 == 27; }), 1);

  auto peer = TransportParameters::read(Side::Server, bytes);
  ASSERT_TRUE(peer) << peer.error();
  TransportParameters expected = local;
  expected.write_order.reset();
  expected.grease_transport_parameter.reset();
  EXPECT_EQ(*peer, expected);

  // Zero-length local ids keep the default limit of 2, which is then not sent.
  LocalTransportSettings empty_ids = client_settings();
  empty_ids.local_cid_len = 0;
  empty_ids.max_idle_timeout.reset();
  empty_ids.datagram_receive_limit.reset();
  TransportParameters plain = TransportParameters::new_local(empty_ids, random_u64);
  bytes.clear();
  plain.write(bytes);
  ids = ids_of(bytes);
  for (std::uint64_t absent : {0x01, 0x0e, 0x20}) EXPECT_EQ(std::ranges::count(ids, absent), 0) << absent;
}

TEST(TransportParameters, ServerSetCarriesItsOwnParameters) {
  LocalTransportSettings settings = client_settings();
  PreferredAddress preferred{Ipv4SocketAddress{{192, 0, 2, 1}, 443}, std::nullopt,
                             ConnectionId(std::array<std::uint8_t, 4>{9, 9, 9, 9}), {}};
  preferred.stateless_reset_token.fill(7);
  ResetTokenBytes token;
  token.fill(0x42);
  settings.server = ServerTransportSettings{
      .original_destination_connection_id = ConnectionId(std::array<std::uint8_t, 4>{0xde, 0xad, 0xbe, 0xef}),
      .retry_source_connection_id = ConnectionId(std::array<std::uint8_t, 2>{1, 2}),
      .stateless_reset_token = token,
      .migration = false,
      .preferred_address = preferred,
  };
  TransportParameters local = TransportParameters::new_local(settings, random_u64);
  std::vector<std::uint8_t> bytes;
  local.write(bytes);
  auto at_client = TransportParameters::read(Side::Client, bytes);
  ASSERT_TRUE(at_client) << at_client.error();
  EXPECT_EQ(at_client->original_dst_cid, settings.server->original_destination_connection_id);
  EXPECT_EQ(at_client->retry_src_cid, settings.server->retry_source_connection_id);
  EXPECT_EQ(at_client->stateless_reset_token, token);
  EXPECT_TRUE(at_client->disable_active_migration);
  EXPECT_EQ(at_client->preferred_address, preferred);
  // A server never accepts these from a client.
  EXPECT_EQ(TransportParameters::read(Side::Server, bytes), std::unexpected(TransportParameterError::IllegalValue));
}

TEST(TransportParameters, IndependentOrdersAndGreasePerConnection) {
  TransportParameters a = TransportParameters::new_local(client_settings(), random_u64);
  TransportParameters b = TransportParameters::new_local(client_settings(), random_u64);
  ASSERT_TRUE(a.write_order && b.write_order);
  auto sorted = *a.write_order;
  std::ranges::sort(sorted);
  for (std::size_t i = 0; i < sorted.size(); ++i) EXPECT_EQ(sorted[i], i);
  // 21! orders and 2^62 / 31 grease ids: a collision of both is not a real outcome.
  EXPECT_TRUE(a.write_order != b.write_order || a.grease_transport_parameter != b.grease_transport_parameter);
  for (const auto& p : {a, b}) {
    EXPECT_EQ(p.grease_transport_parameter->id.into_inner() % 31, 27u);
    EXPECT_LE(p.grease_transport_parameter->payload_len, 15u);
  }
}

TEST(TransportParameters, ResumptionNeedsLimitsAtLeastAsLarge) {
  TransportParameters cached = TransportParameters::new_local(client_settings(), random_u64);
  TransportParameters same = cached;
  EXPECT_TRUE(same.validate_resumption_from(cached));
  struct Case {
    std::string_view name;
    void (*change)(TransportParameters&);
  };
  const Case cases[] = {
      {"smaller max data", [](TransportParameters& p) { p.initial_max_data = VarInt::constant(1); }},
      {"fewer uni streams", [](TransportParameters& p) { p.initial_max_streams_uni = VarInt::constant(1); }},
      {"smaller id limit", [](TransportParameters& p) { p.active_connection_id_limit = VarInt::constant(2); }},
      {"no datagrams", [](TransportParameters& p) { p.max_datagram_frame_size.reset(); }},
      {"smaller datagrams", [](TransportParameters& p) { p.max_datagram_frame_size = VarInt::constant(1200); }},
      {"grease bit dropped", [](TransportParameters& p) { p.grease_quic_bit = false; }},
  };
  for (const Case& c : cases) {
    TransportParameters changed = cached;
    c.change(changed);
    auto result = changed.validate_resumption_from(cached);
    ASSERT_FALSE(result) << c.name;
    EXPECT_EQ(result.error(),
              TransportError::PROTOCOL_VIOLATION("0-RTT accepted with incompatible transport parameters"));
  }
}

}  // namespace transport_parameters_test
}  // namespace veltra_proto

#include "veltra_proto/config/local_transport_parameters.hpp"

namespace veltra_proto {
namespace transport_parameters_test {

TEST(TransportParameters, LocalSetFollowsTheConfigurationDefaults) {
  TransportConfig transport;
  EndpointConfig endpoint = EndpointConfig::make_default();
  HashedConnectionIdGenerator generator;
  ConnectionId scid = generator.generate_cid();
  TransportParameters p =
      local_transport_parameters(transport, endpoint, generator, scid, std::nullopt, [] { return platform::random_u64(); });
  EXPECT_EQ(p.initial_src_cid, scid);
  EXPECT_EQ(p.initial_max_streams_bidi.into_inner(), 100u);
  EXPECT_EQ(p.initial_max_streams_uni.into_inner(), 100u);
  EXPECT_EQ(p.initial_max_data.into_inner(), VarInt::MAX);
  EXPECT_EQ(p.initial_max_stream_data_bidi_local.into_inner(), 1'250'000u);
  EXPECT_EQ(p.initial_max_stream_data_bidi_remote.into_inner(), 1'250'000u);
  EXPECT_EQ(p.initial_max_stream_data_uni.into_inner(), 1'250'000u);
  EXPECT_EQ(p.max_udp_payload_size.into_inner(), 1472u);
  EXPECT_EQ(p.max_idle_timeout.into_inner(), 30'000u);
  EXPECT_EQ(p.active_connection_id_limit.into_inner(), 5u);
  EXPECT_EQ(p.max_datagram_frame_size, VarInt::constant(65535));
  EXPECT_TRUE(p.grease_quic_bit);
  EXPECT_EQ(p.min_ack_delay, VarInt::constant(1000));
  EXPECT_FALSE(p.disable_active_migration);
  EXPECT_FALSE(p.original_dst_cid || p.retry_src_cid || p.stateless_reset_token || p.preferred_address);

  // An idle timeout of 0 is the same as none: nothing is sent.
  transport.max_idle_timeout(VarInt::constant(0));
  TransportParameters no_idle =
      local_transport_parameters(transport, endpoint, generator, scid, std::nullopt, [] { return platform::random_u64(); });
  std::vector<std::uint8_t> bytes;
  no_idle.write(bytes);
  EXPECT_EQ(std::ranges::count(ids_of(bytes), 0x01), 0);
}

}  // namespace transport_parameters_test
}  // namespace veltra_proto
