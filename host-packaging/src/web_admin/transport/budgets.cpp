#include "web_admin/transport/budgets.hpp"

#include "web_admin/authentication.hpp"

namespace vantorel_host::web_admin::transport {

namespace budgets_detail {

std::optional<platform::runtime::SemaphorePermit> try_take(const platform::runtime::Semaphore& budget) {
  auto permit = budget.try_acquire();
  if (!permit) return std::nullopt;
  return std::move(*permit);
}

}  // namespace budgets_detail

ConnectionBudgets::ConnectionBudgets()
    : loopback_connections_(CONNECTIONS_PER_KIND),
      lan_connections_(CONNECTIONS_PER_KIND),
      loopback_live_(LIVE_STREAMS_PER_KIND),
      lan_live_(LIVE_STREAMS_PER_KIND) {}

std::optional<platform::runtime::SemaphorePermit> ConnectionBudgets::admit_connection(
    const platform::net::IpAddr& peer) const {
  return budgets_detail::try_take(is_loopback_peer(peer) ? loopback_connections_ : lan_connections_);
}

std::optional<platform::runtime::SemaphorePermit> ConnectionBudgets::admit_live(const platform::net::IpAddr& peer) const {
  return budgets_detail::try_take(is_loopback_peer(peer) ? loopback_live_ : lan_live_);
}

}  // namespace vantorel_host::web_admin::transport
