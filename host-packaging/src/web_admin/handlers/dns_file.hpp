#pragma once
// "dns.toml" in the configuration directory: the owner's DNS server overrides, the access
// choice, the host name and the detected Home network policy, laid over the host
// configuration every time it is loaded. This is the file's record and store; the Home
// policy's own table form and the overlay on the host configuration belong to the backend.

#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <toml++/toml.h>

#include "platform/net/ip.hpp"
#include "web_admin/handlers/settings.hpp"

namespace vantorel_host::web_admin::dns {

inline constexpr std::string_view FILE_NAME = "dns.toml";
inline constexpr std::size_t FILE_CAP = 4096;
inline constexpr std::string_view MALFORMED = "saved DNS settings are malformed";

struct Settings {
  std::vector<platform::net::IpAddr> dns_servers;  // required; empty: no override
  std::optional<settings::HostAccess> host_access;
  std::optional<std::string> host_name;
  std::optional<toml::table> home_network;  // the Home policy in its own table form
};

// The parser's message on failure: an unknown key, a missing dns_servers, a wrong type, an
// address that does not parse, or an access value other than "lan_only" and "internet".
std::expected<Settings, std::string> parse(std::string_view text);
// The plain keys in their order, then the [home_network] table.
std::string encode(const Settings& settings);

class Store {
 public:
  explicit Store(std::filesystem::path configuration_directory) : directory_(std::move(configuration_directory)) {}

  const std::filesystem::path& directory() const { return directory_; }
  std::filesystem::path file() const { return directory_ / FILE_NAME; }

  // The saved settings, none without a file. A file that does not parse gives
  // "saved DNS settings are malformed: ", the cause and the file's path; a saved host name that breaks the
  // host-name rule gives that rule's text. Blocking.
  std::expected<std::optional<Settings>, std::string> load() const;
  // Replaces the file whole (mode 0600) after the present one was read as a private file of
  // at most 4,096 bytes; a failure leaves the previous file. Blocking.
  std::expected<void, std::string> write(const Settings& settings) const;
  // The saved host name; none without a file or a name. Blocking.
  std::expected<std::optional<std::string>, std::string> host_name() const;

 private:
  std::expected<std::optional<Settings>, std::string> read(bool with_context) const;

  std::filesystem::path directory_;
};

}  // namespace vantorel_host::web_admin::dns
