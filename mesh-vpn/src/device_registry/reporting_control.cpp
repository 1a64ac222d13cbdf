/*
 * Turns report statuses and rejections into fixed text; the status form embeds the rejection form.
 */
#include "device_registry/reporting_control.hpp"

namespace mesh_vpn::device_registry {

std::string_view to_string(ReportRejection rejection) {
  switch (rejection) {
    case ReportRejection::Capacity: return "Capacity";
    case ReportRejection::IdentityOwnership: return "IdentityOwnership";
    case ReportRejection::InvalidMetadata: return "InvalidMetadata";
    case ReportRejection::UnknownHost: return "UnknownHost";
    case ReportRejection::Other: return "Other";
  }
  // Reached only by a value outside the enumerators.
  return "Other";
}

std::string to_string(const ReportStatus& status) {
  switch (status.kind) {
    case ReportStatus::Kind::Available: return "Available";
    case ReportStatus::Kind::Unavailable: return "Unavailable";
    case ReportStatus::Kind::Rejected: break;
  }
  // A Rejected status built without a reason prints Rejected(Other) instead of reading an empty
  // optional.
  return "Rejected(" + std::string(to_string(status.rejection.value_or(ReportRejection::Other))) + ")";
}

}  // namespace mesh_vpn::device_registry
