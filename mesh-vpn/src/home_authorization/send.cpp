// Taking and draining the send lock of a Home authorization.

#include "home_authorization/authorization.hpp"
#include "platform/runtime/select.hpp"

namespace mesh_vpn::home_authorization {

platform::runtime::Task<void> HomeAuthorizationHandle::drain() const { return drain_record(record_); }

platform::runtime::Task<VpnResult<HomeSendGuard>> HomeAuthorizationHandle::begin_send() const {
  return begin_send_on(*this);
}

platform::runtime::Task<void> HomeAuthorizationHandle::drain_record(std::shared_ptr<HomeAuthorization> record) {
  // Cancelled first, so no guard can be taken any more and every send in flight ends at its
  // next wake-up; the exclusive hold then comes once the last guard is gone.
  record->cancellation_.cancel();
  auto exclusive = record->send_lock_.write();
  platform::runtime::RwLock::Hold hold = co_await exclusive;
  hold.release();
}

platform::runtime::Task<VpnResult<HomeSendGuard>> HomeAuthorizationHandle::begin_send_on(
    HomeAuthorizationHandle handle) {
  namespace rt = platform::runtime;
  if (auto live = handle.ensure_live(); !live) co_return std::unexpected(std::move(live.error()));
  const HomeAuthorization& record = *handle.record_;
  std::optional<rt::RwLock::Hold> hold = record.send_lock_.try_read();
  if (!hold) {
    auto cancelled = record.cancellation_.cancelled();
    auto shared = record.send_lock_.read();
    auto first = co_await rt::select_in_order(std::move(cancelled), std::move(shared));
    if (first.index() == 0) co_return std::unexpected(VpnError::home_readmission_required());
    hold.emplace(std::move(std::get<1>(first)));
  }
  // A cancellation that came with the hold wins; the hold goes back with the error.
  if (auto live = handle.ensure_live(); !live) co_return std::unexpected(std::move(live.error()));
  co_return HomeSendGuard(handle, std::move(*hold));
}

}  // namespace mesh_vpn::home_authorization
