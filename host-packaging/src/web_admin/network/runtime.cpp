#include "web_admin/network/runtime.hpp"

#include <string>

namespace vantorel_host::web_admin::network {

bool Runtime::permits(const platform::net::IpAddr& peer) const {
  if (peer == platform::net::IpAddr::v4(127, 0, 0, 1)) return true;
  std::lock_guard guard(lock_);
  return lan_ && peer.is_v4() && lan_->allowed.contains(peer);
}

bool Runtime::valid_host(std::string_view host) const {
  const auto suffix = ":" + std::to_string(port_);
  if (host == "127.0.0.1" + suffix || host == "localhost" + suffix) return true;
  std::lock_guard guard(lock_);
  return lan_ && host == platform::net::to_string(lan_->address) + suffix;
}

std::optional<LanAdministration> Runtime::lan() const {
  std::lock_guard guard(lock_);
  return lan_;
}

void Runtime::publish(std::optional<LanAdministration> lan) {
  std::lock_guard guard(lock_);
  lan_ = lan;
}

}  // namespace vantorel_host::web_admin::network
