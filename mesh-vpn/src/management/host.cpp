/*
 * Answers signed management requests from configured administrators and carries one update
 * transfer at a time from its manifest to a published apply request. run clears leftovers,
 * publishes a health receipt if one is awaited, and then waits for requests, cancellation or the
 * transfer's deadline. handle checks the sender and the replay window, process picks the step, and
 * the signed answer is recorded before it is sent. The steps share transfer_ and suspend while
 * using it, which works because run awaits each request to its end before taking the next.
 */
#include "management/host.hpp"

#include <sys/stat.h>

#include <algorithm>

#include "platform/log.hpp"
#include "platform/runtime/blocking.hpp"
#include "platform/runtime/select.hpp"
#include "platform/runtime/time.hpp"
#include "relay_lib/vpn_management/codec.hpp"

namespace mesh_vpn::management::host {

namespace host_detail {

namespace rt = platform::runtime;
using rv::ManagementErrorKind;
constexpr std::string_view LOG_TARGET = "mesh_vpn::management::host";

VpnError rejection_error(ManagementRejection rejection) {
  return VpnError::state(std::string(rv::debug_string(rejection)));
}

void log_rejected(const rv::TransportIdentity& sender, const std::string& error) {
  VLOG_WARN(LOG_TARGET, "management request rejected", {"sender", sender.to_text()}, {"error", error});
}

}  // namespace host_detail

// Reports the transfer as it stands at the call, so a caller that changes the state has to do so
// before building the answer. The byte count and next sequence tell the sender where to go on.
rv::UpdateAck ack(const Transfer& transfer) {
  rv::UpdateAck answer;
  answer.transfer_id = transfer.id();
  answer.manifest_digest = transfer.manifest_record.digest();
  answer.received_bytes = transfer.artifact.received_bytes();
  answer.next_sequence = transfer.artifact.next_sequence();
  answer.state = transfer.state;
  return answer;
}

ManagementRejection management_rejection(const rv::ManagementError& error) {
  using K = rv::ManagementErrorKind;
  switch (error.kind) {
    case K::UnauthorizedTransport: return ManagementRejection::UnauthorizedTransport;
    case K::UnauthorizedSigner: return ManagementRejection::UnauthorizedSigner;
    case K::WrongTarget: return ManagementRejection::WrongTarget;
    case K::Oversized: return ManagementRejection::Oversized;
    case K::InvalidSignature: return ManagementRejection::InvalidSignature;
    case K::StaleBoot: return ManagementRejection::StaleBoot;
    case K::ReplayRejected: return ManagementRejection::ReplayRejected;
    case K::Busy: return ManagementRejection::Busy;
    // Kinds without a counterpart above, InvalidDomain for one, reach the sender as Malformed.
    default: return ManagementRejection::Malformed;
  }
}

// The key must not be null. It has to be the one behind the configured host identity, because
// response names that identity and signs with this key; a mismatch is refused as WrongTarget.
std::expected<ManagementHost, rv::ManagementError> ManagementHost::create(
    rv::ValidatedVpnHostManagementConfig config, std::shared_ptr<const relay_lib::crypto::SigningKey> key,
    Options options) {
  if (config.host_identity.bytes() != key->verifying_key().as_bytes()) {
    return std::unexpected(rv::ManagementErrorKind::WrongTarget);
  }
  return ManagementHost(std::move(config), std::move(key), std::move(options));
}

// Repeats the request's id and sequence, which tie the answer to it, and names the host as both
// sender identity and transport. The nonce is passed in because a refusal uses the sender's
// current one and an accepted request the one it was accepted under.
std::expected<rv::SignedManagementRequest, rv::ManagementError> ManagementHost::response(
    const rv::SignedManagementRequest& request, rv::ManagementPayload payload, const rv::Bytes32& boot_nonce) const {
  const auto transport = rv::TransportIdentity::from_bytes(config_.host_identity.bytes());
  if (!transport) return std::unexpected(transport.error());
  rv::ManagementBody body{config_.host_identity, *transport,          request.body.request_id,
                          boot_nonce,            request.body.request_sequence, std::move(payload),
                          rv::ManagementDomain::Message};
  return rv::manifest::sign_management_request(body, *key_);
}

// Finds the current transfer for a follow-up request and names the first thing that does not
// match. The pointer leads into transfer_ and is valid only until that is reset.
std::expected<Transfer*, ManagementRejection> ManagementHost::transfer(const rv::TransportIdentity& sender,
                                                                       const rv::Bytes32& transfer_id,
                                                                       const rv::Bytes32& manifest_digest) {
  // Transfers live in memory only, so a sender that goes on after a restart finds none. The same
  // answer follows an abort or an expiry.
  if (!transfer_) return std::unexpected(ManagementRejection::Restarted);
  if (transfer_->transport != sender) return std::unexpected(ManagementRejection::UnauthorizedTransport);
  if (transfer_->id() != transfer_id) return std::unexpected(ManagementRejection::TransferUnknown);
  if (transfer_->manifest_record.digest() != manifest_digest) return std::unexpected(ManagementRejection::ManifestConflict);
  const platform::Instant now = platform::runtime::now();
  // Reaching either deadline exactly counts as too late. The test is needed besides the timer in
  // run, since a request may be taken up before the timer has dropped the transfer.
  if (now >= transfer_->challenge_deadline || now >= transfer_->expiry) {
    return std::unexpected(ManagementRejection::ChallengeExpired);
  }
  return &*transfer_;
}

// The payload pointers passed on lead into the request, so the caller has to keep it alive until
// the answer is there.
platform::runtime::Task<ManagementHost::Answer> ManagementHost::process(const rv::SignedManagementRequest& request,
                                                                        const rv::TransportIdentity& sender,
                                                                        const rv::Bytes32& boot_nonce) {
  const rv::ManagementPayload& payload = request.body.payload;
  if (std::holds_alternative<rv::InfoRequest>(payload)) co_return ManagementRejection::UnsupportedPlatform;
  if (const auto* begin_update = std::get_if<rv::BeginUpdate>(&payload)) {
    auto beginning = begin(*begin_update, sender, boot_nonce);
    co_return co_await std::move(beginning);
  }
  if (const auto* resume = std::get_if<rv::ResumeUpdate>(&payload)) {
    // Resuming only reports progress: it changes no state and does not extend the idle deadline.
    const auto current = transfer(sender, resume->transfer_id, resume->manifest_digest);
    if (!current) co_return current.error();
    co_return rv::ManagementPayload{ack(**current)};
  }
  if (const auto* piece = std::get_if<rv::ArtifactChunk>(&payload)) {
    auto appending = chunk(*piece, sender);
    co_return co_await std::move(appending);
  }
  if (const auto* committing = std::get_if<rv::CommitUpdate>(&payload)) {
    auto applying = commit(*committing, sender);
    co_return co_await std::move(applying);
  }
  if (const auto* aborting = std::get_if<rv::AbortUpdate>(&payload)) {
    auto ending = abort(*aborting, sender);
    co_return co_await std::move(ending);
  }
  co_return ManagementRejection::Malformed;  // answers and manifests are not requests
}

platform::runtime::Task<ManagementHost::Answer> ManagementHost::begin(const rv::BeginUpdate& begin,
                                                                      const rv::TransportIdentity& sender,
                                                                      const rv::Bytes32& boot_nonce) {
  namespace rt = platform::runtime;
  // A second update is refused even from the same administrator, until the first is aborted or its
  // deadline drops it.
  if (transfer_) co_return ManagementRejection::Busy;
  auto record = rv::codec::decode_signed_request(begin.signed_manifest);
  if (!record) co_return management_rejection(record.error());
  const auto target = record->validate_manifest_target(config_.host_identity, sender);
  if (!target) co_return management_rejection(target.error());
  const rv::ArtifactManifest& manifest = target->get();
  // The manifest is a signed record with a boot nonce of its own, so one signed under another
  // nonce is refused even inside a request that was accepted.
  if (record->body.boot_nonce != boot_nonce) co_return ManagementRejection::StaleBoot;
  // Both identities must match within one entry: the transport of one administrator with the
  // signing key of another is not enough.
  const bool known = std::any_of(config_.administrators.begin(), config_.administrators.end(), [&](const auto& admin) {
    return admin.transport_identity == sender && admin.signing_identity == manifest.admin_signing_identity;
  });
  if (!known) co_return ManagementRejection::UnauthorizedSigner;

  auto asking = options_.root_status();
  const auto status_record = co_await std::move(asking);
  // The pointer leads into status_record, which therefore has to stay in scope while status is
  // used. No answer and an answer of another type both give null.
  const auto* status = status_record ? std::get_if<rv::RootStatus>(&*status_record) : nullptr;
  if (status == nullptr || status->state != 1) co_return ManagementRejection::HelperUnavailable;
  // The manifest must name the generation and challenge that the helper reports now, with time
  // left on it; one signed for an earlier challenge is refused before anything is staged.
  if (status->generation != manifest.helper_generation || status->challenge_remaining_seconds == 0 ||
      status->challenge != manifest.helper_challenge) {
    co_return ManagementRejection::ChallengeExpired;
  }
  const platform::Instant now = rt::now();
  // The earlier of the helper's remaining time and CHALLENGE_LIMIT counts: if the helper reports 5
  // seconds and the limit is longer, the deadline is 5 seconds from now. Chunks do not move it.
  const platform::Instant challenge_deadline =
      now + std::min<platform::Duration>(std::chrono::seconds(status->challenge_remaining_seconds), CHALLENGE_LIMIT);
  // The job takes its own copies of the directory and manifest, because it runs on another thread.
  auto creating = rt::spawn_blocking([directory = options_.staging_directory, manifest] {
    return staging::StagedArtifact::create(directory, manifest);
  });
  auto created = co_await std::move(creating);
  // The outer result fails when the job did not complete, the inner one when staging was refused;
  // the sender sees the same rejection for both.
  if (!created || !*created) co_return ManagementRejection::StorageFailure;
  // The record is moved away here, and manifest was obtained from it, so nothing below may use
  // manifest. transfer_ is set only now, which leaves no transfer behind when an earlier step
  // fails.
  transfer_.emplace(Transfer{std::move(*record), std::move(**created), now + TRANSFER_IDLE_LIMIT, challenge_deadline,
                             sender, rv::UpdateState::Receiving});
  co_return rv::ManagementPayload{ack(*transfer_)};
}

platform::runtime::Task<ManagementHost::Answer> ManagementHost::chunk(const rv::ArtifactChunk& chunk,
                                                                      const rv::TransportIdentity& sender) {
  const auto current = transfer(sender, chunk.transfer_id, chunk.manifest_digest);
  if (!current) co_return current.error();
  Transfer& staged = **current;
  // Committed is let through as well, so a chunk sent again after the artifact was validated is
  // judged by append and not turned away as Busy.
  if (staged.state != rv::UpdateState::Receiving && staged.state != rv::UpdateState::Committed) {
    co_return ManagementRejection::Busy;
  }
  auto appending = staged.artifact.append(chunk.sequence, chunk.offset, chunk.data, chunk.chunk_blake3);
  const staging::Outcome outcome = co_await std::move(appending);
  if (outcome) {
    // These four results condemn the transfer: once it is Failed, further chunks and a commit are
    // answered Busy, and only an abort or the deadline makes room for a new one. Other rejections
    // leave the state alone, so the sender can go on.
    switch (*outcome) {
      case ManagementRejection::ArtifactHashMismatch:
      case ManagementRejection::CompressionInvalid:
      case ManagementRejection::StorageFailure:
      case ManagementRejection::SelfTestFailed:
        staged.state = rv::UpdateState::Failed;
        break;
      default:
        break;
    }
    co_return *outcome;
  }
  // Only an accepted chunk extends the idle deadline. The challenge deadline stays, so steady
  // chunks cannot keep a transfer open beyond it.
  staged.expiry = platform::runtime::now() + TRANSFER_IDLE_LIMIT;
  // Committed here means that the artifact is complete and validated, the state that commit
  // requires; no apply request has been published yet.
  if (staged.artifact.validated()) staged.state = rv::UpdateState::Committed;
  co_return rv::ManagementPayload{ack(staged)};
}

// Publishes the signed manifest as the apply request in the inbox; the artifact itself is not part
// of that record.
platform::runtime::Task<ManagementHost::Answer> ManagementHost::commit(const rv::CommitUpdate& commit,
                                                                       const rv::TransportIdentity& sender) {
  const auto current = transfer(sender, commit.transfer_id, commit.manifest_digest);
  if (!current) co_return current.error();
  Transfer& staged = **current;
  if (staged.state != rv::UpdateState::Committed) co_return ManagementRejection::Busy;
  auto publishing = platform::runtime::spawn_blocking(
      [inbox = options_.inbox_directory, request = rv::ApplyRequest{staged.manifest_record.encoded}] {
        return updater_ipc::publish_record(inbox, updater_ipc::APPLY_REQUEST_NAME, request).has_value();
      });
  const auto published = co_await std::move(publishing);
  // The state is still Committed on this path, so a new commit request may try again while the
  // deadlines last.
  if (!published || !*published) co_return ManagementRejection::StorageFailure;
  staged.state = rv::UpdateState::Applying;
  // Both deadlines are replaced because the earlier one decides in transfer and in run. Moving
  // only the idle deadline would let the old challenge deadline cut the wait short.
  staged.challenge_deadline = staged.expiry = platform::runtime::now() + APPLY_LIMIT;
  co_return rv::ManagementPayload{ack(staged)};
}

platform::runtime::Task<ManagementHost::Answer> ManagementHost::abort(const rv::AbortUpdate& abort,
                                                                      const rv::TransportIdentity& sender) {
  const auto current = transfer(sender, abort.transfer_id, abort.manifest_digest);
  if (!current) co_return current.error();
  // The apply request is already published by then, so the transfer can no longer be withdrawn
  // from here.
  if ((*current)->state == rv::UpdateState::Applying) co_return ManagementRejection::Busy;
  (*current)->state = rv::UpdateState::Aborted;
  // Taken before the move below, which empties what current points to.
  const rv::UpdateAck answer = ack(**current);
  // The transfer leaves transfer_ before the removal is awaited, so a failed removal still leaves
  // the host free for a new update.
  Transfer ended = std::move(*transfer_);
  transfer_.reset();
  auto removing = ended.artifact.remove();
  const staging::Outcome removed = co_await std::move(removing);
  last_terminal_ = TerminalOutcome{rv::UpdateState::Aborted, abort.transfer_id, std::nullopt};
  if (removed) co_return *removed;  // the transfer is gone all the same
  co_return rv::ManagementPayload{answer};
}

// Ends the transfer without an answer to anyone; with none present it succeeds.
platform::runtime::Task<VpnResult<void>> ManagementHost::drop_transfer(bool keep_applied) {
  if (!transfer_) co_return VpnResult<void>{};
  Transfer ended = std::move(*transfer_);
  transfer_.reset();
  // On shutdown, the staged files of a transfer whose apply request is out are left in place.
  // Expiry passes false and removes them in that state too.
  if (keep_applied && ended.state == rv::UpdateState::Applying) co_return VpnResult<void>{};
  auto removing = ended.artifact.remove();
  const staging::Outcome removed = co_await std::move(removing);
  if (removed) co_return std::unexpected(host_detail::rejection_error(*removed));
  co_return VpnResult<void>{};
}

// Reports to the helper's inbox which executable is running after an update, signed with the host
// key. It does so only while the helper awaits it.
platform::runtime::Task<VpnResult<void>> ManagementHost::publish_health_receipt() {
  namespace rt = platform::runtime;
  auto asking = options_.root_status();
  const auto status_record = co_await std::move(asking);
  const auto* status = status_record ? std::get_if<rv::RootStatus>(&*status_record) : nullptr;
  // A helper that does not answer, or whose status lacks the transfer id or the nonce, counts as
  // nothing to report, so the host starts normally.
  if (status == nullptr || status->state != rv::ROOT_STATE_AWAITING_HEALTH || !status->transfer_id ||
      !status->health_nonce) {
    co_return VpnResult<void>{};
  }
  auto hashing = rt::spawn_blocking([executable = options_.executable]() -> std::expected<rv::Bytes32, ManagementRejection> {
    auto file = updater_ipc::open_regular(executable);
    if (!file) return std::unexpected(ManagementRejection::StorageFailure);
    struct stat info {};
    // The size comes from the open descriptor, so it belongs to the same file that is hashed. It
    // has to be read before the descriptor is moved into hash_file.
    if (::fstat(file->get(), &info) != 0) return std::unexpected(ManagementRejection::StorageFailure);
    return staging::hash_file(std::move(*file), static_cast<std::uint64_t>(info.st_size));
  });
  const auto digest = co_await std::move(hashing);
  if (!digest) co_return std::unexpected(VpnError::state("background task failed"));
  if (!*digest) co_return std::unexpected(host_detail::rejection_error(digest->error()));
  const auto version = rv::ReleaseVersion::from_str(HOST_RELEASE_VERSION);
  if (!version) co_return std::unexpected(VpnError::state(rv::to_string(version.error())));
  // The signature ties the digest and version to this transfer, this host and the helper's nonce,
  // so a receipt cannot stand for another update.
  const auto receipt = rv::sign_health_receipt(*status->transfer_id, config_.host_identity, *status->health_nonce,
                                               **digest, *version, *key_);
  if (!receipt) co_return std::unexpected(VpnError::state(rv::to_string(receipt.error())));
  auto publishing = rt::spawn_blocking([inbox = options_.inbox_directory, record = rv::UpdateLifecycleRecord{*receipt}] {
    return updater_ipc::publish_record(inbox, updater_ipc::HEALTH_RECEIPT_NAME, record);
  });
  const auto published = co_await std::move(publishing);
  if (!published) co_return std::unexpected(VpnError::state("background task failed"));
  if (!*published) {
    const auto& error = published->error();
    // Only the System kind is reported by its error code; the other kinds are described by their
    // text.
    co_return std::unexpected(error.kind == updater_ipc::IoError::Kind::System ? VpnError::io(error.code)
                                                                                : VpnError::state(error.text));
  }
  co_return VpnResult<void>{};
}

// Takes one admitted request through to its reply. Failures are logged and do not end the loop in
// run.
platform::runtime::Task<void> ManagementHost::handle(receiver::ManagementReceiver& receiver,
                                                     const rv::SignedManagementRequest& request,
                                                     const rv::TransportIdentity& sender) {
  namespace rt = platform::runtime;
  using host_detail::log_rejected;
  const rv::ManagementBody& body = request.body;
  // A request that fails these checks is logged and gets no answer. It also never reaches the
  // replay window, so it cannot use up a sequence there.
  std::optional<rv::ManagementError> failed;
  if (body.domain != rv::ManagementDomain::Message) {
    failed = rv::ManagementErrorKind::InvalidDomain;
  } else if (body.host_identity != config_.host_identity) {
    // The transport named in the body, the actual sender and the signer must be one identity, and
    // that identity must belong to a configured administrator.
    failed = rv::ManagementErrorKind::WrongTarget;
  } else if (body.transport_identity != sender || request.signer != sender.bytes() ||
             std::none_of(config_.administrators.begin(), config_.administrators.end(),
                          [&](const auto& admin) { return admin.transport_identity == sender; })) {
    failed = rv::ManagementErrorKind::UnauthorizedTransport;
  }
  if (failed) {
    log_rejected(sender, rv::to_string(*failed));
    co_return;
  }

  std::optional<rv::SignedManagementRequest> answer;
  auto decision = replay_window_.accept(request);
  if (!decision) {
    // A refusal is signed under the sender's current nonce, which can also show a sender with a
    // stale one what to use. Without such a nonce no answer can be built, and the request is only
    // logged.
    const auto nonce = replay_window_.current_nonce(sender);
    if (!nonce) {
      log_rejected(sender, rv::to_string(decision.error()));
      co_return;
    }
    auto refusal = response(request, rv::Reject{management_rejection(decision.error())}, *nonce);
    if (!refusal) {
      log_rejected(sender, rv::to_string(refusal.error()));
      co_return;
    }
    answer = std::move(*refusal);
  } else if (const auto* repeat = std::get_if<rv::ReplayRepeat>(&*decision)) {
    // A repeated request gets the recorded answer again without going through process, so a commit
    // whose reply was lost is not carried out twice.
    auto stored = rv::codec::decode_signed_request(repeat->response);
    if (!stored) {
      log_rejected(sender, rv::to_string(stored.error()));
      co_return;
    }
    answer = std::move(*stored);
  } else {
    const rv::Bytes32 nonce = std::get<rv::ReplayAccepted>(*decision).boot_nonce;
    auto processing = process(request, sender, nonce);
    const Answer processed = co_await std::move(processing);
    // A rejection is an ordinary signed answer, so it is recorded and repeated in the same way as
    // a success.
    rv::ManagementPayload payload = std::holds_alternative<ManagementRejection>(processed)
                                        ? rv::ManagementPayload{rv::Reject{std::get<ManagementRejection>(processed)}}
                                        : std::get<rv::ManagementPayload>(processed);
    auto built = response(request, std::move(payload), nonce);
    if (!built) {
      log_rejected(sender, rv::to_string(built.error()));
      co_return;
    }
    // Recorded before the reply is sent: if the reply is lost or times out, the same request sent
    // again can still obtain this answer.
    if (auto kept = replay_window_.record_response(request, built->encoded); !kept) {
      log_rejected(sender, rv::to_string(kept.error()));
      co_return;
    }
    answer = std::move(*built);
  }
  // run waits for this call, so the limit keeps a slow reply from holding up further requests and
  // the transfer's deadline. The answer is a local that lives until the wait is over.
  auto replying = rt::timeout(REPLY_LIMIT, receiver.reply(*answer, request, sender));
  const auto replied = co_await std::move(replying);
  if (!replied) {
    VLOG_WARN(host_detail::LOG_TARGET, "management response deadline elapsed", {"error", rt::to_string(replied.error())});
  } else if (!*replied) {
    VLOG_WARN(host_detail::LOG_TARGET, "management response failed", {"error", rv::to_string(replied->error())});
  }
}

platform::runtime::Task<VpnResult<void>> ManagementHost::run(receiver::ManagementReceiver receiver,
                                                             platform::runtime::CancellationToken token) {
  namespace rt = platform::runtime;
  // A transfer does not outlive the process, so staged files found at the start cannot be
  // continued. They are removed before any request is served; a failure ends the run.
  for (const std::string_view name : {staging::ARTIFACT_NAME, staging::CANDIDATE_NAME}) {
    auto removing = staging::remove_if_present(options_.staging_directory / name);
    const staging::Outcome removed = co_await std::move(removing);
    if (removed) co_return std::unexpected(host_detail::rejection_error(*removed));
  }
  auto health = publish_health_receipt();
  // A receipt that is awaited but cannot be published also ends the run before the first request.
  if (auto published = co_await std::move(health); !published) co_return published;

  for (;;) {
    std::optional<receiver::Received> received;
    bool deadline_passed = false;
    if (transfer_) {
      const platform::Instant deadline = std::min(transfer_->expiry, transfer_->challenge_deadline);
      // The index follows the order of the arguments: 0 is cancellation, 1 the deadline, 2 a
      // request. Without a transfer there is no timer and the request has index 1.
      auto waiting = rt::select(token.cancelled(), rt::sleep_until(deadline), receiver.receive());
      auto first = co_await std::move(waiting);
      if (first.index() == 1) deadline_passed = true;
      if (first.index() == 2) received = std::move(std::get<2>(first));
    } else {
      auto waiting = rt::select(token.cancelled(), receiver.receive());
      auto first = co_await std::move(waiting);
      if (first.index() == 1) received = std::move(std::get<1>(first));
    }
    if (deadline_passed) {
      // The id is copied first because drop_transfer resets transfer_.
      const rv::Bytes32 expired = transfer_->id();
      auto dropping = drop_transfer(false);
      if (auto dropped = co_await std::move(dropping); !dropped) co_return dropped;
      last_terminal_ = TerminalOutcome{rv::UpdateState::Failed, expired, ManagementRejection::TimedOut};
      continue;
    }
    const bool lane_ended = received && std::holds_alternative<receiver::LaneEnded>(*received);
    // The deadline has been dealt with above, so an empty received can only mean cancellation
    // here.
    if (!received || lane_ended) {
      // The lane may end during a shutdown, which is handled as a cancellation; at any other time
      // its end is an error for the caller.
      if (lane_ended && !token.is_cancelled()) co_return std::unexpected(VpnError::state("management receiver closed"));
      auto dropping = drop_transfer(true);
      co_return co_await std::move(dropping);
    }
    if (const auto* rejected = std::get_if<receiver::Rejected>(&*received)) {
      VLOG_WARN(host_detail::LOG_TARGET, "management request rejected", {"error", rv::to_string(rejected->error)});
      continue;
    }
    // The reference leads into received, which belongs to this turn of the loop and so lives until
    // handle has finished.
    const auto& admitted = std::get<receiver::Admitted>(*received);
    auto handling = handle(receiver, admitted.request, admitted.sender);
    co_await std::move(handling);
  }
}

}  // namespace mesh_vpn::management::host
