#pragma once
// The management host: lets the host's administrators update it over the relay mesh. It
// admits their signed requests through the receiver, answers each once (a retransmission
// gets the stored answer) with a response signed by the host key, carries out at most one
// update transfer at a time (begin, chunks, commit, abort, resume) with the staging of the
// artifact, hands a finished update to the root updater, and at its start proves a freshly
// applied update healthy. On this platform an info request is refused as unsupported and
// the root updater's status is never available, so a begin-update is refused with
// HelperUnavailable; tests give the host a root status of their own.

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <variant>

#include "management/receiver.hpp"
#include "management/staging.hpp"
#include "management/updater_ipc.hpp"
#include "mesh_vpn/error.hpp"
#include "platform/clock.hpp"
#include "platform/runtime/cancellation.hpp"
#include "relay_lib/crypto/keys.hpp"
#include "relay_lib/vpn_management/replay_window.hpp"

namespace mesh_vpn::management::host {

namespace rv = relay_lib::vpn_management;
using rv::ManagementRejection;

inline constexpr platform::Duration TRANSFER_IDLE_LIMIT = std::chrono::seconds(300);
inline constexpr platform::Duration CHALLENGE_LIMIT = std::chrono::seconds(600);
inline constexpr platform::Duration APPLY_LIMIT = std::chrono::seconds(600);
inline constexpr platform::Duration REPLY_LIMIT = std::chrono::seconds(10);
inline constexpr std::string_view HOST_RELEASE_VERSION = "0.2.30";

struct Options {
  std::filesystem::path staging_directory{staging::STAGING_DIRECTORY};
  std::filesystem::path inbox_directory{updater_ipc::INBOX_DIRECTORY};
  std::function<platform::runtime::Task<updater_ipc::IoResult<rv::UpdateLifecycleRecord>>()> root_status =
      updater_ipc::root_status;
  // The running executable, hashed for the health receipt.
  std::filesystem::path executable{"/proc/self/exe"};
};

// The one update in progress.
struct Transfer {
  rv::SignedManagementRequest manifest_record;
  staging::StagedArtifact artifact;
  platform::Instant expiry{};
  platform::Instant challenge_deadline{};
  rv::TransportIdentity transport;
  rv::UpdateState state = rv::UpdateState::Receiving;

  const rv::Bytes32& id() const { return manifest_record.body.request_id; }
};

// How the last transfer that expired or was aborted ended.
struct TerminalOutcome {
  rv::UpdateState state = rv::UpdateState::Failed;
  rv::Bytes32 transfer_id{};
  std::optional<ManagementRejection> rejection;
};

rv::UpdateAck ack(const Transfer& transfer);
ManagementRejection management_rejection(const rv::ManagementError& error);

class ManagementHost {
 public:
  // WrongTarget when the configured host identity is not the signing key's.
  static std::expected<ManagementHost, rv::ManagementError> create(rv::ValidatedVpnHostManagementConfig config,
                                                                   std::shared_ptr<const relay_lib::crypto::SigningKey> key,
                                                                   Options options = {});

  // Serves the receiver until the token is cancelled; an error ends the service's run.
  platform::runtime::Task<VpnResult<void>> run(receiver::ManagementReceiver receiver,
                                               platform::runtime::CancellationToken token);

  using Answer = std::variant<rv::ManagementPayload, ManagementRejection>;
  platform::runtime::Task<Answer> process(const rv::SignedManagementRequest& request, const rv::TransportIdentity& sender,
                                          const rv::Bytes32& boot_nonce);
  std::expected<rv::SignedManagementRequest, rv::ManagementError> response(const rv::SignedManagementRequest& request,
                                                                          rv::ManagementPayload payload,
                                                                          const rv::Bytes32& boot_nonce) const;
  std::expected<Transfer*, ManagementRejection> transfer(const rv::TransportIdentity& sender,
                                                        const rv::Bytes32& transfer_id,
                                                        const rv::Bytes32& manifest_digest);

  const std::optional<Transfer>& current_transfer() const { return transfer_; }
  const std::optional<TerminalOutcome>& last_terminal() const { return last_terminal_; }
  rv::RequestReplayWindow& replay_window() { return replay_window_; }

 private:
  ManagementHost(rv::ValidatedVpnHostManagementConfig config, std::shared_ptr<const relay_lib::crypto::SigningKey> key,
                 Options options)
      : config_(std::move(config)), key_(std::move(key)), options_(std::move(options)) {}

  platform::runtime::Task<Answer> begin(const rv::BeginUpdate& begin, const rv::TransportIdentity& sender,
                                        const rv::Bytes32& boot_nonce);
  platform::runtime::Task<Answer> chunk(const rv::ArtifactChunk& chunk, const rv::TransportIdentity& sender);
  platform::runtime::Task<Answer> commit(const rv::CommitUpdate& commit, const rv::TransportIdentity& sender);
  platform::runtime::Task<Answer> abort(const rv::AbortUpdate& abort, const rv::TransportIdentity& sender);
  platform::runtime::Task<VpnResult<void>> publish_health_receipt();
  platform::runtime::Task<void> handle(receiver::ManagementReceiver& receiver, const rv::SignedManagementRequest& request,
                                       const rv::TransportIdentity& sender);
  // Takes the transfer out and removes its files; the run's error when that fails.
  platform::runtime::Task<VpnResult<void>> drop_transfer(bool keep_applied);

  rv::ValidatedVpnHostManagementConfig config_;
  std::shared_ptr<const relay_lib::crypto::SigningKey> key_;
  Options options_;
  std::optional<Transfer> transfer_;
  rv::RequestReplayWindow replay_window_;
  std::optional<TerminalOutcome> last_terminal_;
};

}  // namespace mesh_vpn::management::host
