#pragma once
// The host report: while a linked Home host runs, it tells the maker's service which devices
// are paired (its display name and every registration of the device registry) and publishes
// the identities the service allows on the host reporting control, where a new device's
// enrollment waits for them. A report is made at once, again 60 s after an accepted answer,
// sooner while relays are pending, after failures with a growing delay, at once when the
// registry changes and within 5 s of a lease change.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "mesh/host_reporting/reporter.hpp"
#include "device_registry/reporting_control.hpp"
#include "platform/runtime/cancellation.hpp"
#include "platform/runtime/watch.hpp"
#include "relay_lib/device_registry/host_device_registry.hpp"

namespace mesh_vpn::telemetry {
class Telemetry;
}

namespace mesh_vpn::mesh::host_reporting {

using device_registry::HostReportingControl;
using device_registry::ReportObservation;
using device_registry::ReportRejection;
using device_registry::ReportStatus;

inline constexpr std::size_t REPORT_MAX_CLIENTS = 128;
inline constexpr std::chrono::seconds REPORT_FIRST_DELAY{5};
inline constexpr std::chrono::seconds REPORT_MAX_DELAY{60};
inline constexpr std::chrono::seconds REPORT_INTERVAL{60};
inline constexpr std::chrono::seconds LEASE_CHANGE_DELAY{5};

// The service's refusal texts that name a refusal kind, compared whole.
inline constexpr std::string_view DETAIL_IDENTITY_OWNERSHIP = "identity is already assigned to another host or account";
inline constexpr std::string_view DETAIL_DUPLICATE_IDENTITIES = "approved device identities must be unique";
inline constexpr std::string_view DETAIL_HOST_NOT_FOUND = "host not found";

using Registrations = std::vector<relay_lib::device_registry::DeviceRegistration>;

// {"display_name":...,"approved_clients":[{"identity":...,"name":...},...]}
VpnResult<std::string> encode_host_metadata(std::string_view display_name, const Registrations& registrations);

struct HostPolicy {
  std::vector<std::string> allowed;  // in the answer's order
  bool pending_relays = false;
};
// The accepted answer's two members (others are ignored); none when they are missing or of
// another type.
std::optional<HostPolicy> decode_host_policy(std::string_view body);
// The `detail` of an error answer with exactly that one member.
std::optional<std::string> decode_host_error(std::string_view body);

struct ReportFailure {
  VpnError error;
  std::optional<ReportRejection> rejection;
};

struct ReportOutcome {
  enum class Kind : std::uint8_t { Failed, RegistryChanged, AcceptedPending, Accepted };
  Kind kind = Kind::Failed;
  std::optional<VpnError> error;  // with Failed
};

// One exchange with the service for these registrations.
platform::runtime::Task<std::expected<HostPolicy, ReportFailure>> report_approved_clients(const HostReporter& reporter,
                                                                                         Registrations registrations);
// One report from the registry's snapshot: publishes the observation while the registry
// still has the revision the report was made from, and sets or clears the status state's
// unrecognised-host mark.
platform::runtime::Task<ReportOutcome> refresh_policy(const HostReporter& reporter, telemetry::Telemetry& telemetry);

using ReportStep = std::function<platform::runtime::Task<ReportOutcome>()>;

// The schedule of the report task around one report step; ends without error when the token
// is cancelled, with "Vantorel reporting change channel closed" or "Vantorel device registry
// change channel closed" when a change signal closes.
platform::runtime::Task<VpnResult<void>> run_reports(ReportStep step,
                                                     platform::runtime::watch::Receiver<std::uint64_t> registry_revisions,
                                                     platform::runtime::watch::Receiver<std::uint64_t> lease_versions,
                                                     platform::runtime::CancellationToken token);

// The report task of one service run (lease_versions: the gateway admission's lease-change
// signal).
platform::runtime::Task<VpnResult<void>> run(const HostReporter& reporter,
                                             platform::runtime::watch::Receiver<std::uint64_t> lease_versions,
                                             platform::runtime::CancellationToken token,
                                             std::shared_ptr<telemetry::Telemetry> telemetry);

}  // namespace mesh_vpn::mesh::host_reporting
