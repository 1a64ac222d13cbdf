#pragma once
// The channel on which the host report publishes what the maker's service answered about the
// host's devices, and on which a device's enrollment waits for the service to allow it. Only
// the latest observation is kept; a new subscription counts the current one as seen.

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "platform/runtime/watch.hpp"

namespace mesh_vpn::device_registry {

// Why the service refused a report.
enum class ReportRejection : std::uint8_t { Capacity, IdentityOwnership, InvalidMetadata, UnknownHost, Other };

std::string_view to_string(ReportRejection rejection);

struct ReportStatus {
  enum class Kind : std::uint8_t { Rejected, Available, Unavailable };
  Kind kind = Kind::Unavailable;
  std::optional<ReportRejection> rejection;  // with Rejected

  static ReportStatus available() { return {Kind::Available, std::nullopt}; }
  static ReportStatus unavailable() { return {Kind::Unavailable, std::nullopt}; }
  static ReportStatus rejected(ReportRejection why) { return {Kind::Rejected, why}; }
  friend bool operator==(const ReportStatus&, const ReportStatus&) = default;
};

// "Available", "Unavailable" or "Rejected(<rejection>)", as log lines write it.
std::string to_string(const ReportStatus& status);

struct ReportObservation {
  std::uint64_t revision = 0;     // the registry revision the report was made from
  std::set<std::string> allowed;  // identity texts the service allows
  ReportStatus status;
  bool pending_relays = false;
  friend bool operator==(const ReportObservation&, const ReportObservation&) = default;
};

class HostReportingControl {
 public:
  HostReportingControl()
      : sender_(platform::runtime::watch::channel<std::optional<ReportObservation>>(std::nullopt).first) {}

  // Replaces the held observation and wakes every watcher.
  void publish(ReportObservation observation) { sender_.send_replace(std::move(observation)); }
  platform::runtime::watch::Receiver<std::optional<ReportObservation>> subscribe() const {
    return sender_.subscribe();
  }

 private:
  platform::runtime::watch::Sender<std::optional<ReportObservation>> sender_;
};

}  // namespace mesh_vpn::device_registry
