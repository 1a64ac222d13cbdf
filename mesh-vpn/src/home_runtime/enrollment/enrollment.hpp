#pragma once
// Enrollment of a paired device: the committer that takes an approved pairing from the pairing
// host, records the device in the registry as unconfirmed, waits for the maker's service to
// confirm it through the host report, lets it into the allowed-device list and only then marks
// it confirmed. Every failure after the device was recorded withdraws it again, so the registry
// and the allowed-device list never keep a device the service did not confirm.

#include <functional>
#include <memory>
#include <optional>

#include "device_registry/registry.hpp"
#include "device_registry/reporting_control.hpp"
#include "mesh_vpn/error.hpp"
#include "mesh_vpn/pairing/host.hpp"
#include "platform/runtime/cancellation.hpp"
#include "platform/runtime/semaphore.hpp"
#include "platform/runtime/task.hpp"

namespace mesh_vpn::home_runtime {

using device_registry::HostReportingControl;
using device_registry::ReportObservation;
using device_registry::ReportRejection;
using device_registry::ReportStatus;

}  // namespace mesh_vpn::home_runtime

namespace mesh_vpn::home_runtime::enrollment {

inline constexpr std::string_view LOG_TARGET = "mesh_vpn::home_runtime::enrollment";

// What an enrollment needs of the admission's allowed-device list.
class DeviceAllowlist {
 public:
  virtual ~DeviceAllowlist() = default;
  // Installs the confirmed devices and `pending`; false when the registry no longer holds that
  // very registration.
  virtual platform::runtime::Task<VpnResult<bool>> apply_whitelist(
      device_registry::DeviceRegistration pending) = 0;
  // Rebuilds the list from the confirmed registrations alone.
  virtual platform::runtime::Task<VpnResult<void>> synchronize_whitelist() = 0;
};

// The parts of the Home host runtime an enrollment works with.
struct EnrollmentContext {
  std::shared_ptr<pairing::PairingHost> pairing;
  std::shared_ptr<device_registry::DeviceRegistry> registry;
  std::shared_ptr<HostReportingControl> reporting;
  std::shared_ptr<DeviceAllowlist> allowlist;
  // Held from before the device enters the allowed list until its confirmation is written, so
  // the registry watch cannot rebuild the list in between.
  std::shared_ptr<platform::runtime::Semaphore> allowlist_lock;
  // RegistrationUnavailable while the runtime is detached, AccountNotLinked while the host is
  // not linked (or the service did not recognise its link); none when enrollment may go on.
  std::function<std::optional<pairing::EnrollmentFailure>()> precheck;
  std::function<void()> notify_now;
};

// Takes pair ids from the commit channel one at a time until cancelled or the channel closes.
platform::runtime::Task<void> run(EnrollmentContext context, pairing::CommitReceiver commits,
                                  platform::runtime::CancellationToken token);

// Enrolls the device of one begun commit and reports the result to the pairing host.
platform::runtime::Task<void> start(EnrollmentContext context, platform::runtime::CancellationToken token,
                                    pairing::PairSessionId pair_id, pairing::PairingCommit commit);

}  // namespace mesh_vpn::home_runtime::enrollment
