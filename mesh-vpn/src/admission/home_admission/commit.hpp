#pragma once
// The commit of a prepared Home admission: everything the preparation relied on is checked
// again, the predecessor's Home sends are drained, and under the lease table's write lock
// the predecessor goes, the new authorization becomes active and the new lease current.

#include "admission/home_admission/pending.hpp"
#include "admission/home_admission/session_matching.hpp"

namespace mesh_vpn::admission::home_admission {

inline constexpr std::string_view CHANGED_WHILE_PREPARING_TEXT = "Home admission changed while preparing";

// The granted admission, or an error; on success the pending admission is marked committed.
// A failure after the predecessor was drained also removes the predecessor when it is still
// its identity's current lease: a drained lease can carry no Home traffic.
platform::runtime::Task<VpnResult<home::HomeAdmission>> commit_home_admission(GatewayAdmission& admission,
                                                                              PendingHomeAdmission& pending,
                                                                              const HomeEndpointCheck& pool);

}  // namespace mesh_vpn::admission::home_admission
