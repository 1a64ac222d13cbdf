// The service start: what it refuses before the mesh, the identity it loads and logs, and
// with a test relay, the pool brought up and shut down again on each later failure, or
// handed with the gateway device to the attached service.

#include "service/run/service_run.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <fstream>

#include "../device_registry/registry_fixtures.hpp"
#include "../home/home_fixtures.hpp"
#include "../home_runtime/runtime_fixtures.hpp"
#include "../mesh_pool_live/live_pools.hpp"
#include "mesh/host_reporting/reporter.hpp"
#include "mesh_vpn/identity.hpp"
#include "platform/runtime/runtime.hpp"
#include "run_fixtures.hpp"
#include "test_relay/test_relay.hpp"
#include "test_support/captured_log.hpp"
#include "test_support/co_assert.hpp"
#include "test_support/private_network.hpp"
#include "test_support/runtime.hpp"

namespace mesh_vpn::service::run {
namespace {

namespace rt = platform::runtime;
using platform::net::IpAddr;

// What the attached service was handed.
struct AttachedRecord {
  bool called = false;
  std::string tunnel_ipv4;
  std::string tunnel_ipv6;
  bool gateway_policy = false;
  bool has_device = false;
  // Starts as true, unlike the other flags, so that a false found later was written by the
  // attached service and is not just the initial value.
  bool has_reporter = true;
  // Shared ownership lets the test compare the runtime after the run and its PreparedService are
  // gone.
  std::shared_ptr<home_runtime::HomeHostRuntime> home_runtime;
  std::string status_at_attach;
};

// Stands in for the worker set: records, then ends as the attached service does, by shutting
// the pool down.
rt::Task<VpnResult<void>> attached_stand_in(
    AttachedRecord* record, PreparedService prepared, std::shared_ptr<telemetry::Telemetry> telemetry,
    std::shared_ptr<userspace_gateway::UserSpaceGatewayDevice> device) {
  // The record belongs to the test and is written through a plain pointer, so it must outlive the
  // run.
  record->called = true;
  record->tunnel_ipv4 = platform::net::to_string(prepared.tunnel.ipv4);
  record->tunnel_ipv6 = platform::net::to_string(prepared.tunnel.ipv6);
  // The policy pointer is tested first because the later terms go through it. The flag needs both
  // gateway mode and an admission in the set, so a policy built without an admission counts as a
  // failure.
  record->gateway_policy = prepared.policy && prepared.policy->mode() == config::VpnMode::Gateway &&
                           prepared.policy->gateway_admission().has_value();
  record->has_device = device != nullptr;
  record->has_reporter = prepared.host_reporter.has_value();
  record->home_runtime = prepared.home_runtime;
  // Taken at the handover, before the shutdown below, so a status published later cannot hide what
  // the run had announced by then.
  record->status_at_attach = telemetry->snapshot().message;
  auto stopping = prepared.mesh_pool->shutdown();
  co_await std::move(stopping);
  co_return VpnResult<void>();
}

AttachedService recording(AttachedRecord* record) {
  return [record](PreparedService prepared, rt::CancellationToken,
                  std::shared_ptr<telemetry::Telemetry> telemetry,
                  std::shared_ptr<userspace_gateway::UserSpaceGatewayDevice> device) {
    return attached_stand_in(record, std::move(prepared), std::move(telemetry), std::move(device));
  };
}

// The admission is assembled from rig.config at the time of the call, so a test must finish
// changing the configuration before it calls this. The telemetry is the rig's own, which is how
// its StatusLog sees the statuses of the run.
GatewayServiceStart start_for(run_testing::GatewayRig& rig, std::vector<std::string> seeds,
                              rt::CancellationToken cancellation) {
  return GatewayServiceStart{
      .config = rig.config,
      .seed_relays = std::move(seeds),
      .dns_servers = {IpAddr::v4(192, 0, 2, 53)},
      .cancellation = std::move(cancellation),
      .telemetry = rig.telemetry,
      .admission = run_testing::admission_for(rig.config),
  };
}

// Matches by prefix because the log lines go on with details that differ between runs. count_if
// returns a signed count, and the cast lets it be compared with 1u.
std::size_t count_starting(const std::vector<std::string>& lines, std::string_view prefix) {
  return static_cast<std::size_t>(
      std::ranges::count_if(lines, [&](const std::string& line) { return line.starts_with(prefix); }));
}

// Without seed relays the pool refuses at once, so these runs end before any relay is dialled.
TEST(ServiceRun, RefusalsBeforeTheMeshAndTheIdentityTheyLoad) {
  struct Case {
    const char* name;
    config::VpnMode mode;
    std::uint16_t mtu;
    std::string error;
    std::vector<std::string> statuses;
    bool identity_logged;
  };
  // The rows follow the order of the checks: role, then configuration, then the mesh. The first
  // two end before any status; the third gets as far as connecting and fails for want of a relay.
  // The leading 1 in a status is the number of the telemetry state, which StatusLog writes before
  // the message.
  const std::vector<Case> cases = {
      {"client role",
       config::VpnMode::Client,
       1500,
       "service state error: userspace gateway service requires VPN host mode",
       {},
       false},
      {"invalid configuration",
       config::VpnMode::Gateway,
       100,
       "configuration error: MTU must be ",
       {},
       false},
      {"valid gateway, no seed relay",
       config::VpnMode::Gateway,
       1500,
       "configuration error: VPN requires at least one configured seed relay",
       {"1 Loading identity", "1 Connecting to seed relays"},
       true},
  };
  for (const Case& c : cases) {
    // Everything is off except the service target at info level, so the lines searched below come
    // from the service alone.
    test_support::CapturedLog log("off,mesh_vpn::service=info");
    // A new rig for each row means a new temporary folder, so no key, status or identity is
    // carried over from the row before.
    run_testing::GatewayRig rig;
    rig.config.mode = c.mode;
    rig.config.mtu = c.mtu;
    AttachedRecord attached;
    const std::string error = test_support::run_current_thread([&]() -> rt::Task<std::string> {
      auto running = run_userspace_gateway_with_dns_and_admission(
          start_for(rig, {}, rt::CancellationToken()), recording(&attached),
          ServiceHost{.gateway = run_testing::fixed_host()});
      auto ran = co_await std::move(running);
      co_return ran ? std::string("ran") : to_string(ran.error());
    });
    // Compared as a prefix, since the MTU message goes on after the text given in its row.
    EXPECT_TRUE(error.starts_with(c.error)) << c.name << ": " << error;
    EXPECT_EQ(rig.statuses.entries(), c.statuses) << c.name;
    EXPECT_FALSE(attached.called) << c.name;
    EXPECT_EQ(rig.telemetry->connected_relays.load(), 0u) << c.name;
    // The key file is created first, whatever follows.
    auto identity_text = identity::IdentityStore::public_key(rig.config.identity_path);
    // The folder was new for this row, so a key that can be read here was made during it, also in
    // the rows refused for their role or MTU.
    ASSERT_TRUE(identity_text.has_value()) << c.name;
    const auto lines = log.lines();
    const std::string expected_line =
        "INFO mesh_vpn::service VPN identity ready identity=" + identity::identity_label(*identity_text);
    // The whole line must match, label included, so logging the identity of some other key would
    // fail here as well.
    EXPECT_EQ(std::ranges::count(lines, expected_line), c.identity_logged ? 1 : 0) << c.name;
    // A refused run leaves the telemetry identity empty even though its key file exists.
    EXPECT_EQ(rig.telemetry->snapshot().identity, c.identity_logged ? *identity_text : "") << c.name;
  }
}

TEST(ServiceRun, AnUnreadableKeyFileEndsTheRunBeforeAnyStatus) {
  run_testing::GatewayRig rig;
  // The rig only names a path inside a "keys" folder, so the folder has to be made before the file
  // can be written.
  std::filesystem::create_directories(rig.config.identity_path.parent_path());
  // The stream is a temporary, closed at the end of this statement, so the five bytes are on disk
  // before the run reads them.
  std::ofstream(rig.config.identity_path) << "short";
  const std::string error = test_support::run_current_thread([&]() -> rt::Task<std::string> {
    AttachedRecord attached;
    auto running = run_userspace_gateway_with_dns_and_admission(start_for(rig, {}, rt::CancellationToken()),
                                                                recording(&attached));
    auto ran = co_await std::move(running);
    co_return ran ? std::string("ran") : to_string(ran.error());
  });
  EXPECT_TRUE(error.starts_with("identity error")) << error;
  // Even "Loading identity" is missing, which shows that the key is read before the first status
  // is published.
  EXPECT_TRUE(rig.statuses.entries().empty());
}

// A Home host's run takes the key that its state files and the identity it started with
// know: a key moved away or replaced while the host runs refuses the run, naming the key and
// each file, and nothing is written in its place. Its own key passes, on to the mesh.
TEST(ServiceRun, AHomeHostsRunRefusesAKeyItsStateOrRunningIdentityDoesNotKnow) {
  namespace fs = std::filesystem;
  namespace registry = device_registry::testing;
  // Kept leaves the key file alone, Moved renames it so that none is at its path, and Other puts a
  // different but well-formed key in its place.
  enum class Key { Kept, Moved, Other };
  struct Case {
    const char* name;
    Key key;
    bool devices;       // three paired devices: the registry writes both its files
    bool replacements;  // pending device replacements alone
    bool account;       // an account link
    std::string error;  // with the paths in place of {key}, {devices}, {replacements} and {account}
  };
  const std::string missing =
      "identity error at {key}: Vantorel found no identity key at {key}, yet this host has ";
  const std::string cut_off =
      " that know it by its key, and a new key would cut them off. Put the host's key file back at {key}, or remove ";
  // A refusal names just the files that exist: two are joined by "and", three by a comma and
  // "and". Paired devices always bring the replacements file with them, so those rows name both.
  // With no state file the refusal rests on the identity the host started with, and the advice is
  // to restart the host instead of removing files.
  const std::vector<Case> cases = {
      {"its own key", Key::Kept, true, false, true,
       "configuration error: VPN requires at least one configured seed relay"},
      {"moved away, three paired devices", Key::Moved, true, false, false,
       missing + "paired devices ({devices}) and pending device replacements ({replacements})" + cut_off +
           "{devices} and {replacements} to start over as a new host"},
      {"moved away, pending replacements alone", Key::Moved, false, true, false,
       missing + "pending device replacements ({replacements})" + cut_off + "{replacements} to start over as a new host"},
      {"moved away, every file", Key::Moved, true, false, true,
       missing + "paired devices ({devices}), pending device replacements ({replacements}) and an account link "
                 "({account})" + cut_off + "{devices}, {replacements} and {account} to start over as a new host"},
      {"moved away, nothing but the running identity", Key::Moved, false, false, false,
       "identity error at {key}: Vantorel found no identity key at {key}, the key this running host started with. "
       "Put the host's key file back at {key} and start the VPN again, or restart the host to start over as a new "
       "host"},
      {"another key, nothing but the running identity", Key::Other, false, false, false,
       "identity error at {key}: the identity key {key} is not the key this running host started with. Put that "
       "key file back at {key} and start the VPN again, or restart the host to take up this key"},
      {"another key, paired devices and an account link", Key::Other, true, false, true,
       "identity error at {key}: the identity key {key} is not the key of this host's paired devices ({devices}), "
       "pending device replacements ({replacements}) and account link ({account}). Put this host's own key file "
       "back at {key}, or remove {devices}, {replacements} and {account} to start over as a new host"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test_support::CapturedLog log("off,mesh_vpn::service=info");
    // The runtime is loaded while the key is still in place, so it knows the original identity
    // whatever happens to the file afterwards.
    home_runtime::testing::RuntimeRig home(platform::system_clock());
    run_testing::GatewayRig rig;
    // The run must look at the key of the Home host, not at the path the gateway rig chose for
    // itself.
    rig.config.identity_path = home.key_path;
    if (c.devices) {
      for (std::uint32_t device = 1; device <= 3; ++device) {
        const auto registration = registry::registration_of(device);
        ASSERT_TRUE(home.runtime->registry()->insert_pending(registration));
        ASSERT_TRUE(home.runtime->registry()->confirm(registration.client_identity, registration.pairing_id,
                                                      registration.confirmation_request_id));
      }
    }
    if (c.replacements) {
      // Written straight to disk because going through the registry would also produce the
      // registrations file, and this row needs the replacements alone.
      registry::put_file(home.state / std::string(device_registry::REPLACEMENTS_FILE_NAME),
                         registry::record_bytes({registry::registration_of(1, 1)}, home.host));
    }
    if (c.account) home.bind_account(home_runtime::testing::HOST_ID);
    // The key is changed only after the runtime is loaded and the state files are written, as it
    // would be under a running host.
    if (c.key == Key::Moved) fs::rename(home.key_path, home.folder / "moved.key");
    if (c.key == Key::Other) {
      // A freshly generated key can be read without error, so the refusal has to come from
      // comparing identities and not from a damaged file.
      ASSERT_TRUE(identity::IdentityStore::load_or_generate(home.folder / "other.key"));
      fs::copy_file(home.folder / "other.key", home.key_path, fs::copy_options::overwrite_existing);
    }
    // Both snapshots are taken after the setup, so moved.key or other.key is already among the
    // names and only what the run itself does can make a difference.
    const auto names_before = home.folder.names();
    const auto key_before = registry::file_bytes(home.key_path);

    const std::string outcome = test_support::run_current_thread([&]() -> rt::Task<std::string> {
      AttachedRecord attached;
      GatewayServiceStart start = start_for(rig, {}, rt::CancellationToken());
      // Handing over the runtime gives the run an identity to compare the key with; without it
      // this would be a plain gateway start.
      start.home_runtime = home.runtime;
      auto running = run_userspace_gateway_with_dns_and_admission(std::move(start), recording(&attached));
      auto ran = co_await std::move(running);
      co_return ran ? std::string("ran") : to_string(ran.error());
    });
    std::string expected = c.error;
    const std::pair<std::string_view, fs::path> paths[] = {
        {"{key}", home.key_path},
        {"{devices}", home.state / device_registry::REGISTRATIONS_FILE_NAME},
        {"{replacements}", home.state / device_registry::REPLACEMENTS_FILE_NAME},
        {"{account}", home.state / host_pairing::ACCOUNT_FILE_NAME},
    };
    for (const auto& [name, path] : paths) {
      // The search resumes where the path was just put in, so each occurrence is replaced, such as
      // the three of {key} in the running identity message. It ends only because no path contains
      // its own placeholder.
      for (auto at = expected.find(name); at != std::string::npos; at = expected.find(name, at)) {
        expected.replace(at, name.size(), path.string());
      }
    }
    // The whole message is compared, not a prefix, because the advice at its end names the files a
    // user is told to remove.
    EXPECT_EQ(outcome, expected);
    // Nothing new: no key where one was missing, the other key as it was, no temporary.
    EXPECT_EQ(home.folder.names(), names_before);
    EXPECT_EQ(registry::file_bytes(home.key_path), key_before);
    // Only the row with its own key goes on to the mesh, where it publishes statuses, logs its
    // identity once and then fails for want of a relay. The refused rows must show none of that.
    const bool refused = c.key != Key::Kept;
    EXPECT_EQ(rig.statuses.entries().empty(), refused);
    const auto logged = std::ranges::count_if(log.lines(), [](const std::string& line) {
      return line.starts_with("INFO mesh_vpn::service VPN identity ready");
    });
    EXPECT_EQ(logged, refused ? 0 : 1);
    EXPECT_EQ(rig.telemetry->snapshot().identity, refused ? "" : home.host);
  }
}

// With a test relay: each run reaches the first relay, then ends in its own way; a pool
// shut down logs "VPN transport stopping" once.
TEST(ServiceRunLive, ThePoolComesUpAndIsShutDownOnEachLaterFailureOrHandedToTheAttachedService) {
  TEST_NEEDS_PRIVATE_NETWORK();
  struct Case {
    const char* name;
    bool kernel;
    std::uint64_t memory;
    std::string outcome;
    std::vector<std::string> statuses;
    bool attached;
    bool registration = false;
    bool home_runtime = false;
    bool reporting = true;  // the runtime has a transport to the maker's service
  };
  const std::vector<std::string> up = {"1 Loading identity", "1 Connecting to seed relays"};
  // The third status comes after the pool is up, so it tells the kernel row, which ends before it,
  // from the row whose gateway device fails after it.
  auto with_start = up;
  with_start.push_back("1 Starting VPN userspace host");
  // Zero memory makes the gateway device fail, by which time a relay is already connected. The
  // last four rows vary registration, runtime and transport, to show that a host reporter needs
  // all three.
  const std::vector<Case> cases = {
      {"kernel forwarding", true, run_testing::TEST_MEMORY_BYTES,
       "kernel host forwarding is not available on this platform; select host_forwarding = \"userspace\"", up,
       false},
      {"gateway device fails", false, 0,
       "service state error: cannot determine available memory for userspace forwarding", with_start, false},
      {"attached service", false, run_testing::TEST_MEMORY_BYTES, "ran", with_start, true},
      {"registration without a Home host runtime", false, run_testing::TEST_MEMORY_BYTES, "ran", with_start,
       true, true, false},
      {"Home host runtime without a registration", false, run_testing::TEST_MEMORY_BYTES, "ran", with_start,
       true, false, true},
      {"Home host runtime with a registration", false, run_testing::TEST_MEMORY_BYTES, "ran", with_start,
       true, true, true},
      {"Home host runtime with a registration but no transport", false, run_testing::TEST_MEMORY_BYTES, "ran",
       with_start, true, true, true, false},
  };
  for (const Case& c : cases) {
    test_support::CapturedLog log("off,mesh_vpn::mesh=info,mesh_vpn::service=info");
    run_testing::GatewayRig rig;
    if (c.kernel) {
      rig.config.host_forwarding = config::HostForwarding::Kernel;
      rig.config.home_host = ::mesh_vpn::home::testing::host_policy();
    }
    if (c.registration)
      rig.config.vantorel = config::VantorelHostConfig{home_runtime::testing::HOST_ID, "Home Mac"};
    // Declared outside the block below because the runtime must last through the run and the
    // comparison at the end; it stays empty in the rows without a Home host runtime.
    std::optional<home_runtime::testing::RuntimeRig> home_rig;
    if (c.home_runtime) {
      mesh::host_reporting::ReporterTransport reporting;
      // If no transport can be made, value() throws and the test fails here. A row without
      // reporting passes on the default-constructed transport instead.
      if (c.reporting) reporting = mesh::host_reporting::HostReporter::production_transport().value();
      home_rig.emplace(platform::system_clock(), std::move(reporting));
      // A Home host runs with the key its runtime was loaded with.
      rig.config.identity_path = home_rig->key_path;
    }
    AttachedRecord attached;
    auto runtime = rt::Runtime::multi_thread({});
    // The lambda captures by reference and is called on the spot. Its closure lives until the end
    // of this whole statement, by which time block_on has returned, so the captures hold for the
    // entire task.
    const std::string outcome = runtime.block_on([&]() -> rt::Task<std::string> {
      auto relay = test_relay::TestRelay::start({});
      // A relay that does not start becomes the outcome text, so the comparison below fails and
      // shows the reason.
      if (!relay) co_return "test relay: " + relay.error();
      // The seed is the address the relay reports once started. The relay is a local of this task,
      // so it stays up until the run has returned.
      std::vector<std::string> seeds = {veltra_proto::to_string((*relay)->address())};
      ServiceHost host{.gateway = run_testing::fixed_host(c.memory),
                       .adjust_network_for_tests = mesh::testing::for_test_relays};
      GatewayServiceStart start = start_for(rig, std::move(seeds), rt::CancellationToken());
      if (home_rig) start.home_runtime = home_rig->runtime;
      auto running = run_userspace_gateway_with_dns_and_admission(std::move(start), recording(&attached),
                                                                  std::move(host));
      auto ran = co_await std::move(running);
      co_return ran ? std::string("ran") : to_string(ran.error());
    }());
    EXPECT_EQ(outcome, c.outcome) << c.name;
    EXPECT_EQ(rig.statuses.entries(), c.statuses) << c.name;
    const auto lines = log.lines();
    // One line means that the pool really reached the relay, also in the rows that fail, so their
    // shutdown is that of a live pool.
    EXPECT_EQ(count_starting(lines, "INFO mesh_vpn::mesh first relay ready "), 1u) << c.name;
    // Exactly one in every row: none would mean a pool left running, and two would mean it was
    // shut down twice.
    EXPECT_EQ(count_starting(lines, "INFO mesh_vpn::mesh VPN transport stopping "), 1u) << c.name;
    EXPECT_EQ(attached.called, c.attached) << c.name;
    if (c.attached) {
      EXPECT_EQ(attached.tunnel_ipv4, "10.77.0.1");
      EXPECT_EQ(attached.tunnel_ipv6, "fd3a:51c8:92b4::1");
      EXPECT_TRUE(attached.gateway_policy);
      EXPECT_TRUE(attached.has_device);
      // Of the rows that reach the attached service, only "Home host runtime with a registration"
      // meets all three conditions and expects a reporter.
      EXPECT_EQ(attached.has_reporter, c.registration && c.home_runtime && c.reporting) << c.name;
      // Compares pointers: the service must get the very runtime given to the start, or null when
      // there was none.
      EXPECT_EQ(attached.home_runtime, home_rig ? home_rig->runtime : nullptr) << c.name;
      EXPECT_EQ(attached.status_at_attach, "Starting VPN userspace host");
    }
  }
}

}  // namespace
}  // namespace mesh_vpn::service::run
