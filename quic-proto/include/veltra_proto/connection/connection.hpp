#pragma once
// The state machine of one QUIC connection. It performs no I/O and reads no clock: every
// operation is given the current instant, and the connection answers with datagrams to send
// (poll_transmit), the next timer instant (poll_timeout) and events for its endpoint and the
// application.
//
// The definitions are split by concern:
//   connection.cpp      construction, events, closing, path changes, statistics, handles
//   timers.cpp          timer expiry and the idle, close and key-discard timers
//   handshake.cpp       CRYPTO data, key installation and discard, 0-RTT, peer parameters
//   key_update.cpp      1-RTT key updates
//   packet_crypto.cpp   header-key choice, stateless resets, packet-key choice
//   receive.cpp         datagram decoding, per-packet steps, ECN validation
//   receive_handshake.cpp  packets while the handshake runs (Retry, VN, Initial, Handshake)
//   frames.cpp          frames of 0-RTT and 1-RTT packets, migration
//   admission.cpp       write admission and transmission observation glue
//   packet_builder.cpp, composition.cpp, transmit.cpp, loss_detection.cpp,
//   pacing_control.cpp  the sending side and acknowledgement processing

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "platform/bytes.hpp"
#include "platform/clock.hpp"
#include "veltra_proto/chacha_rng.hpp"
#include "veltra_proto/cid_generator/connection_id_generator.hpp"
#include "veltra_proto/cid_queue/cid_queue.hpp"
#include "veltra_proto/config/endpoint_config.hpp"
#include "veltra_proto/config/server_config.hpp"
#include "veltra_proto/config/transport_config.hpp"
#include "veltra_proto/connection/cid_state/cid_state.hpp"
#include "veltra_proto/connection/connection_error.hpp"
#include "veltra_proto/connection/datagrams/datagrams.hpp"
#include "veltra_proto/connection/events.hpp"
#include "veltra_proto/connection/loss_detection/loss_detection.hpp"
#include "veltra_proto/connection/lost_packets/lost_packets.hpp"
#include "veltra_proto/connection/packet_builder/packet_builder.hpp"
#include "veltra_proto/connection/packet_crypto.hpp"
#include "veltra_proto/connection/paths/path_data.hpp"
#include "veltra_proto/connection/paths/path_responses.hpp"
#include "veltra_proto/connection/spaces/ack_frequency.hpp"
#include "veltra_proto/connection/spaces/packet_number_filter.hpp"
#include "veltra_proto/connection/spaces/packet_space.hpp"
#include "veltra_proto/connection/statistics.hpp"
#include "veltra_proto/connection/streams/handles.hpp"
#include "veltra_proto/connection/streams/state.hpp"
#include "veltra_proto/connection/timer.hpp"
#include "veltra_proto/crypto/session.hpp"
#include "veltra_proto/deep_copy.hpp"
#include "veltra_proto/frame/frame.hpp"
#include "veltra_proto/packet/partial_decode.hpp"
#include "veltra_proto/token/socket_address.hpp"
#include "veltra_proto/token/token_store.hpp"
#include "veltra_proto/transmit.hpp"
#include "veltra_proto/transport_error.hpp"
#include "veltra_proto/transport_parameters.hpp"

