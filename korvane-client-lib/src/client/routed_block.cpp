// Routed blocks and end-to-end messages outside peer sessions: blocks to a target bound to
// one of the sender's circuits, MessagePayload records encrypted for their recipient with
// cached keys, and the freshness check of a delayed managed envelope.

#include "korvane_client_lib/client/relay_client.hpp"
#include "platform/runtime/runtime.hpp"
#include "relay_lib/api/packager.hpp"
#include "relay_lib/circuit/session_offer_guard.hpp"
#include "relay_lib/crypto/asym_crypt.hpp"
#include "relay_lib/schema/message_generated.h"

namespace korvane_client_lib::client {

namespace routed_block_detail {

constexpr std::size_t PAYLOAD_HEADROOM = 64;

ClientError failure(std::string text) { return ClientError::message(std::move(text)); }

}  // namespace routed_block_detail

std::expected<std::pair<relay_lib::block::Block, relay_lib::circuit::CircuitId>, ClientError>
RelayClient::prepare_routed_block_with_manager(CircuitManager& circuit_manager, std::string_view target,
                                               std::vector<std::uint8_t> payload,
                                               const relay_lib::pow::Difficulty& difficulty,
                                               const relay_lib::crypto::SigningKey& signing_key,
                                               std::optional<relay_lib::circuit::CircuitId> preferred_circuit,
                                               relay_lib::pow::ModeSource mode_source) {
  auto built = circuit_manager.build_routed_block(target, std::move(payload), difficulty, signing_key,
                                                  preferred_circuit, mode_source);
  if (!built) return std::unexpected(routed_block_detail::failure(to_string(built.error())));
  return std::pair(std::move(built->block), built->circuit_id);
}

std::expected<std::pair<relay_lib::block::Block, relay_lib::circuit::CircuitId>, ClientError>
RelayClient::prepare_routed_block(std::string_view target, std::vector<std::uint8_t> payload,
                                  const relay_lib::pow::Difficulty& difficulty,
                                  const relay_lib::crypto::SigningKey& signing_key,
                                  std::optional<relay_lib::circuit::CircuitId> preferred_circuit,
                                  relay_lib::pow::ModeSource mode_source) const {
  return prepare_routed_block_with_manager(*circuit_manager_, target, std::move(payload), difficulty, signing_key,
                                           preferred_circuit, mode_source);
}

std::expected<relay_lib::block::Block, ClientError> RelayClient::refresh_routed_block_for_identity(
    relay_lib::block::Block block, std::string_view target, const relay_lib::circuit::CircuitId& circuit_id,
    const relay_lib::crypto::SigningKey& signing_key) const {
  auto rebuilt = prepare_routed_block(target, std::move(block.data), DEFAULT_EXPRESS_DIFFICULTY, signing_key, circuit_id);
  if (!rebuilt) return std::unexpected(std::move(rebuilt.error()));
  if (rebuilt->second != circuit_id) {
    return std::unexpected(routed_block_detail::failure("routed block changed circuits while refreshing its timestamp"));
  }
  return std::move(rebuilt->first);
}

std::vector<std::uint8_t> RelayClient::build_message_payload(std::optional<platform::ByteView> body,
                                                             bool acknowledgement_requested,
                                                             std::optional<std::string_view> token) {
  flatbuffers::FlatBufferBuilder builder((body ? body->size() : 0) + routed_block_detail::PAYLOAD_HEADROOM);
  const auto msg = body ? builder.CreateVector(body->data(), body->size()) : 0;
  const auto ack = token ? builder.CreateString(token->data(), token->size()) : 0;
  korvanemesh::message::MessagePayloadBuilder table(builder);
  if (body) table.add_msg(msg);
  if (acknowledgement_requested) table.add_rack(true);
  if (token) table.add_ack(ack);
  builder.Finish(table.Finish());
  return {builder.GetBufferPointer(), builder.GetBufferPointer() + builder.GetSize()};
}

std::expected<std::vector<std::uint8_t>, ClientError> RelayClient::encrypt_for_recipient(
    std::string_view recipient, platform::ByteView plaintext) const {
  using relay_lib::crypto::AsymCrypt;
  std::optional<relay_lib::crypto::AesKey> key = message_keys_->get(recipient);
  if (!key) {
    std::optional<relay_lib::crypto::X25519PublicKey> public_key = recipient_keys_->get(recipient);
    if (!public_key) {
      auto verifying = AsymCrypt::verifying_key_from_string(recipient);
      if (!verifying) return std::unexpected(routed_block_detail::failure("Failed to parse target public key for encryption"));
      public_key = AsymCrypt::ed_pub_to_x25519(*verifying);
      recipient_keys_->insert_or_assign(std::string(recipient), *public_key);
    }
    // A small-order recipient key makes the agreement all zeros, which anyone could repeat:
    // such a key gets no message key.
    auto derived = AsymCrypt::derive_aes_key_checked(message_secret_, *public_key);
    if (!derived) return std::unexpected(routed_block_detail::failure("Failed to derive X25519 key for encryption"));
    key = *derived;
    message_keys_->insert_or_assign(std::string(recipient), *key);
  }
  auto sealed = AsymCrypt::encrypt_with_aes(*key, message_public_, plaintext);
  if (!sealed)
    return std::unexpected(
        routed_block_detail::failure("Encryption failed: " + relay_lib::crypto::to_string(sealed.error())));
  return std::move(*sealed);
}

std::expected<std::pair<relay_lib::block::Block, relay_lib::circuit::CircuitId>, ClientError>
RelayClient::prepare_message_block_for_identity_with_ack_token(
    std::string_view recipient, const chat::ChatMessage& message,
    std::optional<platform::uuid::Uuid> ack_token,
    std::optional<relay_lib::circuit::CircuitId> preferred_circuit,
    const relay_lib::crypto::SigningKey& signing_key) const {
  const std::vector<std::uint8_t> body = message.to_fb_bytes();
  const std::optional<std::string> token =
      ack_token ? std::optional(platform::uuid::to_string(*ack_token)) : std::nullopt;
  const std::vector<std::uint8_t> payload =
      build_message_payload(platform::ByteView(body), token.has_value(),
                            token ? std::optional<std::string_view>(*token) : std::nullopt);
  auto sealed = encrypt_for_recipient(recipient, payload);
  if (!sealed) return std::unexpected(std::move(sealed.error()));
  return prepare_routed_block(recipient, std::move(*sealed), DEFAULT_EXPRESS_DIFFICULTY, signing_key,
                              std::move(preferred_circuit));
}

std::expected<platform::Instant, ClientError> ensure_managed_envelope_fresh(platform::ByteView envelope,
                                                                           std::optional<std::uint64_t> timestamp) {
  using routed_block_detail::failure;
  if (envelope.size() > relay_lib::api::MAX_WIRE_PAYLOAD_BYTES) {
    return std::unexpected(failure("delayed managed envelope exceeds the receive limit"));
  }
  if (!timestamp) {
    auto parsed = relay_lib::api::EnvelopeRef::from_bytes_with_nonnegative_ttl(envelope);
    if (!parsed)
      return std::unexpected(
          failure("managed envelope is malformed: " + relay_lib::api::to_string(parsed.error())));
    auto block = relay_lib::block::BlockRef::from_bytes(parsed->fields().data);
    if (!block)
      return std::unexpected(
          failure("managed block is malformed: " + relay_lib::block::to_string(block.error())));
    timestamp = static_cast<std::uint64_t>(block->timestamp());
  }
  auto deadline = relay_lib::circuit::session_offer_guard::signed_timestamp_deadline_now(
      static_cast<std::int64_t>(*timestamp), platform::runtime::clock());
  if (!deadline) return std::unexpected(failure(relay_lib::circuit::to_string(deadline.error())));
  return *deadline;
}

}  // namespace korvane_client_lib::client
