#pragma once
// The Home host's state that outlives one run of the VPN service: the device registry, the
// pairing host, the access-password and file-sharing settings, the host report's channel and
// the status state. Each run attaches itself (its gateway admission and verified account
// link), which installs the pairing committer and starts the session's enrollment and
// registry watch; a guard detaches it when the run ends. Between runs the runtime still
// answers the administration, but pairing and Home admission are refused.
//
// Lock order: the attachment mutex before the status state's locks; the pairing host's
// locks are never taken together with the attachment mutex.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "admission/gateway_admission.hpp"
#include "device_registry/registry.hpp"
#include "device_registry/reporting_control.hpp"
#include "home_runtime/admin_records.hpp"
#include "mesh/host_reporting/reporter.hpp"
#include "mesh_vpn/config.hpp"
#include "mesh_vpn/error.hpp"
#include "mesh_vpn/home/access_password.hpp"
#include "mesh_vpn/home_types.hpp"
#include "mesh_vpn/pairing/host.hpp"
#include "platform/clock.hpp"
#include "platform/runtime/cancellation.hpp"
#include "platform/runtime/join_set.hpp"
#include "platform/runtime/semaphore.hpp"
#include "platform/runtime/task.hpp"
#include "platform/runtime/watch.hpp"
#include "platform/uuid.hpp"
#include "telemetry/telemetry.hpp"

namespace mesh_vpn::home_runtime {

inline constexpr std::string_view LOG_TARGET = "mesh_vpn::home_runtime";
inline constexpr std::string_view PASSWORD_LOG_TARGET = "mesh_vpn::home_runtime::password_access";
inline constexpr std::string_view FILE_SHARING_LOG_TARGET = "mesh_vpn::home_runtime::file_sharing";
inline constexpr std::string_view STATE_DIRECTORY_RELATIVE_TEXT = "Home host state directory must be absolute";
inline constexpr std::string_view GATEWAY_MODE_TEXT = "Home host runtime requires gateway mode";
inline constexpr std::string_view NO_HOME_NETWORK_TEXT =
    "No home network was detected. Connect this computer to your home Wi-Fi or Ethernet, then start the host again.";
inline constexpr std::string_view REGISTRY_CHANNEL_CLOSED_TEXT = "Vantorel device registry change channel closed";
// Fewer Unicode scalar values than this are refused.
inline constexpr std::size_t ACCESS_PASSWORD_MIN_CHARS = 12;

using admission::GatewayAdmission;
using device_registry::DeviceRegistration;

// What the runtime knows of the attached service run.
struct Attachment {
  std::filesystem::path identity_path;
  std::optional<config::VantorelHostConfig> vantorel;
  std::shared_ptr<GatewayAdmission> admission;
  // The configuration's host id when the saved account binding was verified for it.
  std::optional<platform::uuid::Uuid> account_host_id;
};

struct HomePairingInvitation {
  std::string text;  // unpadded URL-safe base64 of the invitation
  platform::Duration lifetime = pairing::INVITATION_LIFETIME;
  pairing::PairInvitationId invitation_id;
};

class HomeHostRuntime;

// The worker set of one service run: the tasks it started, each ending in its result.
using WorkerSet = platform::runtime::JoinSet<VpnResult<void>>;

// What attach hands the run: consumed by spawn, which starts the enrollment and the
// registry watch.
class HomeHostSession {
 public:
  HomeHostSession(std::shared_ptr<HomeHostRuntime> runtime, pairing::CommitReceiver commits,
                  std::shared_ptr<GatewayAdmission> admission)
      : runtime_(std::move(runtime)), commits_(std::move(commits)), admission_(std::move(admission)) {}

  void spawn(WorkerSet& workers, const platform::runtime::CancellationToken& token) &&;

 private:
  std::shared_ptr<HomeHostRuntime> runtime_;
  pairing::CommitReceiver commits_;
  std::shared_ptr<GatewayAdmission> admission_;
};

// Detaches the runtime when dropped.
class HomeHostDetach {
 public:
  explicit HomeHostDetach(std::shared_ptr<HomeHostRuntime> runtime) : runtime_(std::move(runtime)) {}
  HomeHostDetach(HomeHostDetach&&) noexcept = default;
  HomeHostDetach& operator=(HomeHostDetach&&) = delete;
  HomeHostDetach(const HomeHostDetach&) = delete;
  ~HomeHostDetach();

 private:
  std::shared_ptr<HomeHostRuntime> runtime_;
};

class HomeHostRuntime : public std::enable_shared_from_this<HomeHostRuntime> {
  struct Private {};

 public:
  // Reads the registry and both settings files of the state directory. The clock is the
  // pairing host's; it must outlive the runtime.
  static VpnResult<std::shared_ptr<HomeHostRuntime>> load(const std::filesystem::path& state_directory,
                                                          std::string host_identity,
                                                          std::shared_ptr<telemetry::Telemetry> status,
                                                          mesh::host_reporting::ReporterTransport reporter_transport,
                                                          const platform::Clock& clock = platform::system_clock());

