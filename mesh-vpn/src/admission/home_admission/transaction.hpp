#pragma once
// The per-identity Home admission transaction: every Home admission of one identity holds its
// identity's gate from the access checks to the commit (or until it is abandoned), so a
// second request of the identity waits for the first. The map keeps a gate only while an
// admission of its identity is registered.

#include <memory>
#include <string>

#include "admission/gateway_admission.hpp"
#include "platform/runtime/semaphore.hpp"
#include "platform/runtime/task.hpp"

namespace mesh_vpn::admission::home_admission {

// One admission's registration with its identity's gate; dropping it unregisters, and the
// last registration takes the gate out of the map.
class TransactionRegistration {
 public:
  TransactionRegistration(std::shared_ptr<TransactionMap> map, std::string identity) noexcept
      : map_(std::move(map)), identity_(std::move(identity)) {}
  TransactionRegistration(TransactionRegistration&& other) noexcept = default;
  TransactionRegistration& operator=(TransactionRegistration&&) = delete;
  ~TransactionRegistration();

  const std::string& identity() const noexcept { return identity_; }

 private:
  std::shared_ptr<TransactionMap> map_;
  std::string identity_;
};

// A registration and the hold of its gate. Dropping it unregisters first, then releases the
// gate to the next admission of the identity.
class HomeTransaction {
 public:
  HomeTransaction(TransactionRegistration registration, platform::runtime::SemaphorePermit hold) noexcept
      : hold_(std::move(hold)), registration_(std::move(registration)) {}
  HomeTransaction(HomeTransaction&&) noexcept = default;
  HomeTransaction& operator=(HomeTransaction&&) = delete;

  const std::string& identity() const noexcept { return registration_.identity(); }

 private:
  // Members go in reverse order: the registration first, then the hold.
  platform::runtime::SemaphorePermit hold_;
  TransactionRegistration registration_;
};

// Joins the identity's gate and waits for it; VpnError::State "Home admission state is
// unavailable" when the identity's registrations cannot be counted any more.
platform::runtime::Task<VpnResult<HomeTransaction>> join_transaction(HomeAdmissionState& state,
                                                                     std::string identity);

// The number of identities with a gate (the tests' view of the map).
std::size_t transaction_gate_count(const HomeAdmissionState& state);

}  // namespace mesh_vpn::admission::home_admission
