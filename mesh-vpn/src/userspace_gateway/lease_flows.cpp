#include "userspace_gateway/lease_flows.hpp"

#include <utility>

namespace mesh_vpn::userspace_gateway {

platform::runtime::Task<std::optional<LeasePlace>> LeaseFlows::take_place(fair_share::Opening opening) {
  LeasePlace place;
  if (shared_places) {
    auto taking = shared_places->take(1, fair_share::Hold::Flow, std::move(opening));
    auto taken = co_await std::move(taking);
    if (!taken) co_return std::nullopt;
    place.shared = std::move(*taken);
    co_return place;
  }
  if (place_bound == NO_PLACES) co_return place;
  auto permit = places.try_acquire();
  if (!permit) {
    // The lease's flows hold every place: a flow whose device connection gave way ends at
    // once, so the wait is short unless the device churns connections (a SYN flood).
    VLOG_LIMITED_BY(lines.waits, platform::log::Level::Warn, log_target,
                    "device holds as many host connections as its lease allows; new flow waits",
                    {"device", platform::net::to_string(device)}, {"bound", place_bound});
    auto acquiring = places.acquire();
    auto acquired = co_await std::move(acquiring);
    if (!acquired) co_return std::nullopt;
    place.own = std::move(*acquired);
    co_return place;
  }
  place.own = std::move(*permit);
  co_return place;
}

}  // namespace mesh_vpn::userspace_gateway
