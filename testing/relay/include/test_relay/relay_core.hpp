#pragma once
// The test relay's protocol core, without I/O. A QUIC shell feeds it connection events and
// carries out the actions it returns:
//
//   connection_opened   a client connected (negotiated and offered ALPN, the relay's own
//                       exporter binding of the connection, the client's address)
//   stream_opened       a client opened a stream (the STOP_SENDING knob answers here)
//   request_received    a client's bidirectional stream, read whole: the channel handshake
//   uni_stream_received a client's unidirectional stream, read whole (at most 1,049,088 bytes):
//                       plain envelopes to another attached identity, routed blocks (a
//                       plain envelope whose block route is a signed onion hop; command 36
//                       is answered as a circuit's relay and endpoint, others go to the
//                       next hop), session envelopes at a relay stage (opened with the
//                       relay's hop session and passed to the next relay, or delivered at
//                       the recipient stage: on a stream of their own, or grouped into one
//                       stream batch per recipient that negotiated batches when one stream
//                       brought several)
//   connection_closed   the connection is gone
//   stored_answer_received  the client's answer to a stored-message delivery
//
// Relays can be linked to each other (link_relay): a circuit's onion layer whose next hop is
// a linked relay goes on to it (relay_message_received on the other side), each relay tells
// the other which identities attach to and leave it (relay_attachment), and the attached
// identities hear of the linked relay and of the identities attached to it as topology
// notices naming their home relay. So circuits of two or more relays run end to end.
//
// Actions: answer a request (write and finish), leave a request open, open a
// unidirectional stream to a connection with bytes (after a delay, possibly never
// finished), STOP_SENDING on a stream, close a connection, hand a stored message over on
// a bidirectional stream and read the answer, hand a message or an attachment report to a
// linked relay. The shell runs them in order.
//
// The core is a plain object: the shell serializes its calls (one task, or a mutex held
// only around a call). Answers and notices are mined here at the configured difficulty,
// which for the default (express, one zero bit) costs a few hashes.

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/bytes.hpp"
#include "platform/clock.hpp"
#include "relay_lib/api/packager.hpp"
#include "relay_lib/bandwidth/assignment.hpp"
#include "relay_lib/block/block.hpp"
#include "relay_lib/crypto/session/registry.hpp"
#include "relay_lib/crypto/keys.hpp"
#include "relay_lib/pow/command_policy.hpp"
#include "relay_lib/pow/difficulty.hpp"
#include "relay_lib/transport/channel_handshake.hpp"
#include "test_relay/circuit_setup.hpp"

namespace test_relay {

using Bytes = std::vector<std::uint8_t>;
// The shell's names for its connections and the QUIC stream ids on them.
using ConnectionId = std::uint64_t;
using StreamId = std::uint64_t;
using relay_lib::transport::channel_handshake::ChannelHandshakeError;
using relay_lib::transport::channel_handshake::ExporterBinding;

// The largest stream the relay reads, and the largest answer a client reads.
inline constexpr std::size_t MAX_STREAM_BYTES = 1'049'088;
// How many handshake and message records the core keeps (the oldest go first).
inline constexpr std::size_t RECORD_LIMIT = 4'096;

struct RelayConfig {
  explicit RelayConfig(relay_lib::crypto::SigningKey key) : identity(std::move(key)) {}

