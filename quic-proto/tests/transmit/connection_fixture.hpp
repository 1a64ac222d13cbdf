/*
 * Builds a real client connection without an endpoint or a network and opens its private state to
 * the tests. A RecordingFactory placed in the transport config gives the connection controllers
 * that append to one ControllerLog, which the test holds as well: it steers the controller's
 * answers through that log and reads the calls from it. For acknowledgement tests, record_sent
 * puts packets into the sent record and make_ack supplies the frame that is then passed to
 * on_ack_received.
 */
#pragma once
// A client connection whose sending side, acknowledgement processing and loss detection a
// test drives directly: packets are recorded as sent, ACK frames are made up, and a
// recording controller shows what congestion control heard and in which order.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "../crypto/test_certificate.hpp"
#include "crypto/hmac.hpp"
#include "platform/random.hpp"
#include "veltra_proto/cid_generator/connection_id_generator.hpp"
#include "veltra_proto/connection/connection.hpp"
#include "veltra_proto/crypto/initial.hpp"
#include "veltra_proto/crypto/tls.hpp"

namespace veltra_proto::connection {

// The private state the tests set up and inspect.
struct ConnectionTestAccess {
  // Returns a live reference into the connection, as the other reference accessors here do, so a
  // test both reads and writes through it. It must be fetched again once the test replaces its
  // connection.
  static spaces::PacketSpace& space(Connection& c, SpaceId id) { return c.space_mut(id); }
  static paths::PathData& path(Connection& c) { return c.path_; }
  static State& state(Connection& c) { return c.state_; }
  static void set_highest_space(Connection& c, SpaceId space) { c.highest_space_ = space; }
  static TransportParameters& peer_params(Connection& c) { return c.peer_params_; }
  static ConnectionStatistics& stats(Connection& c) { return c.stats_; }
  static lost_packets::LostPackets& lost_packets(Connection& c) { return c.lost_packets_; }
  static std::uint32_t& pto_count(Connection& c) { return c.pto_count_; }
  static bool& close_flag(Connection& c) { return c.close_; }
  static std::optional<crypto::ZeroRttCrypto>& zero_rtt(Connection& c) { return c.zero_rtt_crypto_; }
  static std::expected<void, TransportError> on_ack_received(Connection& c, Instant now, SpaceId space,
                                                             const frame::Ack& ack) {
    return c.on_ack_received(now, space, ack);
  }
  static std::optional<std::pair<Instant, SpaceId>> pto_time_and_space(Connection& c, Instant now) {
    return c.pto_time_and_space(now);
  }
  static void set_loss_detection_timer(Connection& c, Instant now) { c.set_loss_detection_timer(now); }
  static spaces::SentFrames populate_packet(Connection& c, Instant now, SpaceId space, std::vector<std::uint8_t>& buf,
                                            std::size_t max_size, std::uint64_t number) {
    return c.populate_packet(now, space, buf, max_size, number);
  }
  static bool& receiving_ecn(Connection& c) { return c.receiving_ecn_; }
  static paths::PathResponses& path_responses(Connection& c) { return c.path_responses_; }
  static std::optional<PrevPath>& prev_path(Connection& c) { return c.prev_path_; }
  static std::uint64_t skipped_number(Connection& c) { return c.packet_number_filter_.next_skip(); }
  // Draws the number through packet_number_filter_, which record_sent bypasses by asking the space
  // directly.
  static std::uint64_t allocate_data_number(Connection& c) {
    return c.packet_number_filter_.allocate(c.rng_, c.space_mut(SpaceId::Data));
  }

