#pragma once
// The client role's Home internet access as the status shows it: not reported, available, or
// refused because the host allows its home network only.

#include <optional>
#include <shared_mutex>

#include "mesh_vpn/home_types.hpp"

namespace mesh_vpn::telemetry::home_client {

class HomeClientState {
 public:
  // Whether the stored access changed (the caller notifies when it did).
  bool set_internet(home::HomeInternetAccess access);
  void reset();
  std::optional<home::HomeInternetAccess> internet() const;

 private:
  mutable std::shared_mutex lock_;
  std::optional<home::HomeInternetAccess> internet_;  // none: not reported
};

}  // namespace mesh_vpn::telemetry::home_client