  HomeHostRuntime(Private, std::filesystem::path state_directory, std::string host_identity,
                  std::shared_ptr<telemetry::Telemetry> status,
                  mesh::host_reporting::ReporterTransport reporter_transport,
                  std::shared_ptr<device_registry::DeviceRegistry> registry,
                  std::shared_ptr<admission::HomePasswordAccess> password_access,
                  platform::runtime::watch::Sender<bool> file_sharing, const platform::Clock& clock);
  HomeHostRuntime(const HomeHostRuntime&) = delete;
  HomeHostRuntime& operator=(const HomeHostRuntime&) = delete;

  // --- runs ---

  // Never fails; an unreadable account binding is logged and leaves the run unlinked.
  HomeHostSession attach(std::shared_ptr<GatewayAdmission> admission, const config::AppConfig& config);
  std::optional<Attachment> attachment() const;
  // The configuration Home devices are admitted with: the registry's confirmed devices are
  // the allowed list, whatever the file said.
  VpnResult<config::AppConfig> admission_config(config::AppConfig config) const;
  // Why no Home device may be admitted now, or nothing.
  std::optional<home::HomeAccessDenial> admission_denial() const;

  // --- the administration's device pairing ---

  std::expected<HomePairingInvitation, HomePairingError> create_invitation();
  std::expected<void, HomePairingError> cancel(const pairing::PairInvitationId& invitation_id);
  std::expected<pairing::PairingSnapshot, HomePairingError> decide(const pairing::PairSessionId& pair_id,
                                                                    const pairing::OwnerDecision& decision);

  // --- the allowed-device list ---

  // Installs the confirmed devices, and `pending` when given, as the admission's allowed
  // list, again until the registry did not change meanwhile. False when the registry no
  // longer holds that very pending registration (nothing installed then).
  platform::runtime::Task<VpnResult<bool>> apply_whitelist(std::shared_ptr<GatewayAdmission> admission,
                                                           std::optional<DeviceRegistration> pending);
  // apply_whitelist without a pending device, under the registry lock.
  platform::runtime::Task<VpnResult<bool>> synchronize_whitelist(std::shared_ptr<GatewayAdmission> admission);

  // --- the administration's views and settings ---

  HomePasswordAccessState password_access_status() const;
  platform::runtime::Task<std::vector<HostDevice>> devices();
  platform::runtime::Task<std::expected<void, HomePairingError>> remove_device(std::string identity);
  platform::runtime::Task<std::expected<void, HomePasswordAccessError>> set_access_password(
      std::optional<home::HomeAccessPassword> password);
  platform::runtime::Task<VpnResult<void>> set_file_sharing(bool enabled);
  bool file_sharing() const { return file_sharing_.borrow(); }
  platform::runtime::watch::Receiver<bool> file_sharing_changes() const { return file_sharing_.subscribe(); }

  // --- parts ---

  const std::filesystem::path& state_directory() const { return state_directory_; }
  const std::string& host_identity() const { return host_identity_; }
  const std::shared_ptr<pairing::PairingHost>& pairing() const { return pairing_; }
  const std::shared_ptr<device_registry::DeviceRegistry>& registry() const { return registry_; }
  const std::shared_ptr<device_registry::HostReportingControl>& reporting() const { return reporting_; }
  const std::shared_ptr<telemetry::Telemetry>& status() const { return status_; }
  const std::shared_ptr<admission::HomePasswordAccess>& password_access() const { return password_access_; }
  const mesh::host_reporting::ReporterTransport& reporter_transport() const { return reporter_transport_; }
  // Held by the enrollment while it changes the registry and by every allowed-list rebuild.
  const std::shared_ptr<platform::runtime::Semaphore>& registry_lock() const { return registry_lock_; }

 private:
  friend class HomeHostDetach;
  void detach();
  // The run's host id was verified against the saved binding, and the service has not
  // answered since that it does not know the host.
  bool account_linked(const Attachment& attachment) const;

  const std::filesystem::path state_directory_;
  const std::string host_identity_;
  const std::shared_ptr<telemetry::Telemetry> status_;
  const mesh::host_reporting::ReporterTransport reporter_transport_;
  const std::shared_ptr<device_registry::DeviceRegistry> registry_;
  const std::shared_ptr<admission::HomePasswordAccess> password_access_;
  const std::shared_ptr<pairing::PairingHost> pairing_;
  const std::shared_ptr<device_registry::HostReportingControl> reporting_;
  platform::runtime::watch::Sender<bool> file_sharing_;

  mutable std::mutex attachment_lock_;
  std::optional<Attachment> attachment_;

  const std::shared_ptr<platform::runtime::Semaphore> registry_lock_ =
      std::make_shared<platform::runtime::Semaphore>(1);
  platform::runtime::Semaphore password_lock_{1};
  platform::runtime::Semaphore sharing_lock_{1};
};

// The registry watch of an attached run: the allowed list follows every registry change,
// and the status follows registry and pairing changes, until the token is cancelled.
platform::runtime::Task<VpnResult<void>> watch_registry(std::shared_ptr<HomeHostRuntime> runtime,
                                                        std::shared_ptr<GatewayAdmission> admission,
                                                        platform::runtime::CancellationToken token);

}  // namespace mesh_vpn::home_runtime
