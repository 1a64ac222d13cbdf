#pragma once
// The account-linking task: keeps asking the maker's service for a registration request
// addressed to the host, runs one pass of the conversation for each, and hands each
// completed link to the administration through the shared control. It runs on the backend
// runtime from the controller's enable_vantorel_pairing until its token is cancelled.

#include <functional>
#include <memory>

#include "host_pairing/control.hpp"
#include "platform/runtime/cancellation.hpp"

namespace mesh_vpn::host_pairing {

inline constexpr platform::Duration PASS_FIRST_DELAY = std::chrono::seconds(1);
inline constexpr platform::Duration PASS_MAX_DELAY = std::chrono::seconds(30);

using LinkPass = std::function<platform::runtime::Task<VpnResult<LinkOutcome>>()>;

// The loop around one pass: failures wait 1, 2, 4, ... 30 s (the token ends a wait), a
// pass with nothing to link is followed by the next at once, a completed link is stored for
// the administration and the pairing display removed. Ends without error when the token is
// cancelled (the pending request cleared); with an error only when that bookkeeping fails.
platform::runtime::Task<VpnResult<void>> run_passes(HostPairingControl& control, LinkPass pass,
                                                    platform::runtime::CancellationToken token, ChangeNotifier notify);

// The task: builds the service's client from the environment and runs the loop with
// HostPairingControl::link_request; an end with an error is logged as "Vantorel
// registration API stopped" and the listener notified.
platform::runtime::Task<void> run(std::shared_ptr<HostPairingControl> control,
                                  platform::runtime::CancellationToken token, relay_lib::crypto::SigningKey key,
                                  config::AppConfig config, ChangeNotifier notify);
// The same with a client the caller built.
platform::runtime::Task<void> run_with_client(std::shared_ptr<HostPairingControl> control, VpnResult<api::Client> client,
                                              platform::runtime::CancellationToken token,
                                              relay_lib::crypto::SigningKey key, config::AppConfig config,
                                              ChangeNotifier notify);

}  // namespace mesh_vpn::host_pairing