namespace veltra_proto::connection {

using platform::Duration;
using platform::Instant;

inline constexpr std::string_view LOG_TARGET = "veltra_proto::connection";
// A peer that fragments its CRYPTO data into more pieces than the reassembly keeps.
inline constexpr std::string_view REASON_CRYPTO_TOO_MANY_GAPS = "too many gaps in crypto stream buffer";

// What the endpoint knows about the side of a new connection.
struct ClientSideArgs {
  std::shared_ptr<TokenStore> token_store;
  std::string server_name;
};
struct ServerSideArgs {
  std::shared_ptr<const ServerConfig> server_config;
  // The identifier the server announced as its preferred address, if any.
  std::optional<ConnectionId> pref_addr_cid;
  // The client's address was validated with a token.
  bool path_validated = false;
  // The token of the client's first Initial, which its later Initials repeat.
  platform::Bytes expected_token;
};
using SideArgs = std::variant<ClientSideArgs, ServerSideArgs>;

struct ClientSide {
  // The address-validation token to present in Initial packets.
  platform::Bytes token;
  std::shared_ptr<TokenStore> token_store;
  std::string server_name;
};
struct ServerSide {
  std::shared_ptr<const ServerConfig> server_config;
  // A preferred-address identifier was issued: one fewer is asked for after the handshake.
  bool pref_addr_issued = false;
};
using ConnectionSide = std::variant<ClientSide, ServerSide>;

struct ConnectionArgs {
  std::shared_ptr<const EndpointConfig> endpoint_config;
  std::shared_ptr<const TransportConfig> transport_config;
  ConnectionId initial_dst_cid;
  ConnectionId local_cid;
  ConnectionId remote_cid;
  SocketAddress remote;
  std::optional<IpAddress> local_ip;
  std::unique_ptr<crypto::Session> tls;
  // The endpoint's generator: identifier length and lifetime.
  const ConnectionIdGenerator* cid_generator = nullptr;
  Instant now;
  std::uint32_t version = 1;
  bool allow_mtud = true;
  ChaCha12Rng::Seed rng_seed{};
  SideArgs side;
  // The Initial keys for initial_dst_cid and this side when the caller already derived them
  // (a server, from the client's first Initial); else the TLS session derives them.
  std::optional<crypto::Keys> initial_keys;
};

// The connection states (RFC 9000 §10).
namespace state {
struct Handshake {
  // The peer's source identifier from its first Initial has been adopted.
  bool remote_cid_set = false;
  // On a server, the token a client's Initial must carry (after a Retry).
  platform::Bytes expected_token;
  // On a client, its first Initial CRYPTO bytes, to send again after a Retry.
  std::optional<platform::Bytes> client_hello;
};
struct Established {};
struct Closed {
  frame::Close reason;
};
struct Draining {};
struct Drained {};
}  // namespace state

struct State {
  std::variant<state::Handshake, state::Established, state::Closed, state::Draining, state::Drained> value;

  bool is_handshake() const { return std::holds_alternative<state::Handshake>(value); }
  bool is_established() const { return std::holds_alternative<state::Established>(value); }
  // Closed, Draining or Drained.
  bool is_closed() const { return value.index() >= 2; }
  bool is_drained() const { return std::holds_alternative<state::Drained>(value); }
};

// Whether the connection has run out of data to send (shared with the controller's view).
enum class AppLimitedState : std::uint8_t {
  AppLimited,
  NotAppLimited,
  // Nothing to send only because the pacer holds back writers waiting for pacing credit.
  IdlePending,
};

// A path being replaced by a migration, kept until the new path is validated.
struct PrevPath {
  paths::PathData path;
  // The remote identifier used on it.
  ConnectionId remote_cid;
};

// The stream-set handle of the application.
class Streams {
 public:
  Streams(streams::StreamsState& state, bool connection_closed) : state_(state), closed_(connection_closed) {}
  std::optional<StreamId> open(Dir dir) { return state_.open(dir, closed_); }
  std::optional<StreamId> accept(Dir dir) { return state_.accept(dir); }
  streams::StreamsState& state() { return state_; }

 private:
  streams::StreamsState& state_;
  bool closed_;
};

class Connection {
 public:
  explicit Connection(ConnectionArgs args);
  Connection& operator=(const Connection&) = delete;
  ~Connection();

  // A copy of the connection as it stands that then goes its own way: records, timers,
  // keys, congestion state and TLS session of its own, and a stable id of its own. Nothing
  // when the TLS session cannot be copied (crypto::Session::clone).
  std::unique_ptr<Connection> copy() const;

