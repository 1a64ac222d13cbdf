#pragma once
// The owner's choice for LAN administration, its validation, the errors of LAN administration
// changes, and its store: "network.toml" and "network-certificate.toml" in the private
// administration directory.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/net/ip.hpp"

namespace vantorel_host::web_admin::network {

struct Settings {
  bool enabled = false;
  std::optional<platform::net::IpAddr> address;
  std::optional<platform::net::IpNet> allowed_network;

  // Disabled: no address or network. Enabled: a private address strictly inside a canonical
  // private network that lies within one private range.
  bool validate() const;
  friend bool operator==(const Settings&, const Settings&) = default;
};

enum class Error : std::uint8_t {
  InvalidSettings,
  Busy,
  Stopped,
  StateUnavailable,
  AddressUnavailable,
  StorageUnavailable,
  CertificateUnavailable,
  ListenerUnavailable,
};

std::string_view to_string(Error error);
// The status the LAN administration handlers answer with.
unsigned http_status(Error error);

namespace storage {

inline constexpr std::string_view SETTINGS_FILE = "network.toml";
inline constexpr std::string_view CERTIFICATE_FILE = "network-certificate.toml";
inline constexpr std::size_t CERTIFICATE_CAP = 16384;

struct Certificate {
  platform::net::IpAddr address;
  std::string certificate_pem;
  std::string key_pem;
  std::string certificate_sha256;
};

class Store {
 public:
  explicit Store(std::filesystem::path directory) : directory_(std::move(directory)) {}

  // The saved choice; disabled when there is none.
  std::expected<Settings, std::string> load() const;
  // Refuses invalid settings, and never overwrites a damaged file.
  std::expected<void, std::string> save(const Settings& settings) const;

  // The saved certificate when it was made for `address`, else a new one (saved first).
  std::expected<Certificate, std::string> certificate(const platform::net::IpAddr& address) const;
  std::expected<Certificate, std::string> replace_certificate(const platform::net::IpAddr& address) const;

  const std::filesystem::path& directory() const { return directory_; }

 private:
  std::filesystem::path directory_;
};

std::string encode(const Settings& settings);
std::string encode(const Certificate& certificate);

}  // namespace storage

}  // namespace vantorel_host::web_admin::network
