#pragma once
// The handle through which one local identity uses one relay over one QUIC connection: the
// connection's QUIC client, the identity's keys, the engine's circuit manager, the relay
// identity the connection authenticated, the end-to-end key material and caches for
// messages, the identity's peer-session manager and its view of the connection. Copies
// share every piece of live state and copy only two short strings and fixed-size keys, so
// tasks take copies freely. A client is made only by attaching.
//
//   auto attached = co_await RelayClient::attach_with_bandwidth_state(std::move(quic), address,
//                                                                     bandwidth, key, circuits, sessions);
//   auto [client, transport] = std::move(*attached);
//   client.current_difficulty();                  // the relay's difficulty for this identity

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "korvane_client_lib/chat/chat_message.hpp"
#include "korvane_client_lib/client/error.hpp"
#include "korvane_client_lib/client/identity_view.hpp"
#include "korvane_client_lib/client/session/owned_send.hpp"
#include "korvane_client_lib/client/session/packet.hpp"
#include "korvane_client_lib/client/session/receive.hpp"
#include "platform/bytes.hpp"
#include "platform/concurrent_map.hpp"
#include "platform/runtime/task.hpp"
#include "platform/seeded_hash.hpp"
#include "platform/uuid.hpp"
#include "relay_lib/access_control/access_controller.hpp"
#include "relay_lib/api/envelope.hpp"
#include "relay_lib/api/packager.hpp"
#include "relay_lib/api/session_envelope.hpp"
#include "relay_lib/bandwidth/assignment.hpp"
#include "relay_lib/block/block.hpp"
#include "relay_lib/circuit/session_verification.hpp"
#include "relay_lib/crypto/keys.hpp"
#include "relay_lib/crypto/primitives.hpp"
#include "relay_lib/pow/difficulty.hpp"
#include "relay_lib/pow/difficulty_scaler.hpp"
#include "relay_lib/pow/verify.hpp"
#include "relay_lib/transport/channel_handshake.hpp"
#include "relay_lib/transport/peer_authentication.hpp"
#include "relay_lib/transport/quic_client.hpp"

namespace korvane_client_lib::client {

using relay_lib::transport::peer_authentication::PeerSessionManager;
using relay_lib::transport::quic_client::QuicClient;

// Used wherever a difficulty is needed without a relay policy.
inline constexpr relay_lib::pow::Difficulty DEFAULT_EXPRESS_DIFFICULTY = relay_lib::pow::MINIMUM_EXPRESS_DIFFICULTY;
// The channel handshake's answer is read whole, up to the wire payload limit, within this.
inline constexpr platform::Duration HANDSHAKE_EXCHANGE_LIMIT = std::chrono::seconds(5);
inline constexpr std::size_t MAX_HANDSHAKE_ANSWER_BYTES = 1'049'088;
inline constexpr platform::Duration PATH_LIVENESS_LIMIT = std::chrono::seconds(3);
// End-to-end encryption adds an ephemeral key, a nonce and a tag.
inline constexpr std::size_t E2E_OVERHEAD = 60;

// The identity's keys as a client holds them: two handles of one signing key (the second
// packs handshake blocks and opens payloads addressed to the identity) and its public key.
struct KeyPair {
  relay_lib::crypto::SigningKey signing_key;
  relay_lib::crypto::SigningKey handshake_key;
  relay_lib::crypto::VerifyingKey verifying_key;
};

// The pacing budgets of one identity, handed to the attach.
struct SharedBandwidthState {
  std::shared_ptr<DownloadPacingBudget> download;
  std::shared_ptr<UploadPacingBudget> upload;
};

// A relay's bandwidth assignment with the relay's block that carried it.
struct RelayAssignment {
  relay_lib::bandwidth::BandwidthAssignment assignment;
  relay_lib::block::Block block;
};

// A completed channel handshake: the relay as its answer authenticated it, its initial
// assignment when it sent one, and the connection's exporter binding the handshake used.
struct HandshakeOutcome {
  std::string relay_identity;
  std::optional<RelayAssignment> assignment;
  relay_lib::transport::channel_handshake::ExporterBinding channel_binding{};
};

// The relay's answer, parsed and with its signature verified; shares the bytes it views.
struct AuthenticatedHandshakeResponse {
  platform::Bytes bytes;
  relay_lib::api::VerifiedEnvelopeRef envelope;
  relay_lib::block::BlockRef block;
};

// The checks of an answer that need no proof-of-work hash: an envelope with a non-negative
// time to live, a valid signature, a block whose timestamp is fresh on `clock` and whose
// claim is within the ceiling. The proof itself is checked after the channel checks, off the
// runtime.
std::expected<AuthenticatedHandshakeResponse, ClientError> authenticated_handshake_response(
    platform::Bytes answer, const relay_lib::pow::CheckCeiling& ceiling,
    const platform::Clock& clock = platform::system_clock());

class RelayClient {
 public:
  using RecipientKeys =
      platform::ConcurrentMap<std::string, relay_lib::crypto::X25519PublicKey, platform::SeededHash, std::equal_to<>>;
  using MessageKeys = platform::ConcurrentMap<std::string, relay_lib::crypto::AesKey, platform::SeededHash, std::equal_to<>>;