  relay_lib::crypto::SigningKey identity;
  std::uint16_t listening_port = 4433;  // announced in answers; never 0
  bool publicly_discoverable = false;
  // What a client's command-1 request must carry.
  relay_lib::pow::Difficulty client_handshake_difficulty = relay_lib::pow::MINIMUM_EXPRESS_DIFFICULTY;
  // What the relay mines its answers, notices and updates at.
  relay_lib::pow::Difficulty relay_difficulty = relay_lib::pow::MINIMUM_EXPRESS_DIFFICULTY;
  // Claims of more work than this are refused unhashed.
  relay_lib::pow::CheckCeiling pow_ceiling{relay_lib::pow::two_to_the(16), std::uint64_t{1} << 15};
  std::optional<relay_lib::bandwidth::BandwidthAssignment> initial_bandwidth_assignment;
  // The least work a routed block must carry; none takes any valid proof.
  std::optional<relay_lib::pow::Difficulty> routed_difficulty;
};

// A fresh relay configuration with a random identity.
RelayConfig random_relay_config();

// --- events ---

struct ConnectionOpened {
  ConnectionId connection = 0;
  std::optional<Bytes> negotiated_alpn;
  std::vector<Bytes> offered_alpns;
  // The relay's own side of the channel binding, from its TLS session (or why there is none).
  std::expected<ExporterBinding, ChannelHandshakeError> exporter_binding = ExporterBinding{};
  // "IP:port" as the relay sees the client; carried in topology notices.
  std::optional<std::string> remote_address;
};

enum class StreamDirection : std::uint8_t { Unidirectional, Bidirectional };

// --- actions ---

// Write the bytes (possibly none) on the request stream and finish it.
struct AnswerRequest {
  ConnectionId connection = 0;
  StreamId stream = 0;
  Bytes bytes;
  bool operator==(const AnswerRequest&) const = default;
};
// Neither answer nor finish the request stream while the connection lives.
struct LeaveRequestOpen {
  ConnectionId connection = 0;
  StreamId stream = 0;
  bool operator==(const LeaveRequestOpen&) const = default;
};
// After `delay`, open a unidirectional stream to the connection, write the bytes and finish
// it; with finish false the stream stays open after the bytes (a stalled stream). With
// `count_acknowledged`, a finished stream the client acknowledged whole is counted
// (TestRelay::wait_for_acknowledged_streams).
struct OpenUniStream {
  ConnectionId connection = 0;
  Bytes bytes;
  platform::Duration delay{0};
  bool finish = true;
  bool count_acknowledged = false;
  bool operator==(const OpenUniStream&) const = default;
};
struct StopSending {
  ConnectionId connection = 0;
  StreamId stream = 0;
  std::uint64_t code = 0;
  bool operator==(const StopSending&) const = default;
};
struct CloseConnection {
  ConnectionId connection = 0;
  std::uint64_t code = 0;
  std::string reason;
  bool operator==(const CloseConnection&) const = default;
};

// Open a bidirectional stream to the connection, write the bytes (a stored-message
// delivery) and finish it, then read the client's answer whole and hand it to
// RelayCore::stored_answer_received.
struct DeliverStored {
  ConnectionId connection = 0;
  Bytes bytes;
  bool operator==(const DeliverStored&) const = default;
};
// Hand a message to a linked relay, as if it came over the link between the two.
struct ForwardToRelay {
  std::string relay;
  Bytes bytes;
  bool operator==(const ForwardToRelay&) const = default;
};
// Tell a linked relay that an identity attached here (with its address) or left.
struct ReportAttachment {
  std::string relay;
  std::string identity;
  std::optional<std::string> address;
  bool attached = true;
  bool operator==(const ReportAttachment&) const = default;
};

using Action = std::variant<AnswerRequest, LeaveRequestOpen, OpenUniStream, StopSending, CloseConnection,
                            DeliverStored, ForwardToRelay, ReportAttachment>;
using Actions = std::vector<Action>;

// --- fault knobs ---

enum class AnswerFault : std::uint8_t {
  None,
  NoAnswer,         // the request stream stays open, unanswered
  EmptyAnswer,      // the request stream is finished without a byte
  StaleTimestamp,   // the answer's block is stamped 10 s in the past
  WrongEcho,        // the answer echoes a challenge the client never sent
  ForeignAnswer,    // the latest answer made on another connection, replayed
  CloseConnection,  // the connection is closed instead of answered
  AnotherIdentity,  // the answer comes from a fresh relay identity of its own
};

// How the relay answers circuit setup blocks (command 36).
enum class SetupFault : std::uint8_t {
  None,
  Drop,            // no answer at all
  WrongRequestId,  // the receipt names another request id
  ExtraReceipt,    // one receipt too many
  RemineBlock,     // the returned block carries another nonce
  BadSignature,    // the endpoint proof signs another commitment
};

// Each knob stays set until changed; the counters count down as they act.
struct FaultKnobs {
  SetupFault setup = SetupFault::None;
  // The setup fault acts only on answers of this setup phase (1 offer, 2 finish); none:
  // on every answer.
  std::optional<std::uint8_t> setup_fault_phase;
  AnswerFault answer = AnswerFault::None;
  // The answer's block claims this difficulty without the work: its nonce (0) proves nothing.
  // Such an answer leaves the client unattached, as a faulty one does.
  std::optional<relay_lib::pow::Difficulty> answer_claim;
  // Trailing zero bytes bring an answer up to this total length.
  std::optional<std::size_t> answer_size;
  std::uint32_t drop_forwards = 0;       // the next forwarded messages vanish
  std::uint32_t duplicate_forwards = 0;  // the next ones go out twice
  std::uint32_t stall_forwards = 0;      // the next ones are written but their stream never finished
  platform::Duration forward_delay{0};   // every forwarded message waits this long
  std::uint32_t stop_sending_uni = 0;    // STOP_SENDING on the next client unidirectional streams
  std::uint64_t stop_sending_code = 0;
  // Seals every message forwarded to a client, as a link cipher shared with the client
  // would (held session envelopes then go one per stream instead of in a stream batch).
  std::function<Bytes(platform::ByteView)> seal_forwarded;
};

// --- what the relay saw ---

struct HandshakeRecord {
  ConnectionId connection = 0;
  StreamId stream = 0;
  std::optional<std::string> identity;  // the client, once its request passed every check
  std::optional<std::string> refusal;   // why the request was refused
  std::optional<std::uint64_t> client_max_bytes_per_second;
};

enum class MessageKind : std::uint8_t { Session, Plain, Rejected };

struct MessageRecord {
  ConnectionId connection = 0;  // 0 for a message a linked relay passed on
  std::string from_relay;       // that relay
  MessageKind kind = MessageKind::Rejected;
  std::string sender;  // the envelope's signer or session owner
  std::optional<std::string> target;
  std::optional<std::uint16_t> command;
  std::size_t size = 0;
  std::size_t forwarded_copies = 0;  // 0 when kept, dropped or refused
  std::string to_relay;              // the linked relay it went on to
  std::string note;                  // why it was refused, dropped or kept
};

// A client's unidirectional stream after the checks that need none of the core's state:
// decoding, signatures and proof of work. These are the costly part of a stream (two
// Ed25519 verifications per command envelope), so a shell runs them before it serializes
// the core call, and streams are checked side by side.
struct CheckedMessage {
  // Final unless kind is Plain: a verified envelope that still needs its sender attached.
  MessageRecord record;
  platform::ByteView bytes;  // the message, within the stream's bytes
  bool routed = false;       // a plain envelope whose block has an onion route
};
struct CheckedStream {
  std::size_t size = 0;
  std::optional<std::string> refusal;  // the whole stream was refused
  std::vector<CheckedMessage> messages;
};

struct TopologyNotice;

enum class RelayCoreError : std::uint8_t { UnknownIdentity, Signing };
std::string to_string(RelayCoreError error);

class RelayCore {
 public:
  RelayCore(RelayConfig config, const platform::Clock& clock = platform::system_clock());