  // ---- Driver interface ----
  void handle_event(ConnectionEvent event);
  // Runs every expired timer.
  void handle_timeout(Instant now);
  std::optional<Instant> poll_timeout() const;
  // The next outgoing datagrams in buf (empty on entry); nothing when there is nothing to
  // send now. max_datagrams is at least 1.
  std::optional<Transmit> poll_transmit(Instant now, std::size_t max_datagrams, std::vector<std::uint8_t>& buf);
  std::optional<EndpointEvent> poll_endpoint_events();
  std::optional<Event> poll_driver_event();
  // Starts an application close.
  void close(Instant now, VarInt error_code, platform::Bytes reason);
  ConnectionStatistics stats() const;
  Streams streams();
  // id is bidirectional or opened locally.
  streams::SendStream send_stream(StreamId id);
  // id is bidirectional or opened by the peer.
  streams::RecvStream recv_stream(StreamId id);
  void local_address_changed();

  // ---- Pacing, write admission and transmission observation ----
  void refresh_pacing(Instant now);
  void interrupt_pacing(Instant now);
  void prepare_pacing_write(Instant now, StreamId stream);
  void cancel_pacing_write(Instant now, StreamId stream);
  std::expected<void, unsent_admission::PacingStreamAdmissionError> enable_pacing_stream_admission();
  void refresh_unsent_admission();
  std::optional<unsent_admission::UnsentAdmissionStats> unsent_admission_stats() const;
  std::optional<StreamId> poll_admission_writer();
  bool admission_wake_pending();
  std::expected<std::uint64_t, transmission_observation::TransmissionObservationError>
  observe_stream_transmission(StreamId stream, Instant now);
  std::optional<transmission_observation::TransmissionObservation> take_stream_transmission(
      std::uint64_t generation);

  // ---- Inspection ----
  // Unique among the connections of this process, fixed for the connection's life.
  std::uint64_t stable_id() const { return stable_id_; }
  Side side() const { return std::holds_alternative<ClientSide>(side_) ? Side::Client : Side::Server; }
  const State& state() const { return state_; }
  bool is_handshaking() const { return state_.is_handshake(); }
  bool is_closed() const { return state_.is_closed(); }
  bool is_drained() const { return state_.is_drained(); }
  SocketAddress remote_address() const { return path_.remote; }
  std::optional<IpAddress> local_ip() const { return local_ip_; }
  const TransportParameters& peer_params() const { return peer_params_; }
  std::optional<crypto::HandshakeData> handshake_data() const { return crypto_->handshake_data(); }
  std::optional<std::vector<platform::Bytes>> peer_identity() const { return crypto_->peer_identity(); }
  std::expected<void, crypto::ExportKeyingMaterialError> export_keying_material(platform::MutableByteView out,
                                                                              platform::ByteView label,
                                                                              platform::ByteView context) const {
    return crypto_->export_keying_material(out, label, context);
  }
  bool is_zero_rtt_accepted() const { return zero_rtt_accepted_; }
  std::uint32_t version() const { return version_; }
  bool key_phase() const { return key_phase_; }
  std::uint64_t key_phase_size() const { return key_phase_size_; }
  const ConnectionId& local_handshake_cid() const { return handshake_cid_; }
  const ConnectionId& remote_cid() const { return rem_cids_.active(); }
  std::optional<Instant> timer(Timer timer) const { return timers_.get(timer); }
  std::optional<Duration> idle_timeout() const { return idle_timeout_; }
  const paths::PathData& path() const { return path_; }
  const spaces::PacketSpace& space(SpaceId id) const { return spaces_[index(id)]; }
  SpaceId highest_space() const { return highest_space_; }
  std::uint32_t pto_count() const { return pto_count_; }
  AppLimitedState app_limited() const { return app_limited_; }
  const streams::StreamsState& streams_state() const { return streams_; }
  datagrams::DatagramState& datagrams() { return datagrams_; }

