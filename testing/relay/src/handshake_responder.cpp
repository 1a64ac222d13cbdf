// The relay's half of the channel handshake: the checks of a client's command-1 request
// and the mined command-2 answer (or the fault the knobs ask for).

#include "platform/random.hpp"
#include "relay_lib/api/envelope.hpp"
#include "relay_lib/block/block.hpp"
#include "relay_lib/circuit/session_offer_guard.hpp"
#include "relay_lib/commands.hpp"
#include "relay_lib/crypto/asym_crypt.hpp"
#include "test_relay/relay_core.hpp"
#include "test_relay/relay_messages.hpp"

namespace test_relay {

namespace channel_handshake = relay_lib::transport::channel_handshake;

namespace handshake_responder_detail {
// Past the 9 s either way within which a signed timestamp is fresh.
constexpr std::chrono::seconds STALE_AGE{10};
}  // namespace handshake_responder_detail

// What a request that passed the checks contributes to the answer: whom to address, which
// challenge to echo, and the client's stated rate limit if it gave one.
struct RelayCore::CheckedRequest {
  std::string identity;
  channel_handshake::Challenge challenge;
  std::optional<std::uint64_t> client_max_bytes_per_second;
};

// Runs the checks in sequence and returns at the first failure; the message becomes the refusal in
// the handshake record. It only reads the relay's state, so a refused request changes nothing
// here.
std::expected<RelayCore::CheckedRequest, std::string> RelayCore::check_request(const Connection& connection,
                                                                               platform::ByteView bytes) const {
  // The size is tested first, so an oversized request is turned away before any parsing.
  if (bytes.size() > MAX_STREAM_BYTES) return std::unexpected("request exceeds the wire payload limit");
  auto envelope = relay_lib::api::EnvelopeRef::from_bytes_with_nonnegative_ttl(bytes);
  if (!envelope) return std::unexpected(relay_lib::api::to_string(envelope.error()));
  auto verified = envelope->verify();
  if (!verified) return std::unexpected("request envelope signature is invalid");
  auto block = relay_lib::block::BlockRef::from_bytes(verified->fields().data);
  if (!block) return std::unexpected(relay_lib::block::to_string(block.error()));
  // Two separate questions about the work: here, whether the proof holds within the configured
  // ceiling; below, whether the difficulty it claims is one the policy accepts from a client
  // handshake.
  if (!block->verify_pow_within(config_.pow_ceiling)) return std::unexpected("request proof of work is invalid");
  // The policy is itself a result that may hold an error. In that case each request that gets this
  // far is refused with the policy's error.
  if (!policy_) return std::unexpected(to_string(policy_.error()));
  auto difficulty = block->difficulty();
  if (!difficulty) return std::unexpected(relay_lib::block::to_string(difficulty.error()));
  if (auto claim = policy_->validate_claim(relay_lib::commands::CHANNEL_HANDSHAKE_REQUEST,
                                           relay_lib::pow::HandshakeRole::Client, std::nullopt, *difficulty);
      !claim) {
    return std::unexpected(to_string(claim.error()));
  }
  if (!relay_lib::circuit::session_offer_guard::signed_timestamp_is_fresh(
          static_cast<std::uint64_t>(block->timestamp()), clock_.system_now())) {
    return std::unexpected("request timestamp is not fresh");
  }
  // Signatures, envelope fields, an unrouted block by its signer, phase, role and this
  // connection's exporter binding.
  const channel_handshake::ExpectedChannelMessage expected{
      .local_identity = identity_text_,
      .expected_author = std::nullopt,
      .role = channel_handshake::Role::Client,
      .phase = channel_handshake::Phase::Request,
      .command = relay_lib::commands::CHANNEL_HANDSHAKE_REQUEST};
  auto peer = channel_handshake::validate_channel_message(*verified, *block, connection.opened.exporter_binding,
                                                          expected);
  if (!peer) return std::unexpected(to_string(peer.error()));
  if (!*peer) return std::unexpected("request carries no channel handshake");
  // Validation yielded the peer, whose identity is used below. The challenge and the client's rate
  // limit are taken from the record itself, so the payload is decoded here as well.
  auto record = channel_handshake::decode_channel_handshake(block->payload().value_or(platform::ByteView{}));
  if (!record || !*record) return std::unexpected("request carries no channel handshake");
  return CheckedRequest{(*peer)->identity, (**record).challenge, (**record).client_max_bytes_per_second};
}

// Builds the reply in full, applies the fault the test asked for, then encodes and signs. Because
// the faults of the switch go in before signing, the signature covers the altered content.
std::expected<Bytes, std::string> RelayCore::answer(const Connection& connection, const CheckedRequest& request) {
  channel_handshake::ChannelHandshake reply;
  reply.phase = channel_handshake::Phase::Response;
  reply.role = channel_handshake::Role::Relay;
  reply.identity = identity_text_;
  if (connection.opened.exporter_binding) reply.exporter_binding = *connection.opened.exporter_binding;
  // The relay sends a fresh challenge of its own, while the client's challenge goes back in
  // peer_challenge as the echo.
  reply.challenge = platform::random_array<channel_handshake::CHALLENGE_LEN>();
  reply.peer_challenge = request.challenge;
  reply.expected_peer = request.identity;
  reply.relay_announcement = channel_handshake::RelayAnnouncement{config_.publicly_discoverable, config_.listening_port};
  reply.initial_bandwidth_assignment = config_.initial_bandwidth_assignment;
  // The age stays zero except for a stale answer, and it is handed to the signer below rather than
  // written into the record.
  platform::Duration age{0};
  switch (faults_.answer) {
    case AnswerFault::StaleTimestamp: age = handshake_responder_detail::STALE_AGE; break;
    // XOR with 0xff flips every bit of the first byte, so the echo is certain to differ: 0x3c
    // becomes 0xc3. The dereference is valid because peer_challenge was set above.
    case AnswerFault::WrongEcho: (*reply.peer_challenge)[0] ^= 0xff; break;
    case AnswerFault::ForeignAnswer:
      // Without an answer from another connection to replay, one bound to no connection.
      if (latest_answer_ && latest_answer_->connection != connection.opened.connection) return latest_answer_->bytes;
      // Reached only when there is nothing to replay. A replayed answer has already returned
      // above, so it skips the signing and padding below.
      reply.exporter_binding = platform::random_array<channel_handshake::BINDING_LEN>();
      break;
    default: break;
  }
  // A relay that now answers under another key, as after a restart with a new identity.
  std::optional<relay_lib::crypto::SigningKey> other_key;
  std::string other_text;
  if (faults_.answer == AnswerFault::AnotherIdentity) {
    // The identity in the record, the signing key and the signer's identity text all change
    // together, so the answer is consistent in itself and differs only in whose it is.
    other_key = relay_lib::crypto::AsymCrypt::generate_key_pair_signing().first;
    other_text = relay_lib::crypto::AsymCrypt::verifying_key_to_string(other_key->verifying_key());
    reply.identity = other_text;
  }
  auto encoded = channel_handshake::encode_channel_handshake(reply);
  if (!encoded) return std::unexpected("answer could not be encoded: " + to_string(encoded.error()));
  // A claim set by the test replaces the configured difficulty and also turns the signer's last
  // flag to false.
  const RelaySigner signer{other_key ? *other_key : config_.identity, other_key ? other_text : identity_text_,
                           faults_.answer_claim ? *faults_.answer_claim : config_.relay_difficulty, clock_,
                           !faults_.answer_claim};
  auto bytes = sign_relay_message(signer, std::move(*encoded),
                                  relay_lib::commands::CHANNEL_HANDSHAKE_RESPONSE, std::nullopt, age);
  if (!bytes) return std::unexpected("answer could not be signed: " + bytes.error());
  // Padding is added after signing and only ever lengthens the answer. With answer_size 4096, a
  // 900-byte answer gains 3196 zero bytes, while a 5000-byte one stays as it is.
  if (faults_.answer_size && bytes->size() < *faults_.answer_size) bytes->resize(*faults_.answer_size, 0);
  return std::move(*bytes);
}

// Handles one request from arrival to the actions the caller must carry out. Past the first
// switch, each path records exactly one entry, whether the request was refused or answered.
Actions RelayCore::request_received(ConnectionId connection, StreamId stream, platform::ByteView bytes) {
  HandshakeRecord entry;
  entry.connection = connection;
  entry.stream = stream;
  // These three faults return before the request is looked at, so this function records no entry
  // for them. The remaining faults need a checked request and are applied in answer.
  switch (faults_.answer) {
    case AnswerFault::NoAnswer: return {LeaveRequestOpen{connection, stream}};
    case AnswerFault::EmptyAnswer: return {AnswerRequest{connection, stream, {}}};
    case AnswerFault::CloseConnection: return close(connection, 0, "test relay closes instead of answering");
    default: break;
  }
  auto found = connections_.find(connection);
  if (found == connections_.end()) {
    entry.refusal = "request on an unknown connection";
    record(std::move(entry));
    return {AnswerRequest{connection, stream, {}}};
  }
  // A refused request is answered with nothing: the client reads an empty answer.
  auto checked = check_request(found->second, bytes);
  if (!checked) {
    entry.refusal = checked.error();
    record(std::move(entry));
    return {AnswerRequest{connection, stream, {}}};
  }
  // The identity is filled in only after the checks pass, so an entry for a request refused by
  // them carries a reason but no identity.
  entry.identity = checked->identity;
  entry.client_max_bytes_per_second = checked->client_max_bytes_per_second;
  auto reply = answer(found->second, *checked);
  if (!reply) {
    entry.refusal = reply.error();
    record(std::move(entry));
    return {AnswerRequest{connection, stream, {}}};
  }
  // The reply is copied here because the original is moved into latest_answer_ below. The answer
  // comes first in the list, ahead of any notices from attaching the client.
  Actions actions{AnswerRequest{connection, stream, *reply}};
  // A deliberately faulty answer leaves the client unattached, as the client sees it.
  if (faults_.answer == AnswerFault::None && !faults_.answer_claim) {
    // Only answers without a fault are kept, so ForeignAnswer replays one that was good on its own
    // connection. The connection id is stored with it to tell whether it is foreign to the next
    // client.
    latest_answer_ = LatestAnswer{connection, std::move(*reply)};
    Actions notices = attach(connection, checked->identity);
    actions.insert(actions.end(), std::make_move_iterator(notices.begin()), std::make_move_iterator(notices.end()));
  }
  record(std::move(entry));
  return actions;
}

}  // namespace test_relay