  // Member-wise, as the compiler would write them; defined in relay_client.cpp so that they
  // are compiled once rather than in every file that copies or moves a client.
  RelayClient(const RelayClient& other);
  RelayClient(RelayClient&& other) noexcept;
  RelayClient& operator=(const RelayClient& other);
  RelayClient& operator=(RelayClient&& other) noexcept;
  ~RelayClient();

  // ---- attachment and the channel handshake ------------------------------------------

  // Attaches the identity to the relay over the connected transport: view and keys, the
  // channel handshake, then the relay's assignment or its default difficulty. The attached
  // client and a shared handle to the transport; the engine bounds it by 15 s.
  static platform::runtime::Task<std::expected<std::pair<RelayClient, std::shared_ptr<QuicClient>>, ClientError>>
  attach_with_bandwidth_state(QuicClient transport, std::string relay_address, SharedBandwidthState bandwidth,
                              relay_lib::crypto::SigningKey signing_key, std::shared_ptr<CircuitManager> circuit_manager,
                              std::shared_ptr<PeerSessionManager> peer_sessions);

  // A further identity on this client's connection: its view (reusing a live one made
  // with the same budgets), its own client, its handshake, and its assignment or default
  // difficulty. The caller publishes the view.
  platform::runtime::Task<std::expected<RelayClient, ClientError>> authenticate_identity_view_with_bandwidth_state(
      relay_lib::crypto::SigningKey signing_key, std::shared_ptr<PeerSessionManager> peer_sessions,
      SharedBandwidthState bandwidth) const;

  // A client of no connection, for the receive path's fuzz targets: the identity's keys,
  // its view with these budgets and the relay identity a handshake would have
  // authenticated, but no transport, so it checks and opens what it receives and never
  // sends. Null when the peer-session manager belongs to another identity.
  static std::optional<RelayClient> without_connection(relay_lib::crypto::SigningKey signing_key,
                                                       std::string relay_identity,
                                                       std::shared_ptr<CircuitManager> circuit_manager,
                                                       std::shared_ptr<PeerSessionManager> peer_sessions,
                                                       SharedBandwidthState bandwidth);

  // One channel handshake on the current connection; changes nothing in the client.
  platform::runtime::Task<std::expected<HandshakeOutcome, ClientError>> perform_handshake() const;
  // Re-authenticates the relay on the existing connection within 3 s and applies what it
  // sent; fails when the relay now authenticates as another identity.
  platform::runtime::Task<std::expected<void, ClientError>> confirm_path_liveness() const;

  // ---- bandwidth assignments ------------------------------------------------------------

  std::expected<void, ClientError> apply_bandwidth_assignment(const relay_lib::bandwidth::BandwidthAssignment& assignment,
                                                              const relay_lib::block::Block& block) const;
  std::expected<void, ClientError> apply_default_relay_difficulty(std::string_view relay_identity) const;
  // A signed update (command 20) straight from the relay to this identity. `proof`: the
  // answer of an earlier check of its block's proof of work (received_work.hpp), if any.
  std::expected<void, ClientError> apply_signed_bandwidth_update(platform::ByteView envelope,
                                                                 const relay_lib::pow::CheckedProof* proof = nullptr) const;
  std::expected<std::optional<relay_lib::bandwidth::BandwidthAssignment>, ClientError> current_bandwidth_assignment()
      const;
  // Removes this connection's pacing policies from every live view of the connection.
  void clear_bandwidth_policy_on_disconnect() const;

  // ---- routed blocks and end-to-end messages ------------------------------------------------