  // Records a packet as sent on the current path the way the packet builder does.
  static std::uint64_t record_sent(Connection& c, SpaceId space_id, Instant at, std::uint16_t size,
                                   bool ack_eliciting) {
    spaces::PacketSpace& space = c.space_mut(space_id);
    // The number comes first because both the controller and the sent record are given it.
    const std::uint64_t number = space.take_packet_number();
    spaces::SentPacket packet;
    // An ACK-only packet or one of size 0 is not reported to the controller, so it leaves no
    // on_packet_sent entry and its send_state keeps the default.
    if (ack_eliciting && size != 0) packet.send_state = c.path_.congestion->on_packet_sent(at, size, number, space_id);
    packet.sent_at = at;
    packet.path_generation = c.path_.path_generation;
    packet.size = size;
    packet.ack_eliciting = ack_eliciting;
    // The packet is moved away here, so its fields have to be complete by now.
    c.path_.sent(number, std::move(packet), space);
    if (ack_eliciting) space.last_ack_eliciting_time = at;
    // Set last, so that the timer is computed from state that already includes this packet and its
    // send time.
    c.set_loss_detection_timer(at);
    return number;
  }
};

namespace transmit_test {

using namespace std::chrono_literals;
using Access = ConnectionTestAccess;
using platform::Duration;
using platform::Instant;

// Leaves 5000 seconds below it, so tests can also use times before the start.
inline const Instant T0 = Instant(std::chrono::seconds(5000));

// Every controller call in order, with its main argument.
struct ControllerLog {
  // An entry is the method's name, followed for some calls by numbers separated by spaces. Tests
  // match whole strings or prefixes, so changing the wording in RecordingController breaks them.
  std::vector<std::string> calls;
  // Read afresh at each query, so a test can shrink or widen the window of a running connection.
  std::uint64_t window = 1'000'000;
  // The answer on_packet_lost gives to the connection.
  bool remember_losses = false;
  std::optional<std::uint64_t> send_quantum;
  // A rate-based controller (BBRv3-like) when set: bytes per second.
  std::optional<std::uint64_t> pacing_rate;
  // Gets one entry per on_congestion_event, in the order of those calls, because the text in calls
  // does not show this flag.
  std::vector<bool> persistent;

  // Leaves out queries and the idle and app-limited notices, so that a test comparing the order of
  // events does not depend on how often the connection asks. The last two are matched by prefix:
  // rfind with position 0 can only find a match at the start.
  std::vector<std::string> without_queries() const {
    std::vector<std::string> out;
    for (const auto& call : calls) {
      if (call != "pacing_decision" && call != "window" && call != "metrics" && call.rfind("on_idle", 0) != 0 &&
          call.rfind("on_app_limited", 0) != 0) {
        out.push_back(call);
      }
    }
    return out;
  }
};

// Makes no decisions of its own: its answers come from the shared log or are fixed. Copies and
// later controllers hold the same log, so their calls end up in one list and cannot be told apart
// there.
class RecordingController final : public congestion::Controller {
 public:
  explicit RecordingController(std::shared_ptr<ControllerLog> log) : log_(std::move(log)) {}

