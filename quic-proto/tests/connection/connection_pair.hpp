/*
 * Builds a client and a server connection joined by shared identifiers and one hand-moved clock,
 * and carries datagrams between them in memory. Datagrams leave a connection by two routes: flight
 * and seal take frames, keys and packet numbers straight from its packet spaces, while transmit
 * runs the connection's own poll_transmit and cuts the result into datagrams. Both routes meet in
 * deliver, which decodes the first header and passes the event to the receiving side. Sealing
 * needs the keys of the chosen space, so handshake has to run before 1-RTT packets are made by
 * hand. After that, exchange moves traffic and time forward until neither side has anything to
 * send.
 */
#pragma once
// A client and a server connection with real TLS, and a small test-only packet writer that
// seals hand-made packets with the connections' own keys, so the receive side can be driven
// packet by packet. Shared by the tests and the fuzz target.

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "../crypto/test_certificate.hpp"
#include "platform/random.hpp"
#include "veltra_proto/chacha_rng.hpp"
#include "veltra_proto/config/local_transport_parameters.hpp"
#include "veltra_proto/connection/connection.hpp"
#include "veltra_proto/crypto/initial.hpp"
#include "veltra_proto/crypto/tls.hpp"

namespace veltra_proto::connection {

// Reaches into the record for tests.
struct ConnectionTestAccess {
  // Returns a reference into the live connection, as the other non-const accessors here do, so a
  // test that writes through it changes the state the connection goes on working with.
  static spaces::PacketSpace& space(Connection& c, SpaceId id) { return c.space_mut(id); }
  static TimerTable& timers(Connection& c) { return c.timers_; }
  static const spaces::PacketNumberFilter& packet_number_filter(const Connection& c) {
    return c.packet_number_filter_;
  }
  static State& state(Connection& c) { return c.state_; }
  static std::optional<packet_crypto::PrevCrypto>& prev_crypto(Connection& c) { return c.prev_crypto_; }
  static std::optional<packet_crypto::PacketKeyPair>& next_crypto(Connection& c) { return c.next_crypto_; }
  static std::optional<crypto::ZeroRttCrypto>& zero_rtt_crypto(Connection& c) { return c.zero_rtt_crypto_; }
  static TransportParameters& peer_params(Connection& c) { return c.peer_params_; }
  static paths::PathData& path(Connection& c) { return c.path_; }
  static std::optional<PrevPath>& prev_path(Connection& c) { return c.prev_path_; }
  static bool& close_flag(Connection& c) { return c.close_; }
  static std::uint64_t& authentication_failures(Connection& c) { return c.authentication_failures_; }
  static const std::optional<ConnectionError>& pending_error(Connection& c) { return c.error_; }
  static CidQueue& rem_cids(Connection& c) { return c.rem_cids_; }
  static spaces::AckFrequencyState& ack_frequency(Connection& c) { return c.ack_frequency_; }
  static paths::PathResponses& path_responses(Connection& c) { return c.path_responses_; }
  static void close_inner(Connection& c, Instant now, frame::Close reason) { c.close_inner(now, std::move(reason)); }
  static void kill(Connection& c, ConnectionError reason) { c.kill(std::move(reason)); }
  static void set_peer_params(Connection& c, const TransportParameters& params) { c.set_peer_params(params); }
  static void write_crypto(Connection& c) { c.write_crypto(); }
  static void issue_first_cids(Connection& c, Instant now) { c.issue_first_cids(now); }
  static Duration pto(const Connection& c, SpaceId space) { return c.pto(space); }
  static std::optional<Duration>& idle_timeout(Connection& c) { return c.idle_timeout_; }
  static void reset_idle_timeout(Connection& c, Instant now, SpaceId space) { c.reset_idle_timeout(now, space); }
  static std::optional<Instant>& key_update_acked_at(Connection& c) { return c.key_update_acked_at_; }
  // Leaves just the time, the newly acknowledged count and the ECN counts to the test. The space
  // is fixed to Data, now is passed for both time arguments, and the loss record is empty.
  static void process_ecn(Connection& c, Instant now, std::uint64_t newly_acked, const frame::EcnCounts& ecn) {
    c.process_ecn(now, SpaceId::Data, newly_acked, ecn, now, 0, congestion::LostPacketRecord{});
  }
};

namespace test {

using Access = ConnectionTestAccess;
using Code = transport_error::Code;

// Made on the first call and kept for the life of the process, so pairs share one certificate. The
// pair's constructor uses it both as the server's chain and as the client's trust anchor, and the
// client must therefore connect to the same name, localhost.
inline const veltra_proto::test::TestCertificate& server_certificate() {
  static const veltra_proto::test::TestCertificate cert = veltra_proto::test::make_test_certificate("localhost");
  return cert;
}

// The first three octets are a block reserved for documentation, so the last octet and the port
// are what tell two test addresses apart.
inline SocketAddress address(std::uint8_t last, std::uint16_t port) {
  return SocketAddress{IpAddress::v4({192, 0, 2, last}), port};
}

inline platform::Bytes text(std::string_view s) {
  return platform::Bytes::copy_from(platform::ByteView(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()));
}

// The transport error a connection closed with (its CONNECTION_CLOSE), if it did.
inline std::optional<TransportError> close_error(const Connection& c) {
  // Two steps have to match: the state must be Closed, and its reason must be a transport close. A
  // connection closed by the application, or one in another state, gives nullopt just as an open
  // one does.
  const auto* closed = std::get_if<state::Closed>(&c.state().value);
  if (closed == nullptr) return std::nullopt;
  const auto* transport = std::get_if<frame::ConnectionClose>(&closed->reason);
  if (transport == nullptr) return std::nullopt;
  return TransportError{transport->error_code, transport->frame_type,
                        std::string(transport->reason.view().begin(), transport->reason.view().end())};
}

// A packet sealed by hand: header, frames, padding to at least min_size, AEAD tag, header
// protection.
inline std::vector<std::uint8_t> seal_packet(const Header& header, std::vector<std::uint8_t> frames,
                                             const crypto::PacketKey& key, const crypto::HeaderKey& header_key,
                                             std::uint64_t full_number, std::size_t min_size = 0,
                                             std::uint8_t first_byte_bits = 0) {
  std::vector<std::uint8_t> out;
  const packet::HeaderEncoding encoding = header.encode(out);
  // The extra bits go in before encryption because the header is authenticated along with the
  // payload. A receiver can thus open the packet and see the altered bits, instead of failing to
  // decrypt it.
  out[0] |= first_byte_bits;
  out.insert(out.end(), frames.begin(), frames.end());
  const std::size_t pn_len = encoding.pn ? encoding.pn->len : 0;
  // The header-protection sample starts 4 bytes after the packet number's offset.
  const std::size_t pn_offset = encoding.header_len - pn_len;
  // Both bounds count the tag. For a short header with an 8-byte identifier, the number starts at
  // offset 9, so a 16-byte sample needs 9 + 4 + 16 = 29 bytes in all.
  const std::size_t needed = std::max(pn_offset + 4 + header_key.sample_size(), min_size);
  // Padding is zero bytes, which QUIC reads as PADDING frames. With min_size 1200 and a 16-byte
  // tag the plaintext grows to 1184 bytes, and the tag brings it to 1200. The subtraction cannot
  // wrap, since the condition already implies that needed exceeds the tag length.
  if (out.size() + key.tag_len() < needed) out.resize(needed - key.tag_len(), 0);
  out.resize(out.size() + key.tag_len(), 0);
  // The length field needs the final size, tag included, and is itself part of the authenticated
  // header. It must therefore be written after the last resize and before encrypt. Headers without
  // such a field skip this.
  if (encoding.pn && encoding.pn->has_length_field) packet::set_payload_length(out, encoding);
  // Takes the full packet number, not the truncated one in the header, because the AEAD nonce is
  // built from it.
  key.encrypt(full_number, out, encoding.header_len);
  // Comes last because the protection mask is derived from a sample of the ciphertext. Applied
  // before encryption, it would be based on bytes the receiver does not see.
  header_key.encrypt(pn_offset, out);
  return out;
}

// Nothing when the first packet's header does not decode (the endpoint would drop it).
inline std::optional<DatagramConnectionEvent> datagram_event(std::vector<std::uint8_t> bytes, std::size_t local_cid_len,
                                                             Instant now, const SocketAddress& from,
                                                             std::optional<EcnCodepoint> ecn, bool grease_quic_bit) {
  const std::vector<std::uint32_t> versions = {crypto::QUIC_VERSION_1};
  // A short header does not state how long its destination identifier is, so the parser has to be
  // told. A local_cid_len that differs from the receiver's real length would shift where the
  // packet number is looked for.
  auto decoded = PartialDecode::decode(BytesMut::from_vector(std::move(bytes)),
                                       packet::FixedLengthConnectionIdParser{local_cid_len}, versions, grease_quic_bit);
  if (!decoded) return std::nullopt;
  // Only the first packet is decoded here. Packets coalesced behind it travel on undecoded in
  // rest.
  return DatagramConnectionEvent{now, from, ecn, std::move(decoded->packet), std::move(decoded->rest)};
}

// What a test can change before the pair is built. The transport and endpoint configurations are
// shared pointers, so copying a setup and building two pairs from it gives both the same objects,
// and a later change through one copy is seen through the other.
struct Endpoints {
  std::shared_ptr<const EndpointConfig> endpoint = std::make_shared<EndpointConfig>(EndpointConfig::make_default());
  std::shared_ptr<TransportConfig> client_transport = std::make_shared<TransportConfig>();
  std::shared_ptr<TransportConfig> server_transport = std::make_shared<TransportConfig>();
  // Both lists name the same protocols in opposite order, so the default setup has a common
  // protocol while the two sides' preferences differ.
  std::vector<std::string> client_alpn = {"relay/1", "h3"};
  std::vector<std::string> server_alpn = {"h3", "relay/1"};
  // Length of both sides' local identifiers.
  std::size_t cid_len = 8;
  // Identifiers the parameters claim instead of the real ones.
  std::optional<ConnectionId> server_claimed_original_dst;
  // Goes into the client's transport parameters alone. The connection itself still uses the
  // generated identifier, which gives the server a mismatch to detect.
  std::optional<ConnectionId> client_claimed_src;
  // Lets a test stand between the client connection and its TLS session.
  std::function<std::unique_ptr<crypto::Session>(std::unique_ptr<crypto::Session>)> wrap_client_session;
  // The same hook for the server. It takes ownership of the session and returns the one the
  // connection will own; an empty function leaves the session as it is.
  std::function<std::unique_ptr<crypto::Session>(std::unique_ptr<crypto::Session>)> wrap_server_session;
  // TLS configurations to start the sessions from instead of ones built for the pair.
  std::shared_ptr<const crypto::ClientConfig> client_crypto;
  std::shared_ptr<const crypto::ServerConfig> server_crypto;
  // Draws the identifiers, connection seeds and parameter values from this seed instead of
  // the system's randomness, so pairs built alike start alike.
  std::optional<std::uint64_t> seed;
};

// The pair's identifiers: random, or drawn from the pair's seed.
class PairCidGenerator final : public ConnectionIdGenerator {
 public:
  // Keeps a pointer to the optional rather than a copy of the generator. The pair's constructor
  // can therefore fill in the seed after this object exists, and identifiers, seeds and parameter
  // values all draw from one sequence.
  PairCidGenerator(std::size_t length, std::optional<ChaCha12Rng>* rng) : random_(length), rng_(rng) {}
  ConnectionId generate_cid() override {
    if (!*rng_) return random_.generate_cid();
    std::array<std::uint8_t, ConnectionId::MAX_SIZE> bytes{};
    (*rng_)->fill_bytes(platform::MutableByteView(bytes.data(), cid_len()));
    // The buffer has room for the largest identifier, but just cid_len() bytes are drawn and used,
    // so a shorter length also takes fewer bytes from the sequence.
    return ConnectionId(platform::ByteView(bytes.data(), cid_len()));
  }
  bool validate(const ConnectionId& id) const override { return random_.validate(id); }
  std::size_t cid_len() const override { return random_.cid_len(); }
  std::optional<platform::Duration> cid_lifetime() const override { return random_.cid_lifetime(); }
  // Draws from the same pair's seed.
  std::unique_ptr<ConnectionIdGenerator> clone() const override { return std::make_unique<PairCidGenerator>(*this); }

