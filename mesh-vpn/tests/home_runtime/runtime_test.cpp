// The Home host runtime's life across service runs, on real files: loading, attaching with or
// without a verified account link, the refusals it gives the Home admission and the owner's
// pairing requests, the invitation lifecycle on the virtual clock, what a detach does to a
// pairing in each stage, and the configuration Home devices are admitted with.

#include <sys/stat.h>

#include <fstream>

#include "../home_setup/home_setup_fixtures.hpp"
#include "../pairing/host_fixtures.hpp"
#include "../pairing/pairing_fixtures.hpp"
#include "home_runtime/admission_adapters.hpp"
#include "mesh_vpn/home_setup/detection.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/runtime/time.hpp"
#include "runtime_fixtures.hpp"
#include "test_support/captured_log.hpp"
#include "test_support/co_assert.hpp"
#include "test_support/runtime.hpp"

namespace mesh_vpn::home_runtime {
namespace {

namespace rt = platform::runtime;
using namespace std::chrono_literals;
using home::HomeAccessDenial;
using pairing::PairingSnapshot;
using testing::HOST_ID;
using testing::OTHER_HOST_ID;
using testing::RuntimeRig;

// The relative path resolves against the working directory, so the final check shows that the
// refusal comes before load creates the folder there.
TEST(HomeHostRuntimeLoad, RefusesARelativeStateDirectoryAndCreatesNothing) {
  test_support::TemporaryFolder folder("home-runtime-");
  const auto status = telemetry::Telemetry::create(platform::system_clock());
  const std::filesystem::path relative = "home-runtime-relative-state";
  auto loaded = HomeHostRuntime::load(relative, pairing::testing::host_identity(), status, {});
  ASSERT_FALSE(loaded);
  EXPECT_EQ(to_string(loaded.error()), "configuration error: Home host state directory must be absolute");
  EXPECT_FALSE(std::filesystem::exists(relative));
}

// What the state folder holds before the attach: no binding file, one saved from a configuration
// with HOST_ID or OTHER_HOST_ID, or a file of text that is no binding.
enum class Binding : std::uint8_t { None, ThisHost, OtherHost, Unreadable };

// `section` is the host id in the attached configuration, and nullopt leaves the vantorel section
// out. `unrecognised` is the id the status reports as unknown. The defaults describe a host that
// is refused without a warning, so a row names just what differs from that.
struct LinkCase {
  const char* name;
  std::optional<platform::uuid::Uuid> section;
  Binding binding;
  std::optional<platform::uuid::Uuid> unrecognised = std::nullopt;
  bool linked = false;
  std::size_t warnings = 0;
};

// Three conditions must hold together for a link: the configuration has a section, the saved
// binding carries the same host id, and the status does not name that id as unrecognised. In the
// last row the status names OTHER_HOST_ID while the section holds HOST_ID, so the link stands.
// Each row gets its own rig and folder, so no binding leaks into the next.
TEST(HomeHostRuntimeAttach, OnlyAVerifiedAccountLinkLetsDevicesInAndPairingStart) {
  const std::vector<LinkCase> cases = {
      {"no vantorel section", std::nullopt, Binding::ThisHost},
      {"a binding for this host", HOST_ID, Binding::ThisHost, std::nullopt, true},
      {"a binding for another host id", HOST_ID, Binding::OtherHost},
      {"no binding", HOST_ID, Binding::None},
      {"an unreadable binding", HOST_ID, Binding::Unreadable, std::nullopt, false, 1},
      {"the service does not know the host", HOST_ID, Binding::ThisHost, HOST_ID},
      {"the service does not know another host", HOST_ID, Binding::ThisHost, OTHER_HOST_ID, true},
  };
  for (const auto& link : cases) {
    SCOPED_TRACE(link.name);
    test_support::run_on_virtual_clock([&]() -> rt::Task<void> {
      RuntimeRig rig(rt::clock());
      if (link.binding == Binding::ThisHost) rig.bind_account(HOST_ID);
      if (link.binding == Binding::OtherHost) rig.bind_account(OTHER_HOST_ID);
      if (link.binding == Binding::Unreadable) {
        // Written directly, since bind_account can produce just well-formed bindings. The
        // temporary stream closes at the end of this statement, so the text is on file before the
        // mode is set and before attach reads it.
        std::ofstream(rig.state / host_pairing::ACCOUNT_FILE_NAME) << "not a binding";
        ::chmod((rig.state / host_pairing::ACCOUNT_FILE_NAME).c_str(), 0600);
      }
      // Set before the attach, and the counter is cleared afterwards, so a notification from this
      // setup cannot be mistaken for one from the calls under test.
      rig.status->set_unrecognised_host(link.unrecognised);
      *rig.notified = 0;

      // Detached: nothing may pair or be admitted.
      EXPECT_EQ(rig.runtime->admission_denial(), HomeAccessDenial::PolicyPending);
      // A refused request must not signal: the counter is still 0 after it.
      EXPECT_EQ(rig.runtime->create_invitation().error(), HomePairingError::HostStopped);
      EXPECT_EQ(*rig.notified, 0);

      test_support::CapturedLog log("warn");
      auto session = rig.runtime->attach(rig.admission(), rig.config(link.section));
      // Attaching signals once whether or not the account link was verified. The later counts
      // build on this 1: a successful invitation makes it 2, a refused one leaves it.
      EXPECT_EQ(*rig.notified, 1);
      EXPECT_EQ(log.lines().size(), link.warnings);
      if (link.warnings > 0) {
        // rfind with position 0 can match just at the start of the line, so this is a prefix check
        // and the rest of the warning may vary.
        EXPECT_EQ(log.lines()[0].rfind("WARN mesh_vpn::home_runtime Vantorel account binding could not be verified", 0), 0u);
      }
      // Asks through the adapter that the Home admission uses, so the wiring from gate to runtime
      // is covered as well as the runtime's own answer.
      const RuntimeHostGate gate(rig.runtime);
      const auto invitation = rig.runtime->create_invitation();
      if (link.linked) {
        EXPECT_EQ(gate.admission_denial(), std::nullopt);
        EXPECT_TRUE(invitation);
        EXPECT_EQ(*rig.notified, 2);
      } else {
        // One missing link is reported in two vocabularies: HostNotLinked to the admission of
        // devices, AccountNotLinked to the owner who asks for an invitation.
        EXPECT_EQ(gate.admission_denial(), HomeAccessDenial::HostNotLinked);
        EXPECT_EQ(invitation.error(), HomePairingError::AccountNotLinked);
        EXPECT_EQ(*rig.notified, 1);
      }
      // The paired status names the host by its section's display name.
      EXPECT_EQ(rig.runtime->pairing()->state().state.host_name,
                link.section ? std::optional<std::string>("Home Mac") : std::nullopt);
      // The body awaits nothing, so this statement is what makes the lambda a coroutine. Without
      // it the function would end without returning its Task.
      co_return;
    });
  }
}

// The session stays attached throughout, so the link cannot be a value fixed at attach: both
// answers follow the status as it changes. The last invitation would be Busy if the refused
// request had left one open.
TEST(HomeHostRuntimeAttach, AnAcceptedReportAfterAnUnrecognisedOneLinksTheHostAgain) {
  test_support::run_on_virtual_clock([]() -> rt::Task<void> {
    RuntimeRig rig(rt::clock());
    rig.bind_account(HOST_ID);
    auto session = rig.runtime->attach(rig.admission(), rig.config());
    rig.status->set_unrecognised_host(HOST_ID);
    EXPECT_EQ(rig.runtime->admission_denial(), HomeAccessDenial::HostNotLinked);
    EXPECT_EQ(rig.runtime->create_invitation().error(), HomePairingError::AccountNotLinked);
    rig.status->set_unrecognised_host(std::nullopt);
    EXPECT_EQ(rig.runtime->admission_denial(), std::nullopt);
    EXPECT_TRUE(rig.runtime->create_invitation());
    co_return;
  });
}

// The counter is followed through the whole life of a pairing: two invitations make 2, the
// approval 3, the decline 4, a third invitation and its cancellation 6. The refusals in between
// (Busy, an old id, an unknown pairing, a repeated cancel) add nothing.
TEST(HomeHostRuntimePairing, InvitationsCancelAndDecideAnswerTheOwnerAndSignalOnlySuccess) {
  test_support::run_on_virtual_clock([]() -> rt::Task<void> {
    RuntimeRig rig(rt::clock());
    rig.bind_account(HOST_ID);
    auto session = rig.runtime->attach(rig.admission(), rig.config());
    *rig.notified = 0;

    const auto first = rig.runtime->create_invitation();
    // The plain ASSERT macros leave through a return statement, which a coroutine may not contain,
    // hence the CO_ variants here.
    CO_ASSERT_TRUE(first);
    EXPECT_EQ(first->lifetime, 300s);
    const auto decoded = testing::read_invitation(first->text);
    CO_ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->invitation_id, first->invitation_id);
    EXPECT_EQ(decoded->host_identity, rig.host);
    EXPECT_EQ(*rig.notified, 1);

    // One invitation at a time: while the first is open, a second request is refused and does not
    // replace it.
    EXPECT_EQ(rig.runtime->create_invitation().error(), HomePairingError::Busy);
    // Exactly the lifetime, not a moment more: at 300 seconds the invitation already counts as
    // expired. The virtual clock makes the wait cost no real time.
    co_await rt::sleep(300s);
    const auto second = rig.runtime->create_invitation();
    CO_ASSERT_TRUE(second);  // the status read expired the first invitation
    EXPECT_NE(second->invitation_id, first->invitation_id);
    // A cancel names the invitation it means, so a request still holding the expired id cannot end
    // the newer one. The device below goes on to use that second invitation.
    EXPECT_EQ(rig.runtime->cancel(first->invitation_id).error(), HomePairingError::Changed);
    EXPECT_EQ(*rig.notified, 2);

    // A device reaches the comparison; approving with its digest changes nothing.
    auto mesh = std::make_shared<pairing::testing::FakeMesh>();
    pairing::testing::TestDevice device(7, mesh, rt::clock().now() + 1h);
    const auto invitation = *testing::read_invitation(second->text);
    const auto challenge = pairing::testing::challenge_of(device.begin(*rig.runtime->pairing(), invitation));
    // The device works out the digest from its own view of the exchange. Passing it to decide ties
    // the owner's approval to this comparison.
    const auto digest = device.own_transcript(invitation, challenge).digest;
    // Taken before the approval so that the check below can tell a signalled success from a
    // changed pairing state. The owner's approval is accepted and counted, yet the state stays
    // Comparing and the revision stands, because the device has not sent its own approval.
    const std::uint64_t revision = rig.runtime->pairing()->status().revision;
    const auto approved = rig.runtime->decide(challenge.pair_id, pairing::ApproveDecision{digest});
    CO_ASSERT_TRUE(approved);
    EXPECT_TRUE(std::holds_alternative<PairingSnapshot::Comparing>(approved->state));
    EXPECT_EQ(rig.runtime->pairing()->status().revision, revision);
    EXPECT_EQ(*rig.notified, 3);

    // A random id matches no pairing in progress. The refusal must leave the real comparison open,
    // which the decline that follows relies on.
    const auto stranger = pairing::random_value<pairing::PairSessionId>().value();
    EXPECT_EQ(rig.runtime->decide(stranger, pairing::DeclineDecision{}).error(), HomePairingError::Changed);
    EXPECT_EQ(*rig.notified, 3);
    CO_ASSERT_TRUE(rig.runtime->decide(challenge.pair_id, pairing::DeclineDecision{}));
    EXPECT_EQ(rig.runtime->pairing()->status().snapshot.state, PairingSnapshot::State(PairingSnapshot::Rejected{}));
    EXPECT_EQ(*rig.notified, 4);

    // A Rejected pairing does not block the next one: a new invitation needs no reset in between.
    const auto third = rig.runtime->create_invitation();
    CO_ASSERT_TRUE(third);
    CO_ASSERT_TRUE(rig.runtime->cancel(third->invitation_id));
    EXPECT_EQ(*rig.notified, 6);
    // The invitation ended with the first cancel, so repeating it reports Changed and is not
    // treated as a second success.
    EXPECT_EQ(rig.runtime->cancel(third->invitation_id).error(), HomePairingError::Changed);
    EXPECT_EQ(*rig.notified, 6);
  });
}

// How far the pairing has come when the run ends. The test builds each stage on the steps of the
// one before.
enum class Stage : std::uint8_t { Idle, Inviting, Comparing, Committing };

// The attached run lives in an inner block, and leaving that block is the detach. The checks after
// it look at what remains: the final pairing state, the kept host name and the refusals. Each case
// starts from a new runtime.
TEST(HomeHostRuntimeDetach, EndsAnActivePairingByItsStageAndRefusesUntilTheNextRun) {
  struct DetachCase {
    const char* name;
    Stage stage;
    PairingSnapshot::State outcome;
  };
  const std::vector<DetachCase> cases = {
      {"idle", Stage::Idle, PairingSnapshot::Idle{}},
      {"inviting", Stage::Inviting, PairingSnapshot::Rejected{}},
      {"comparing", Stage::Comparing, PairingSnapshot::Rejected{}},
      {"committing", Stage::Committing, PairingSnapshot::Failed{pairing::EnrollmentFailure::Unspecified}},
  };
  for (const auto& detach : cases) {
    SCOPED_TRACE(detach.name);
    test_support::run_on_virtual_clock([&]() -> rt::Task<void> {
      RuntimeRig rig(rt::clock());
      rig.bind_account(HOST_ID);
      // Bound outside the inner block because the pairing host belongs to the runtime and outlives
      // the run, so its state can still be read after the detach.
      auto& host = *rig.runtime->pairing();
      {
        auto session = rig.runtime->attach(rig.admission(), rig.config());
        // Declared after the session, so it is destroyed first, and it also acts when a failed
        // CO_ASSERT leaves the block early. The counter is cleared as the last statement of the
        // block, so the 1 expected afterwards comes from leaving it.
        HomeHostDetach guard(rig.runtime);
        if (detach.stage != Stage::Idle) {
          const auto created = rig.runtime->create_invitation();
          CO_ASSERT_TRUE(created);
          if (detach.stage != Stage::Inviting) {
            auto mesh = std::make_shared<pairing::testing::FakeMesh>();
            pairing::testing::TestDevice device(9, mesh, rt::clock().now() + 1h);
            const auto invitation = *testing::read_invitation(created->text);
            const auto challenge = pairing::testing::challenge_of(device.begin(host, invitation));
            // Both sides approve the same digest before the commit begins: the owner through the
            // runtime, the device by a message to the host. The commit is then left unfinished, so
            // the detach meets it midway.
            if (detach.stage == Stage::Committing) {
              const auto digest = device.own_transcript(invitation, challenge).digest;
              CO_ASSERT_TRUE(rig.runtime->decide(challenge.pair_id, pairing::ApproveDecision{digest}));
              CO_ASSERT_TRUE(device.send(host, pairing::message::Approve{challenge.pair_id, digest}));
              CO_ASSERT_TRUE(host.begin_commit(challenge.pair_id));
            }
          }
        }
        *rig.notified = 0;
      }
      EXPECT_EQ(*rig.notified, 1);
      // A pairing cut off before its commit ends as Rejected, one whose commit had begun ends as
      // Failed, and an idle host stays Idle.
      EXPECT_EQ(host.status().snapshot.state, detach.outcome);
      EXPECT_EQ(host.state().state.host_name, std::optional<std::string>("Home Mac"));
      EXPECT_EQ(rig.runtime->attachment(), std::nullopt);
      EXPECT_EQ(rig.runtime->admission_denial(), HomeAccessDenial::PolicyPending);
      EXPECT_EQ(rig.runtime->create_invitation().error(), HomePairingError::HostStopped);
      // No committer is left to take a pairing.
      EXPECT_FALSE(host.create(rig.host));
    });
  }
}

home::HostHomePolicy test_policy() {
  using namespace home_setup::testing;
  const FakeInterfaceSource source({wired("en0", {"192.168.1.10/24"})});
  return home_setup::detect_home_policy(source, "Home", "en0", addresses({"192.168.1.1"}), false).value();
}

// The configuration is derived without an attach. Four configurations run first against an empty
// registry, then against one with a confirmed and a pending device, to show that errors and the
// internet flag do not depend on devices while the whitelist does.
TEST(HomeHostRuntimeAdmissionConfig, AdmitsExactlyTheConfirmedDevicesUnderTheHostsInternetChoice) {
  struct ConfigCase {
    const char* name;
    config::VpnMode mode;
    bool policy;
    config::HostAccessMode access;
    std::optional<std::string> error;  // else the internet flag follows the access
  };
  // Each error row has a single fault: client mode still carries a policy, and the row without a
  // policy is in gateway mode.
  const std::vector<ConfigCase> cases = {
      {"client mode", config::VpnMode::Client, true, config::HostAccessMode::Internet,
       "configuration error: Home host runtime requires gateway mode"},
      {"no home network", config::VpnMode::Gateway, false, config::HostAccessMode::Internet,
       "configuration error: No home network was detected. Connect this computer to your home Wi-Fi or Ethernet, "
       "then start the host again."},
      {"home only", config::VpnMode::Gateway, true, config::HostAccessMode::LanOnly, std::nullopt},
      {"internet", config::VpnMode::Gateway, true, config::HostAccessMode::Internet, std::nullopt},
  };
  RuntimeRig rig(platform::system_clock());
  // The rig is shared by both passes and the registry keeps what is inserted, so the pass without
  // devices has to come first.
  for (const bool with_devices : {false, true}) {
    if (with_devices) {
      const auto& registry = *rig.runtime->registry();
      const device_registry::DeviceRegistration confirmed{admission::fixtures::identity(2), "Phone",
                                                          platform::uuid::random_v4(), platform::uuid::random_v4()};
      // Inserted like the phone but left unconfirmed, so that its absence from the whitelist below
      // means something.
      const device_registry::DeviceRegistration pending{admission::fixtures::identity(1), "Laptop",
                                                        platform::uuid::random_v4(), platform::uuid::random_v4()};
      ASSERT_TRUE(rig.runtime->registry()->insert_pending(confirmed));
      ASSERT_TRUE(rig.runtime->registry()->insert_pending(pending));
      // Confirms with the same pairing and request ids the registration was inserted with.
      ASSERT_TRUE(rig.runtime->registry()->confirm(confirmed.client_identity, confirmed.pairing_id,
                                                   confirmed.confirmation_request_id));
      ASSERT_EQ(registry.confirmed_revision().confirmed->size(), 1u);
    }
    for (const auto& item : cases) {
      SCOPED_TRACE(std::string(item.name) + (with_devices ? " with devices" : ""));
      config::AppConfig config = rig.config();
      config.mode = item.mode;
      config.host_access = item.access;
      if (item.policy) config.home_host = test_policy();
      // Both whitelist settings are deliberately the opposite of the expected result, so they pass
      // just if admission_config replaces them instead of keeping what the file said.
      config.whitelist_enabled = false;
      config.whitelist = {"from the file"};
      const auto effective = rig.runtime->admission_config(config);
      if (item.error) {
        ASSERT_FALSE(effective);
        EXPECT_EQ(to_string(effective.error()), *item.error);
        continue;
      }
      ASSERT_TRUE(effective);
      // The whitelist stays on even when no device is confirmed, so an empty list means nobody is
      // listed, not that the check is off.
      EXPECT_TRUE(effective->whitelist_enabled);
      EXPECT_EQ(effective->whitelist, with_devices ? std::vector{admission::fixtures::identity(2)}
                                                   : std::vector<std::string>{});
      // test_policy gives every row the same policy, so the difference comes from host_access:
      // Internet yields true, LanOnly yields false.
      EXPECT_EQ(effective->home_host->allow_home_internet, item.access == config::HostAccessMode::Internet);
    }
  }
}

}  // namespace
}  // namespace mesh_vpn::home_runtime
