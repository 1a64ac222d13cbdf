// The client's side of the channel handshake: the mined command-1 request, the stream
// exchange within 5 s, and the checks of the relay's answer, cheapest first, its Argon2 proof
// last and on a proof-check lane.

#include <array>

#include "client/proof_checks.hpp"
#include "korvane_client_lib/client/received_work.hpp"
#include "korvane_client_lib/client/relay_client.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/runtime/time.hpp"
#include "relay_lib/api/envelope.hpp"
#include "relay_lib/circuit/session_offer_guard.hpp"
#include "relay_lib/commands.hpp"
#include "relay_lib/mining/producer.hpp"
#include "relay_lib/pow/command_policy.hpp"
#include "relay_lib/transport/quic/connection_binding.hpp"

namespace korvane_client_lib::client {

namespace handshake_detail {

namespace rt = platform::runtime;
namespace channel_handshake = relay_lib::transport::channel_handshake;
namespace producer = relay_lib::mining::producer;

constexpr std::size_t PREVIOUS_HASH_LEN = 32;

ClientError failure(std::string text) { return ClientError::message(std::move(text)); }

// Opens a bidirectional stream, writes the request whole, finishes, and reads the answer
// to its end (at most the wire payload limit).
rt::Task<std::expected<platform::Bytes, ClientError>> exchange(veltra::Connection connection,
                                                                        std::vector<std::uint8_t> request) {
  auto opened = co_await connection.open_bi();
  if (!opened) co_return std::unexpected(failure(to_string(opened.error())));
  auto& [send, receive] = *opened;
  if (auto written = co_await send.write_all(request); !written) {
    co_return std::unexpected(failure(to_string(written.error())));
  }
  if (auto finished = send.finish(); !finished) co_return std::unexpected(failure(to_string(finished.error())));
  auto answer = co_await std::move(receive).read_to_end(MAX_HANDSHAKE_ANSWER_BYTES);
  if (!answer) co_return std::unexpected(failure(to_string(answer.error())));
  co_return std::move(*answer);
}

// The checks of an answer that cost no proof-of-work hash, in the order that finds a wrong
// answer cheapest: the envelope and its signature, the block's freshness and the ceiling on
// its claim, then the channel binding, the relay's identity and the echo of our challenge, and
// the record. The answer stays with the outcome for the proof check that comes last.
struct CheckedAnswer {
  AuthenticatedHandshakeResponse response;
  HandshakeOutcome outcome;
};

std::expected<CheckedAnswer, ClientError> check_answer(platform::Bytes answer,
                                                       const relay_lib::pow::CheckCeiling& ceiling,
                                                       const std::string& identity,
                                                       const channel_handshake::ExporterBinding& binding,
                                                       const channel_handshake::Challenge& challenge) {
  auto response = authenticated_handshake_response(std::move(answer), ceiling, rt::clock());
  if (!response) return std::unexpected(std::move(response.error()));
  const std::expected<channel_handshake::ExporterBinding, channel_handshake::ChannelHandshakeError> connection_binding =
      binding;
  auto peer = channel_handshake::validate_channel_response(response->envelope, response->block, connection_binding,
                                                           identity, std::nullopt, channel_handshake::Role::Relay,
                                                           challenge);
  if (!peer) return std::unexpected(failure(to_string(peer.error())));
  if (!*peer) return std::unexpected(failure("relay did not complete the authenticated channel handshake"));
  auto record = channel_handshake::decode_channel_handshake(response->block.payload().value_or(platform::ByteView{}));
  if (!record) return std::unexpected(failure(to_string(record.error())));
  if (!*record) return std::unexpected(failure("relay handshake payload is missing"));

  HandshakeOutcome outcome{(*peer)->identity, std::nullopt, binding};
  if ((*record)->initial_bandwidth_assignment) {
    auto block = relay_lib::block::Block::from_bytes(response->block.bytes());
    if (!block) return std::unexpected(failure(relay_lib::block::to_string(block.error())));
    outcome.assignment = RelayAssignment{*(*record)->initial_bandwidth_assignment, std::move(*block)};
  }
  return CheckedAnswer{std::move(*response), std::move(outcome)};
}

// Whether the answer's block proves its work: an express proof here (one hash), an Argon2
// proof on a proof-check lane of this handshake's own, never in a mining slot.
rt::Task<bool> proof_holds(const relay_lib::block::BlockRef& block) {
  auto proof = block.pow_hash_and_nonce();
  if (!proof) co_return false;
  const auto costly = costly_proof(block);
  if (!costly) co_return relay_lib::pow::verify_pow(proof->first, proof->second);
  const std::shared_ptr<ProofCheckLane> lane = ProofCheckLane::open();
  auto checking = lane->check({*costly});
  const std::vector<relay_lib::pow::CheckedProof> checked = co_await std::move(checking);
  co_return checked.size() == 1 && checked.front().valid;
}

}  // namespace handshake_detail

std::expected<AuthenticatedHandshakeResponse, ClientError> authenticated_handshake_response(
    platform::Bytes answer, const relay_lib::pow::CheckCeiling& ceiling, const platform::Clock& clock) {
  using handshake_detail::failure;
  auto envelope = relay_lib::api::EnvelopeRef::from_bytes_with_nonnegative_ttl(answer);
  if (!envelope) return std::unexpected(failure(relay_lib::api::to_string(envelope.error())));
  auto verified = envelope->verify();
  if (!verified) return std::unexpected(failure("relay handshake envelope signature is invalid"));
  auto block = relay_lib::block::BlockRef::from_bytes(verified->fields().data);
  if (!block) return std::unexpected(failure(relay_lib::block::to_string(block.error())));
  const bool fresh = relay_lib::circuit::session_offer_guard::signed_timestamp_is_fresh_now(
      static_cast<std::uint64_t>(block->timestamp()), clock);
  if (!fresh) return std::unexpected(failure("relay handshake block proof or timestamp is invalid"));
  auto claimed = block->difficulty();
  if (!claimed) return std::unexpected(failure("relay handshake block proof or timestamp is invalid"));
  if (auto within = relay_lib::pow::claim_within(*claimed, ceiling); !within) {
    return std::unexpected(failure(relay_lib::pow::to_string(within.error())));
  }
  // The views point into the shared buffer, which moving the handle keeps.
  return AuthenticatedHandshakeResponse{std::move(answer), std::move(*verified), std::move(*block)};
}

platform::runtime::Task<std::expected<HandshakeOutcome, ClientError>> RelayClient::perform_handshake() const {
  using namespace handshake_detail;
  const std::optional<veltra::Connection> connection = transport_->connection();
  if (!connection) co_return std::unexpected(failure("relay connection disappeared before handshake"));
  auto binding = channel_handshake::channel_exporter_binding(*connection);
  if (!binding) co_return std::unexpected(failure(to_string(binding.error())));

  const channel_handshake::ChannelHandshake request =
      channel_handshake::client_request(identity_, *binding, client_max_bytes_per_second_);
  auto encoded = channel_handshake::encode_channel_handshake(request);
  if (!encoded) co_return std::unexpected(failure(to_string(encoded.error())));

  const auto& policy = circuit_manager_->command_pow_policy();
  if (!policy) co_return std::unexpected(failure(relay_lib::pow::to_string(policy.error())));
  auto difficulty =
      (*policy)->raise_claim(relay_lib::commands::CHANNEL_HANDSHAKE_REQUEST,
                             relay_lib::pow::HandshakeRole::Client, std::nullopt, DEFAULT_EXPRESS_DIFFICULTY);
  if (!difficulty) co_return std::unexpected(failure(relay_lib::pow::to_string(difficulty.error())));

  auto block = relay_lib::block::Block::create(0, relay_lib::block::Bytes(PREVIOUS_HASH_LEN, 0), *difficulty, {},
                                               std::move(*encoded), identity_, rt::clock());
  auto mining = producer::mine_and_pack(keys_.handshake_key, std::move(block), std::nullopt,
                                        relay_lib::commands::CHANNEL_HANDSHAKE_REQUEST, std::nullopt);
  auto packed = co_await std::move(mining);
  if (!packed) co_return std::unexpected(failure(producer::to_string(packed.error())));

  auto exchanged = co_await rt::timeout(HANDSHAKE_EXCHANGE_LIMIT, exchange(*connection, std::move(*packed)));
  if (!exchanged) co_return std::unexpected(failure("relay handshake response timed out"));
  if (!*exchanged) co_return std::unexpected(std::move(exchanged->error()));
  if ((*exchanged)->empty()) co_return std::unexpected(failure("relay handshake response is empty"));

  auto checked = check_answer(std::move(**exchanged), received_pow_ceiling(*this), identity_, *binding,
                              request.challenge);
  if (!checked) co_return std::unexpected(std::move(checked.error()));
  auto proving = proof_holds(checked->response.block);
  if (!co_await std::move(proving)) {
    co_return std::unexpected(failure("relay handshake block proof or timestamp is invalid"));
  }
  co_return std::move(checked->outcome);
}

}  // namespace korvane_client_lib::client
