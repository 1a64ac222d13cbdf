// poll_transmit on a client connection whose keys the test installed: what the datagrams
// hold (opened with the peer's keys), in which order, how large, and how the congestion,
// pacing and anti-amplification gates shape them.

#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "connection_fixture.hpp"
#include "platform/utf8.hpp"
#include "veltra_proto/packet/partial_decode.hpp"

namespace veltra_proto::connection {
namespace {

using namespace transmit_test;
using frame::FrameType;

// Sets up a connection by hand, polls it and reads back what it wrote. A test calls start for a
// fresh client, then install_handshake_keys or establish to move it on without a handshake, queues
// data, polls into buf_ and hands the result to open. That function cuts buf_ into datagrams and
// decrypts each packet with the keys of its space, so it has to run before the next poll clears
// the buffer. The controller log is shared by the clients a test starts; through it the test sets
// window, quantum and pacing rate and sees what the controller was told.
const ConnectionId HANDSHAKE_KEY_CID(std::vector<std::uint8_t>{0xaa, 0xbb});
// Like the id above, this is only input to the key derivation and appears in no packet. Different
// inputs give the spaces different keys, so a packet sealed with another space's keys fails to
// open.
const ConnectionId DATA_KEY_CID(std::vector<std::uint8_t>{0xcc, 0xdd});

// The two frame lists run in parallel: an index means the same frame in both, and PADDING is
// missing from both.
struct OpenedPacket {
  SpaceId space = SpaceId::Initial;
  std::uint64_t number = 0;
  std::size_t len = 0;
  std::vector<FrameType> frames;  // PADDING left out
  std::vector<frame::Frame> decoded;
};

struct OpenedDatagram {
  std::size_t len = 0;
  std::vector<OpenedPacket> packets;
};

class TransmitTest : public ::testing::Test {
 protected:
  // Gives each test a quiet client. A test that needs another config calls start again, which
  // destroys this client and leaves references taken through Access dangling.
  void SetUp() override { start(quiet_config()); }

  // No MTU probes unless a test wants them.
  static TransportConfig quiet_config() {
    TransportConfig config;
    // With a search configured, an idle connection sends a probe, so polls that expect nothing
    // would return a datagram.
    config.mtu_search(std::nullopt);
    return config;
  }

  void start(TransportConfig config) {
    // The config is taken by value so that the recording factory can be added to whatever the test
    // has set.
    config.congestion_controller_factory(std::make_shared<RecordingFactory>(log_));
    client_ = make_client(T0, std::make_shared<const TransportConfig>(std::move(config)));
    // The tests queue the CRYPTO data they send themselves.
    Access::space(*client_, SpaceId::Initial).pending.crypto = {};
    // The new client has a new random remote id and so new Initial keys. Since emplace never
    // replaces an existing entry, the old keys have to go first.
    peer_keys_.clear();
    peer_keys_.emplace(SpaceId::Initial,
                       crypto::initial_keys(crypto::TlsVersion::V1, client_->remote_cid(), Side::Server));
  }

  // Handshake keys as the TLS session would install them.
  void install_handshake_keys() {
    // The Initial keys stay in place, so both spaces can send; the coalescing and closing tests
    // depend on that.
    Access::space(*client_, SpaceId::Handshake).crypto =
        crypto::initial_keys(crypto::TlsVersion::V1, HANDSHAKE_KEY_CID, Side::Client);
    peer_keys_.emplace(SpaceId::Handshake,
                       crypto::initial_keys(crypto::TlsVersion::V1, HANDSHAKE_KEY_CID, Side::Server));
    Access::set_highest_space(*client_, SpaceId::Handshake);
  }

  // An established connection with 1-RTT keys; the handshake spaces are gone.
  void establish() {
    // Without its keys the Initial space can no longer send, which leaves 1-RTT packets as the
    // only kind.
    Access::space(*client_, SpaceId::Initial).crypto.reset();
    Access::space(*client_, SpaceId::Initial).pending = {};
    Access::space(*client_, SpaceId::Data).crypto =
        crypto::initial_keys(crypto::TlsVersion::V1, DATA_KEY_CID, Side::Client);
    peer_keys_.emplace(SpaceId::Data, crypto::initial_keys(crypto::TlsVersion::V1, DATA_KEY_CID, Side::Server));
    Access::set_highest_space(*client_, SpaceId::Data);
    Access::state(*client_).value = state::Established{};
    // Stands in for what the handshake would bring. Flow-control limits that a peer does not
    // announce count as zero, so without these values no stream could be opened or written.
    TransportParameters peer;
    peer.initial_max_data = VarInt::constant(10'000'000);
    // Streams the client opens are remote from the peer's point of view, so this is the limit that
    // applies to write_stream.
    peer.initial_max_stream_data_bidi_remote = VarInt::constant(10'000'000);
    peer.initial_max_streams_bidi = VarInt::constant(10);
    peer.max_datagram_frame_size = VarInt::constant(1200);
    // The parameters are needed in two places: the stream state takes its limits from them, and
    // the connection keeps its own copy.
    client_->streams().state().set_params(peer);
    Access::peer_params(*client_) = peer;
  }

