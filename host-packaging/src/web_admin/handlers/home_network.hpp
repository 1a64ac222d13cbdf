#pragma once
// The Home network of the host: GET "/api/home-network" lists the connections the owner can
// choose from, POST "/api/home-network" detects the network again (on a chosen connection or
// automatically) and applies it, and the watcher refreshes it after every change of the
// machine's interfaces, starting the service again when it should run. Detection and the
// interface changes stay behind `HomeNetwork`, which the program wires and tests script.

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/runtime/task.hpp"
#include "web_admin/administration.hpp"
#include "web_admin/handlers/settings.hpp"
#include "web_admin/http.hpp"

namespace vantorel_host::web_admin::home_network {

struct Connection {
  std::string interface;  // the interface's name, such as en0
  std::string name;       // its display name when it has one, else the interface's name
};

class HomeNetwork {
 public:
  virtual ~HomeNetwork() = default;
  // The usable candidates in the inventory's order. Blocking. The error reads "Home network
  // setup failed: " and the reason.
  virtual std::expected<std::vector<Connection>, std::string> connections() = 0;
  // The confirmed configuration with the Home policy detected again on `interface` (or
  // automatically), keeping its generation when nothing but the generation differs, and
  // checked. Blocking. Unreadable: the confirmed configuration; else the error's text.
  struct DetectError {
    bool unreadable = false;
    std::string text;
  };
  virtual std::expected<std::shared_ptr<const settings::Prepared>, DetectError> detect(
      std::optional<std::string> interface) = 0;
  // The confirmed configuration with its Home policy refreshed. Blocking.
  virtual std::expected<std::shared_ptr<const settings::Prepared>, DetectError> refresh() = 0;
  // Completes at the next relevant change of the interfaces (several pending together count
  // once); an error ends the watcher.
  virtual platform::runtime::Task<std::expected<void, std::string>> next_change() = 0;
};

platform::runtime::Task<Response> show(std::shared_ptr<Administration> administration, Request request);
platform::runtime::Task<Response> update(std::shared_ptr<Administration> administration, Request request);

// Runs until the interface changes cannot be followed (their error) or the host-action lock
// closes at shutdown.
platform::runtime::Task<std::string> watch(std::shared_ptr<Administration> administration);

}  // namespace vantorel_host::web_admin::home_network
