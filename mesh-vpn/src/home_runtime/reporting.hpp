#pragma once
// The channel on which the host report publishes what the maker's service answered about the
// host's devices, and on which an enrollment waits for its device to be confirmed. The host
// report itself belongs to the backend; this is the narrow side both meet on.

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <variant>

#include "platform/runtime/watch.hpp"

namespace mesh_vpn::home_runtime {

// Why the service refused a report.
enum class ReportRejection : std::uint8_t {
  Capacity,
  IdentityOwnership,
  InvalidMetadata,
  UnknownHost,
  Other
};

struct ReportRejected {
  ReportRejection rejection = ReportRejection::Other;
  friend bool operator==(const ReportRejected&, const ReportRejected&) = default;
};
struct ReportAvailable {  // the service answered with the identities it allows
  friend bool operator==(const ReportAvailable&, const ReportAvailable&) = default;
};
struct ReportUnavailable {  // the report failed without a refusal
  friend bool operator==(const ReportUnavailable&, const ReportUnavailable&) = default;
};
using ReportStatus = std::variant<ReportRejected, ReportAvailable, ReportUnavailable>;

// "Available", "Unavailable" or "Rejected(<rejection>)", as the log lines write it.
std::string to_string(const ReportStatus& status);

struct ReportObservation {
  std::uint64_t revision = 0;     // the device registry revision the report was made from
  std::set<std::string> allowed;  // identity texts the service allows
  ReportStatus status = ReportUnavailable{};
  bool pending_relays = false;
};

class HostReportingControl {
 public:
  HostReportingControl()
      : sender_(platform::runtime::watch::channel<std::optional<ReportObservation>>(std::nullopt).first) {}

  // Replaces the held observation and wakes every watcher.
  void publish(ReportObservation observation) { sender_.send_replace(std::move(observation)); }
  // A watcher that has seen the observation of this moment.
  platform::runtime::watch::Receiver<std::optional<ReportObservation>> subscribe() const {
    return sender_.subscribe();
  }

 private:
  platform::runtime::watch::Sender<std::optional<ReportObservation>> sender_;
};

}  // namespace mesh_vpn::home_runtime