  // Opens a new stream on each call and only queues the data; nothing leaves before the next poll.
  // It needs the stream limits that establish sets.
  StreamId write_stream(std::size_t bytes) {
    const auto id = client_->streams().open(Dir::Bi);
    EXPECT_TRUE(id.has_value());
    const std::vector<std::uint8_t> data(bytes, 0x5a);
    EXPECT_TRUE(client_->send_stream(*id).write(data));
    return *id;
  }

  // The bytes are filler and not TLS messages, as the tests look only at frame types, offsets and
  // lengths.
  void queue_crypto(SpaceId space, std::size_t bytes, std::uint64_t offset = 0) {
    Access::space(*client_, space).pending.crypto.push_back(
        frame::Crypto{offset, platform::Bytes::from_vector(std::vector<std::uint8_t>(bytes, 0x16))});
  }

  // Acknowledgements owed for packets 0 to count − 1 of the space, due now.
  void owe_acks(SpaceId space, std::uint64_t count) {
    auto& acks = Access::space(*client_, space).pending_acks;
    for (std::uint64_t n = 0; n < count; ++n) acks.add_received(n, T0);
    acks.set_immediate_ack_required();
  }

  std::optional<Transmit> poll(Instant now = T0, std::size_t max_datagrams = 10) {
    // open expects the first datagram at index 0, so output of an earlier poll must not remain in
    // front of it.
    buf_.clear();
    return client_->poll_transmit(now, max_datagrams, buf_);
  }

  // Splits the transmit into datagrams and opens every packet with the peer's keys.
  std::vector<OpenedDatagram> open(const Transmit& transmit) {
    std::vector<OpenedDatagram> out;
    // Without a segment size the transmit is a single datagram. With one, each datagram has that
    // size except perhaps the last: 3000 bytes at 1200 give 1200, 1200 and 600.
    const std::size_t stride = transmit.segment_size.value_or(transmit.size);
    for (std::size_t at = 0; at < transmit.size; at += stride) {
      const std::size_t len = std::min(stride, transmit.size - at);
      OpenedDatagram datagram{len, {}};
      const std::uint32_t versions[] = {crypto::QUIC_VERSION_1};
      std::optional<BytesMut> rest =
          BytesMut::from_vector(std::vector<std::uint8_t>(buf_.begin() + at, buf_.begin() + at + len));
      while (rest && !rest->empty()) {
        // A short header does not state the length of its connection id, so the decoder is told
        // that the client's remote ids have 8 bytes.
        auto decoded = packet::PartialDecode::decode(std::move(*rest), packet::FixedLengthConnectionIdParser{8},
                                                     versions, false);
        EXPECT_TRUE(decoded.has_value());
        if (!decoded) break;
        const std::size_t packet_len = decoded->packet.len();
        // Read before finish consumes the packet, because the space decides which keys open it.
        const SpaceId space = *decoded->packet.space();
        rest = std::move(decoded->rest);
        // at() throws if a packet arrives in a space for which the test has registered no keys,
        // and that fails the test.
        const crypto::Keys& keys = peer_keys_.at(space);
        auto packet = std::move(decoded->packet).finish(keys.header.remote.get());
        EXPECT_TRUE(packet.has_value());
        if (!packet) break;
        // The header carries a shortened number. It is expanded against the next number expected
        // in its own space, since each space counts separately.
        OpenedPacket opened{space, packet->header.number()->expand(next_expected_[space]), packet_len, {}, {}};
        next_expected_[space] = opened.number + 1;
        // Decryption needs the full number for its nonce and works in place, so the frames can be
        // parsed only afterwards.
        EXPECT_TRUE(keys.packet.remote->decrypt(opened.number, packet->header_data, packet->payload));
        auto frames = frame::Iter::make(std::move(packet->payload).freeze());
        EXPECT_TRUE(frames.has_value());
        while (auto next = frames->next()) {
          EXPECT_TRUE(next->has_value());
          if (!next->has_value()) break;
          // Padding is skipped so that tests can compare frame lists exactly, whatever size a
          // datagram was filled to.
          if ((*next)->ty() == FrameType::PADDING) continue;
          opened.frames.push_back((*next)->ty());
          opened.decoded.push_back(**next);
        }
        datagram.packets.push_back(std::move(opened));
      }
      out.push_back(std::move(datagram));
    }
    return out;
  }