 private:
  RandomConnectionIdGenerator random_;
  // Not owned. Clones copy this pointer too, so the pair holding the optional must outlive them.
  std::optional<ChaCha12Rng>* rng_;
};

// One client and one server connection, made as their endpoints would.
class ConnectionPair {
 public:
  explicit ConnectionPair(Endpoints setup = {}, Instant start = Instant(std::chrono::seconds(1000)),
                          std::optional<ChaCha12Rng::Seed> client_seed = std::nullopt)
      : setup_(std::move(setup)), generator_(setup_.cid_len, &rng_), now(start) {
    // If either configuration is missing, both are built, but a supplied one still takes
    // precedence in the selection below. A setup that gives just one must make it compatible with
    // the pair's own certificate and protocols.
    if (!setup_.client_crypto || !setup_.server_crypto) {
      crypto::TlsClientSettings client_settings;
      client_settings.alpn_protocols = setup_.client_alpn;
      client_settings.trust_anchors_pem = server_certificate().certificate_pem;
      crypto::TlsServerSettings server_settings;
      server_settings.alpn_protocols = setup_.server_alpn;
      server_settings.certificate_chain_pem = server_certificate().certificate_pem;
      server_settings.private_key_pem = platform::SecretString(server_certificate().private_key_pem);
      auto client_tls = crypto::TlsClientConfig::build(std::move(client_settings));
      auto server_tls = crypto::TlsServerConfig::build(std::move(server_settings));
      client_crypto_ = *crypto::QuicClientConfig::try_from(*client_tls);
      server_crypto_ = *crypto::QuicServerConfig::try_from(*server_tls);
    }
    const std::shared_ptr<const crypto::ClientConfig> client_crypto =
        setup_.client_crypto ? setup_.client_crypto : client_crypto_;
    const std::shared_ptr<const crypto::ServerConfig> server_crypto =
        setup_.server_crypto ? setup_.server_crypto : server_crypto_;
    server_config_ = std::make_shared<ServerConfig>(server_crypto);

    if (setup_.seed) {
      ChaCha12Rng::Seed seed{};
      // Spreads the 64-bit seed over the first eight bytes, lowest byte first, and leaves the rest
      // zero. Seed 7 gives a first byte of 7 followed by zeros.
      for (std::size_t i = 0; i < 8; ++i) seed[i] = static_cast<std::uint8_t>(*setup_.seed >> (8 * i));
      // Has to happen before the first identifier is drawn, since generator_ checks this optional
      // on every call and would otherwise use system randomness.
      rng_.emplace(seed);
    }
    auto next_u64 = [this] { return rng_ ? rng_->next_u64() : platform::random_u64(); };
    auto next_seed = [this] {
      ChaCha12Rng::Seed seed{};
      if (rng_) {
        rng_->fill_bytes(platform::MutableByteView(seed.data(), seed.size()));
      } else {
        seed = platform::random_array<32>();
      }
      return seed;
    };
    std::array<std::uint8_t, 8> initial_dst_bytes{};
    if (rng_) {
      rng_->fill_bytes(platform::MutableByteView(initial_dst_bytes.data(), initial_dst_bytes.size()));
    } else {
      initial_dst_bytes = platform::random_array<8>();
    }
    // The destination the client makes up for its first packets. Both connections receive it
    // because QUIC derives the Initial keys from it; with different values neither side could open
    // the other's first packet.
    const ConnectionId initial_dst(initial_dst_bytes);
    // With a seed, the order of draws is part of the result. Swapping these two lines, or adding a
    // draw before them, changes the identifiers and everything drawn later.
    const ConnectionId client_cid = generator_.generate_cid();
    const ConnectionId server_cid = generator_.generate_cid();

    auto client_params = local_transport_parameters(*setup_.client_transport, *setup_.endpoint, generator_,
                                                    setup_.client_claimed_src.value_or(client_cid), std::nullopt,
                                                    next_u64);
    client_params_sent = client_params;
    auto client_session = client_crypto->start_session(crypto::QUIC_VERSION_1, "localhost", client_params);
    // The server's identifier is not known to the client yet, so the made-up destination also
    // serves as its remote identifier. A client_seed given by the test replaces a draw instead of
    // following one, so in a seeded pair the later draws then start earlier in the sequence.
    client = std::make_unique<Connection>(ConnectionArgs{
        .endpoint_config = setup_.endpoint,
        .transport_config = setup_.client_transport,
        .initial_dst_cid = initial_dst,
        .local_cid = client_cid,
        .remote_cid = initial_dst,
        .remote = server_address,
        .local_ip = std::nullopt,
        .tls = setup_.wrap_client_session ? setup_.wrap_client_session(std::move(*client_session))
                                          : std::move(*client_session),
        .cid_generator = &generator_,
        .now = now,
        .version = crypto::QUIC_VERSION_1,
        .allow_mtud = true,
        .rng_seed = client_seed ? *client_seed : next_seed(),
        .side = ClientSideArgs{nullptr, "localhost"},
        .initial_keys = std::nullopt,
    });

    // Derived from the endpoint's reset key and the server's identifier, then announced in the
    // server's parameters. Pairs that share an endpoint configuration and a seed therefore get the
    // same token.
    const ResetToken server_token(*setup_.endpoint->stateless_reset_key(), server_cid);
    ResetTokenBytes token_bytes{};
    std::copy(server_token.bytes().begin(), server_token.bytes().end(), token_bytes.begin());
    // The client compares the original destination announced here with the one it first used, so
    // server_claimed_original_dst lets a test provoke a mismatch. The client's parameters carry no
    // such server settings.
    auto server_params = local_transport_parameters(
        *setup_.server_transport, *setup_.endpoint, generator_, server_cid,
        ServerTransportSettings{.original_destination_connection_id =
                                    setup_.server_claimed_original_dst.value_or(initial_dst),
                                .stateless_reset_token = token_bytes},
        next_u64);
    server_params_sent = server_params;
    auto server_session = server_crypto->start_session(crypto::QUIC_VERSION_1, server_params);
    server = std::make_unique<Connection>(ConnectionArgs{
        .endpoint_config = setup_.endpoint,
        .transport_config = setup_.server_transport,
        .initial_dst_cid = initial_dst,
        .local_cid = server_cid,
        .remote_cid = client_cid,
        .remote = client_address,
        .local_ip = std::nullopt,
        .tls = setup_.wrap_server_session ? setup_.wrap_server_session(std::move(*server_session))
                                          : std::move(*server_session),
        .cid_generator = &generator_,
        .now = now,
        .version = crypto::QUIC_VERSION_1,
        .allow_mtud = true,
        .rng_seed = next_seed(),
        .side = ServerSideArgs{server_config_, std::nullopt, false, {}},
        .initial_keys = std::nullopt,
    });
  }

