#pragma once
// A device's Home authorization as the tests drive it: live until its expiry, renewable and
// revocable, with the Home mDNS scope the test gives it. Its live wait keeps the order the
// real one keeps at every wake-up: revocation, renewal, the expiry reached, then the
// operation.

#include <memory>
#include <optional>

#include "platform/runtime/cancellation.hpp"
#include "platform/runtime/notify.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/runtime/select.hpp"
#include "platform/runtime/time.hpp"
#include "userspace_gateway/home_dns/authorization.hpp"

namespace mesh_vpn::userspace_gateway::home_dns::testing {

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
};

}  // namespace mesh_vpn::userspace_gateway::home_dns::testing
