// Peer-session control frames through session circuits, and the checks of a received one.

#include "client/owner_access.hpp"
#include "korvane_client_lib/client/relay_client.hpp"
#include "platform/runtime/runtime.hpp"
#include "relay_lib/circuit/session_offer_guard.hpp"
#include "relay_lib/commands.hpp"
#include "relay_lib/crypto/asym_crypt.hpp"
#include "relay_lib/mining/producer.hpp"
#include "relay_lib/pow/command_policy.hpp"

namespace korvane_client_lib::client {

namespace control_detail {

ClientError failure(std::string text) { return ClientError::message(std::move(text)); }

}  // namespace control_detail

platform::runtime::Task<std::expected<void, ClientError>> RelayClient::send_peer_session_control_via_circuit(
    relay_lib::circuit::CircuitId circuit_id, std::string peer, std::vector<std::uint8_t> frame) const {
  using control_detail::failure;
  using relay_lib::crypto::AsymCrypt;
  if (auto first = ensure_first_hop(circuit_id); !first) co_return first;
  if (auto ready = co_await ensure_session_circuit(circuit_id); !ready) co_return ready;
  auto peer_key = AsymCrypt::verifying_key_from_string(peer);
  if (!peer_key) co_return std::unexpected(failure(relay_lib::crypto::to_string(peer_key.error())));
  auto sealed = AsymCrypt::encrypt_e2e(*peer_key, frame);
  if (!sealed) co_return std::unexpected(failure(relay_lib::crypto::to_string(sealed.error())));
  const auto& policy = circuit_manager_->command_pow_policy();
  if (!policy) co_return std::unexpected(failure(relay_lib::pow::to_string(policy.error())));
  auto difficulty = (*policy)->raise_claim(relay_lib::commands::PEER_SESSION_CONTROL, std::nullopt,
                                           std::nullopt, current_difficulty());
  if (!difficulty) co_return std::unexpected(failure(relay_lib::pow::to_string(difficulty.error())));
  // The receiver checks the block against the policy: the policy's mode holds, and the first
  // relay's price only sets the work within it.
  auto block = prepare_routed_block(peer, std::move(*sealed), *difficulty, keys_.signing_key, circuit_id,
                                    relay_lib::pow::ModeSource::CommandPolicy);
  if (!block) co_return std::unexpected(std::move(block.error()));
  if (block->second != circuit_id) co_return std::unexpected(failure("peer session control changed circuits"));

  auto mining =
      relay_lib::mining::producer::mine_and_pack(keys_.signing_key, std::move(block->first), peer,
                                              relay_lib::commands::PEER_SESSION_CONTROL, std::nullopt);
  auto packed = co_await std::move(mining);
  if (!packed) co_return std::unexpected(failure(relay_lib::mining::producer::to_string(packed.error())));
  if (auto sent = co_await send_bytes_control_oneshot(std::move(*packed)); !sent) co_return sent;
  circuit_manager_->record_emission(circuit_id);
  co_return std::expected<void, ClientError>();
}

platform::runtime::Task<std::expected<void, ClientError>> RelayClient::send_bytes_control_oneshot(
    std::vector<std::uint8_t> bytes) const {
  using control_detail::failure;
  auto opened = co_await transport_->open_uni();
  if (!opened) co_return std::unexpected(failure(opened.error().message));
  veltra::SendStream stream = std::move(*opened);
  if (auto prioritised = stream.set_priority(1); !prioritised) {
    co_return std::unexpected(failure(to_string(prioritised.error())));
  }
  if (auto written = co_await stream.write_all(bytes); !written) co_return std::unexpected(failure(to_string(written.error())));
  if (auto finished = stream.finish(); !finished) co_return std::unexpected(failure(to_string(finished.error())));
  co_return std::expected<void, ClientError>();
}

std::expected<std::optional<std::vector<std::uint8_t>>, ClientError> RelayClient::handle_peer_session_control(
    const relay_lib::api::VerifiedUnpackedData& envelope, const relay_lib::access_control::AccessController& access) const {
  using control_detail::failure;
  const relay_lib::api::SerializedDataRef& fields = envelope.fields;
  const relay_lib::block::BlockRef& block = envelope.block;
  if (!owner_admitted(access, fields.pub_key)) {
    return std::unexpected(failure("peer session control owner is denied by access policy"));
  }
  const auto outer = block.outer_route();
  const bool routed = fields.cmd == relay_lib::commands::PEER_SESSION_CONTROL &&
                      fields.target == std::optional<std::string_view>(identity_) && !fields.ttl &&
                      !fields.circuit_hop && !fields.circuit_proof &&
                      block.pub_key() == std::optional<std::string_view>(fields.pub_key) &&
                      block.route_len() == 1 && outer && !outer->empty() &&
                      relay_lib::circuit::session_offer_guard::signed_timestamp_is_fresh_now(
                          static_cast<std::uint64_t>(block.timestamp()), platform::runtime::clock());
  if (!routed) return std::unexpected(failure("peer session control routing or identity is invalid"));
  const auto& policy = circuit_manager_->command_pow_policy();
  if (!policy) return std::unexpected(failure(relay_lib::pow::to_string(policy.error())));
  auto claimed = block.difficulty();
  if (!claimed) return std::unexpected(failure(relay_lib::block::to_string(claimed.error())));
  if (auto valid = (*policy)->validate_claim(relay_lib::commands::PEER_SESSION_CONTROL, std::nullopt,
                                             std::nullopt, *claimed);
      !valid) {
    return std::unexpected(failure(relay_lib::pow::to_string(valid.error())));
  }
  auto owner = relay_lib::crypto::AsymCrypt::verifying_key_from_string(fields.pub_key);
  if (!owner) return std::unexpected(failure(relay_lib::crypto::to_string(owner.error())));
  const auto payload = block.payload();
  if (!payload) return std::unexpected(failure("peer session control payload is missing"));
  auto frame = relay_lib::crypto::AsymCrypt::decrypt_e2e(keys_.handshake_key, *payload);
  if (!frame) {
    return std::unexpected(failure(relay_lib::crypto::to_string(frame.error()))
                               .context("peer session control decryption failed"));
  }
  auto answer = peer_sessions_->handle_control(owner->as_bytes(), *frame);
  if (!answer) return std::unexpected(failure(relay_lib::transport::peer_authentication::to_string(answer.error())));
  return std::move(*answer);
}

}  // namespace korvane_client_lib::client
