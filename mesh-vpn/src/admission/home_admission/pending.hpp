#pragma once
// A Home admission between preparation and commit: the new lease is built whole but not
// published, its authorization inactive; dropped uncommitted, the authorization is cancelled
// for good and the lease's address goes back with the lease. The commit check makes sure
// nothing the preparation relied on has changed meanwhile.

#include <optional>
#include <variant>

#include "admission/gateway_admission.hpp"
#include "admission/home_admission/password_step.hpp"
#include "admission/home_admission/transaction.hpp"
#include "home_authorization/authorization.hpp"
#include "mesh_vpn/home/host_policy.hpp"

namespace mesh_vpn::admission::home_admission {

inline constexpr std::string_view ADDRESS_CAPACITY_TEXT = "Home address capacity is exhausted";
inline constexpr std::string_view COMMIT_CHANGED_TEXT = "Home admission predecessor or policy changed";

class PendingHomeAdmission {
 public:
  PendingHomeAdmission(HomeTransaction transaction, home_authorization::AuthenticatedEndpoint endpoint,
                       ClientLeaseHandle lease, ClientLeaseHandle predecessor)
      : transaction_(std::move(transaction)),
        endpoint_(std::move(endpoint)),
        lease_(std::move(lease)),
        predecessor_(std::move(predecessor)) {}
  PendingHomeAdmission(PendingHomeAdmission&& other) noexcept = default;
  PendingHomeAdmission& operator=(PendingHomeAdmission&&) = delete;
  ~PendingHomeAdmission();

  const std::string& identity() const noexcept { return transaction_.identity(); }
  const home_authorization::AuthenticatedEndpoint& endpoint() const noexcept { return endpoint_; }
  const ClientLeaseHandle& lease() const noexcept { return lease_; }
  // The lease a Replace takes over, or null.
  const ClientLeaseHandle& predecessor() const noexcept { return predecessor_; }
  // The committer published the lease: dropping it no longer withdraws the authorization.
  void mark_committed() noexcept { committed_ = true; }

 private:
  HomeTransaction transaction_;
  home_authorization::AuthenticatedEndpoint endpoint_;
  ClientLeaseHandle lease_;
  ClientLeaseHandle predecessor_;
  bool committed_ = false;
};

using LeaseBuildOutcome = std::variant<PendingHomeAdmission, HomeRefusal>;

// What a fresh lease is built from. The request carries no password any more.
struct FreshLease {
  home::HostHomePolicy policy;
  home::HomeConnectRequest request;
  home_authorization::AuthenticatedEndpoint endpoint;
  std::optional<PasswordCredential> credential;
  ClientLeaseHandle predecessor;  // from session matching: a Replace from a fresh endpoint
};

// Builds the new lease under the identity's transaction: the derived policy, the lowest free
// address (AddressCapacity when none), a random session id and an inactive authorization.
platform::runtime::Task<VpnResult<LeaseBuildOutcome>> build_home_lease(GatewayAdmission& admission,
                                                                       HomeTransaction transaction,
                                                                       FreshLease fresh);

// Whether the lease may still be admitted: a password lease needs the verifier that issued
// its credential and password access on, any other lease its identity on the allowed list.
platform::runtime::Task<bool> lease_access_permitted(GatewayAdmission& admission, ClientLeaseHandle lease);

// The identity's current lease is the pending admission's predecessor (none when it has none).
bool predecessor_matches(const LeaseMaps& maps, const PendingHomeAdmission& pending);

// VpnError::Security "Home admission predecessor or policy changed" when access, the host
// policy's generation or the identity's current lease changed since preparation.
platform::runtime::Task<VpnResult<void>> check_home_commit(GatewayAdmission& admission,
                                                           const PendingHomeAdmission& pending,
                                                           home::HomePolicyGeneration generation);

}  // namespace mesh_vpn::admission::home_admission