  const std::string& identity() const { return identity_text_; }
  const RelayConfig& config() const { return config_; }
  FaultKnobs& faults() { return faults_; }

  Actions connection_opened(ConnectionOpened opened);
  Actions stream_opened(ConnectionId connection, StreamId stream, StreamDirection direction);
  Actions request_received(ConnectionId connection, StreamId stream, platform::ByteView bytes);
  Actions uni_stream_received(ConnectionId connection, StreamId stream, platform::ByteView bytes);
  // uni_stream_received in two steps: the stateless checks, which need no serialized call
  // (the views in the result point into `bytes`; `batches` as batches_streams gave it),
  // then the routing of what they found.
  static CheckedStream check_uni_stream(platform::ByteView bytes, std::optional<bool> batches,
                                        const relay_lib::pow::CheckCeiling& pow_ceiling);
  Actions uni_stream_checked(ConnectionId connection, StreamId stream, const CheckedStream& checked);
  // Whether the connection's unidirectional streams carry stream batches; none for a
  // connection the core does not know.
  std::optional<bool> batches_streams(ConnectionId connection) const;
  Actions connection_closed(ConnectionId connection);

  // A signed bandwidth update (command 20) to an attached identity.
  std::expected<Actions, RelayCoreError> send_bandwidth_update(std::string_view identity,
                                                               const relay_lib::bandwidth::BandwidthAssignment& update);
  // A relay error (command 31) naming an unreachable next hop, to an attached identity's
  // connection.
  std::expected<Actions, RelayCoreError> send_relay_error(std::string_view identity, std::string_view next_hop);
  // A stored message handed over from the relay's mailbox (command 34, mailbox.cpp): the
  // stored envelope under its 32-byte message id, on a bidirectional stream of its own to
  // the attached recipient, whose answer (a signed receipt, or nothing) is recorded.
  std::expected<Actions, RelayCoreError> deliver_stored(std::string_view recipient,
                                                        const std::array<std::uint8_t, 32>& message_id,
                                                        platform::ByteView stored_envelope);
  void stored_answer_received(ConnectionId connection, Bytes answer);
  struct StoredAnswer {
    ConnectionId connection = 0;
    Bytes bytes;  // empty when the client finished its side unanswered
  };
  const std::vector<StoredAnswer>& stored_answers() const { return stored_answers_; }
  Actions close(ConnectionId connection, std::uint64_t code, std::string reason);