  // A local key update now, when allowed (also the routine update before a Data packet).
  void force_key_update(Instant now);

 private:
  friend struct ConnectionTestAccess;

  // Only through copy(), which gives the copy its own stable id.
  Connection(const Connection&) = default;

  static std::size_t index(SpaceId space) { return static_cast<std::size_t>(space); }
  spaces::PacketSpace& space_mut(SpaceId id) { return spaces_[index(id)]; }
  bool is_client() const { return std::holds_alternative<ClientSide>(side_); }

  // ---- Lifecycle (connection.cpp) ----
  void close_inner(Instant now, frame::Close reason);
  // Shuts down sending and stops every timer on entering a closed state.
  void close_common();
  void kill(ConnectionError reason);
  void on_path_validated();
  void issue_first_cids(Instant now);
  void path_changed(Instant now);
  void on_new_identifiers(NewIdentifiersEvent event);
  void queue_endpoint_event(EndpointEventInner inner) { endpoint_events_.push_back(EndpointEvent{std::move(inner)}); }

  // ---- Timers (timers.cpp) ----
  void set_close_timer(Instant now);
  void reset_idle_timeout(Instant now, SpaceId space);
  // Probe timeout of a space without backoff, for the close, idle and key-discard timers.
  Duration pto(SpaceId space) const;
  void on_timer_fired(Timer timer, Instant now);

  // ---- Handshake and keys (handshake.cpp, key_update.cpp) ----
  void write_crypto();
  std::expected<void, TransportError> read_crypto(SpaceId space, const frame::Crypto& frame,
                                                  std::size_t payload_len);
  void discard_space(Instant now, SpaceId space);
  void init_0rtt();
  std::expected<void, TransportError> handle_peer_params(const TransportParameters& params);
  void set_peer_params(const TransportParameters& params);
  // The peer's parameters once the handshake has them; CRYPTO_ERROR 0x16d when missing.
  std::expected<TransportParameters, TransportError> take_peer_params();
  void update_keys(std::optional<std::pair<std::uint64_t, Instant>> end_packet, bool remote);
  void set_key_discard_timer(Instant now, SpaceId space);
  // Keys of a space, or for Data without 1-RTT keys the 0-RTT ones: header and packet.
  const crypto::PacketKey* local_packet_key(SpaceId space) const;

  // ---- Receive path (receive.cpp, receive_handshake.cpp) ----
  // The packets behind the first one of a datagram; those for another destination id than
  // first_dst_cid (the first packet's) are dropped.
  void handle_coalesced(Instant now, const SocketAddress& remote, std::optional<EcnCodepoint> ecn,
                        const ConnectionId& first_dst_cid, BytesMut data);
  void handle_decode(Instant now, const SocketAddress& remote, std::optional<EcnCodepoint> ecn,
                     PartialDecode partial);
  // The steps after header protection is removed; packet is absent only for a stateless reset.
  void handle_packet(Instant now, const SocketAddress& remote, std::optional<EcnCodepoint> ecn,
                     std::optional<packet::Packet> packet, bool stateless_reset);
  // The packet's full number (none for Retry and Version Negotiation), or the error it
  // ends the connection with.
  using DecryptOutcome = std::expected<std::optional<std::uint64_t>, ConnectionError>;
  // Decrypts the body and applies a key update it reveals. Nothing: drop the packet.
  std::optional<DecryptOutcome> decrypt_packet(Instant now, packet::Packet& packet);
  std::expected<void, ConnectionError> process_decrypted_packet(Instant now, const SocketAddress& remote,
                                                                std::optional<std::uint64_t> number,
                                                                packet::Packet packet);
  std::expected<void, ConnectionError> process_closed_packet(platform::Bytes payload);
  std::expected<void, ConnectionError> process_handshake_packet(Instant now, const SocketAddress& remote,
                                                                std::optional<std::uint64_t> number,
                                                                packet::Packet packet);
  std::expected<void, ConnectionError> handle_retry(Instant now, const packet::Packet& packet);
  std::expected<void, ConnectionError> handle_version_negotiation(platform::ByteView payload);
  std::expected<void, ConnectionError> handle_handshake_long_packet(Instant now, platform::Bytes payload);
  std::expected<void, ConnectionError> handle_initial_packet(Instant now, const ConnectionId& src_cid,
                                                             platform::Bytes payload);
  // The client takes the server's parameters when the handshake completes.
  std::expected<void, ConnectionError> client_handshake_complete(Instant now);
  std::expected<void, TransportError> process_early_payload(Instant now, SpaceId space, platform::Bytes payload);
  void on_packet_authenticated(Instant now, SpaceId space, std::optional<EcnCodepoint> ecn,
                               std::optional<std::uint64_t> number, bool spin, bool is_1rtt);
  // Every packet of the space sent so far is forgotten (a discarded space, Retry, rejected
  // 0-RTT): the controller hears of those of the current path, they leave the bytes in
  // flight, and their frames are queued again when requeue is set.
  void forget_sent_packets(SpaceId space, bool requeue);
  // The state an error of packet processing leads to.
  void apply_error_state(const ConnectionError& error);