  // A pair in other's state with copies of its connections (Connection::copy); their TLS
  // sessions must be copyable.
  ConnectionPair(const ConnectionPair& other)
      : setup_(other.setup_),
        rng_(other.rng_),
        generator_(setup_.cid_len, &rng_),
        client_crypto_(other.client_crypto_),
        server_crypto_(other.server_crypto_),
        server_config_(other.server_config_),
        now(other.now),
        client_address(other.client_address),
        server_address(other.server_address),
        client_params_sent(other.client_params_sent),
        server_params_sent(other.server_params_sent),
        client(other.client->copy()),
        server(other.server->copy()) {
    // Connection::copy returns null when the TLS session cannot be copied. A constructor has no
    // result to report that with, so the process stops here rather than run on with a pair that
    // lacks a side.
    if (!client || !server) std::abort();
  }
  // A pair holds pointers into itself: generator_ points at rng_, and the connections were given
  // the address of generator_. Assigning over a live pair is therefore ruled out.
  ConnectionPair& operator=(const ConnectionPair&) = delete;

  // The datagram from's pending CRYPTO data (and HANDSHAKE_DONE) makes, one packet per
  // space, coalesced.
  std::vector<std::uint8_t> flight(Connection& from) {
    std::vector<std::uint8_t> datagram;
    // The order matters for coalescing. A 1-RTT packet has a short header without a length field,
    // so it runs to the end of the datagram and has to be the last one.
    for (SpaceId id : {SpaceId::Initial, SpaceId::Handshake, SpaceId::Data}) {
      auto& space = Access::space(from, id);
      // A space without keys, either not yet derived or already dropped, cannot seal anything and
      // is passed over.
      if (!space.crypto) continue;
      std::vector<std::uint8_t> frames;
      while (!space.pending.crypto.empty()) space.pending.crypto.pop_front().encode(frames);
      if (id == SpaceId::Data && space.pending.handshake_done) {
        // 0x1e is the HANDSHAKE_DONE frame type, and the frame has no body. Clearing the flag
        // afterwards keeps the next flight from sending it again.
        frames.push_back(0x1e);
        space.pending.handshake_done = false;
      }
      if (frames.empty()) continue;
      // QUIC requires a client to pad datagrams that carry an Initial packet to at least 1200
      // bytes. Padding the Initial itself is enough, because later packets are added behind it.
      auto sealed = seal(from, id, std::move(frames), id == SpaceId::Initial && from.side() == Side::Client ? 1200 : 0);
      datagram.insert(datagram.end(), sealed.begin(), sealed.end());
    }
    return datagram;
  }

