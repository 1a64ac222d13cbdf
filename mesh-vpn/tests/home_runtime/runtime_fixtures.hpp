#pragma once
// A Home host runtime on real files of a temporary folder, with a real host key, a status
// state that counts its notifications, and the gateway admission of an attached run.

#include <atomic>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "../admission/admission_fixtures.hpp"
#include "home_runtime/runtime.hpp"
#include "host_pairing/files.hpp"
#include "mesh_vpn/identity.hpp"
#include "mesh_vpn/pairing/codec.hpp"
#include "platform/base64.hpp"
#include "platform/runtime/time.hpp"
#include "relay_lib/crypto/asym_crypt.hpp"
#include "test_support/temporary_folder.hpp"

namespace mesh_vpn::home_runtime::testing {

inline constexpr platform::uuid::Uuid HOST_ID{0x10, 0x21, 0x32, 0x43, 0x54, 0x65, 0x46, 0x87,
                                              0x98, 0xa9, 0xba, 0xcb, 0xdc, 0xed, 0xfe, 0x0f};
inline constexpr platform::uuid::Uuid OTHER_HOST_ID{0x20, 0x21, 0x32, 0x43, 0x54, 0x65, 0x46, 0x87,
                                                    0x98, 0xa9, 0xba, 0xcb, 0xdc, 0xed, 0xfe, 0x0f};

// The invitation a text stands for, as a device reads it.
inline std::optional<pairing::PairingInvitation> read_invitation(const std::string& text) {
  auto bytes = platform::base64_decode(text, platform::Base64Alphabet::UrlSafe);
  if (!bytes) return std::nullopt;
  auto message = pairing::codec::decode(*bytes);
  if (!message) return std::nullopt;
  const auto* invitation = std::get_if<pairing::message::Invitation>(&*message);
  if (invitation == nullptr || invitation->remaining_millis != 0) return std::nullopt;
  return pairing::PairingInvitation{invitation->host_identity, invitation->invitation_id, invitation->secret};
}

struct RuntimeRig {
  test_support::TemporaryFolder folder{"home-runtime-"};
  std::filesystem::path state = folder.path() / "state";
  std::filesystem::path key_path = folder.path() / "host.key";
  const platform::Clock& clock;
  std::string host;
  std::shared_ptr<telemetry::Telemetry> status;
  std::shared_ptr<std::atomic<int>> notified = std::make_shared<std::atomic<int>>(0);
  std::shared_ptr<HomeHostRuntime> runtime;

  explicit RuntimeRig(const platform::Clock& runtime_clock, mesh::host_reporting::ReporterTransport reporting = {})
      : clock(runtime_clock) {
    std::filesystem::create_directories(state);
    const auto key = identity::IdentityStore::load_or_generate(key_path).value();
    host = relay_lib::crypto::AsymCrypt::verifying_key_to_string(key.verifying_key());
    status = telemetry::Telemetry::create(clock);
    status->set_notifier([count = notified] { ++*count; });
    *notified = 0;
    runtime = HomeHostRuntime::load(state, host, status, std::move(reporting), clock).value();
  }

  // A gateway configuration with this host's key, a Home policy when asked for, and a
  // vantorel section with the host id when one is given.
  config::AppConfig config(std::optional<platform::uuid::Uuid> host_id = HOST_ID) const {
    config::AppConfig out = admission::fixtures::gateway_config();
    out.identity_path = key_path;
    if (host_id) out.vantorel = config::VantorelHostConfig{*host_id, "Home Mac"};
    return out;
  }

  // Saves the account binding of a configuration linked under `host_id`.
  void bind_account(const platform::uuid::Uuid& host_id) const {
    host_pairing::account::save(state, config(host_id)).value();
  }

  std::shared_ptr<GatewayAdmission> admission() const {
    return GatewayAdmission::assemble(config(), false, runtime->pairing(), runtime->password_access(), clock);
  }
};

// The host report as the maker's service would answer: it allows every device of each
// registry revision, a second after the revision.
inline platform::runtime::Task<void> allowing_host_report(std::shared_ptr<HomeHostRuntime> runtime) {
  auto changes = runtime->registry()->subscribe();
  for (;;) {
    auto changing = changes.changed();
    auto changed = co_await std::move(changing);
    if (!changed) co_return;
    const std::uint64_t revision = changes.borrow_and_update();
    co_await platform::runtime::sleep(std::chrono::seconds(1));
    device_registry::ReportObservation observation{revision, {}, device_registry::ReportStatus::available(), false};
    const device_registry::RegistrationList registrations = runtime->registry()->snapshot().registrations;
    for (const auto& device : *registrations) {
      observation.allowed.insert(device.client_identity);
    }
    runtime->reporting()->publish(std::move(observation));
  }
}

}  // namespace mesh_vpn::home_runtime::testing
