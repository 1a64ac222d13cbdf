/*
 * Builds the live dispatcher for the receive host by forwarding one call to the template.
 */
#include "network/receiver/live/staging.hpp"

#include "korvane_client_lib/network/receiver/host.hpp"

namespace korvane_client_lib::network::receiver::live {

LiveDispatch<ClassifiedPacket> start_live_dispatch(const std::shared_ptr<ReceiveHost>& engine,
                                                   platform::runtime::watch::Receiver<bool> closed,
                                                   StagingOptions options) {
  // The explicit template argument matters: a plain call would choose this overload again.
  return start_live_dispatch<ReceiveHost>(engine, std::move(closed), options);
}

}  // namespace korvane_client_lib::network::receiver::live
