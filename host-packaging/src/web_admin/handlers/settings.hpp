#pragma once
// The owner's network settings: the DNS server overrides (POST "/api/dns"), the host name
// (POST "/api/host-name") and the LAN/Internet access choice (POST "/api/access"). Every change
// goes through apply_settings: nothing happens when nothing changed; otherwise the settings
// are saved, confirmed, announced, and a running service is restarted with them within 90
// seconds. The host configuration itself stays behind `HostSettings`, which the program wires
// to the confirmed configuration and "dns.toml".

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/net/ip.hpp"
#include "platform/runtime/task.hpp"
#include "web_admin/administration.hpp"
#include "web_admin/http.hpp"

namespace vantorel_host::web_admin::settings {

inline constexpr auto RESTART_DEADLINE = std::chrono::seconds(90);
inline constexpr std::size_t HOST_NAME_MAX_BYTES = 48;

enum class HostAccess : std::uint8_t { LanOnly, Internet };

// What one request changes; the rest of the configuration stays as confirmed.
struct Change {
  std::optional<std::vector<platform::net::IpAddr>> dns_servers = std::nullopt;
  std::optional<HostAccess> host_access = std::nullopt;
  std::optional<std::string> host_name = std::nullopt;
};

// A complete new host configuration, opaque to the handlers.
class Prepared {
 public:
  virtual ~Prepared() = default;
};

class HostSettings {
 public:
  enum class PrepareError : std::uint8_t { Unreadable, Refused };

  virtual ~HostSettings() = default;
  // A copy of the confirmed configuration with `change` laid over it (a host name also
  // renames the Home policy and the account section) and checked as a whole.
  virtual std::expected<std::shared_ptr<const Prepared>, PrepareError> prepare(const Change& change) = 0;
  // Whether the settings equal the confirmed ones (DNS servers in order, access, Home policy,
  // and the host name when one is given); none when the confirmed configuration is unreadable.
  virtual std::optional<bool> unchanged(const Prepared& prepared, const std::optional<std::string>& host_name) = 0;
  // Writes "dns.toml" with the new host name, or else the saved one. Blocking: runs on the
  // blocking pool.
  virtual std::expected<void, std::string> save(const Prepared& prepared, const std::optional<std::string>& host_name) = 0;
  // Replaces the confirmed configuration (and host name when given); false when its lock is
  // unusable.
  virtual bool confirm(std::shared_ptr<const Prepared> prepared, const std::optional<std::string>& host_name) = 0;
};

struct Failure {
  unsigned status = 500;
  std::string message;
};

// Not empty, no white space at either end, at most 48 bytes, no control character.
bool valid_host_name(std::string_view name);
// Unicode white space removed from both ends.
std::string_view trim(std::string_view text);

// The caller holds the host-action permit for the whole call.
platform::runtime::Task<std::expected<void, Failure>> apply_settings(std::shared_ptr<Administration> administration,
                                                                     std::shared_ptr<const Prepared> prepared,
                                                                     std::optional<std::string> host_name);

platform::runtime::Task<Response> dns(std::shared_ptr<Administration> administration, Request request);
platform::runtime::Task<Response> host_name(std::shared_ptr<Administration> administration, Request request);
platform::runtime::Task<Response> access(std::shared_ptr<Administration> administration, Request request);

}  // namespace vantorel_host::web_admin::settings
