/*
 * Answers a presence probe by sending its nonce in one UDP datagram to the address and port the
 * probe names, once the sender's lease has passed the checks. process_home_presence first awaits
 * authorize and sends only on its success. authorize goes from the sender's lease to its session
 * and liveness, then to the approved networks, and last to take_slot. The times of earlier answers
 * are shared by concurrent probes, so take_slot reads and changes them under lock_. The slot is
 * taken before the send, so a send that fails still uses up the interval.
 */
#include "service/home/presence.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "mesh_vpn/identity.hpp"
#include "platform/log.hpp"
#include "platform/net/sockaddr.hpp"
#include "platform/runtime/time.hpp"
#include "service/home/admission.hpp"

namespace mesh_vpn::service::home {

namespace rt = platform::runtime;

namespace presence_detail {

constexpr std::string_view TARGET = "mesh_vpn::service::home";

VpnError not_authorized() { return VpnError::security(std::string(PRESENCE_NOT_AUTHORIZED_TEXT)); }

VpnError last_os_error() { return VpnError::io(std::error_code(errno, std::generic_category())); }

// One datagram from an unbound IPv4 socket; the socket lives only for this answer.
VpnResult<void> send_nonce(const platform::net::SocketAddr& target, const mesh_vpn::home::HomePresenceNonce& nonce) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(last_os_error());
  const auto native = platform::net::to_native(target);
  const auto& bytes = nonce.bytes();
  const ssize_t sent = ::sendto(fd, bytes.data(), bytes.size(), 0, native.get(), native.length);
  VpnResult<void> result;
  // The error is read from errno before the close, which may overwrite it.
  if (sent < 0) result = std::unexpected(last_os_error());
  ::close(fd);
  return result;
}

}  // namespace presence_detail

VpnResult<void> HomePresence::take_slot(const admission::ClientLeaseHandle& lease) {
  const platform::Instant now = rt::now();
  const std::lock_guard hold(lock_);
  // Dropping the entries of ended leases on each call keeps the list from growing with every lease
  // ever served.
  std::erase_if(answered_, [](const auto& entry) { return entry.first.expired(); });
  for (auto& [entry, at] : answered_) {
    if (entry.lock() != lease) continue;
    // With an answer at 0 ms, a probe at 499 ms is refused and one at 500 ms passes and starts the
    // next interval. A refusal leaves the stored time alone, so repeated early probes do not
    // lengthen the wait.
    if (now - at < PRESENCE_INTERVAL) return std::unexpected(VpnError::security(std::string(PRESENCE_RATE_TEXT)));
    at = now;
    return {};
  }
  answered_.emplace_back(lease, now);
  return {};
}

rt::Task<VpnResult<void>> HomePresence::authorize(std::string sender, control::home::HomePresenceProbe probe) {
  namespace detail = presence_detail;
  auto looking = admission_->by_identity(sender);
  const admission::ClientLeaseHandle lease = co_await std::move(looking);
  const auto* authorization = lease ? lease->authorization() : nullptr;
  if (authorization == nullptr || authorization->admission().session_id != probe.session_id) {
    co_return std::unexpected(detail::not_authorized());
  }
  if (auto live = authorization->ensure_live(); !live) co_return live;
  {
    auto maps = co_await admission_->leases().read();
    const admission::ClientLeaseHandle* current = maps->current(sender);
    // The lease was found before this wait for the maps and may have been replaced or have run out
    // meanwhile. Comparing handles also refuses a newer lease of the same sender, which a check of
    // the identity alone would let through.
    if (current == nullptr || *current != lease || !lease->is_active_at(admission_->now_milliseconds())) {
      co_return std::unexpected(VpnError::security(std::string(LEASE_NOT_CURRENT_TEXT)));
    }
    // Asked a second time because the authorization can end while the coroutine waits for the
    // maps.
    if (auto live = authorization->ensure_live(); !live) co_return live;
  }
  {
    auto policy = co_await admission_->home().host_policy.read();
    const bool inside = policy->has_value() &&
                        std::any_of((*policy)->approved_networks.begin(), (*policy)->approved_networks.end(),
                                    [&](const platform::net::IpNet& network) { return network.contains(probe.address); });
    // A host without a policy refuses just as it does for an address outside its networks, and
    // with the same text.
    if (!inside) co_return std::unexpected(detail::not_authorized());
  }
  // Comes last so that a probe refused by an earlier check does not use up the lease's interval.
  co_return take_slot(lease);
}

rt::Task<VpnResult<void>> process_home_presence(HomePresence& presence, std::string sender,
                                                control::home::HomePresenceProbe probe) {
  namespace detail = presence_detail;
  // Built first because sender is moved into authorize on the next line.
  const std::string label = identity::identity_label(sender);
  auto authorizing = presence.authorize(std::move(sender), probe);
  auto authorized = co_await std::move(authorizing);
  if (!authorized) {
    VLOG_INFO(detail::TARGET, "Home presence probe refused", {"identity", label},
              {"error", to_string(authorized.error())});
    co_return authorized;
  }
  if (auto sent = detail::send_nonce(platform::net::SocketAddr{probe.address, probe.port}, probe.nonce); !sent) {
    co_return sent;
  }
  VLOG_INFO(detail::TARGET, "Home presence probe answered", {"identity", label});
  co_return VpnResult<void>();
}

}  // namespace mesh_vpn::service::home