  // One packet of space with the given frames, sealed with from's current keys.
  std::vector<std::uint8_t> seal(Connection& from, SpaceId id, std::vector<std::uint8_t> frames,
                                 std::size_t min_size = 0, std::optional<std::uint64_t> number = std::nullopt,
                                 std::uint8_t first_byte_bits = 0) {
    auto& space = Access::space(from, id);
    // A given number is used as it is and leaves the space's counter alone, so a test can repeat a
    // number or jump ahead. Without one, the packet takes the next number like a real packet.
    const std::uint64_t pn = number ? *number : space.take_packet_number();
    // The header carries the low 32 bits, while sealing uses the full number. For 2^32 + 5 the
    // header holds 5, and the receiver has to restore the rest from the numbers it has seen.
    const PacketNumber truncated(PacketNumber::Width::U32, static_cast<std::uint32_t>(pn));
    Header header = [&]() -> Header {
      switch (id) {
        case SpaceId::Initial:
          return packet::InitialHeader{from.remote_cid(), from.local_handshake_cid(), {}, truncated,
                                       crypto::QUIC_VERSION_1};
        case SpaceId::Handshake:
          return packet::LongHeader{packet::LongHeaderType::Handshake, from.remote_cid(), from.local_handshake_cid(),
                                    truncated, crypto::QUIC_VERSION_1};
        case SpaceId::Data:
          break;
      }
      return packet::ShortHeader{false, from.key_phase(), from.remote_cid(), truncated};
    }();
    // Dereferenced without a check, so the caller must pick a space that has keys. flight does so
    // by skipping the others.
    const auto& keys = *space.crypto;
    return seal_packet(header, std::move(frames), *keys.packet.local, *keys.header.local, pn, min_size,
                       first_byte_bits);
  }

