// Account linking through the controller against the maker service's test double over real
// TLS: the task starts once, links the host while no run is active and again while one is,
// and the code the administration shows is the code the service received.

#include <gtest/gtest.h>

#include <cstdlib>

#include "controller_fixtures.hpp"
#include "host_pairing/files.hpp"
#include "maker_service/maker_service.hpp"
#include "relay_lib/crypto/asym_crypt.hpp"
#include "test_support/runtime.hpp"

namespace mesh_vpn::controller {
namespace {

// Points the engine at the double for the test's lifetime.
class ServiceEnvironment {
 public:
  ServiceEnvironment(const std::string& base_address, const std::filesystem::path& anchor) {
    ::setenv(service_endpoint::BASE_ADDRESS_VARIABLE, base_address.c_str(), 1);
    ::setenv(service_endpoint::TRUST_ANCHOR_VARIABLE, anchor.c_str(), 1);
  }
  ~ServiceEnvironment() {
    ::unsetenv(service_endpoint::BASE_ADDRESS_VARIABLE);
    ::unsetenv(service_endpoint::TRUST_ANCHOR_VARIABLE);
  }
};

struct ControllerLinkingFixture : ControllerFixture {
  maker_service::TestCa ca;
  maker_service::MakerService service{ca};
  std::optional<ServiceEnvironment> environment;
  std::string identity;

  ControllerLinkingFixture() {
    ca.write_root(folder / "ca.pem");
    environment.emplace(service.base_address(), folder / "ca.pem");
    identity = *identity::IdentityStore::public_key(gateway.identity_path);
  }

  // Offers a registration, waits until the administration shows its code, checks it is the
  // code the service received, lets the owner confirm it and waits for the link.
  config::VantorelHostConfig link(const std::string& registration, const std::string& host_id) {
    service.offer_registration({registration, identity, "Living room", *host_pairing::unix_time() + 300, ""});
    service.set_confirmed_host_id(registration, host_id);
    std::optional<host_pairing::HostPairingSnapshot> shown;
    // The code is shown just before the service is told it.
    for (int waited = 0; waited < 2000 && !service.shown_code(registration); ++waited) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    shown = controller->pending_vantorel_pairing();
    EXPECT_TRUE(shown);
    if (shown) {
      EXPECT_EQ(platform::uuid::to_string(shown->registration_id), registration);
      EXPECT_EQ(service.shown_code(registration), shown->verification_code);
    }
    service.set_verification(registration, "verified");
    return test_support::run_current_thread([&]() { return controller->wait_vantorel_account_linked(); });
  }
};

TEST_F(ControllerLinkingFixture, LinksWhileStoppedAndWhileRunning) {
  ASSERT_TRUE(controller->enable_vantorel_pairing(folder.path(), gateway));
  const auto again = controller->enable_vantorel_pairing(folder.path(), gateway);
  ASSERT_FALSE(again);
  EXPECT_EQ(to_string(again.error()), "service state error: Vantorel registration API is already running");
  ASSERT_TRUE(controller->home());

  const std::string first_host = "6f1c2a8e-3b4d-4e5f-8a9b-0c1d2e3f4a5b";
  EXPECT_EQ(link("0b7d3c52-9a1e-4f6b-8c2d-3e4f5a6b7c8d", first_host).host_id, *platform::uuid::parse(first_host));
  EXPECT_FALSE(std::filesystem::exists(folder / host_pairing::DISPLAY_FILE_NAME));

  ASSERT_TRUE(controller->start(gateway));
  const std::string second_host = "7f1c2a8e-3b4d-4e5f-8a9b-0c1d2e3f4a5b";
  EXPECT_EQ(link("1b7d3c52-9a1e-4f6b-8c2d-3e4f5a6b7c8d", second_host).host_id, *platform::uuid::parse(second_host));
  EXPECT_TRUE(controller->is_active());
  config::AppConfig reloaded = gateway;
  ASSERT_TRUE(host_pairing::account::load(folder.path(), reloaded));
  EXPECT_EQ(reloaded.vantorel->host_id, *platform::uuid::parse(second_host));
  for (const auto& request : service.requests()) {
    EXPECT_EQ(request.proof, maker_service::ProofVerdict::Accepted) << request.target;
  }
}

}  // namespace
}  // namespace mesh_vpn::controller
