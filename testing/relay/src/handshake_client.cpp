/*
 * Produces a client's mined and signed channel handshake request, then judges the relay's answer
 * to it. The request is bound to the connection through its exporter binding, and its challenge is
 * handed back to the caller, who must pass that same challenge to the answer check. The answer is
 * taken apart from the outside in: envelope, signature, block, proof of work and timestamp, then
 * the handshake record. Both halves share the client's key, identity text and clock, and neither
 * changes the object.
 */
#include "test_relay/handshake_client.hpp"

#include "relay_lib/api/envelope.hpp"
#include "relay_lib/api/packager.hpp"
#include "relay_lib/block/block.hpp"
#include "relay_lib/circuit/session_offer_guard.hpp"
#include "relay_lib/commands.hpp"
#include "relay_lib/crypto/asym_crypt.hpp"

namespace test_relay {

namespace handshake_client_detail {
constexpr std::size_t PREVIOUS_HASH_LEN = 32;
}

// identity_ is derived from the key_ member, not from the moved-from parameter, so key_ must be
// declared before identity_ in the class.
HandshakeClient::HandshakeClient(relay_lib::crypto::SigningKey key, const platform::Clock& clock)
    : key_(std::move(key)),
      clock_(clock),
      identity_(relay_lib::crypto::AsymCrypt::verifying_key_to_string(key_.verifying_key())) {}

std::expected<HandshakeRequest, std::string> HandshakeClient::request(
    const channel_handshake::ExporterBinding& binding, const relay_lib::pow::Difficulty& difficulty,
    std::optional<std::uint64_t> client_max_bytes_per_second) const {
  namespace block = relay_lib::block;
  const channel_handshake::ChannelHandshake record =
      channel_handshake::client_request(identity_, binding, client_max_bytes_per_second);
  auto encoded = channel_handshake::encode_channel_handshake(record);
  if (!encoded) return std::unexpected(to_string(encoded.error()));
  block::Block request = block::Block::create(0, block::Bytes(handshake_client_detail::PREVIOUS_HASH_LEN, 0),
                                              difficulty, {}, std::move(*encoded), identity_, clock_);
  // Nothing ever sets this flag, so mining runs until it succeeds or fails by itself.
  relay_lib::pow::AbandonFlag running{false};
  auto mined = block::MinedBlock::mine_until_abandoned(std::move(request), running);
  if (!mined) return std::unexpected(relay_lib::block::to_string(mined.error()));
  auto bytes = relay_lib::api::Packager::pack_block(
      key_, true, *mined, std::nullopt, relay_lib::commands::CHANNEL_HANDSHAKE_REQUEST, false, std::nullopt);
  if (!bytes) return std::unexpected(relay_lib::api::to_string(bytes.error()));
  // The challenge comes from the record before encoding, so it is the same value that the packed
  // request carries.
  return HandshakeRequest{std::move(*bytes), record.challenge};
}

// Each stage works on the result of the one before, and the first failure ends the check with its
// own message. An empty answer gets a message of its own because that is how this relay refuses a
// request.
std::expected<HandshakeOutcome, std::string> HandshakeClient::check_answer(
    platform::ByteView answer,
    const std::expected<channel_handshake::ExporterBinding, channel_handshake::ChannelHandshakeError>& binding,
    const channel_handshake::Challenge& challenge) const {
  if (answer.empty()) return std::unexpected("relay handshake response is empty");
  auto envelope = relay_lib::api::EnvelopeRef::from_bytes_with_nonnegative_ttl(answer);
  if (!envelope) return std::unexpected(relay_lib::api::to_string(envelope.error()));
  auto verified = envelope->verify();
  if (!verified) return std::unexpected("relay handshake envelope signature is invalid");
  auto block = relay_lib::block::BlockRef::from_bytes(verified->fields().data);
  if (!block) return std::unexpected(relay_lib::block::to_string(block.error()));
  const bool fresh = relay_lib::circuit::session_offer_guard::signed_timestamp_is_fresh(
      static_cast<std::uint64_t>(block->timestamp()), clock_.system_now());
  if (!block->verify_pow() || !fresh) return std::unexpected("relay handshake block proof or timestamp is invalid");
  auto peer = channel_handshake::validate_channel_response(*verified, *block, binding, identity_, std::nullopt,
                                                           channel_handshake::Role::Relay, challenge);
  // Validation has two ways to fail: an error in the expected, or a value that holds no peer. Both
  // must be ruled out before the identity is read.
  if (!peer) return std::unexpected(to_string(peer.error()));
  if (!*peer) return std::unexpected("relay did not complete the authenticated channel handshake");
  auto payload = block->payload();
  // A block without a payload is decoded as an empty view, so the optional is not dereferenced
  // when it is empty.
  auto record = channel_handshake::decode_channel_handshake(payload.value_or(platform::ByteView{}));
  if (!record) return std::unexpected(to_string(record.error()));
  if (!*record) return std::unexpected("relay handshake payload is missing");
  return HandshakeOutcome{(*peer)->identity, (**record).relay_announcement, (**record).initial_bandwidth_assignment};
}

}  // namespace test_relay
