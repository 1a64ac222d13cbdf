#pragma once
// What session preparation hands to the tray and the tray to the worker.

#include <filesystem>
#include <memory>

#include "daemon/administration.hpp"
#include "daemon/listener.hpp"
#include "daemon/state_lock.hpp"
#include "mesh_vpn/config.hpp"

namespace vantorel_host::daemon {

struct Host {
  mesh_vpn::config::AppConfig config;          // validated
  std::filesystem::path administration_directory;  // absolute
  std::unique_ptr<PreparedAdministration> prepared;
  Listener listener;  // bound and listening, not yet accepting
  std::filesystem::path configuration_directory = {};  // absolute; holds "dns.toml"
  StateLock state_lock = {};  // held until the host goes
};

}  // namespace vantorel_host::daemon
