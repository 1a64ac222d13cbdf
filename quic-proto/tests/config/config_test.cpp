#include <gtest/gtest.h>

#include <sstream>

#include "crypto/hmac.hpp"
#include "token_memory_cache/token_memory_cache.hpp"
#include "veltra_proto/config/client_config.hpp"
#include "veltra_proto/config/endpoint_config.hpp"
#include "veltra_proto/config/relay_transport.hpp"
#include "veltra_proto/config/server_config.hpp"
#include "veltra_proto/congestion/bbr3.hpp"
#include "veltra_proto/congestion/cubic.hpp"
#include "veltra_proto/crypto/tls.hpp"
#include "veltra_proto/token/reset_token.hpp"

namespace veltra_proto {
namespace {

using namespace std::chrono_literals;
using platform::Instant;

// Every setting as text, so two configurations can be compared field by field.
std::vector<std::string> settings_of(const TransportConfig& c) {
  const auto opt = [](const auto& value, auto show) { return value ? show(*value) : std::string("absent"); };
  const auto ms = [](Duration d) { return std::to_string(std::chrono::duration_cast<std::chrono::microseconds>(d).count()) + "us"; };
  std::string factory = "none";
  if (const auto* cubic = dynamic_cast<const congestion::CubicConfig*>(c.congestion_controller_factory().get())) {
    factory = "cubic " + std::to_string(cubic->initial_window());
  } else if (const auto* bbr3 = dynamic_cast<const congestion::Bbr3Config*>(c.congestion_controller_factory().get())) {
    factory = "bbr3 " + std::to_string(bbr3->initial_window) + (bbr3->seed ? " seeded" : "") +
              (bbr3->startup_pacing_gain || bbr3->cwnd_gain ? " gains" : "");
  }
  std::ostringstream threshold;
  threshold << c.time_threshold();
  return {
      "max_concurrent_bidi_streams " + std::to_string(c.max_concurrent_bidi_streams().into_inner()),
      "max_concurrent_uni_streams " + std::to_string(c.max_concurrent_uni_streams().into_inner()),
      "max_idle_timeout " + opt(c.max_idle_timeout(), [](VarInt v) { return std::to_string(v.into_inner()); }),
      "stream_receive_window " + std::to_string(c.stream_receive_window().into_inner()),
      "receive_window " + std::to_string(c.receive_window().into_inner()),
      "send_window " + std::to_string(c.send_window()),
      "fair_scheduling " + std::to_string(c.fair_scheduling()),
      "packet_threshold " + std::to_string(c.packet_threshold()),
      "time_threshold " + threshold.str(),
      "assumed_rtt " + ms(c.assumed_rtt()),
      "starting_mtu " + std::to_string(c.starting_mtu()),
      "mtu_floor " + std::to_string(c.mtu_floor()),
      "mtu_search " + opt(c.mtu_search(),
                          [&](const MtuSearchSettings& s) {
                            return ms(s.interval) + " " + ms(s.black_hole_pause) + " " + std::to_string(s.mtu_ceiling) +
                                   " " + std::to_string(s.search_step_floor);
                          }),
      "pad_datagrams " + std::to_string(c.pad_datagrams()),
      "ack_frequency " + opt(c.ack_frequency(),
                             [&](const AckFrequencySettings& s) {
                               return std::to_string(s.ack_eliciting_threshold.into_inner()) + " " +
                                      (s.max_ack_delay ? ms(*s.max_ack_delay) : "absent") + " " +
                                      std::to_string(s.reordering_threshold.into_inner());
                             }),
      "persistent_congestion_threshold " + std::to_string(c.persistent_congestion_threshold()),
      "keep_alive_interval " + opt(c.keep_alive_interval(), ms),
      "crypto_backlog_limit " + std::to_string(c.crypto_backlog_limit()),
      "spin_bit_enabled " + std::to_string(c.spin_bit_enabled()),
      "datagram_receive_limit " + opt(c.datagram_receive_limit(), [](std::size_t v) { return std::to_string(v); }),
      "datagram_send_limit " + std::to_string(c.datagram_send_limit()),
      "congestion_controller_factory " + factory,
      "segmentation_offload " + std::to_string(c.segmentation_offload()),
      "adaptive_loss_recovery " +
          opt(c.adaptive_loss_recovery(), [](ReorderingTimeFraction f) { return std::to_string(f.shift); }),
  };
}

const std::vector<std::string> DEFAULTS = {
    "max_concurrent_bidi_streams 100",
    "max_concurrent_uni_streams 100",
    "max_idle_timeout 30000",
    "stream_receive_window 1250000",
    "receive_window 4611686018427387903",
    "send_window 10000000",
    "fair_scheduling 1",
    "packet_threshold 3",
    "time_threshold 1.125",
    "assumed_rtt 333000us",
    "starting_mtu 1200",
    "mtu_floor 1200",
    "mtu_search 600000000us 60000000us 1452 20",
    "pad_datagrams 0",
    "ack_frequency absent",
    "persistent_congestion_threshold 3",
    "keep_alive_interval absent",
    "crypto_backlog_limit 16384",
    "spin_bit_enabled 1",
    "datagram_receive_limit 1250000",
    "datagram_send_limit 1048576",
    "congestion_controller_factory cubic 12000",
    "segmentation_offload 1",
    "adaptive_loss_recovery absent",
};

TEST(TransportConfigTest, Defaults) { EXPECT_EQ(settings_of(TransportConfig()), DEFAULTS); }

TEST(TransportConfigTest, AdaptiveVariantDiffersOnlyInAdaptiveLossRecovery) {
  auto expected = DEFAULTS;
  expected.back() = "adaptive_loss_recovery 3";
  EXPECT_EQ(settings_of(TransportConfig::default_with_adaptive_loss_recovery()), expected);
}

TEST(TransportConfigTest, ZeroIdleTimeoutMeansNone) {
  struct Case {
    std::optional<VarInt> millis;
    std::optional<Duration> effective;
  };
  for (const Case& c : {Case{VarInt::constant(30'000), 30s}, Case{VarInt::constant(0), std::nullopt},
                        Case{std::nullopt, std::nullopt}, Case{VarInt::constant(VarInt::MAX), Duration::max()}}) {
    EXPECT_EQ(TransportConfig().max_idle_timeout(c.millis).local_idle_timeout(), c.effective);
  }
}

TEST(TransportConfigTest, ReplacingTheFactoryReleasesThePreviousOne) {
  TransportConfig config;
  std::weak_ptr<const congestion::ControllerFactory> previous = config.congestion_controller_factory();
  ASSERT_FALSE(previous.expired());
  TransportConfig& chained = config.congestion_controller_factory(std::make_shared<congestion::Bbr3Config>());
  EXPECT_EQ(&chained, &config);
  EXPECT_TRUE(previous.expired());
  auto controller = config.congestion_controller_factory()->build(Instant(1s), 1200);
  EXPECT_TRUE(controller->pacing_decision().is_rate());
}

TEST(RelayTransportTest, DefaultRelaySettings) {
  const std::vector<std::string> expected = {
      "max_concurrent_bidi_streams 17",
      "max_concurrent_uni_streams 1025",
      "max_idle_timeout 60000",
      "stream_receive_window 8388608",
      "receive_window 16777216",
      "send_window 8388608",
      "fair_scheduling 0",
      "packet_threshold 3",
      "time_threshold 1.125",
      "assumed_rtt 1000us",
      "starting_mtu 1200",
      "mtu_floor 1200",
      "mtu_search 600000000us 60000000us 1452 20",
      "pad_datagrams 0",
      "ack_frequency 1 1000us 2",
      "persistent_congestion_threshold 3",
      "keep_alive_interval 5000000us",
      "crypto_backlog_limit 16384",
      "spin_bit_enabled 1",
      "datagram_receive_limit 32768",
      "datagram_send_limit 1048576",
      "congestion_controller_factory bbr3 12000",
      "segmentation_offload 1",
      "adaptive_loss_recovery 3",
  };
  EXPECT_EQ(settings_of(relay_transport_config(RelayTransportSettings{})), expected);
}

TEST(RelayTransportTest, SettingsFlowThroughAndSaturate) {
  RelayTransportSettings settings;
  settings.idle_timeout_ms = 90'000;
  settings.max_bidi_streams = UINT64_MAX;
  settings.max_uni_streams = 7;
  settings.max_block_size = 640'000;
  settings.receive_window = UINT64_MAX;
  settings.initial_window = 24'000;
  const TransportConfig config = relay_transport_config(settings);
  EXPECT_EQ(config.max_idle_timeout(), VarInt::constant(90'000));
  EXPECT_EQ(config.max_concurrent_bidi_streams(), VarInt::constant(VarInt::MAX));
  EXPECT_EQ(config.max_concurrent_uni_streams(), VarInt::constant(8));
  EXPECT_EQ(config.datagram_receive_limit(), 10'000u + 16'384u);
  EXPECT_EQ(config.receive_window(), VarInt::constant(VarInt::MAX));
  EXPECT_EQ(config.congestion_controller_factory()->build(Instant(1s), 1200)->initial_window(), 24'000u);
}

TEST(EndpointConfigTest, ValuesOfNew) {
  auto key = std::make_shared<const crypto::HmacSha256Key>(std::vector<std::uint8_t>(64, 1));
  const EndpointConfig config(key);
  EXPECT_EQ(config.stateless_reset_key(), key);
  EXPECT_EQ(config.max_udp_payload_size(), VarInt::constant(1472));
  EXPECT_EQ(config.supported_versions(),
            (std::vector<std::uint32_t>{0x00000001, 0xff00001d, 0xff00001e, 0xff00001f, 0xff000020, 0xff000021,
                                        0xff000022}));
  EXPECT_TRUE(config.grease_quic_bit());
  EXPECT_EQ(config.reset_spacing(), 20ms);
  EXPECT_FALSE(config.rng_seed().has_value());
  auto generator = (*config.cid_generator_maker())();
  EXPECT_NE(dynamic_cast<HashedConnectionIdGenerator*>(generator.get()), nullptr);
  EXPECT_EQ(generator->cid_len(), 8u);
}

TEST(EndpointConfigTest, EachDefaultHasItsOwnResetKey) {
  const EndpointConfig a = EndpointConfig::make_default();
  const EndpointConfig b = EndpointConfig::make_default();
  EXPECT_EQ(a.stateless_reset_key()->signature_len(), 32u);
  const ConnectionId id(std::vector<std::uint8_t>{1, 2, 3, 4, 5, 6, 7, 8});
  EXPECT_EQ(ResetToken(*a.stateless_reset_key(), id), ResetToken(*a.stateless_reset_key(), id));
  EXPECT_NE(ResetToken(*a.stateless_reset_key(), id), ResetToken(*b.stateless_reset_key(), id));
}

std::shared_ptr<const crypto::ClientConfig> quic_client_tls() {
  crypto::TlsClientSettings settings;
  settings.alpn_protocols = {"h3"};
  settings.verifier = [](std::span<const platform::Bytes>, std::string_view) { return true; };
  auto tls = crypto::TlsClientConfig::build(std::move(settings));
  EXPECT_TRUE(tls.has_value());
  auto quic = crypto::QuicClientConfig::try_from(*tls);
  EXPECT_TRUE(quic.has_value());
  return *quic;
}

TEST(ClientConfigTest, ValuesOfNew) {
  const auto tls = quic_client_tls();
  ClientConfig config(tls);
  EXPECT_EQ(config.crypto(), tls);
  EXPECT_EQ(config.version(), 1u);
  EXPECT_EQ(settings_of(*config.transport()), DEFAULTS);

  const ConnectionId first = (*config.initial_id_source())();
  const ConnectionId second = (*config.initial_id_source())();
  EXPECT_EQ(first.size(), 20u);
  EXPECT_EQ(second.size(), 20u);
  EXPECT_NE(first, second);

  // Two tokens per server.
  ASSERT_NE(dynamic_cast<TokenMemoryCache*>(config.address_tokens().get()), nullptr);
  for (const char* token : {"a", "b", "c"}) {
    config.address_tokens()->insert("relay.example", platform::Bytes::copy_from(platform::as_bytes(token)));
  }
  EXPECT_EQ(platform::as_text(config.address_tokens()->take("relay.example")->view()), "b");

  // A new transport affects only what is built afterwards.
  const auto before = config.transport();
  config.transport_config(std::make_shared<const TransportConfig>(relay_transport_config({})));
  EXPECT_FALSE(config.transport()->fair_scheduling());
  EXPECT_TRUE(before->fair_scheduling());
}

TEST(ServerConfigTest, TokenCheckUsesTheConfiguredKeyLifetimesAndClock) {
  platform::ManualClock clock(decode_unix_secs(1'700'000'000));
  ServerConfig config(nullptr);
  EXPECT_EQ(config.retry_token_lifetime(), 15s);
  EXPECT_EQ(config.validation_token_log(), nullptr);
  config.time_source(clock);

  const SocketAddress client{IpAddress::v4({192, 0, 2, 1}), 443};
  const ConnectionId original(std::vector<std::uint8_t>{9, 9, 9, 9});
  const ConnectionId dst(std::vector<std::uint8_t>{1, 2, 3, 4, 5, 6, 7, 8});
  const auto token = Token(RetryTokenPayload{client, original, clock.system_now()}).encode(*config.token_key());
  EXPECT_EQ(IncomingToken::from_header(token, dst, client, config.token_check()),
            (IncomingToken{original, dst, true}));
  clock.set_system_time(clock.system_now() + 16s);
  EXPECT_FALSE(IncomingToken::from_header(token, dst, client, config.token_check()).has_value());
  // Without a token log, validation tokens are never accepted.
  const auto validation = Token(ValidationTokenPayload{client.ip, clock.system_now()}).encode(*config.token_key());
  EXPECT_FALSE(IncomingToken::from_header(validation, dst, client, config.token_check())->validated);
}

}  // namespace
}  // namespace veltra_proto