  // Created before SetUp runs and kept across calls of start. Settings and recorded calls carry
  // over to the next client, which is why the loops below set or clear them for each case.
  std::shared_ptr<ControllerLog> log_ = std::make_shared<ControllerLog>();
  std::unique_ptr<Connection> client_;
  std::map<SpaceId, crypto::Keys> peer_keys_;
  std::map<SpaceId, std::uint64_t> next_expected_;
  std::vector<std::uint8_t> buf_;
};

TEST_F(TransmitTest, ClientInitialIsPaddedToExactly1200Bytes) {
  queue_crypto(SpaceId::Initial, 300);
  const auto transmit = poll();
  ASSERT_TRUE(transmit);
  // The 300 bytes of CRYPTO data fill only part of the datagram. QUIC requires a client's
  // datagrams with Initial packets to have at least 1200 bytes, so padding makes up the rest.
  EXPECT_EQ(transmit->size, 1200u);
  EXPECT_EQ(transmit->segment_size, std::nullopt);
  EXPECT_EQ(transmit->destination, SERVER_ADDRESS);
  const auto datagrams = open(*transmit);
  ASSERT_EQ(datagrams.size(), 1u);
  ASSERT_EQ(datagrams[0].packets.size(), 1u);
  EXPECT_EQ(datagrams[0].packets[0].frames, std::vector<FrameType>{FrameType::CRYPTO});
  EXPECT_EQ(Access::stats(*client_).udp_sent.datagrams, 1u);
  EXPECT_EQ(Access::stats(*client_).udp_sent.bytes, 1200u);
  // The CRYPTO data has moved out of the pending queue, so a second poll at the same time finds
  // nothing to send.
  EXPECT_FALSE(poll());
}

TEST_F(TransmitTest, InitialAndHandshakeCoalesceIntoOneDatagram) {
  install_handshake_keys();
  // The Initial space owes only an acknowledgement, yet its presence makes the whole datagram
  // subject to the 1200-byte minimum.
  owe_acks(SpaceId::Initial, 1);
  queue_crypto(SpaceId::Handshake, 100);
  const auto transmit = poll();
  ASSERT_TRUE(transmit);
  EXPECT_EQ(transmit->size, 1200u);
  const auto datagrams = open(*transmit);
  ASSERT_EQ(datagrams.size(), 1u);
  // Two packets in one datagram, in the order of their spaces; the ACK does not get a datagram to
  // itself.
  ASSERT_EQ(datagrams[0].packets.size(), 2u);
  EXPECT_EQ(datagrams[0].packets[0].space, SpaceId::Initial);
  EXPECT_EQ(datagrams[0].packets[0].frames, std::vector<FrameType>{FrameType::ACK});
  EXPECT_EQ(datagrams[0].packets[1].space, SpaceId::Handshake);
  EXPECT_EQ(datagrams[0].packets[1].frames, std::vector<FrameType>{FrameType::CRYPTO});
}

TEST_F(TransmitTest, FramesFollowTheFixedOrder) {
  establish();
  write_stream(100);
  auto& data = Access::space(*client_, SpaceId::Data);
  // The frames are queued in a different order from the one expected below, so the order in the
  // packet cannot simply be that of queueing.
  data.pending.retire_connection_ids.push_back(1);
  data.pending.max_data = true;
  data.ping_owed = true;
  queue_crypto(SpaceId::Data, 40);
  owe_acks(SpaceId::Data, 3);
  client_->datagrams().outgoing.push_back(frame::Datagram{platform::Bytes::from_vector({1, 2, 3})});
  const auto transmit = poll();
  ASSERT_TRUE(transmit);
  const auto datagrams = open(*transmit);
  ASSERT_EQ(datagrams.size(), 1u);
  ASSERT_EQ(datagrams[0].packets.size(), 1u);
  auto frames = datagrams[0].packets[0].frames;
  ASSERT_FALSE(frames.empty());
  // The type of a STREAM frame includes flag bits and has no single value to compare with. It is
  // checked by kind and removed before the exact comparison.
  EXPECT_TRUE(frames.back().is_stream());
  frames.pop_back();
  EXPECT_EQ(frames, (std::vector<FrameType>{FrameType::PING, FrameType::ACK, FrameType::CRYPTO, FrameType::MAX_DATA,
                                            FrameType::RETIRE_CONNECTION_ID, FrameType::DATAGRAM}));
  const auto& sent = Access::stats(*client_).frames_sent;
  EXPECT_EQ(sent.ping, 1u);
  EXPECT_EQ(sent.acks, 1u);
  EXPECT_EQ(sent.crypto, 1u);
  EXPECT_EQ(sent.max_data, 1u);
  EXPECT_EQ(sent.retire_connection_id, 1u);
  EXPECT_EQ(sent.datagram, 1u);
  EXPECT_EQ(sent.stream, 1u);
}

TEST_F(TransmitTest, LongCryptoDataIsSplitAcrossPacketsInOrder) {
  // The data covers offsets 500 to 3500. Two datagrams of 1200 bytes could carry at most 2400
  // bytes, so the third poll is needed for the rest.
  queue_crypto(SpaceId::Initial, 3000, 500);
  std::uint64_t next_offset = 500;
  for (int i = 0; i < 3; ++i) {
    // The limit of one datagram makes each poll return a single piece.
    const auto transmit = poll(T0, 1);
    ASSERT_TRUE(transmit);
    for (const auto& datagram : open(*transmit)) {
      for (const auto& packet : datagram.packets) {
        for (const auto& frame : packet.decoded) {
          const auto* crypto = frame.get_if<frame::Crypto>();
          ASSERT_NE(crypto, nullptr);
          // Each frame has to begin where the one before it ended, which rules out gaps, overlaps
          // and reordering.
          EXPECT_EQ(crypto->offset, next_offset);
          next_offset += crypto->data.size();
        }
      }
    }
  }
  EXPECT_EQ(next_offset, 3500u);
}

TEST_F(TransmitTest, CongestionRefusalLetsOneAckOnlyPacketOut) {
  establish();
  write_stream(5000);
  owe_acks(SpaceId::Data, 4);
  // Less than one datagram of 1200 bytes, so stream data is refused even with nothing in flight.
  log_->window = 1000;
  const auto transmit = poll();
  ASSERT_TRUE(transmit);
  const auto datagrams = open(*transmit);
  ASSERT_EQ(datagrams.size(), 1u);
  EXPECT_EQ(datagrams[0].packets[0].frames, std::vector<FrameType>{FrameType::ACK});
  // The ACK-only packet is not padded to the size of a full datagram.
  EXPECT_LT(transmit->size, 100u);
  EXPECT_NE(std::ranges::find(log_->calls, "on_cwnd_limited"), log_->calls.end());
  // The window holds data back here, so the connection must not count as short of data.
  EXPECT_EQ(client_->app_limited(), AppLimitedState::NotAppLimited);
  // The ACK-only packet is recorded but not in flight.
  EXPECT_EQ(Access::path(*client_).in_flight.bytes, 0u);

  // With nothing more to acknowledge the window keeps everything back.
  log_->calls.clear();
  EXPECT_FALSE(poll());
  EXPECT_NE(std::ranges::find(log_->calls, "on_cwnd_limited"), log_->calls.end());
  EXPECT_EQ(client_->app_limited(), AppLimitedState::NotAppLimited);
}

TEST_F(TransmitTest, PacingRefusalArmsTheTimerAndStillLetsAnAckOut) {
  establish();
  write_stream(100'000);
  // The pacer starts with ten datagrams' worth of tokens.
  const auto burst = poll();
  ASSERT_TRUE(burst);
  // Ten datagrams are also the most one poll may return. The batch ends at that limit and not at a
  // refusal by the pacer, which is why no timer is armed yet.
  EXPECT_EQ(open(*burst).size(), 10u);
  EXPECT_FALSE(client_->timer(Timer::Pacing));

  owe_acks(SpaceId::Data, 2);
  // Time has not moved since the burst, so the pacer has gained no tokens and refuses the stream
  // data.
  const auto transmit = poll();
  ASSERT_TRUE(transmit);
  const auto datagrams = open(*transmit);
  ASSERT_EQ(datagrams.size(), 1u);
  EXPECT_EQ(datagrams[0].packets[0].frames, std::vector<FrameType>{FrameType::ACK});
  ASSERT_TRUE(client_->timer(Timer::Pacing));
  EXPECT_GT(*client_->timer(Timer::Pacing), T0);
  // The acknowledgement has gone out, and the data still waits for the timer.
  EXPECT_FALSE(poll());
  EXPECT_EQ(client_->app_limited(), AppLimitedState::NotAppLimited);

  // Once the timer is due the data flows again.
  const auto resumed = poll(*client_->timer(Timer::Pacing));
  ASSERT_TRUE(resumed);
  const auto frames = open(*resumed)[0].packets[0].frames;
  // Only stream data is left, as the acknowledgement was already sent and is not repeated.
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_TRUE(frames[0].is_stream());
}

TEST_F(TransmitTest, TheConfidentialityLimitClosesOnePacketEarlyAndKillsBeyond) {
  // Read from the key itself, since the limit depends on the cipher in use.
  const std::uint64_t limit = Access::space(*client_, SpaceId::Initial).crypto->packet.local->confidentiality_limit();
  queue_crypto(SpaceId::Initial, 100);
  // With limit − 1 packets already sealed, the next one is the last that the limit allows.
  Access::space(*client_, SpaceId::Initial).packets_under_current_keys = limit - 1;
  // The last packet under the limit still goes out, and the connection closes.
  const auto last = poll();
  ASSERT_TRUE(last);
  EXPECT_EQ(open(*last)[0].packets[0].frames, std::vector<FrameType>{FrameType::CRYPTO});
  EXPECT_TRUE(client_->is_closed());
  // A closed connection still has to tell the peer why, so one more poll yields the close frame.
  const auto close = poll();
  ASSERT_TRUE(close);
  const auto packets = open(*close)[0].packets;
  // The outer frame holds either a transport or an application close; a null result here would
  // mean the wrong kind.
  const auto* frame = std::get_if<frame::ConnectionClose>(packets[0].decoded.back().get_if<frame::Close>());
  ASSERT_NE(frame, nullptr);
  EXPECT_EQ(frame->error_code, transport_error::Code::AEAD_LIMIT_REACHED);
  EXPECT_EQ(platform::lossy_utf8(frame->reason), "confidentiality limit reached");

  // The first client is closed by now, so the second case needs a new one.
  start(quiet_config());
  queue_crypto(SpaceId::Initial, 100);
  // Past the limit not even a close may be sealed. The connection therefore goes silent and counts
  // as drained at once.
  Access::space(*client_, SpaceId::Initial).packets_under_current_keys = limit + 1;
  EXPECT_FALSE(poll());
  EXPECT_TRUE(client_->is_drained());
}

TEST_F(TransmitTest, APacketNumberTooFarFromTheLargestAcknowledgedEndsTheConnection) {
  establish();
  write_stream(100);
  auto& data = Access::space(*client_, SpaceId::Data);
  // Twice the distance must stay below 2^32 for a 4-byte packet number.
  data.largest_acked_packet = 0;
  // The distance is 2^31, and twice that is exactly 2^32, the first value that is no longer below
  // the bound.
  data.next_packet_number = std::uint64_t{1} << 31;
  EXPECT_FALSE(poll());
  EXPECT_TRUE(client_->is_drained());
  std::optional<Event> lost;
  // Other events may be queued as well, so the loop empties the queue and keeps the last loss it
  // finds.
  while (auto event = client_->poll_driver_event()) {
    if (event->kind == Event::Kind::ConnectionLost) lost = event;
  }
  ASSERT_TRUE(lost);
  EXPECT_EQ(*lost->error, ConnectionError::transport(
                              TransportError::INTERNAL_ERROR("packet number too large to encode")));
}

TEST_F(TransmitTest, TheWindowAdmitsExactlyWhatFits) {
  establish();
  write_stream(5000);
  for (const std::uint64_t window : {1200, 1199}) {
    // With nothing in flight, a datagram of 1200 bytes just fits a window of 1200; one byte less
    // must refuse it.
    log_->window = window;
    log_->calls.clear();
    const auto transmit = poll(T0, 1);
    EXPECT_EQ(transmit.has_value(), window == 1200) << window;
  }
}

TEST_F(TransmitTest, BatchesFollowSegmentationOffloadAndTheSendQuantum) {
  struct Case {
    bool offload;
    std::optional<std::uint64_t> quantum;
    std::size_t datagrams;
  };
  // The first case is bounded by poll's limit of ten. Without offload a transmit holds one
  // datagram. A quantum of 3000 has room for two whole datagrams of 1200, and the remaining 600
  // bytes do not start a third.
  for (const Case& c : {Case{true, std::nullopt, 10}, Case{false, std::nullopt, 1}, Case{true, 3000, 2}}) {
    TransportConfig config = quiet_config();
    config.segmentation_offload(c.offload);
    start(std::move(config));
    // Assigned in each case, because the log outlives the client and would keep the earlier
    // quantum.
    log_->send_quantum = c.quantum;
    establish();
    write_stream(100'000);
    log_->calls.clear();
    const auto transmit = poll();
    ASSERT_TRUE(transmit);
    const auto datagrams = open(*transmit);
    EXPECT_EQ(datagrams.size(), c.datagrams) << c.offload;
    if (c.datagrams > 1) {
      EXPECT_EQ(transmit->segment_size, 1200u);
      EXPECT_EQ(transmit->size, 1200u * c.datagrams);
    } else {
      // A single datagram needs no segment size, and open then uses the total size.
      EXPECT_EQ(transmit->segment_size, std::nullopt);
    }
    // One on_sent for the whole batch, with the last packet's number.
    const auto on_sent = std::ranges::count_if(log_->calls, [](const auto& call) { return call.rfind("on_sent", 0) == 0; });
    EXPECT_EQ(on_sent, 1);
  }
}

// Each datagram is budgeted at its full size before it is opened, so the limit holds
// exactly: a datagram that might not fit is not started.
TEST_F(TransmitTest, AnUnvalidatedPathSendsAtMostThreeTimesWhatItReceived) {
  struct Case {
    std::uint64_t already_sent;  // of a budget of 3 × 1000
    std::size_t datagrams;
  };
  // The budget is 3000 bytes. 1801 + 1200 = 3001 is one byte too many, 1800 + 1200 = 3000 fits
  // exactly, and 600 leaves room for two datagrams.
  for (const Case& c : {Case{2500, 0}, Case{1801, 0}, Case{1800, 1}, Case{600, 2}}) {
    SCOPED_TRACE(c.already_sent);
    start(quiet_config());
    establish();
    write_stream(100'000);
    auto& path = Access::path(*client_);
    // Set after establish, because the limit applies only while the path is not validated.
    path.validated = false;
    path.bytes_received_total = 1000;
    path.bytes_sent_total = c.already_sent;
    std::size_t datagrams = 0;
    while (const auto transmit = poll()) datagrams += open(*transmit).size();
    EXPECT_EQ(datagrams, c.datagrams);
    // The reference reads the live path, so this also shows that each sent byte was charged to the
    // budget.
    EXPECT_EQ(path.bytes_sent_total, c.already_sent + c.datagrams * 1200);
    EXPECT_LE(path.bytes_sent_total, 3000u);
  }
}

TEST_F(TransmitTest, LossProbesBypassTheWindowAndAreCappedAt1200Bytes) {
  TransportConfig config = quiet_config();
  // Ordinary datagrams could now have 1400 bytes, which makes the cap of 1200 on probes visible.
  config.starting_mtu(1400);
  start(std::move(config));
  establish();
  write_stream(100'000);
  // A window of 0 refuses all ordinary data, so whatever goes out does so because of the owed
  // probe.
  log_->window = 0;
  Access::space(*client_, SpaceId::Data).probes_owed = 1;
  const auto transmit = poll();
  ASSERT_TRUE(transmit);
  EXPECT_EQ(transmit->size, 1200u);
  EXPECT_EQ(open(*transmit).size(), 1u);
  // Sending used up the only probe owed, which also explains why the batch stops after one
  // datagram although much more data waits.
  EXPECT_EQ(Access::space(*client_, SpaceId::Data).probes_owed, 0u);
}

TEST_F(TransmitTest, NothingToSendMakesTheConnectionApplicationLimited) {
  establish();
  EXPECT_FALSE(poll());
  EXPECT_EQ(client_->app_limited(), AppLimitedState::AppLimited);
  const auto calls = log_->calls;
  const auto limited = std::ranges::find(calls, "on_app_limited");
  ASSERT_NE(limited, calls.end());
  // The idle notice has to follow the app-limited notice directly, with no other controller call
  // between them.
  EXPECT_EQ(*(limited + 1), "on_idle");
}

TEST_F(TransmitTest, WritersWaitingForPacingCreditUnderARateControllerMakeItIdlePending) {
  // The controller reads the rate at each query, so setting it after the client was built still
  // takes effect.
  log_->pacing_rate = 1'000'000;
  establish();
  ASSERT_TRUE(client_->enable_pacing_stream_admission());
  const auto id = client_->streams().open(Dir::Bi);
  const std::vector<std::uint8_t> data(100'000, 1);
  // The quantum at 1 MB/s is 10,000 bytes; the second write finds no allowance.
  EXPECT_EQ(client_->send_stream(*id).write(data)->bytes, 10'000u);
  EXPECT_FALSE(client_->send_stream(*id).write(data));
  // The refused write leaves its stream registered as waiting for pacing credit, and this is what
  // separates the two outcomes below.
  ASSERT_EQ(client_->streams_state().blocked().pacing_limited_entries(), 1u);

  // At 1 MB/s each step of 100 ms is worth 100,000 bytes, far more than the 10,000 accepted. The
  // loop therefore ends because the data has run out and not for lack of credit.
  for (Instant now = T0; poll(now); now += 100ms) {
  }
  EXPECT_EQ(client_->app_limited(), AppLimitedState::IdlePending);
  // Data exists that the pacer has not admitted yet, so the controller must not be told that the
  // application has too little to send.
  EXPECT_EQ(std::ranges::find(log_->calls, "on_app_limited"), log_->calls.end());

  // Without waiting writers the same situation is application-limited.
  client_->cancel_pacing_write(T0 + 10s, *id);
  EXPECT_FALSE(poll(T0 + 10s));
  EXPECT_EQ(client_->app_limited(), AppLimitedState::AppLimited);
  EXPECT_NE(std::ranges::find(log_->calls, "on_app_limited"), log_->calls.end());
}

TEST_F(TransmitTest, AResponseToAnotherAddressLeavesAloneWithoutEcn) {
  establish();
  const SocketAddress elsewhere{IpAddress::v4({10, 0, 0, 9}), 999};
  // This address differs from the path's remote, so the response cannot join ordinary packets and
  // needs its own datagram.
  Access::path_responses(*client_).push(3, 0x77, elsewhere);
  const auto transmit = poll();
  ASSERT_TRUE(transmit);
  EXPECT_EQ(transmit->destination, elsewhere);
  EXPECT_EQ(transmit->ecn, std::nullopt);
  // QUIC expands datagrams that carry a PATH_RESPONSE to 1200 bytes, so that they also show the
  // path can carry that size.
  EXPECT_EQ(transmit->size, 1200u);
  const auto datagrams = open(*transmit);
  EXPECT_EQ(datagrams[0].packets[0].frames, std::vector<FrameType>{FrameType::PATH_RESPONSE});
}

TEST_F(TransmitTest, ThePreviousPathIsChallengedInADatagramOfItsOwn) {
  establish();
  const SocketAddress previous{IpAddress::v4({10, 0, 0, 8}), 4433};
  auto path = paths::PathData::create(previous, false, std::nullopt, 0, T0, TransportConfig());
  path.challenge = 0xfeed;
  path.challenge_owed = true;
  // The previous path keeps the id it used. Here that is the same as the current one, so the peer
  // keys set up by establish open the packet.
  Access::prev_path(*client_) = PrevPath{std::move(path), client_->remote_cid()};
  const auto transmit = poll();
  ASSERT_TRUE(transmit);
  EXPECT_EQ(transmit->destination, previous);
  EXPECT_EQ(transmit->ecn, std::nullopt);
  EXPECT_EQ(transmit->size, 1200u);
  const auto datagrams = open(*transmit);
  // Apart from padding, the challenge is the only frame; nothing meant for the current path goes
  // to the old address.
  ASSERT_EQ(datagrams[0].packets[0].decoded.size(), 1u);
  EXPECT_EQ(datagrams[0].packets[0].decoded[0].get_if<frame::PathChallenge>()->value, 0xfeedu);
  // Once sent, the challenge is no longer owed, so later polls do not repeat it at once.
  EXPECT_FALSE(Access::prev_path(*client_)->path.challenge_owed);
}

// A new path that received little (a few acknowledgements from a rebound client) still gets
// its challenge: alone, in a datagram cut to three times what arrived, never beyond it. With
// room for a full datagram the challenge rides with the data, padded to 1200 bytes.
TEST_F(TransmitTest, ANewPathIsChallengedWithinItsAntiAmplificationLimit) {
  struct Case {
    std::uint64_t received;
    std::uint64_t already_sent;
    std::size_t challenge_datagram;  // 0: nothing can go
  };
  // The room is 3 × received − sent: 120, 120 − 30 = 90, 900, and 2500, which is enough for a full
  // 1200. The fifth case leaves 30 bytes, but a short header with an 8-byte id, the 9-byte frame
  // and the 16-byte tag need at least 35. In the last case the budget is already used up.
  for (const Case& c : {Case{40, 0, 120}, Case{40, 30, 90}, Case{300, 0, 900}, Case{1000, 500, 1200},
                        Case{10, 0, 0}, Case{40, 120, 0}}) {
    SCOPED_TRACE(testing::Message() << c.received << " received, " << c.already_sent << " sent");
    start(quiet_config());
    establish();
    write_stream(100'000);
    // Taken after start, which replaces the client and would leave an older reference dangling.
    auto& path = Access::path(*client_);
    path.validated = false;
    path.bytes_received_total = c.received;
    path.bytes_sent_total = c.already_sent;
    path.challenge = 0xc0ffee;
    path.challenge_owed = true;

    std::uint64_t sent = 0;
    std::optional<OpenedDatagram> first;
    while (const auto transmit = poll()) {
      sent += transmit->size;
      // Only the first datagram is opened, as the challenge has to lead; any later ones count only
      // towards the total.
      if (!first) first = open(*transmit)[0];
    }
    EXPECT_LE(path.bytes_sent_total, 3 * c.received);
    EXPECT_EQ(path.bytes_sent_total, c.already_sent + sent);
    if (c.challenge_datagram == 0) {
      EXPECT_FALSE(first);
      // The challenge stays owed, so it can still go out once the peer has sent more.
      EXPECT_TRUE(path.challenge_owed);
      continue;
    }
    ASSERT_TRUE(first);
    EXPECT_EQ(first->len, c.challenge_datagram);
    ASSERT_EQ(first->packets.size(), 1u);
    const auto& decoded = first->packets[0].decoded;
    ASSERT_FALSE(decoded.empty());
    // The challenge comes first in the packet even where stream data follows it.
    EXPECT_EQ(decoded[0].get_if<frame::PathChallenge>()->value, 0xc0ffeeu);
    EXPECT_FALSE(path.challenge_owed);
  }
}

TEST_F(TransmitTest, AnIdleEstablishedConnectionProbesTheMtu) {
  // The default config has the MTU search that quiet_config turns off.
  start(TransportConfig());
  establish();
  const auto transmit = poll();
  ASSERT_TRUE(transmit);
  // The search begins halfway between the known 1200 and the upper bound 1452, that is at 1326
  // bytes.
  EXPECT_EQ(transmit->size, (1200u + 1452u) / 2);
  const auto datagrams = open(*transmit);
  ASSERT_EQ(datagrams.size(), 1u);
  // A probe carries no data, so losing one costs nothing that must be sent again; the PING makes
  // the peer acknowledge it.
  EXPECT_EQ(datagrams[0].packets[0].frames, std::vector<FrameType>{FrameType::PING});
  EXPECT_EQ(Access::stats(*client_).path.mtu_probes_sent, 1u);
  // One probe at a time.
  EXPECT_FALSE(poll());
}

TEST_F(TransmitTest, ClosingDuringTheHandshakeHidesTheApplicationReason) {
  install_handshake_keys();
  owe_acks(SpaceId::Handshake, 2);
  client_->close(T0, VarInt::constant(42), platform::Bytes::from_vector({'b', 'y', 'e'}));
  const auto transmit = poll();
  ASSERT_TRUE(transmit);
  const auto datagrams = open(*transmit);
  ASSERT_EQ(datagrams.size(), 1u);
  // The close goes out in each space that has keys, because the client cannot know which of them
  // the peer can already read.
  ASSERT_EQ(datagrams[0].packets.size(), 2u);
  EXPECT_EQ(datagrams[0].packets[0].space, SpaceId::Initial);
  EXPECT_EQ(datagrams[0].packets[1].space, SpaceId::Handshake);
  EXPECT_EQ(datagrams[0].packets[1].frames, (std::vector<FrameType>{FrameType::ACK, FrameType::CONNECTION_CLOSE}));
  for (const auto& packet : datagrams[0].packets) {
    // The close is the last frame in both packets, after the acknowledgement where one is owed.
    const auto* close = std::get_if<frame::ConnectionClose>(packet.decoded.back().get_if<frame::Close>());
    ASSERT_NE(close, nullptr);
    // Initial and Handshake packets may not carry an application close. The generic code replaces
    // 42 and the reason is left out, so application details do not show before the handshake is
    // complete.
    EXPECT_EQ(close->error_code, transport_error::Code::APPLICATION_ERROR);
    EXPECT_TRUE(close->reason.empty());
  }
  // Sent once; repeated only when the peer sends again.
  EXPECT_FALSE(poll());
}

TEST_F(TransmitTest, AnEstablishedCloseCarriesTheApplicationReason) {
  establish();
  client_->close(T0, VarInt::constant(42), platform::Bytes::from_vector({'b', 'y', 'e'}));
  const auto transmit = poll();
  ASSERT_TRUE(transmit);
  const auto datagrams = open(*transmit);
  // Only the Data space has keys after establish, so there is one packet and not one for each
  // space.
  ASSERT_EQ(datagrams[0].packets.size(), 1u);
  // In a 1-RTT packet the close keeps its application form, with the code and the reason as the
  // caller gave them.
  const auto* close = std::get_if<frame::ApplicationClose>(datagrams[0].packets[0].decoded.back().get_if<frame::Close>());
  ASSERT_NE(close, nullptr);
  EXPECT_EQ(close->error_code.into_inner(), 42u);
  EXPECT_EQ(platform::lossy_utf8(close->reason), "bye");
}

}  // namespace
}  // namespace veltra_proto::connection