  // Links this relay to another one that clients dial at `address` ("IP:port"); linking
  // again updates the address. Our attached identities hear a JOINED for it (a relay
  // node), and the actions report them to it.
  Actions link_relay(std::string identity, std::string address);
  // A linked relay reports an identity that attached to it (or left it): our attached
  // identities hear a JOINED (LEFT) naming that relay as its home relay.
  Actions relay_attachment(std::string_view relay, const std::string& identity, std::optional<std::string> address,
                           bool attached);
  // A message a linked relay passed on: routed blocks and session envelopes at a relay stage.
  Actions relay_message_received(std::string_view relay, platform::ByteView bytes);
  std::vector<std::string> linked_relays() const;

  // What a client offered in its TLS ClientHello, in its order; kept after the connection
  // closes (for the latest RECORD_LIMIT connections).
  const std::vector<Bytes>* offered_alpns(ConnectionId connection) const;
  std::vector<std::string> attached_identities(ConnectionId connection) const;
  std::optional<ConnectionId> connection_of(std::string_view identity) const;
  const std::deque<HandshakeRecord>& handshakes() const { return handshakes_; }
  const std::deque<MessageRecord>& messages() const { return messages_; }

 private:
  struct Connection {
    ConnectionOpened opened;
    std::vector<std::string> identities;  // attached here, in order of attachment
  };
  struct LatestAnswer {
    ConnectionId connection = 0;
    Bytes bytes;
  };
  struct CheckedRequest;

