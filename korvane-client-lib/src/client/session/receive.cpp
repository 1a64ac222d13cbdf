// Verification and receive commit of live-session packets.

#include "korvane_client_lib/client/session/receive.hpp"

#include <span>
#include <vector>

#include "client/owner_access.hpp"
#include "korvane_client_lib/client/received_work.hpp"
#include "korvane_client_lib/client/relay_client.hpp"
#include "platform/log.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/runtime/time.hpp"
#include "relay_lib/circuit/session_offer_guard.hpp"
#include "relay_lib/metrics/relay_metrics.hpp"
#include "relay_lib/transport/peer_authentication.hpp"

namespace korvane_client_lib::client {

namespace receive_detail {

namespace packet_path = relay_lib::telemetry::packet_path;
namespace session_crypto = relay_lib::crypto::session;

ClientError failure(std::string text) { return ClientError::message(std::move(text)); }

void trace_decrypted(const packet_path::Fingerprint& block, platform::ByteView plaintext) {
  const auto grant = packet_path::record();
  if (!grant) return;
  const std::string block_digest = packet_path::to_string(block);
  const std::string batch_digest = packet_path::to_string(packet_path::Record::fingerprint(plaintext));
  const platform::log::Field fields[]{{"trace_sequence", grant->trace_sequence},
                                      {"trace_us", grant->trace_us},
                                      {"stage", "endpoint_decrypted"},
                                      {"block_digest", block_digest},
                                      {"batch_digest", batch_digest}};
  platform::log::write(platform::log::Level::Trace, packet_path::TARGET, "", std::span<const platform::log::Field>(fields));
}

// Emits "endpoint_commit_returned" when it goes, for a traced packet whose admission start
// was captured, with the outcome it was told.
class CommitTrace {
 public:
  explicit CommitTrace(const std::optional<packet_path::Fingerprint>& block)
      : block_(block), started_(block ? packet_path::capture_time() : std::nullopt) {}
  CommitTrace(const CommitTrace&) = delete;
  CommitTrace& operator=(const CommitTrace&) = delete;
  ~CommitTrace() {
    if (!block_ || !started_) return;
    const auto grant = packet_path::record();
    if (!grant) return;
    const std::string block_digest = packet_path::to_string(*block_);
    const std::uint64_t admission_commit_us = grant->trace_us > *started_ ? grant->trace_us - *started_ : 0;
    const platform::log::Field fields[]{{"trace_sequence", grant->trace_sequence},
                                        {"trace_us", grant->trace_us},
                                        {"stage", "endpoint_commit_returned"},
                                        {"block_digest", block_digest},
                                        {"successful", successful_},
                                        {"admission_commit_us", admission_commit_us}};
    platform::log::write(platform::log::Level::Trace, packet_path::TARGET, "",
                         std::span<const platform::log::Field>(fields));
  }
  void succeeded() { successful_ = true; }

