#pragma once
// Connection and live-stream budgets shared by both administration listeners; a peer's
// address alone picks the budget (loopback or LAN). Permits are only ever tried, so a full
// budget never stalls accepting.

#include <cstddef>
#include <optional>

#include "platform/net/ip.hpp"
#include "platform/runtime/semaphore.hpp"

namespace vantorel_host::web_admin::transport {

inline constexpr std::size_t CONNECTIONS_PER_KIND = 16;
inline constexpr std::size_t LIVE_STREAMS_PER_KIND = 8;

class ConnectionBudgets {
 public:
  ConnectionBudgets();

  std::optional<platform::runtime::SemaphorePermit> admit_connection(const platform::net::IpAddr& peer) const;
  std::optional<platform::runtime::SemaphorePermit> admit_live(const platform::net::IpAddr& peer) const;

 private:
  platform::runtime::Semaphore loopback_connections_;
  platform::runtime::Semaphore lan_connections_;
  platform::runtime::Semaphore loopback_live_;
  platform::runtime::Semaphore lan_live_;
};

}  // namespace vantorel_host::web_admin::transport