  congestion::PacingDecision pacing_decision() const override {
    note("pacing_decision");
    // Setting pacing_rate switches the controller from window pacing to rate pacing, even in the
    // middle of a test.
    if (log_->pacing_rate) return congestion::PacingDecision::rate(*log_->pacing_rate);
    return congestion::PacingDecision::window();
  }
  void on_idle(Instant) override { note("on_idle"); }
  void on_path_change(Instant) override { note("on_path_change"); }
  void on_application_ack(const congestion::ApplicationAck& ack) override {
    note("on_application_ack " + std::to_string(ack.largest_acked));
  }
  void on_sent(Instant, std::uint64_t bytes, std::uint64_t last) override {
    note("on_sent " + std::to_string(bytes) + " " + std::to_string(last));
  }
  std::optional<congestion::DeliverySnapshot> on_packet_sent(Instant, std::uint16_t, std::uint64_t number,
                                                             SpaceId) override {
    note("on_packet_sent " + std::to_string(number));
    // Without a snapshot, the send_state that record_sent stores stays empty.
    return std::nullopt;
  }
  void on_cwnd_limited() override { note("on_cwnd_limited"); }
  void on_app_limited(std::uint64_t) override { note("on_app_limited"); }
  void on_ack(Instant, Instant, std::uint64_t, std::uint64_t number, SpaceId, bool, Duration,
              const std::optional<congestion::DeliverySnapshot>&) override {
    note("on_ack " + std::to_string(number));
  }
  void on_end_acks(Instant, std::uint64_t, bool, std::optional<std::uint64_t> largest, SpaceId) override {
    // A missing largest is written as 0, so the entry "on_end_acks 0" can mean packet 0 or none at
    // all.
    note("on_end_acks " + std::to_string(largest.value_or(0)));
  }
  void on_congestion_event(Instant, Instant, bool persistent, bool ecn, std::uint64_t lost_bytes,
                           std::uint64_t number, SpaceId, const congestion::LostPacketRecord&) override {
    // The ECN mark stands between the two numbers: packet 7 with 1200 lost bytes gives
    // "on_congestion_event 7 ecn 1200", or "on_congestion_event 7 1200" without ECN.
    note("on_congestion_event " + std::to_string(number) + (ecn ? " ecn" : "") + " " + std::to_string(lost_bytes));
    log_->persistent.push_back(persistent);
  }
  bool on_packet_lost(const congestion::LostPacketRecord& record, Instant) override {
    note("on_packet_lost " + std::to_string(record.packet_number));
    return log_->remember_losses;
  }
  void on_spurious_congestion_event() override { note("on_spurious_congestion_event"); }
  void on_mtu_update(std::uint16_t mtu) override { note("on_mtu_update " + std::to_string(mtu)); }
  void on_ack_frequency_update(std::uint64_t, Duration) override { note("on_ack_frequency_update"); }
  std::uint64_t window() const override {
    note("window");
    return log_->window;
  }
  congestion::ControllerReadings metrics() const override {
    note("metrics");
    // Fills in only the window and the send quantum; the readings between them stay empty.
    return {log_->window, std::nullopt, std::nullopt, std::nullopt, log_->send_quantum};
  }
  std::unique_ptr<Controller> clone_box() const override { return std::make_unique<RecordingController>(log_); }
  // Follows the log's current window, so it changes along with it, and unlike window() it leaves
  // no entry.
  std::uint64_t initial_window() const override { return log_->window; }
  void on_packet_discarded(std::uint16_t, std::uint64_t number, SpaceId) override {
    note("on_packet_discarded " + std::to_string(number));
  }

 private:
  // Can be const because it changes the log behind the pointer and not the controller. The const
  // queries need this to record themselves.
  void note(std::string call) const { log_->calls.push_back(std::move(call)); }
  std::shared_ptr<ControllerLog> log_;
};

class RecordingFactory final : public congestion::ControllerFactory {
 public:
  explicit RecordingFactory(std::shared_ptr<ControllerLog> log) : log_(std::move(log)) {}
  // Ignores its arguments; each controller it builds writes to the factory's log.
  std::unique_ptr<congestion::Controller> build(Instant, std::uint16_t) const override {
    return std::make_unique<RecordingController>(log_);
  }

