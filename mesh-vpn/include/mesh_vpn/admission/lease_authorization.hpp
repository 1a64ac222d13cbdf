#pragma once
// What a Home lease needs of the Home authorization it holds: the admission it was granted,
// cancellation when the lease is revoked or removed, and a refresh when the lease is
// renewed. The Home authorization handle implements it.

#include <memory>

#include "mesh_vpn/error.hpp"
#include "mesh_vpn/home/admission.hpp"

namespace mesh_vpn::admission {

class LeaseAuthorization {
 public:
  virtual ~LeaseAuthorization() = default;

  // The granted admission, fixed when the authorization was made.
  virtual const home::HomeAdmission& admission() const noexcept = 0;
  // Cancels the authorization for good: every wait on it ends.
  virtual void cancel() noexcept = 0;
  // Moves the authorization's own expiry to now + 60 s; fails when it is no longer live.
  virtual VpnResult<void> refresh() = 0;
};

using LeaseAuthorizationRef = std::shared_ptr<LeaseAuthorization>;

}  // namespace mesh_vpn::admission