  // ---- Frames of 0-RTT and 1-RTT packets (frames.cpp) ----
  std::expected<void, TransportError> process_payload(Instant now, const SocketAddress& remote,
                                                      std::uint64_t number, bool is_0rtt, platform::Bytes payload);
  std::expected<void, TransportError> process_frame(Instant now, const SocketAddress& remote, std::uint64_t number,
                                                    std::size_t payload_len, const frame::Frame& frame);
  std::expected<void, TransportError> on_new_connection_id(const frame::NewConnectionId& frame);
  std::expected<void, TransportError> on_ack_frequency(Instant now, const frame::AckFrequency& frame);
  void on_path_challenge(std::uint64_t number, std::uint64_t token, const SocketAddress& remote);
  void on_path_response(std::uint64_t token, const SocketAddress& remote);
  void migrate(Instant now, const SocketAddress& remote);
  // Switches to the next remote identifier, retiring the one in use and any skipped.
  void update_rem_cid();
  void announce_reset_token(const ResetToken& token);

  // ECN validation of an ACK's counts (receive.cpp).
  void process_ecn(Instant now, SpaceId space, std::uint64_t newly_acked, const frame::EcnCounts& ecn,
                   Instant largest_sent_time, std::uint64_t largest_acked,
                   const congestion::LostPacketRecord& largest_record);

  // ---- Acknowledgements and loss detection (ack_processing.cpp, loss_detection.cpp) ----
  std::expected<void, TransportError> on_ack_received(Instant now, SpaceId space, const frame::Ack& ack);
  void on_packet_acked(Instant now, SpaceId space, std::uint64_t number, spaces::SentPacket packet);
  void remove_in_flight(const spaces::SentPacket& packet);
  void detect_lost_packets(Instant now, SpaceId space, bool due_to_ack);
  void log_declared_lost(Instant now, SpaceId space, std::uint64_t number, const spaces::SentPacket& packet,
                         const loss_detection::LossScanInput& input, const loss_detection::LostPacket& verdict,
                         bool due_to_ack) const;
  std::optional<std::pair<Instant, SpaceId>> pto_time_and_space(Instant now) const;
  static bool has_ack_eliciting_in_flight(const spaces::PacketSpace& space);
  void set_loss_detection_timer(Instant now);
  void on_loss_detection_timeout(Instant now);
  // Which packets of a space were sent on the current path since its last change.
  loss_detection::PathEpoch path_epoch(SpaceId space) const;
  bool learn_spurious_loss(SpaceId space, const lost_packets::SpuriousLossSummary& summary,
                           std::optional<std::uint64_t> previous_largest, Instant now);
  // RFC 9002 §6.2.2.1: the peer can no longer be blocked by our anti-amplification limit.
  bool peer_completed_address_validation() const;