  void deliver(Connection& to, std::vector<std::uint8_t> datagram, std::optional<SocketAddress> from = std::nullopt,
               std::optional<EcnCodepoint> ecn = std::nullopt) {
    // An empty flight is normal when a side has nothing pending, and handshake relies on it being
    // ignored.
    if (datagram.empty()) return;
    // The sender's address is inferred from the receiver: the pair's server hears from the
    // client's address, any other connection from the server's. Passing from overrides this, for
    // example to imitate a peer that has moved.
    const SocketAddress source = from ? *from : (&to == server.get() ? client_address : server_address);
    if (auto event = datagram_event(std::move(datagram), setup_.cid_len, now, source, ecn,
                                    setup_.endpoint->grease_quic_bit())) {
      to.handle_event(ConnectionEvent{std::move(*event)});
    }
  }

  // Runs the handshake by CRYPTO flights until both sides are established.
  void handshake() {
    // Gives up after six rounds without reporting failure, so a test that depends on an
    // established connection should check the state itself.
    for (int round = 0; round < 6 && !(client->state().is_established() && server->state().is_established());
         ++round) {
      // The client goes first because it opens the handshake. The server's flight is built after
      // this delivery, so its answer goes out in the same round.
      deliver(*server, flight(*client));
      deliver(*client, flight(*server));
    }
    // The server's HANDSHAKE_DONE.
    deliver(*client, flight(*server));
  }