 private:
  std::shared_ptr<ControllerLog> log_;
};

inline const test::TestCertificate& certificate() {
  // Made on first use and kept until the process ends, so the tests of one binary share a
  // certificate. Its name has to match the server name that make_client passes to start_session.
  static const test::TestCertificate cert = test::make_test_certificate("localhost");
  return cert;
}

// The source id given here has to be the connection's own local id, because a QUIC peer compares
// this parameter with the id in the packet headers.
inline LocalTransportSettings local_settings(const ConnectionId& source) {
  return {.max_concurrent_bidi_streams = VarInt::constant(100),
          .max_concurrent_uni_streams = VarInt::constant(100),
          .receive_window = VarInt::constant(16'000'000),
          .stream_receive_window = VarInt::constant(8'000'000),
          .max_idle_timeout = VarInt::constant(30'000),
          .max_udp_payload_size = VarInt::constant(1472),
          .datagram_receive_limit = std::nullopt,
          .grease_quic_bit = false,
          .local_cid_len = HashedConnectionIdGenerator::LENGTH,
          .initial_source_connection_id = source,
          .server = std::nullopt};
}

inline const SocketAddress CLIENT_ADDRESS{IpAddress::v4({10, 0, 0, 1}), 4433};
inline const SocketAddress SERVER_ADDRESS{IpAddress::v4({10, 0, 0, 2}), 443};

// A client connection just constructed: its ClientHello waits in the Initial space.
inline std::unique_ptr<Connection> make_client(Instant now, std::shared_ptr<const TransportConfig> config) {
  crypto::TlsClientSettings tls;
  tls.alpn_protocols = {"relay/1"};
  tls.trust_anchors_pem = certificate().certificate_pem;
  auto tls_config = crypto::TlsClientConfig::build(std::move(tls));
  EXPECT_TRUE(tls_config.has_value());
  auto client_config = crypto::QuicClientConfig::try_from(*tls_config);
  EXPECT_TRUE(client_config.has_value());

  // Static because the connection receives only a pointer to it, and so the generator has to
  // outlive each connection made here.
  static HashedConnectionIdGenerator generator = HashedConnectionIdGenerator::with_key(7);
  const ConnectionId local = generator.generate_cid();
  // A client chooses the first destination id at random, and the Initial keys are derived from it.
  // A test that plays the server therefore derives its keys from this same id.
  const ConnectionId remote(platform::random_array<8>());
  const auto params =
      TransportParameters::new_local(local_settings(local), [] { return platform::random_u64(); });
  // The transport parameters travel inside the TLS handshake, so the local id must be chosen
  // before the session starts.
  auto session = (*client_config)->start_session(crypto::QUIC_VERSION_1, "localhost", params);
  EXPECT_TRUE(session.has_value());

  const auto key = platform::random_array<32>();
  ConnectionArgs args;
  args.endpoint_config = std::make_shared<EndpointConfig>(std::make_shared<crypto::HmacSha256Key>(key));
  args.transport_config = std::move(config);
  // No server has answered yet, so the initial destination id and the current remote id are the
  // same.
  args.initial_dst_cid = remote;
  args.local_cid = local;
  args.remote_cid = remote;
  args.remote = SERVER_ADDRESS;
  args.tls = std::move(*session);
  args.cid_generator = &generator;
  args.now = now;
  args.version = crypto::QUIC_VERSION_1;
  args.rng_seed = platform::random_array<32>();
  args.side = ClientSideArgs{nullptr, "localhost"};
  return std::make_unique<Connection>(std::move(args));
}

// An ACK frame as it is decoded from the wire; ranges are half-open.
inline frame::Ack make_ack(std::initializer_list<Range> ranges, std::uint64_t delay = 0,
                           std::optional<frame::EcnCounts> ecn = std::nullopt) {
  ArrayRangeSet set;
  // Ranges exclude their end: {0, 3} acknowledges packets 0, 1 and 2.
  for (Range range : ranges) set.insert(range);
  std::vector<std::uint8_t> bytes;
  // Encoding the set and parsing it again gives the test a frame in the form the receive path
  // produces, with its ranges in wire encoding.
  frame::Ack::encode(delay, set, ecn ? &*ecn : nullptr, bytes);
  auto iter = frame::Iter::make(platform::Bytes::from_vector(std::move(bytes)));
  EXPECT_TRUE(iter.has_value());
  auto parsed = iter->next();
  EXPECT_TRUE(parsed && parsed->has_value());
  return *(*parsed)->get_if<frame::Ack>();
}

}  // namespace transmit_test
}  // namespace veltra_proto::connection