  // An unmined block to the target bound to one of the sender's circuits (the preferred
  // one when it still fits), and that circuit. The first relay's price sets its difficulty,
  // in the mode `mode_source` names.
  std::expected<std::pair<relay_lib::block::Block, relay_lib::circuit::CircuitId>, ClientError> prepare_routed_block(
      std::string_view target, std::vector<std::uint8_t> payload, const relay_lib::pow::Difficulty& difficulty,
      const relay_lib::crypto::SigningKey& signing_key, std::optional<relay_lib::circuit::CircuitId> preferred_circuit,
      relay_lib::pow::ModeSource mode_source = relay_lib::pow::ModeSource::RelayPrice) const;
  static std::expected<std::pair<relay_lib::block::Block, relay_lib::circuit::CircuitId>, ClientError>
  prepare_routed_block_with_manager(CircuitManager& circuit_manager, std::string_view target,
                                    std::vector<std::uint8_t> payload, const relay_lib::pow::Difficulty& difficulty,
                                    const relay_lib::crypto::SigningKey& signing_key,
                                    std::optional<relay_lib::circuit::CircuitId> preferred_circuit,
                                    relay_lib::pow::ModeSource mode_source = relay_lib::pow::ModeSource::RelayPrice);
  // The block built again with a fresh timestamp on the same circuit.
  std::expected<relay_lib::block::Block, ClientError> refresh_routed_block_for_identity(
      relay_lib::block::Block block, std::string_view target, const relay_lib::circuit::CircuitId& circuit_id,
      const relay_lib::crypto::SigningKey& signing_key) const;
  // The MessagePayload record: the body, whether an acknowledgement is asked, its token.
  static std::vector<std::uint8_t> build_message_payload(std::optional<platform::ByteView> body,
                                                         bool acknowledgement_requested,
                                                         std::optional<std::string_view> token);
  // The payload encrypted end to end for the recipient with the client's message key:
  // message_public, nonce, ciphertext and tag. Recipient keys are cached per client.
  std::expected<std::vector<std::uint8_t>, ClientError> encrypt_for_recipient(std::string_view recipient,
                                                                             platform::ByteView plaintext) const;
  // A chat message for the recipient: its MessagePayload (asking for an acknowledgement
  // exactly when a token is given) encrypted with the recipient's cached message key, in a
  // routed block at the default express difficulty.
  std::expected<std::pair<relay_lib::block::Block, relay_lib::circuit::CircuitId>, ClientError>
  prepare_message_block_for_identity_with_ack_token(
      std::string_view recipient, const chat::ChatMessage& message,
      std::optional<platform::uuid::Uuid> ack_token,
      std::optional<relay_lib::circuit::CircuitId> preferred_circuit,
      const relay_lib::crypto::SigningKey& signing_key) const;

  // ---- session circuits and live-session packets ----------------------------------------

  // Makes sure the circuit has an active hop-session set: at once when it has, else by
  // verifying it here or by waiting for the verification another task runs.
  platform::runtime::Task<std::expected<void, ClientError>> ensure_session_circuit(
      relay_lib::circuit::CircuitId circuit_id) const;
  // The connected relay is the circuit's first hop.
  std::expected<void, ClientError> ensure_first_hop(const relay_lib::circuit::CircuitId& circuit_id) const;

  // Seals the payload for the endpoint with the send session, reserves credit for the
  // first-hop size bound and mines the session-routed block; phases measured in `scope`.
  platform::runtime::Task<std::expected<session::PreparedSessionPacket, ClientError>>
  prepare_live_session_packet_for_endpoint(std::string endpoint, relay_lib::circuit::CircuitId circuit_id,
                                           session::SessionPlaintext payload, session::SharedSendSession sender,
                                           session::SendPhaseScope scope) const;
  // The same after securing a send session to the peer through `transport`, in scope
  // GuardedOwnedControl. The transport must outlive the returned task.
  template <relay_lib::transport::peer_authentication::PeerSessionTransport Transport>
  platform::runtime::Task<std::expected<session::PreparedLiveSessionPacket, ClientError>>
  prepare_live_session_packet_with_generation(relay_lib::circuit::CircuitId circuit_id, std::string peer,
                                              std::vector<std::uint8_t> payload, Transport& transport) const;

  // The send session the next attempt of a live-session send seals with.
  using EnsureSender = std::function<platform::runtime::Task<std::expected<session::SharedSendSession, ClientError>>()>;

