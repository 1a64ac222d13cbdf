#pragma once
// The host reporter: the one object through which a Home host talks to the maker's service
// about its devices. It holds the account link (host id and display name), the host's
// signing key and identity text, and the shared HTTPS client and base address of the
// transport; every request carries a fresh bearer proof for its body. This file has the
// transport, the proof and the device-pairing window; the host report is in report.hpp.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "mesh/host_reporting/proof.hpp"
#include "mesh_vpn/config.hpp"
#include "mesh_vpn/error.hpp"
#include "mesh_vpn/pairing/identifiers.hpp"
#include "platform/clock.hpp"
#include "platform/https/client.hpp"
#include "platform/runtime/task.hpp"
#include "relay_lib/crypto/keys.hpp"

namespace mesh_vpn::device_registry {
class DeviceRegistry;
class HostReportingControl;
}  // namespace mesh_vpn::device_registry

namespace mesh_vpn::mesh::host_reporting {

using device_registry::HostReportingControl;

inline constexpr std::chrono::seconds REPORTER_CONNECT_LIMIT{10};
inline constexpr std::chrono::seconds REPORTER_TOTAL_LIMIT{20};
// The device-pairing window the host asks for.
inline constexpr std::uint64_t PAIRING_WINDOW_SECONDS = 300;

// The HTTPS client for the service and its base address, built once and shared by every
// reporter.
struct ReporterTransport {
  std::shared_ptr<const platform::https::Client> client;
  std::shared_ptr<const std::string> base_address;
};

// `expires_at` absent or null: the service gives no end.
struct PairingWindowResponse {
  std::optional<std::uint64_t> expires_at;
  std::uint64_t pending_relays = 0;
};

// The compact request body {"operation_id":...,"expires_at":...}.
VpnResult<std::string> encode_pairing_window_request(std::string_view operation_id, std::uint64_t expires_at);
// Exactly the members above, none twice; nothing otherwise.
std::optional<PairingWindowResponse> decode_pairing_window_response(std::string_view body);

class HostReporter {
 public:
  // The service's base address and extra trust anchor from the environment (see
  // service_endpoint.hpp); "cannot create Vantorel reporting client" when the client cannot
  // be built.
  static VpnResult<ReporterTransport> production_transport();

  static HostReporter with_client(const config::VantorelHostConfig& binding, relay_lib::crypto::SigningKey signing_key,
                                  std::shared_ptr<const platform::https::Client> client,
                                  std::shared_ptr<const std::string> base_address,
                                  std::shared_ptr<device_registry::DeviceRegistry> registry,
                                  std::shared_ptr<HostReportingControl> reporting_control);

  // A fresh proof (random jti) for a request with this scope and body receipt, issued at
  // `issued_at` (Unix seconds).
  VpnResult<std::string> build_proof(std::string_view scope, std::string_view receipt, std::uint64_t issued_at) const;

  // Asks the service to open a device-pairing window for the invitation; the monotonic
  // instant (runtime clock) at which the window closes.
  platform::runtime::Task<VpnResult<platform::Instant>> open_device_pairing(pairing::PairInvitationId invitation) const;

  const std::string& identity_text() const { return identity_text_; }
  const std::string& display_name() const { return display_name_; }
  const platform::uuid::Uuid& host_id() const { return host_id_; }
  const std::string& base_address() const { return *base_address_; }
  const std::shared_ptr<device_registry::DeviceRegistry>& registry() const { return registry_; }
  const std::shared_ptr<HostReportingControl>& reporting_control() const { return reporting_control_; }

  // A POST of the JSON body to base address + path, with a fresh proof of `scope` issued
  // at `issued_at` (Unix seconds).
  VpnResult<platform::https::Request> signed_post(std::string_view path, std::string body, std::string_view scope,
                                                  std::uint64_t issued_at) const;
  const platform::https::Client& client() const { return *client_; }

 private:
  HostReporter() = default;

  std::string display_name_;
  platform::uuid::Uuid host_id_{};
  std::string identity_text_;
  std::optional<relay_lib::crypto::SigningKey> signing_key_;
  std::shared_ptr<const platform::https::Client> client_;
  std::shared_ptr<const std::string> base_address_;
  std::shared_ptr<device_registry::DeviceRegistry> registry_;
  std::shared_ptr<HostReportingControl> reporting_control_;
};

}  // namespace mesh_vpn::mesh::host_reporting
