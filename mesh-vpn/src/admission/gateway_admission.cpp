/*
 * Sets up the gateway's lease state and serves its lookups, renewals and the owner's changes to
 * who may connect. A lookup copies a handle out under the table's read lock, tests expiry without
 * the lock, and takes the write lock only to remove a dead entry. Renewal works on the entry
 * itself under the read lock, while the password and allowlist changes sweep the table under the
 * write lock. Paths that take entries out finish by signalling, which wakes the tasks that follow
 * the table.
 */
#include "admission/gateway_admission.hpp"

#include <algorithm>
#include <chrono>

#include "mesh_vpn/peer_access.hpp"
#include "platform/log.hpp"

namespace mesh_vpn::admission {

namespace gateway_admission_detail {

constexpr std::string_view TARGET = "mesh_vpn::admission";

VpnResult<void> refused(std::string_view text) {
  return std::unexpected(VpnError::security(std::string(text)));
}
VpnResult<void> failed(VpnError error) {
  return std::unexpected(std::move(error));
}

// Enforcement is off only when all three conditions hold: a plain gateway, whitelist_enabled false
// and a configured password. With no password, for example, the list is enforced even though
// whitelist_enabled is false.
std::shared_ptr<const AccessController> initial_controller(const config::AppConfig& config,
                                                           bool plain_gateway,
                                                           const HomePasswordAccess& password_access) {
  // Only a plain gateway with an access password may admit devices outside the list.
  const bool enforce = !(plain_gateway && !config.whitelist_enabled && password_access.configured());
  return peer_access::access_controller(enforce, config.whitelist);
}

}  // namespace gateway_admission_detail

HomeSharingSignals::HomeSharingSignals()
    : sender_(platform::runtime::watch::channel<std::uint64_t>(0).first) {}

std::optional<SharingLease> SharingLease::current(const LeaseEntry& entry) {
  const auto& home = entry.lease().home;
  if (!home) return std::nullopt;
  return SharingLease{entry.lease().identity, home, home->sharing_hidden()};
}

// Members are initialised in declaration order, not in the order written here. The controller
// reads the member password_access_, since the parameter has been moved from by then, and leases_
// needs address_pool_ built; keep both declared before their users. password_access must not be
// null.
GatewayAdmission::GatewayAdmission(const config::AppConfig& config, bool plain_gateway,
                                   std::shared_ptr<pairing::PairingHost> pairing,
                                   std::shared_ptr<HomePasswordAccess> password_access,
                                   const platform::Clock& clock)
    : home_(config.vantorel ? std::optional<std::string>(config.vantorel->display_name) : std::nullopt,
            config.home_host),
      clock_(&clock),
      epoch_(clock.now()),
      pairing_(std::move(pairing)),
      password_access_(std::move(password_access)),
      lease_versions_(platform::runtime::watch::channel<std::uint64_t>(0).first),
      access_controller_(
          gateway_admission_detail::initial_controller(config, plain_gateway, *password_access_)),
      leases_(LeaseMaps(address_pool_)),
      plain_gateway_(plain_gateway),
      host_access_(config.host_access) {}

std::shared_ptr<GatewayAdmission> GatewayAdmission::assemble(
    const config::AppConfig& config, bool plain_gateway, std::shared_ptr<pairing::PairingHost> pairing,
    std::shared_ptr<HomePasswordAccess> password_access, const platform::Clock& clock) {
  return std::shared_ptr<GatewayAdmission>(
      new GatewayAdmission(config, plain_gateway, std::move(pairing), std::move(password_access), clock));
}

// Whole milliseconds since construction: 1999.6 ms reads as 1999. A clock standing before the
// epoch gives 0, because a negative count cast to unsigned would become a huge time, and the upper
// cap is LEASE_CLOCK_MAX_MS.
std::uint64_t GatewayAdmission::now_milliseconds() const {
  const platform::Duration since = clock_->now() - epoch_;
  if (since.count() <= 0) return 0;
  const auto milliseconds = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  return std::min(static_cast<std::uint64_t>(milliseconds), LEASE_CLOCK_MAX_MS);
}

void GatewayAdmission::notify_lease_change() {
  lease_changed_.notify_one();
  home_.sharing.bump();
  lease_versions_.send_modify([](std::uint64_t& version) { ++version; });
}

void GatewayAdmission::observe_sharing_renewal(HomeLease& home, std::string_view, bool previous_hidden,
                                               std::uint64_t directory_revision, bool hidden) {
  // With revision 6 delivered, a report of 4 marks a resend and bumps even if the hidden flag is
  // unchanged; a report of 6 or 7 bumps only on a changed flag. The mark is set before the bump so
  // that whoever wakes finds it.
  if (directory_revision < home.delivered_directory_revision()) {
    home.mark_directory_resend();
    home_.sharing.bump();
  } else if (hidden != previous_hidden) {
    home_.sharing.bump();
  }
}

platform::runtime::Task<ClientLeaseHandle> GatewayAdmission::by_identity(std::string identity) {
  ClientLeaseHandle entry;
  {
    auto maps = co_await leases_.read();
    // The found pointer leads into the table, so the handle is copied before the lock goes. The
    // block must end before live_or_removed, which may wait for the write lock on the same table.
    if (const ClientLeaseHandle* found = maps->current(identity)) entry = *found;
  }
  co_return co_await live_or_removed(std::move(entry));
}

platform::runtime::Task<ClientLeaseHandle> GatewayAdmission::by_ip(platform::net::IpAddr address) {
  ClientLeaseHandle entry;
  {
    auto maps = co_await leases_.read();
    if (const ClientLeaseHandle* found = maps->owner(address)) entry = *found;
  }
  co_return co_await live_or_removed(std::move(entry));
}

platform::runtime::Task<ClientLeaseHandle> GatewayAdmission::live_or_removed(ClientLeaseHandle entry) {
  if (!entry) co_return nullptr;
  const std::uint64_t now = now_milliseconds();
  if (entry->is_active_at(now)) co_return entry;
  co_await remove_expired_entry(entry, now);
  co_return nullptr;
}

platform::runtime::Task<void> GatewayAdmission::remove_expired_entry(ClientLeaseHandle entry,
                                                                     std::uint64_t t) {
  auto maps = co_await leases_.write();
  // A renewal that made the lease alive meanwhile keeps it.
  if (!entry->remove_if_expired_at(t)) co_return;
  maps->remove_entry(entry);
  notify_lease_change();
}

platform::runtime::Task<VpnResult<void>> GatewayAdmission::refresh_if_current(ClientLeaseHandle lease) {
  auto maps = co_await leases_.read();
  // The read lock keeps writers out, so the lease cannot be removed between the two tests. A lease
  // that is not current is never renewed, because the second test is then skipped.
  if (!maps->is_current(*lease) || !lease->renew_at(now_milliseconds())) {
    co_return gateway_admission_detail::refused(LEASE_EXPIRED_TEXT);
  }
  if (const HomeAuthorizationHandle* authorization = lease->authorization()) co_return authorization->refresh();
  co_return VpnResult<void>();
}

platform::runtime::Task<std::optional<SharingLease>> GatewayAdmission::sharing_lease(std::string identity) {
  const ClientLeaseHandle entry = co_await by_identity(std::move(identity));
  if (!entry) co_return std::nullopt;
  co_return SharingLease::current(*entry);
}

platform::runtime::Task<void> GatewayAdmission::revoke_password_leases() {
  std::size_t disconnected = 0;
  {
    auto maps = co_await leases_.write();
    // Handles are gathered first because remove_entry changes the table the loop reads.
    std::vector<ClientLeaseHandle> leases;
    for (const std::string& identity : maps->password_identities()) {
      if (const ClientLeaseHandle* found = maps->current(identity)) leases.push_back(*found);
    }
    for (const ClientLeaseHandle& lease : leases) maps->remove_entry(lease);
    disconnected = leases.size();
  }
  if (disconnected == 0) co_return;
  VLOG_INFO(gateway_admission_detail::TARGET,
            "Home password clients disconnected because password access changed",
            {"disconnected", disconnected});
  notify_lease_change();
}

platform::runtime::Task<VpnResult<void>> GatewayAdmission::update_whitelist(
    bool enforce, std::vector<std::string> identities) {
  if (!enforce && (!plain_gateway_ || !password_access_->configured())) {
    co_return gateway_admission_detail::refused("Device allowlist cannot be disabled");
  }
  auto normalized = peer_access::normalize_whitelist(identities);
  if (!normalized) co_return gateway_admission_detail::failed(std::move(normalized.error()));
  const std::shared_ptr<const AccessController> controller =
      peer_access::access_controller(enforce, std::move(*normalized));

  // Both locks are held to the end, in the documented order, so no admission holding the
  // controller can add a lease under the old list after the sweep.
  auto current_controller = co_await access_controller_.write();
  auto maps = co_await leases_.write();
  *current_controller = controller;
  // Home leases admitted with the access password follow the password, not the list.
  std::vector<ClientLeaseHandle> ended;
  for (const auto& [identity, lease] : maps->by_identity()) {
    if (!lease->admitted_with_password() && !controller->pub_key_allowed(identity)) ended.push_back(lease);
  }
  for (const ClientLeaseHandle& lease : ended) {
    // The revocation is what a forwarding decision sees when it has already passed the table check
    // and released the lock.
    lease->revoke();
    maps->remove_entry(lease);
  }
  // Signals even when no lease ended.
  notify_lease_change();
  co_return VpnResult<void>();
}

home::HomeInternetAccess GatewayAdmission::home_internet_access() const {
  if (host_access_ == config::HostAccessMode::LanOnly) {
    return home::HomeInternetAccess::refused(home::HomeInternetRefusal::HostLanOnly);
  }
  return home::HomeInternetAccess::available();
}

}  // namespace mesh_vpn::admission