  // Sends one live-session payload to the peer over the circuit, whose first hop this
  // client's relay must be: prepares it (sealed with `sender`, proved and paid for in scope
  // ReservedLiveSession), readies it and writes it on a stream of its own before its signed
  // deadline, then records the emission on the circuit. An attempt that fails before its
  // first byte because the peer's send session changed (checked once the stream is open)
  // or the signed deadline passed is made again, at most twice, with the send session
  // `ensure_sender` gives; that call must outlive the returned task.
  platform::runtime::Task<std::expected<void, ClientError>> send_live_session_packet(
      relay_lib::circuit::CircuitId circuit_id, std::string peer, session::SessionPlaintext payload,
      session::SharedSendSession sender, EnsureSender ensure_sender) const;

  // Writes a packet prepared ahead (prepare_live_session_packet_with_generation) once, on a
  // stream of its own, within 5 s and before its signed deadline, in scope
  // GuardedOwnedControl: readies it, checks `still_current` before the write and at each of
  // its steps (the stream is reset unless finished while the packet was current, and while
  // `sessions` still holds its sender as the peer's), then records the emission on the
  // circuit. The arguments must outlive the returned task.
  platform::runtime::Task<std::expected<void, ClientError>> send_prepared_live_session_packet(
      session::PreparedLiveSessionPacket& prepared, relay_lib::circuit::CircuitId circuit_id,
      const PeerSessionManager& sessions, session::owned_send::ValidityCheck still_current) const;

  // Checks that the packet's permit is this view's, and resizes its credit to the
  // envelope's real size before the packet's signed deadline, which it returns.
  platform::runtime::Task<std::expected<platform::Instant, ClientError>> ready_managed_session_packet(
      session::PreparedSessionPacket& packet) const;

  // Verifies a session envelope that arrived for this identity, in the fixed order:
  // addressing, the live-sender access lists, the signed timestamp, the session and its
  // binding, proof of work, the record's tag, its payload and decryption. Never waits and
  // commits nothing. `proof`: the answer of an earlier check of the block's proof of work
  // (received_work.hpp), which stands in for checking it here.
  std::expected<session::VerifiedSessionPacket, ClientError> verify_session_envelope(
      const relay_lib::api::SessionEnvelopeRef& envelope, const relay_lib::access_control::AccessController& access,
      std::uint64_t received_size, const relay_lib::pow::CheckedProof* proof = nullptr) const;

  // ---- peer-session control -------------------------------------------------------------

  // One control frame to the peer through the circuit: end-to-end encrypted, in a routed
  // block of command 37 mined at this relay's difficulty, on a stream of its own.
  platform::runtime::Task<std::expected<void, ClientError>> send_peer_session_control_via_circuit(
      relay_lib::circuit::CircuitId circuit_id, std::string peer, std::vector<std::uint8_t> frame) const;
  // Opens a unidirectional stream at priority 1, writes the bytes and finishes it.
  platform::runtime::Task<std::expected<void, ClientError>> send_bytes_control_oneshot(
      std::vector<std::uint8_t> bytes) const;
  // Checks a received control block (access lists, routing, proof of work, payload),
  // decrypts it and hands it to the identity's peer-session manager: the answer to send,
  // if any.
  std::expected<std::optional<std::vector<std::uint8_t>>, ClientError> handle_peer_session_control(
      const relay_lib::api::VerifiedUnpackedData& envelope, const relay_lib::access_control::AccessController& access) const;

  // ---- reads ------------------------------------------------------------------------------

  // The view's difficulty for the relay, or the default express difficulty.
  relay_lib::pow::Difficulty current_difficulty() const;
  // The relay identity (none while unknown), the transport and the view's difficulty
  // controller, for circuit probes.
  relay_lib::circuit::session_verification::VerificationTransport verification_transport() const;