 private:
  std::optional<packet_path::Fingerprint> block_;
  std::optional<std::uint64_t> started_;
  bool successful_ = false;
};

}  // namespace receive_detail

std::expected<session::VerifiedSessionPacket, ClientError> RelayClient::verify_session_envelope(
    const relay_lib::api::SessionEnvelopeRef& envelope, const relay_lib::access_control::AccessController& access,
    std::uint64_t received_size, const relay_lib::pow::CheckedProof* proof) const {
  using namespace receive_detail;
  if (auto stage = envelope.validate_recipient_stage(relay_lib::api::EndpointStage{identity_}); !stage) {
    return std::unexpected(failure(relay_lib::api::to_string(stage.error())));
  }
  if (!owner_admitted(access, envelope.owner_text())) {
    return std::unexpected(failure("session packet owner is denied by access policy"));
  }
  const std::uint64_t timestamp = envelope.block_timestamp();
  if (!relay_lib::circuit::session_offer_guard::signed_timestamp_is_fresh_now(timestamp, platform::runtime::clock())) {
    return std::unexpected(failure("session packet timestamp is outside tolerance"));
  }
  auto endpoint_proof = envelope.endpoint_proof();
  if (!endpoint_proof) return std::unexpected(failure(relay_lib::api::to_string(endpoint_proof.error())));
  auto receiver = peer_sessions_->receiver(endpoint_proof->session_id);
  if (!receiver) return std::unexpected(failure(relay_lib::transport::peer_authentication::to_string(receiver.error())));
  const session_crypto::SessionState& state = (*receiver)->state();
  if (state.owner().as_bytes() != envelope.owner().as_bytes() ||
      state.recipient().as_bytes() != keys_.verifying_key.as_bytes() ||
      state.binding() != relay_lib::transport::peer_authentication::peer_session_binding()) {
    return std::unexpected(failure("session packet binding does not match its owner or recipient"));
  }

  auto block = relay_lib::block::BlockRef::from_bytes(envelope.block());
  if (!block) return std::unexpected(failure(relay_lib::block::to_string(block.error())));
  auto difficulty = block->difficulty();
  if (!difficulty) return std::unexpected(failure(relay_lib::block::to_string(difficulty.error())));
  if (auto valid = difficulty->validate_runtime(); !valid)
    return std::unexpected(failure(relay_lib::pow::to_string(valid.error())));
  const relay_lib::pow::CheckCeiling ceiling = received_pow_ceiling(*this);
  if (auto within = relay_lib::pow::claim_within(*difficulty, ceiling); !within) {
    return std::unexpected(failure(relay_lib::pow::to_string(within.error())));
  }
  if (!block->verify_pow_within(ceiling, proof)) {
    return std::unexpected(failure("session packet proof of work is invalid"));
  }

  auto authenticated = (*receiver)->authenticate(*endpoint_proof, session_crypto::SessionRecordContext::endpoint(envelope.block_digest()));
  if (!authenticated) return std::unexpected(failure(session_crypto::to_string(authenticated.error())));
  const auto payload = block->payload();
  if (!payload) return std::unexpected(failure("session packet payload is missing"));
  auto decrypted = authenticated->decrypt(*payload);
  if (!decrypted) return std::unexpected(failure(session_crypto::to_string(decrypted.error())));
  const auto trace = packet_path::sampled_block(std::span<const std::uint8_t, 32>(envelope.block_digest()));
  if (trace) trace_decrypted(*trace, decrypted->plaintext());
  auto owned = std::move(*decrypted).into_owned(*receiver);
  if (!owned) return std::unexpected(failure(session_crypto::to_string(owned.error())));

  const session::AuthenticatedEndpoint endpoint{state.expires(), state.session_id(), endpoint_proof->sequence,
                                                state.binding()};
  return session::VerifiedSessionPacket(std::string(envelope.owner_text()), identity_, std::move(*owned), endpoint,
                                        identity_view_->download_pacing(), received_size, timestamp, trace);
}

platform::runtime::Task<std::expected<std::pair<session::LivePayload, platform::Instant>, ClientError>>
session::VerifiedSessionPacket::commit_with_deadline(VerifiedSessionPacket packet) {
  using namespace receive_detail;
  namespace rt = platform::runtime;
  namespace metrics = relay_lib::metrics;
  auto phase = metrics::METRICS->start_receive_phase(metrics::ReceivePhase::DownloadAdmissionCommit);
  CommitTrace trace(packet.trace_);
  auto finish_phase = [&phase](bool failed) {
    if (!phase) return;
    if (failed) {
      phase->fail();
    } else {
      phase->succeed();
    }
  };

  auto signed_deadline = relay_lib::circuit::session_offer_guard::signed_timestamp_deadline_now(
      static_cast<std::int64_t>(packet.signed_timestamp_ns_), rt::clock());
  if (!signed_deadline) {
    finish_phase(true);
    co_return std::unexpected(failure(relay_lib::circuit::to_string(signed_deadline.error())));
  }
  const platform::Instant deadline = std::min(*signed_deadline, packet.endpoint_.expires_at);
  // Most packets are admitted at once (credit at hand, or no policy): only one that has to
  // wait needs the timer.
  auto at_once = packet.download_->try_admit_received(packet.received_size_);
  if (!at_once) {
    finish_phase(true);
    co_return std::unexpected(failure(std::string(download_pacing::to_string(at_once.error()))));
  }
  const bool admitted_at_once = at_once->kind == download_pacing::ReceiveAdmission::Kind::Granted ||
                                at_once->kind == download_pacing::ReceiveAdmission::Kind::Unpaced;
  if (!admitted_at_once) {
    auto admitted = co_await rt::timeout_at(deadline, packet.download_->admit_received(packet.received_size_));
    if (!admitted) {
      finish_phase(true);
      co_return std::unexpected(failure(std::string(rt::to_string(admitted.error())))
                                    .context("assigned download rate admission expired"));
    }
    if (!*admitted) {
      finish_phase(true);
      co_return std::unexpected(failure(std::string(download_pacing::to_string(admitted->error()))));
    }
  }
  if (!(rt::now() < deadline)) {
    finish_phase(true);
    co_return std::unexpected(failure("authenticated session expired before download delivery"));
  }
  const std::uint64_t sequence = packet.sequence();
  auto plaintext = std::move(packet.record_).commit();
  if (!plaintext) {
    finish_phase(true);
    co_return std::unexpected(failure(session_crypto::to_string(plaintext.error())));
  }
  trace.succeeded();
  finish_phase(false);
  co_return std::pair(LivePayload{std::move(packet.sender_), std::move(packet.identity_), std::move(*plaintext),
                                  packet.endpoint_, packet.signed_timestamp_ns_, sequence},
                      deadline);
}

}  // namespace korvane_client_lib::client