  // ---- Packets (packet_builder/connection_builder.cpp) ----
  // Starts a packet of the space at the end of buf; nothing when the connection was killed
  // instead (a key limit, or a packet number too far from the largest acknowledged).
  std::optional<packet_builder::PacketBuilder> begin_packet(Instant now, SpaceId space, const ConnectionId& dst_cid,
                                                            std::vector<std::uint8_t>& buf,
                                                            std::size_t buffer_capacity, std::size_t datagram_start,
                                                            bool ack_eliciting);
  packet_builder::SealedPacket finish_packet(const packet_builder::PacketBuilder& builder,
                                             std::vector<std::uint8_t>& buf);
  // Finishes the packet and, given its frames, records it as sent.
  void finish_and_track_packet(Instant now, const packet_builder::PacketBuilder& builder,
                               std::optional<spaces::SentFrames> frames, std::vector<std::uint8_t>& buf);
  // The space's sending header key; for Data without 1-RTT keys the 0-RTT one.
  const crypto::HeaderKey* local_header_key(SpaceId space) const;

  // ---- Frame composition (composition.cpp) ----
  spaces::SentFrames populate_packet(Instant now, SpaceId space, std::vector<std::uint8_t>& buf,
                                     std::size_t max_size, std::uint64_t packet_number);
  void populate_acks(Instant now, bool receiving_ecn, spaces::SentFrames& sent, SpaceId space,
                     std::vector<std::uint8_t>& buf);
  void populate_new_tokens(std::vector<std::uint8_t>& buf, std::size_t max_size, spaces::SentFrames& sent);
  void piggyback_acks(Instant now, spaces::SentFrames& sent, std::vector<std::uint8_t>& buf, std::size_t max_size);

  // ---- Transmission (transmit.cpp) ----
  struct TransmitRun;
  enum class SpaceTurn : std::uint8_t;
  enum class DatagramGate : std::uint8_t;
  struct SendableFrames {
    bool acks = false;
    bool other = false;
    bool is_empty() const { return !acks && !other; }
  };
  SendableFrames sendable_frames(SpaceId space, std::size_t one_rtt_frame_room) const;
  // Anything at all to send, in any space.
  bool has_sendable_frames(std::size_t one_rtt_frame_room) const;
  // Frame bytes of a 1-RTT packet in a datagram of segment_size.
  std::size_t one_rtt_frame_room(std::size_t segment_size) const;
  std::size_t one_rtt_tag_len() const;
  // Keys to send in the space: its own, or for Data on a client the 0-RTT ones.
  bool can_send_in(SpaceId space) const;
  std::optional<Transmit> send_path_challenge(Instant now, std::vector<std::uint8_t>& buf);
  // The new path's owed challenge alone, in a datagram cut to what the anti-amplification
  // limit still allows, when that is less than a full datagram.
  std::optional<Transmit> send_tight_path_challenge(Instant now, std::vector<std::uint8_t>& buf);
  // A Data-space packet of nothing but a PATH_CHALLENGE, padded to datagram_size and not
  // tracked; false when the packet could not be started.
  bool write_challenge_datagram(Instant now, std::vector<std::uint8_t>& buf, const ConnectionId& dst_cid,
                                std::uint64_t token, std::size_t datagram_size);
  SpaceTurn fill_space(TransmitRun& run, SpaceId space);
  DatagramGate open_datagram(TransmitRun& run, SpaceId space, bool& ack_eliciting, bool& ack_only,
                             bool ack_only_candidate);
  void finish_built_packet(TransmitRun& run);
  SpaceTurn write_close(TransmitRun& run, SpaceId space);
  void finish_transmit(TransmitRun& run);
  void send_mtu_probe(TransmitRun& run);
  void record_refusal(Instant now, transmission_observation::TransmissionRefusal kind, std::uint64_t attempted,
                      std::optional<Instant> deadline);