  std::expected<CheckedRequest, std::string> check_request(const Connection& connection,
                                                           platform::ByteView bytes) const;
  std::expected<Bytes, std::string> answer(const Connection& connection, const CheckedRequest& request);
  Actions attach(ConnectionId connection, const std::string& client);
  std::expected<Bytes, RelayCoreError> topology_notice(std::uint16_t command, std::string_view identity) const;
  std::expected<Bytes, RelayCoreError> signed_notice(std::uint16_t command, const TopologyNotice& notice) const;
  // The notice to every connection with an attached identity.
  void notify_attached(std::uint16_t command, const TopologyNotice& notice, Actions& actions) const;
  // What a connection's first attachment learns of the linked relays and their identities.
  void introduce_links(ConnectionId connection, Actions& actions) const;
  static CheckedMessage check_message(platform::ByteView message,
                                      const relay_lib::pow::CheckCeiling& pow_ceiling);
  void route(ConnectionId connection, const CheckedMessage& message, Actions& actions);
  void forward(ConnectionId target, platform::ByteView message, MessageRecord& record, Actions& actions);
  void forward_to_relay(const std::string& relay, Bytes message, MessageRecord& record, Actions& actions);
  bool linked(std::string_view relay) const { return linked_.contains(relay); }
  // Circuit traffic (circuit_routing.cpp).
  std::optional<std::string> check_routed_block(const relay_lib::block::BlockRef& block) const;
  void route_circuit_block(const CheckedMessage& message, MessageRecord& entry, Actions& actions);
  // The proof (bundle) of a setup block's answer, and the setup fault that acts on it.
  struct SetupAnswer {
    Bytes proof;
    SetupFault fault = SetupFault::None;
  };
  // Receipts and the endpoint proof that earlier relays of the circuit added come in
  // `carried` and go on with this relay's.
  std::expected<SetupAnswer, std::string> answer_setup(const relay_lib::api::VerifiedUnpackedData& envelope,
                                                       const Digest32& commitment, const PeeledLayer& layer,
                                                       std::optional<platform::ByteView> carried);
  // True when the envelope was held for a batch: its record is written when the batch goes.
  bool route_session(const CheckedMessage& message, MessageRecord& entry, Actions& actions);
  // A recipient-stage session envelope: held with its record for a batch when the
  // recipient batches its streams (true), else forwarded on a stream of its own (false).
  bool deliver_at_recipient_stage(ConnectionId target, Bytes envelope, MessageRecord& entry, Actions& actions);
  // The held envelopes of one incoming stream: two or more to a recipient go as stream
  // batches (at most 32 members and the wire payload limit each), a lone one as itself;
  // each keeps its own record, which shows what became of its stream.
  void flush_recipient_batches(Actions& actions);
  void record(HandshakeRecord record);
  void record(MessageRecord record);

  RelayConfig config_;
  const platform::Clock& clock_;
  std::string identity_text_;
  std::expected<relay_lib::pow::CommandPowPolicy, relay_lib::pow::CommandPowPolicyError> policy_;
  FaultKnobs faults_;
  // The relay's side of the hop sessions circuits open with it.
  std::unique_ptr<relay_lib::crypto::session::ReceiverSessionRegistry> registry_;
  std::map<ConnectionId, Connection> connections_;
  std::map<std::string, ConnectionId, std::less<>> attachments_;
  // Identities that were attached once and are not now: their return is a reconnection.
  std::set<std::string, std::less<>> departed_;
  std::map<ConnectionId, std::vector<Bytes>> offered_alpns_;
  // Linked relays by identity, with the address clients dial them at.
  std::map<std::string, std::string, std::less<>> linked_;
  // Identities attached to a linked relay: that relay and the identity's address.
  struct RemoteAttachment {
    std::string relay;
    std::optional<std::string> address;
  };
  std::map<std::string, RemoteAttachment, std::less<>> remote_attachments_;
  std::optional<LatestAnswer> latest_answer_;
  // Recipient-stage envelopes held, with their records, while one incoming stream is
  // routed, by recipient.
  struct HeldEnvelope {
    Bytes bytes;
    MessageRecord record;
  };
  std::map<ConnectionId, std::vector<HeldEnvelope>> held_for_batches_;
  std::deque<HandshakeRecord> handshakes_;
  std::deque<MessageRecord> messages_;
  std::vector<StoredAnswer> stored_answers_;
};

}  // namespace test_relay
