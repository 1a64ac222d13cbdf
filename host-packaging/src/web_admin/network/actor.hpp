#pragma once
// The LAN actor: the one task that applies LAN administration changes, binds the LAN socket,
// prepares TLS and runs the HTTPS listener, reporting through the runtime's snapshot.

#include <expected>
#include <memory>
#include <string>

#include "platform/runtime/task.hpp"
#include "web_admin/network/settings.hpp"

namespace vantorel_host::web_admin {
class Administration;
}

namespace vantorel_host::web_admin::network {

// Applies the saved choice, then serves changes until the runtime's stop or the change
// channel closes. A listener that stops is reported in the snapshot; loopback administration
// goes on regardless.
platform::runtime::Task<std::expected<void, std::string>> run_actor(std::shared_ptr<Administration> administration);

}  // namespace vantorel_host::web_admin::network
