#pragma once
// The channel on which the host report publishes what the maker's service said about the
// host's devices, and on which a device's enrollment waits for the service to allow it.
// Only the latest observation is kept.

#include <cstdint>
#include <optional>
#include <set>
#include <string>

#include "platform/runtime/watch.hpp"

namespace mesh_vpn::mesh::host_reporting {

enum class ReportRejection : std::uint8_t { IdentityOwnership, InvalidMetadata, UnknownHost, Other };

std::string_view to_string(ReportRejection rejection);

struct ReportStatus {
  enum class Kind : std::uint8_t { Rejected, Available, Unavailable };
  Kind kind = Kind::Unavailable;
  std::optional<ReportRejection> rejection;  // with Rejected
  friend bool operator==(const ReportStatus&, const ReportStatus&) = default;
};

struct ReportObservation {
  std::uint64_t revision = 0;          // the registry revision the report was made from
  std::set<std::string> allowed;       // identity texts the service allows
  ReportStatus status;
  bool pending_relays = false;
  friend bool operator==(const ReportObservation&, const ReportObservation&) = default;
};

class HostReportingControl {
 public:
  HostReportingControl() : sender_(platform::runtime::watch::channel<std::optional<ReportObservation>>(std::nullopt).first) {}

  // Replaces the held observation and wakes every watcher.
  void publish(ReportObservation observation) { sender_.send_replace(std::move(observation)); }
  platform::runtime::watch::Receiver<std::optional<ReportObservation>> subscribe() const { return sender_.subscribe(); }

 private:
  platform::runtime::watch::Sender<std::optional<ReportObservation>> sender_;
};

}  // namespace mesh_vpn::mesh::host_reporting
