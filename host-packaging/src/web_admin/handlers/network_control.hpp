#pragma once
// GET and POST "/api/network": the LAN administration's state as the page shows it, and a
// change of the owner's choice handed to the LAN actor under the host-action lock.

#include <memory>

#include <nlohmann/json.hpp>

#include "platform/runtime/task.hpp"
#include "web_admin/administration.hpp"
#include "web_admin/http.hpp"

namespace vantorel_host::web_admin::network_control {

// The LAN snapshot flattened, with the port, the LAN address of the page and the firewall
// note (present exactly while the listener is active).
nlohmann::ordered_json view(const network::Snapshot& snapshot, std::uint16_t port);

platform::runtime::Task<Response> status(std::shared_ptr<Administration> administration, Request request);
platform::runtime::Task<Response> change(std::shared_ptr<Administration> administration, Request request);

}  // namespace vantorel_host::web_admin::network_control