  const std::shared_ptr<QuicClient>& transport() const { return transport_; }
  const std::string& relay_address() const { return relay_address_; }
  const KeyPair& keys() const { return keys_; }
  const std::shared_ptr<CircuitManager>& circuit_manager() const { return circuit_manager_; }
  const std::shared_ptr<RelayIdentitySlot>& relay_identity() const { return relay_identity_; }
  const relay_lib::crypto::X25519PublicKey& message_public() const { return message_public_; }
  // The per-recipient key caches every copy shares.
  const std::shared_ptr<RecipientKeys>& recipient_keys() const { return recipient_keys_; }
  const std::shared_ptr<MessageKeys>& message_keys() const { return message_keys_; }
  const std::string& identity() const { return identity_; }
  const std::shared_ptr<IdentityViewRegistry>& identity_views() const { return identity_views_; }
  const std::shared_ptr<IdentityViewState>& identity_view() const { return identity_view_; }
  std::uint64_t client_max_bytes_per_second() const { return client_max_bytes_per_second_; }
  const std::shared_ptr<PeerSessionManager>& peer_sessions() const { return peer_sessions_; }
  // The exporter binding of the handshake that made this client.
  const relay_lib::transport::channel_handshake::ExporterBinding& channel_binding() const { return channel_binding_; }

 private:
  // What a new client is made of; the key material is drawn or derived by the constructor.
  struct Parts {
    std::shared_ptr<QuicClient> transport;
    std::string relay_address;
    KeyPair keys;
    std::shared_ptr<CircuitManager> circuit_manager;
    std::shared_ptr<RelayIdentitySlot> relay_identity;
    std::string identity;
    std::shared_ptr<IdentityViewRegistry> identity_views;
    std::shared_ptr<IdentityViewState> identity_view;
    std::uint64_t client_max_bytes_per_second = 1;
    std::shared_ptr<PeerSessionManager> peer_sessions;
  };
  explicit RelayClient(Parts parts);

  // The view's relay policies in both budgets: the assignment's under cooperative pacing,
  // else none; never left installed on a connection that is gone.
  void install_relay_policies(const relay_lib::bandwidth::BandwidthAssignment* assignment) const;

  std::shared_ptr<QuicClient> transport_;
  std::string relay_address_;
  KeyPair keys_;
  std::shared_ptr<CircuitManager> circuit_manager_;
  std::shared_ptr<RelayIdentitySlot> relay_identity_;
  relay_lib::crypto::X25519SecretKey message_secret_;
  relay_lib::crypto::X25519PublicKey message_public_{};
  relay_lib::crypto::X25519SecretKey identity_secret_;
  std::shared_ptr<RecipientKeys> recipient_keys_;
  std::shared_ptr<MessageKeys> message_keys_;
  std::string identity_;
  std::shared_ptr<IdentityViewRegistry> identity_views_;
  std::shared_ptr<IdentityViewState> identity_view_;
  std::uint64_t client_max_bytes_per_second_ = 1;
  std::shared_ptr<PeerSessionManager> peer_sessions_;
  relay_lib::transport::channel_handshake::ExporterBinding channel_binding_{};
};

// The monotonic instant until which a delayed managed envelope may still be sent: 9 s
// after its block's signed timestamp (read from the envelope when not given).
std::expected<platform::Instant, ClientError> ensure_managed_envelope_fresh(platform::ByteView envelope,
                                                                           std::optional<std::uint64_t> timestamp);

// scaling.target_bps rounded down, at least 1, saturating at the largest u64.
std::uint64_t client_max_bytes_per_second(double target_bps);

template <relay_lib::transport::peer_authentication::PeerSessionTransport Transport>
platform::runtime::Task<std::expected<session::PreparedLiveSessionPacket, ClientError>>
RelayClient::prepare_live_session_packet_with_generation(relay_lib::circuit::CircuitId circuit_id, std::string peer,
                                                         std::vector<std::uint8_t> payload, Transport& transport) const {
  auto plaintext = session::SessionPlaintext::checked(platform::Bytes::from_vector(std::move(payload)));
  if (!plaintext) co_return std::unexpected(ClientError::message(relay_lib::crypto::to_string(plaintext.error())));
  auto sender = co_await peer_sessions_->ensure_sender(transport, peer);
  if (!sender) {
    co_return std::unexpected(
        ClientError::message(relay_lib::transport::peer_authentication::to_string(sender.error())));
  }
  auto preparing = prepare_live_session_packet_for_endpoint(peer, circuit_id, std::move(*plaintext), *sender,
                                                            session::SendPhaseScope::GuardedOwnedControl);
  auto prepared = co_await std::move(preparing);
  if (!prepared) co_return std::unexpected(std::move(prepared.error()));
  co_return session::PreparedLiveSessionPacket{std::move(*prepared), std::move(peer), std::move(*sender)};
}

}  // namespace korvane_client_lib::client