  // A 1-RTT packet with the given frames from one side to the other.
  void send_1rtt(Connection& from, Connection& to, std::vector<std::uint8_t> frames) {
    // Bypasses poll_transmit, so the frames arrive exactly as given, including ones the connection
    // would not have sent itself.
    deliver(to, seal(from, SpaceId::Data, std::move(frames)));
  }

  // Everything from's poll_transmit yields now, split into datagrams.
  std::vector<std::vector<std::uint8_t>> transmit(Connection& from) {
    std::vector<std::vector<std::uint8_t>> out;
    // The bound ends the loop even if the connection keeps producing data; normally it stops at
    // the first call that yields nothing.
    for (int calls = 0; calls < 64; ++calls) {
      std::vector<std::uint8_t> buffer;
      auto sent = from.poll_transmit(now, 10, buffer);
      if (!sent) break;
      // One call may return several datagrams back to back in one buffer. With a size of 3000 and
      // a segment of 1200, the loop cuts 1200, 1200 and 600 bytes. Without a segment size, the
      // whole buffer is one datagram.
      const std::size_t segment = sent->segment_size.value_or(sent->size);
      for (std::size_t at = 0; at < sent->size; at += segment) {
        out.emplace_back(buffer.begin() + static_cast<std::ptrdiff_t>(at),
                         buffer.begin() + static_cast<std::ptrdiff_t>(std::min(at + segment, sent->size)));
      }
    }
    return out;
  }

