// The whole host of the live-host fixture (test home network, maker's service double, test
// relay, backend controller running the service, the page over the program's host views)
// with three paired devices and its account linked: its identity key moved away while it
// runs, a settings change from the page restarts the backend, which refuses to start rather
// than make a new identity, and says why on the page. With the key back, the VPN starts again
// as the same host.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "../program_binary/page_client.hpp"
#include "live_host/live_host.hpp"
#include "platform/runtime/runtime.hpp"
#include "relay_lib/crypto/asym_crypt.hpp"
#include "test_support/captured_log.hpp"
#include "test_support/private_network.hpp"
#include "test_support/temporary_folder.hpp"

namespace host_live_identity_test {
namespace {

namespace fs = std::filesystem;
namespace rt = platform::runtime;
using host_binary_test::ask_signed_in;

std::string file_text(const fs::path& path) {
  std::ifstream file(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
}

// The identities of every "VPN identity ready" the service logged, in order.
std::vector<std::string> identities_ready(test_support::CapturedLog& log) {
  constexpr std::string_view READY = "INFO mesh_vpn::service VPN identity ready identity=";
  std::vector<std::string> out;
  for (const auto& line : log.lines()) {
    if (line.starts_with(READY)) out.push_back(line.substr(READY.size()));
  }
  return out;
}

TEST(LiveHostIdentity, ASettingsChangeAfterTheKeyWasMovedAwayRefusesTheBackendAndWritesNoKey) {
  TEST_NEEDS_PRIVATE_NETWORK();
  test_support::CapturedLog log("warn,mesh_vpn::service=info");
  test_support::TemporaryFolder folder("live-identity-");
  // Made before the host, so a host that a failed check leaves goes while the runtime exists.
  auto runtime = rt::Runtime::multi_thread({});
  auto prepared = live_host::LiveHost::prepare(folder.path());
  ASSERT_TRUE(prepared.has_value()) << prepared.error();
  std::unique_ptr<live_host::LiveHost> host = std::move(*prepared);
  const int listener = host_binary_test::hold_administration_port();
  ASSERT_GE(listener, 0) << "cannot listen on the page's port";
  auto started = runtime.block_on(host->start(listener));
  ASSERT_TRUE(started.has_value()) << started.error();
  for (int device = 1; device <= 3; ++device) {
    const auto key = relay_lib::crypto::AsymCrypt::generate_key_pair_signing().first;
    const auto paired = host->pair_in_registry(
        relay_lib::crypto::AsymCrypt::verifying_key_to_string(key.verifying_key()), "Phone " + std::to_string(device));
    ASSERT_TRUE(paired.has_value()) << paired.error();
  }
  const auto [cookie, csrf] = host_binary_test::open_local_session();
  ASSERT_FALSE(cookie.empty());

  const fs::path key = folder / "host.key";
  const fs::path moved = folder / "moved.key";
  const fs::path state = folder / "config" / "administration";
  const std::string key_bytes = file_text(key);
  fs::rename(key, moved);
  const auto names = folder.names();
  const auto changed = ask_signed_in("POST", "/api/dns", cookie, csrf, R"({"dns_servers":["192.0.2.53"]})");
  EXPECT_EQ(changed.status(), 503u) << changed.raw;
  const auto failed = ask_signed_in("GET", "/api/status", cookie, csrf).body();
  EXPECT_EQ(failed["state"], "error") << failed;
  const std::string devices = (state / "vantorel-devices.fb").string();
  const std::string replacements = (state / "vantorel-device-replacements.fb").string();
  const std::string account = (state / "vantorel-account.fb").string();
  EXPECT_EQ(failed["message"],
            "identity error at " + key.string() + ": Vantorel found no identity key at " + key.string() +
                ", yet this host has paired devices (" + devices + "), pending device replacements (" + replacements +
                ") and an account link (" + account +
                ") that know it by its key, and a new key would cut them off. Put the host's key file back at " +
                key.string() + ", or remove " + devices + ", " + replacements + " and " + account +
                " to start over as a new host")
      << failed;
  EXPECT_EQ(failed["identity"], host->identity()) << failed;
  // No new key, nothing else new, the moved key as it was; the identity was made ready once,
  // at the first start.
  EXPECT_FALSE(fs::exists(key));
  EXPECT_EQ(folder.names(), names);
  EXPECT_EQ(file_text(moved), key_bytes);
  EXPECT_EQ(identities_ready(log).size(), 1u);

  // The key back where it was, the owner starts the VPN again: the same host runs.
  fs::rename(moved, key);
  const auto restarted = ask_signed_in("POST", "/api/start", cookie, csrf);
  EXPECT_EQ(restarted.status(), 200u) << restarted.raw;
  const auto running = ask_signed_in("GET", "/api/status", cookie, csrf).body();
  EXPECT_EQ(running["state"], "running") << running;
  EXPECT_EQ(running["identity"], host->identity()) << running;
  const auto ready = identities_ready(log);
  ASSERT_EQ(ready.size(), 2u);
  EXPECT_EQ(ready[0], ready[1]);

  runtime.block_on(host->stop());
  host.reset();
  if (HasFailure()) {
    for (const auto& line : log.lines()) std::cout << line << "\n";
  }
}

}  // namespace
}  // namespace host_live_identity_test
