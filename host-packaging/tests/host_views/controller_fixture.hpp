/*
 * Gives the tests that include it a gtest fixture and a maker of device identities. The
 * constructor publishes the service double's address and root certificate through environment
 * variables, creates the host key and registers its identity with the double, then builds the
 * controller. A fresh fixture has no Home runtime: configure() adds one on the temporary folder,
 * and attach() adds a run on top, calling configure() itself when needed. The runs differ only in
 * whether an account binding is saved in that folder.
 */
#pragma once
// A backend controller on its real runtime with its Home host runtime on a temporary folder,
// the maker's service double as its service, and, when a test asks, an attached run of a
// linked host.

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <optional>
#include <string>

#include "controller/controller.hpp"
#include "host_pairing/files.hpp"
#include "maker_service/maker_service.hpp"
#include "mesh_vpn/identity.hpp"
#include "service_endpoint.hpp"
#include "platform/uuid.hpp"
#include "relay_lib/crypto/asym_crypt.hpp"
#include "test_support/temporary_folder.hpp"

namespace host_views_testing {

inline constexpr std::string_view HOST_ID_TEXT = "6f1c2a8e-3b4d-4e5f-8a9b-0c1d2e3f4a5b";

struct ControllerRig : ::testing::Test {
  test_support::TemporaryFolder folder{"host-views-"};
  maker_service::TestCa ca;
  maker_service::MakerService service{ca};
  mesh_vpn::config::AppConfig gateway;
  std::string identity;
  std::shared_ptr<mesh_vpn::controller::BackendController> controller;
  std::optional<mesh_vpn::home_runtime::HomeHostDetach> detach;

  ControllerRig() {
    ca.write_root(folder / "ca.pem");
    ::setenv(mesh_vpn::service_endpoint::BASE_ADDRESS_VARIABLE, service.base_address().c_str(), 1);
    ::setenv(mesh_vpn::service_endpoint::TRUST_ANCHOR_VARIABLE, (folder / "ca.pem").c_str(), 1);
    gateway.mode = mesh_vpn::config::VpnMode::Gateway;
    gateway.identity_path = folder / "mesh-vpn.key";
    // The key is saved at the path the gateway configuration names, so the identity registered
    // with the double belongs to the same key file that configure_host() is given.
    const auto key = mesh_vpn::identity::IdentityStore::load_or_generate(gateway.identity_path).value();
    identity = relay_lib::crypto::AsymCrypt::verifying_key_to_string(key.verifying_key());
    service.register_host(std::string(HOST_ID_TEXT), identity);
    mesh_vpn::controller::Seams seams;
    // Stands in for the backend's own run: it waits until its token is cancelled and then reports
    // success, so a run neither ends by itself nor fails.
    seams.service = [](mesh_vpn::controller::ServiceRun run) -> platform::runtime::Task<mesh_vpn::VpnResult<void>> {
      auto cancelled = run.token.cancelled();
      co_await cancelled;
      co_return mesh_vpn::VpnResult<void>{};
    };
    controller = std::move(*mesh_vpn::controller::BackendController::create(std::move(seams)));
  }
  ~ControllerRig() override {
    // The run is detached before the controller goes. Both go before the folder and the service
    // double, which as members are destroyed only after this body.
    detach.reset();
    controller.reset();
  }

  void configure() { ASSERT_TRUE(controller->configure_host(folder.path(), gateway)); }

  // Attaches a run as the service would; `linked` saves the account binding first.
  void attach(bool linked) {
    if (!controller->home()) configure();
    const auto runtime = controller->home();
    mesh_vpn::config::AppConfig config = gateway;
    // Set for an unlinked run too, so the saved binding below is the only thing that tells the two
    // kinds of run apart.
    config.vantorel = mesh_vpn::config::VantorelHostConfig{*platform::uuid::parse(HOST_ID_TEXT), "Home Mac"};
    if (linked) {
      ASSERT_TRUE(mesh_vpn::host_pairing::account::save(folder.path(), config));
    }
    const auto admission = mesh_vpn::admission::GatewayAdmission::assemble(
        config, false, runtime->pairing(), runtime->password_access(), platform::system_clock());
    auto session = runtime->attach(admission, config);
    detach.emplace(runtime);
  }
};

// A device identity of its own for each number.
inline std::string device_identity(std::uint8_t number) {
  // The seed is fixed by the number, so two calls with the same number name the same device, and a
  // test can insert and later remove it without keeping the key.
  std::array<std::uint8_t, 32> seed{};
  seed[0] = number;
  seed[1] = 0x5a;
  const auto key = relay_lib::crypto::SigningKey::from_bytes(seed);
  return relay_lib::crypto::AsymCrypt::verifying_key_to_string(key.verifying_key());
}

}  // namespace host_views_testing
