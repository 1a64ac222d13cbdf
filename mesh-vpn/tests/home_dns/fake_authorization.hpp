#pragma once
// A device's Home authorization as the tests drive it: live until its expiry, renewable and
// revocable, with the Home mDNS scope the test gives it. Its live wait keeps the order the
// real one keeps at every wake-up: revocation, renewal, the expiry reached, then the
// operation.

#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/runtime/cancellation.hpp"
#include "platform/runtime/notify.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/runtime/select.hpp"
#include "platform/runtime/time.hpp"
#include "userspace_gateway/home_dns/authorization.hpp"

namespace mesh_vpn::userspace_gateway::home_dns::testing {

// The DNS observations begun and finished on a test authorization (shared by its copies).
struct ObservationLog {
  std::mutex lock;
  std::size_t begun = 0;
  bool refuse = false;  // begin fails, as an exhausted counter would
  std::vector<home::HomeDnsObservedResult> finished;
};

class FakeObservation final : public DnsQueryObservation {
 public:
  explicit FakeObservation(std::shared_ptr<ObservationLog> log) : log_(std::move(log)) {}
  VpnResult<void> finish(const home::HomeDnsObservedResult& result) override {
    if (auto valid = result.validate(); !valid) return valid;
    std::lock_guard guard(log_->lock);
    log_->finished.push_back(result);
    return {};
  }

 private:
  std::shared_ptr<ObservationLog> log_;
};

class FakeAuthorization final : public DnsAuthorization {
 public:
  explicit FakeAuthorization(platform::Instant expires_at) : expires_at_(expires_at) {}

  void renew(platform::Instant expires_at) {
    expires_at_ = expires_at;
    changed_.notify_waiters();
  }
  void revoke() { revoked_.cancel(); }
  void set_mdns_scope(std::shared_ptr<const home_mdns::HomeMdnsScope> scope) { mdns_scope_ = std::move(scope); }

  VpnResult<void> ensure_live() const override {
    if (revoked_.is_cancelled() || !(platform::runtime::now() < expires_at_)) {
      return std::unexpected(VpnError::home_readmission_required());
    }
    return {};
  }

  platform::runtime::Task<VpnResult<void>> wait_live(platform::runtime::Task<VpnResult<void>> operation) const override {
    return wait(this, std::move(operation));
  }

  std::shared_ptr<const home_mdns::HomeMdnsScope> mdns_scope() const override { return mdns_scope_; }

  VpnResult<std::unique_ptr<DnsQueryObservation>> begin_dns_observation(DnsQueryTransport) const override {
    if (auto live = ensure_live(); !live) return std::unexpected(std::move(live.error()));
    std::lock_guard guard(observations_->lock);
    if (observations_->refuse) return std::unexpected(VpnError::state("Home DNS observation counter is exhausted"));
    ++observations_->begun;
    return std::make_unique<FakeObservation>(observations_);
  }
  ObservationLog& observations() const { return *observations_; }

 private:
  static platform::runtime::Task<VpnResult<void>> wait(const FakeAuthorization* self,
                                                       platform::runtime::Task<VpnResult<void>> operation) {
    namespace rt = platform::runtime;
    for (;;) {
      auto changed = self->changed_.notified();
      changed.enable();
      const platform::Instant deadline = self->expires_at_;
      if (self->revoked_.is_cancelled() || !(rt::now() < deadline)) {
        co_return std::unexpected(VpnError::home_readmission_required());
      }
      auto revoked = self->revoked_.cancelled();
      auto timer = rt::sleep_until(deadline);
      auto woke = co_await rt::select_in_order(std::move(revoked), std::move(changed), operation, std::move(timer));
      if (self->revoked_.is_cancelled()) co_return std::unexpected(VpnError::home_readmission_required());
      if (woke.index() != 2) continue;  // a renewal or the expiry: the next pass decides
      if (!(rt::now() < deadline) && !(deadline < self->expires_at_)) {
        co_return std::unexpected(VpnError::home_readmission_required());
      }
      co_return std::move(std::get<2>(woke));
    }
  }

  platform::Instant expires_at_;
  platform::runtime::CancellationToken revoked_;
  platform::runtime::Notify changed_;
  std::shared_ptr<const home_mdns::HomeMdnsScope> mdns_scope_;
  std::shared_ptr<ObservationLog> observations_ = std::make_shared<ObservationLog>();
};

}  // namespace mesh_vpn::userspace_gateway::home_dns::testing
