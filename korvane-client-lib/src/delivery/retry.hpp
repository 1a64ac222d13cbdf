#pragma once
// One pass of the retry loop over the pending messages: gives up the ones queued 120 s ago
// or more, and tries each one that is due once, as a fresh routed block, settling every
// claimed attempt whatever happens. It never waits for acknowledgements.

#include <memory>

#include "korvane_client_lib/delivery/delivery_host.hpp"
#include "platform/runtime/task.hpp"

namespace korvane_client_lib::delivery {

platform::runtime::Task<void> retry_pending_messages(std::shared_ptr<DeliveryHost> host);

}  // namespace korvane_client_lib::delivery