  // ---- Pacing (pacing_control.cpp) ----
  // The pacer holds tokens for a writer waiting for pacing credit.
  bool pacer_holds_for_writer() const;

  // ===== The record =====

  // Configuration and identity.
  std::shared_ptr<const EndpointConfig> endpoint_config_;
  std::shared_ptr<const TransportConfig> config_;
  ConnectionSide side_;
  DeepCopy<std::unique_ptr<crypto::Session>> crypto_;
  std::uint64_t stable_id_;
  std::uint32_t version_;
  // Drawn from in a fixed order at construction: key-phase size, spin, first skipped number.
  ChaCha12Rng rng_;

  // Handshake identifiers.
  ConnectionId handshake_cid_;
  ConnectionId rem_handshake_cid_;
  // The remote identifier first used; the peer's initial_source_connection_id must match.
  ConnectionId orig_rem_cid_;
  ConnectionId initial_dst_cid_;
  std::optional<ConnectionId> retry_src_cid_;

  // Identifiers.
  cid_state::CidState local_cid_state_;
  CidQueue rem_cids_;

  // Paths.
  paths::PathData path_;
  std::optional<PrevPath> prev_path_;
  bool allow_mtud_;
  std::optional<IpAddress> local_ip_;
  paths::PathResponses path_responses_;
  // Incremented on every path change and migration.
  std::uint64_t path_generation_ = 0;
  // The Data space's next packet number at the last path change.
  std::uint64_t path_change_packet_number_ = 0;

  // State.
  State state_;
  // A CONNECTION_CLOSE must be sent.
  bool close_ = false;
  std::optional<ConnectionError> error_;

  // 0-RTT.
  bool zero_rtt_enabled_ = false;
  bool zero_rtt_accepted_ = false;
  DeepCopy<std::optional<crypto::ZeroRttCrypto>> zero_rtt_crypto_;

  // Key updates.
  bool key_phase_ = false;
  std::uint64_t key_phase_size_;
  std::optional<packet_crypto::PrevCrypto> prev_crypto_;
  DeepCopy<std::optional<packet_crypto::PacketKeyPair>> next_crypto_;
  // The first Data packet number under the keys of the last update, and when an ACK first
  // covered it: the next local update waits three probe timeouts after that (RFC 9001 §6.5).
  std::optional<std::uint64_t> key_update_first_pn_;
  std::optional<Instant> key_update_acked_at_;

  // Spin bit.
  bool spin_enabled_;
  bool spin_ = false;

  // Peer.
  TransportParameters peer_params_;

  // Packet spaces.
  packet_crypto::Spaces spaces_;
  SpaceId highest_space_ = SpaceId::Initial;
  spaces::PacketNumberFilter packet_number_filter_;
  spaces::AckFrequencyState ack_frequency_;

  // Events.
  std::deque<Event> events_;
  std::deque<EndpointEvent> endpoint_events_;

  // Idle timeout.
  std::optional<Duration> idle_timeout_;
  bool permit_idle_reset_ = true;

  // Timers.
  TimerTable timers_;

  // Counters.
  std::uint64_t authentication_failures_ = 0;
  std::uint64_t total_authed_packets_ = 0;
  std::uint32_t pto_count_ = 0;

  // Transmission state.
  AppLimitedState app_limited_ = AppLimitedState::NotAppLimited;
  // Some received datagram carried an ECN mark.
  bool receiving_ecn_ = false;

  // Streams and datagrams.
  streams::StreamsState streams_;
  datagrams::DatagramState datagrams_;

  // Statistics and loss memory.
  ConnectionStatistics stats_;
  lost_packets::LostPackets lost_packets_;
  // Scratch space of ACK processing, kept so that ACKs allocate nothing.
  std::vector<std::pair<std::uint64_t, spaces::SentPacket>> newly_acked_;
};

}  // namespace veltra_proto::connection

namespace veltra_proto {
using connection::Connection;
}