  // Both sides send what they have and receive the other's datagrams, a millisecond of link
  // delay per round, with their timers run, until both fall silent.
  void exchange(int max_rounds = 50) {
    for (int round = 0; round < max_rounds; ++round) {
      auto to_server = transmit(*client);
      // Collected before anything is delivered, so the datagrams of one round cross on the way and
      // neither side answers within that round.
      auto to_client = transmit(*server);
      // Silence ends the exchange even when timers are still armed. A delayed ACK, for instance,
      // stays owed until the test moves now forward and runs the timers.
      if (to_server.empty() && to_client.empty()) return;
      now += std::chrono::milliseconds(1);
      for (auto& d : to_server) deliver(*server, std::move(d));
      for (auto& d : to_client) deliver(*client, std::move(d));
      client->handle_timeout(now);
      server->handle_timeout(now);
    }
  }

  std::vector<Event> events(Connection& c) {
    std::vector<Event> out;
    while (auto event = c.poll_driver_event()) out.push_back(std::move(*event));
    return out;
  }
  std::vector<EndpointEvent> endpoint_events(Connection& c) {
    std::vector<EndpointEvent> out;
    while (auto event = c.poll_endpoint_events()) out.push_back(std::move(*event));
    return out;
  }

  Endpoints setup_;
  std::optional<ChaCha12Rng> rng_;
  PairCidGenerator generator_;
  // Built for the pair unless the setup gives configurations.
  std::shared_ptr<crypto::QuicClientConfig> client_crypto_;
  std::shared_ptr<crypto::QuicServerConfig> server_crypto_;
  std::shared_ptr<ServerConfig> server_config_;
  // The clock for both sides. Nothing here reads real time: exchange adds a millisecond per busy
  // round, and tests move it by hand to reach a timer.
  Instant now;
  SocketAddress client_address = address(1, 5000);
  SocketAddress server_address = address(2, 4433);
  TransportParameters client_params_sent;
  TransportParameters server_params_sent;
  // Declared after generator_ so that the connections, which were given its address, are destroyed
  // before it.
  std::unique_ptr<Connection> client;
  std::unique_ptr<Connection> server;
};

}  // namespace test
}  // namespace veltra_proto::connection
