// What the host administration gets from the runtime, on real files: the error codes and
// sentences, the device rows and their JSON, the password-access state, and the owner's
// changes of the access password and of file sharing, which reach memory only after their
// file was written and signal the status only when something changed.

#include <sys/stat.h>

#include <fstream>

#include "home_runtime/settings_files.hpp"
#include "mesh_vpn/pairing/host_address.hpp"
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
using admission::fixtures::identity;
using testing::RuntimeRig;

// Codes and sentences are compared as literal text, so a reworded sentence or a renamed code fails
// here even when the new wording would be just as good.
TEST(HomeAdministrationRecords, ErrorsHaveStableCodesAndTheOwnersSentences) {
  struct ErrorCase {
    // The expected JSON of an error is a bare string, so its quotation marks are part of the
    // value: Busy gives six characters, not four.
    std::string json;
    std::string_view text;
  };
  const std::vector<std::pair<HomePairingError, ErrorCase>> pairing = {
      {HomePairingError::HostStopped, {"\"host_stopped\"", "Start the Home host before adding a device."}},
      {HomePairingError::AccountNotLinked,
       {"\"account_not_linked\"", "Link this host to your Vantorel account before adding a device."}},
      {HomePairingError::Busy, {"\"busy\"", "Another device pairing is already in progress."}},
      {HomePairingError::Changed, {"\"changed\"", "The pairing changed. Check and compare the current code."}},
      {HomePairingError::UnknownDevice, {"\"unknown_device\"", "The device is not registered on this host."}},
      {HomePairingError::Internal, {"\"internal\"", "The Home host could not complete the request."}},
      {HomePairingError::PairingUnavailable,
       {"\"pairing_unavailable\"", "Vantorel could not prepare device pairing. Try again shortly."}},
  };
  for (const auto& [error, expected] : pairing) {
    EXPECT_EQ(to_json(error), expected.json);
    EXPECT_EQ(to_string(error), expected.text);
  }
  // Internal exists in both enums and is expected to give the same code and the same sentence in
  // each, so a change to one must be made to the other.
  const std::vector<std::pair<HomePasswordAccessError, ErrorCase>> password = {
      {HomePasswordAccessError::InvalidPassword,
       {"\"invalid_password\"",
        "Use an access password of at least 12 characters, at most 256 bytes, without control characters."}},
      {HomePasswordAccessError::Storage,
       {"\"storage\"", "The access password could not be saved. Check the host storage and try again."}},
      {HomePasswordAccessError::Internal, {"\"internal\"", "The Home host could not complete the request."}},
  };
  for (const auto& [error, expected] : password) {
    EXPECT_EQ(to_json(error), expected.json);
    EXPECT_EQ(to_string(error), expected.text);
  }
  // The name holds double quotes to exercise the escaping. In the raw string the backslashes are
  // real characters, so the output must contain \" around Mac, while the apostrophe stays plain.
  // The whole object is compared as text, which also fixes the order of its keys.
  EXPECT_EQ(to_json(HostDevice{"id", "Anna's \"Mac\"", true, false}),
            R"({"identity":"id","display_name":"Anna's \"Mac\"","confirmed":true,"connected":false})");
}

TEST(HomeAdministrationViews, ThePasswordStateCarriesTheHostAddressUnlessItCannotBeEncoded) {
  RuntimeRig rig(platform::system_clock());
  // A fresh rig has no password, hence false, but the address is there all the same: it depends on
  // the host identity and not on the password.
  EXPECT_EQ(rig.runtime->password_access_status(),
            (HomePasswordAccessState{false, pairing::host_address::encode_home_host_address(rig.host).value()}));

  // A second runtime in its own folder gets an identity that has no address form. Loading it must
  // still succeed; only the address is left out of its state.
  test_support::TemporaryFolder folder("home-runtime-");
  auto odd = HomeHostRuntime::load(folder.path(), "not-an-identity", rig.status, {});
  ASSERT_TRUE(odd);
  // Capturing begins after the load, so the single line counted below comes from the status call
  // alone.
  test_support::CapturedLog log("warn");
  EXPECT_EQ((*odd)->password_access_status(), (HomePasswordAccessState{false, std::nullopt}));
  ASSERT_EQ(log.lines().size(), 1u);
  // rfind with position 0 is a starts-with test: it gives 0 only when the line begins with the
  // prefix. The text after error= is left open.
  EXPECT_EQ(log.lines()[0].rfind("WARN mesh_vpn::home_runtime::password_access Home host address could not be encoded "
                                 "error=",
                                 0),
            0u);
}

TEST(HomeAdministrationViews, DevicesAreConnectedOnlyWhileTheirLeaseIsLive) {
  // The virtual clock lets the lease run out further down without a real minute of waiting. The
  // rig and the lease must both use it, or their times would not agree.
  test_support::run_on_virtual_clock([]() -> rt::Task<void> {
    RuntimeRig rig(rt::clock());
    auto& registry = *rig.runtime->registry();
    for (std::uint16_t number : {1, 2}) {
      const DeviceRegistration device{identity(number), "Device", platform::uuid::random_v4(),
                                      platform::uuid::random_v4()};
      // The ASSERT macros of gtest leave by a plain return, which a coroutine may not contain, so
      // fatal checks inside these tasks use the CO_ASSERT forms.
      CO_ASSERT_TRUE(registry.insert_pending(device));
      // Confirming repeats the pairing id and the request id of the pending entry, which is why
      // the registration is kept in a local instead of being built in the call.
      CO_ASSERT_TRUE(registry.confirm(device.client_identity, device.pairing_id, device.confirmation_request_id));
    }
    // The admission already exists for this first listing but is not attached, so both registered
    // devices must be listed as not connected.
    const auto admission = rig.admission();
    auto listing = rig.runtime->devices();
    auto detached = co_await std::move(listing);
    EXPECT_EQ(detached.size(), 2u);
    EXPECT_FALSE(detached[0].connected || detached[1].connected);

    auto session = rig.runtime->attach(admission, rig.config());
    // Only device 2 gets a lease. Device 1 stays registered without one and shows that attaching
    // alone does not make a device connected.
    auto lease = admission::fixtures::home_lease(identity(2), admission->address_pool(), 1,
                                                 admission->now_milliseconds(), {.clock = &rt::clock()});
    CO_ASSERT_TRUE(lease);
    auto admitting = admission::fixtures::admit(*admission, lease->entry);
    co_await std::move(admitting);
    // The rows are expected in the order of the identity strings, not of insertion. If identity(2)
    // sorts before identity(1), device 2 is row 0 and device 1 is row 1; otherwise the two are
    // swapped.
    const bool second_first = identity(2) < identity(1);
    auto listing_attached = rig.runtime->devices();
    auto attached = co_await std::move(listing_attached);
    // This check is fatal because the lines after it index both rows.
    CO_ASSERT_TRUE(attached.size() == 2u);
    EXPECT_FALSE(attached[second_first ? 1 : 0].connected);
    EXPECT_TRUE(attached[second_first ? 0 : 1].connected);
    EXPECT_EQ(attached[second_first ? 0 : 1].identity, identity(2));

    // Nothing renews the lease or removes it by hand in between, so the passing of virtual time is
    // the only cause of the change seen below.
    co_await rt::sleep(61s);
    auto listing_later = rig.runtime->devices();
    auto later = co_await std::move(listing_later);
    EXPECT_FALSE(later[0].connected || later[1].connected) << "an expired lease is not connected";
  });
}

TEST(HomeAdministrationDevices, RemovingAnUnknownDeviceAnswersUnknownDevice) {
  test_support::run_on_virtual_clock([]() -> rt::Task<void> {
    RuntimeRig rig(rt::clock());
    const DeviceRegistration device{identity(1), "Device", platform::uuid::random_v4(), platform::uuid::random_v4()};
    // The device is left pending on purpose: removal must work for a registration that was not
    // confirmed.
    CO_ASSERT_TRUE(rig.runtime->registry()->insert_pending(device));
    test_support::CapturedLog log("info");
    auto removing_unknown = rig.runtime->remove_device(identity(2));
    const auto unknown = co_await std::move(removing_unknown);
    EXPECT_EQ(unknown.error(), HomePairingError::UnknownDevice);
    // A refused removal must not signal the status. The successful one below raises the count to
    // exactly 1.
    EXPECT_EQ(*rig.notified, 0);
    auto removing = rig.runtime->remove_device(identity(1));
    const auto removed = co_await std::move(removing);
    CO_ASSERT_TRUE(removed);
    EXPECT_EQ(*rig.notified, 1);
    EXPECT_EQ(rig.runtime->registry()->registration(identity(1)), std::nullopt);
    const auto lines = log.lines();
    // The log is searched, not compared as a whole, because the filter takes info lines of every
    // module. The expected line carries the identity's label, built by the same function, in place
    // of the raw identity.
    EXPECT_NE(std::find(lines.begin(), lines.end(),
                        "INFO mesh_vpn::home_runtime Home device removed in the host administration client=" +
                            mesh_vpn::identity::identity_label(identity(1))),
              lines.end());
  });
}

// Gives the permission bits as decimal text, so 0600 reads "384" and must be compared with
// std::to_string(0600). The mask drops the file type: 0100600 becomes 0600. lstat looks at a link
// itself and not at its target, and any failure of it counts as "missing".
std::string mode_of(const std::filesystem::path& path) {
  struct stat status {};
  if (::lstat(path.c_str(), &status) != 0) return "missing";
  return std::to_string(status.st_mode & 07777);
}

TEST(HomeAccessPasswordChange, WritesTheFileFirstAndDisconnectsPasswordDevicesOfAnAttachedRun) {
  test_support::run_on_virtual_clock([]() -> rt::Task<void> {
    RuntimeRig rig(rt::clock());
    const auto file = rig.state / password_access::FILE_NAME;
    test_support::CapturedLog log("mesh_vpn::home_runtime=info");
    // Takes the text by value, so the coroutine keeps its own copy while it is suspended; no text
    // means turning the password off. The closure itself must outlive each task, since the
    // captures are reached through it. Creating the password must succeed even for a text that is
    // too short, because the length is meant to be judged by set_access_password.
    const auto change = [&](std::optional<std::string> text) -> rt::Task<std::expected<void, HomePasswordAccessError>> {
      std::optional<home::HomeAccessPassword> password;
      if (text) password = home::HomeAccessPassword::create(std::string_view(*text)).value();
      auto changing = rig.runtime->set_access_password(std::move(password));
      auto changed = co_await std::move(changing);
      co_return changed;
    };

    // One character below the minimum of twelve. The refusal must come before any effect: no file
    // and no signal.
    auto short_one = change("eleven-char");
    const auto refused = co_await std::move(short_one);
    EXPECT_EQ(refused.error(), HomePasswordAccessError::InvalidPassword);
    EXPECT_EQ(mode_of(file), "missing");
    EXPECT_EQ(*rig.notified, 0);

    // Twelve characters, some of two bytes.
    auto first = change("pässwörd-ÿ12");
    const auto set_first = co_await std::move(first);
    CO_ASSERT_TRUE(set_first);
    EXPECT_EQ(mode_of(file), std::to_string(0600));
    EXPECT_TRUE(rig.runtime->password_access_status().configured);
    EXPECT_EQ(*rig.notified, 1);
    const auto stored = password_access::load_password_hash(rig.state);
    // The outer check says that the file could be read, the inner one that it held a password;
    // only then may the hash be reached through both. Comparing it with the one in memory shows
    // that file and memory hold the same verifier.
    CO_ASSERT_TRUE(stored && *stored);
    EXPECT_EQ(rig.runtime->password_access()->current()->hash(), **stored);

    // Attached: a device admitted with the password must present the new one.
    const auto admission = rig.admission();
    auto session = rig.runtime->attach(admission, rig.config());
    admission::PasswordCredential credential;
    // The credential takes the generation of the password in force at this moment, so it must be
    // read before the second change replaces that password.
    credential.generation = rig.runtime->password_access()->current()->generation();
    auto by_password = admission::fixtures::home_lease(identity(3), admission->address_pool(), 1,
                                                       admission->now_milliseconds(),
                                                       {.credential = credential, .clock = &rt::clock()});
    CO_ASSERT_TRUE(by_password);
    auto admitting = admission::fixtures::admit(*admission, by_password->entry);
    co_await std::move(admitting);
    auto second = change("another-password");
    const auto set_second = co_await std::move(second);
    CO_ASSERT_TRUE(set_second);
    // No sleep stands between the change and this lookup: the device must already be gone when
    // set_access_password completes.
    auto looking = admission->by_identity(identity(3));
    const auto still_there = co_await std::move(looking);
    EXPECT_EQ(still_there, nullptr) << "the password device was disconnected";

    auto off = change(std::nullopt);
    const auto turned_off = co_await std::move(off);
    CO_ASSERT_TRUE(turned_off);
    EXPECT_EQ(mode_of(file), "missing");
    EXPECT_FALSE(rig.runtime->password_access()->configured());
    // Turning off what is already off succeeds too, so a file that is not there must not count as
    // a storage failure. It still writes its log line, the fourth one expected below.
    auto off_again = change(std::nullopt);
    const auto turned_off_again = co_await std::move(off_again);
    CO_ASSERT_TRUE(turned_off_again);

    const auto changed_lines = [&] {
      std::vector<std::string> out;
      for (const auto& line : log.lines()) {
        if (line.find("Home access password changed") != std::string::npos) out.push_back(line);
      }
      return out;
    }();
    const std::string prefix =
        "INFO mesh_vpn::home_runtime::password_access Home access password changed in the host administration ";
    // One line for each accepted change, in order; the eleven-character attempt leaves none.
    // replaced is true only where one password takes the place of another, so the second change
    // has it, while turning off gives false although a password was set before.
    EXPECT_EQ(changed_lines, (std::vector<std::string>{prefix + "configured=true replaced=false",
                                                       prefix + "configured=true replaced=true",
                                                       prefix + "configured=false replaced=false",
                                                       prefix + "configured=false replaced=false"}));
    // Each fragment is part of one of the two passwords set so far, and neither may show up in any
    // captured line.
    for (const auto& line : log.lines()) {
      EXPECT_EQ(line.find("wörd"), std::string::npos) << line;
      EXPECT_EQ(line.find("another-"), std::string::npos) << line;
    }

    // A file that cannot be removed: the storage refusal, and memory keeps the old state.
    auto third = change("a-third-password");
    const auto set_third = co_await std::move(third);
    CO_ASSERT_TRUE(set_third);
    std::filesystem::remove(file);
    // A directory with something in it takes the file's place, so a plain delete of that path
    // fails. This works without changing permissions, which a test run as root would ignore.
    std::filesystem::create_directories(file / "blocker");
    // The third password has already raised the count, so the failed attempt is measured against
    // the value read here.
    const int notified = *rig.notified;
    auto blocked = change(std::nullopt);
    const auto storage = co_await std::move(blocked);
    EXPECT_EQ(storage.error(), HomePasswordAccessError::Storage);
    // The file is gone from the disk, yet memory still says configured: the state in memory may
    // change only after the storage step has succeeded.
    EXPECT_TRUE(rig.runtime->password_access()->configured());
    EXPECT_EQ(*rig.notified, notified);
    const auto lines = log.lines();
    EXPECT_EQ(lines.back().rfind("WARN mesh_vpn::home_runtime::password_access Home access password verifier could "
                                 "not be saved error=",
                                 0),
              0u);
  });
}

TEST(HomeFileSharingChange, WritesTheChoiceAndSignalsOnlyAChange) {
  test_support::run_on_virtual_clock([]() -> rt::Task<void> {
    RuntimeRig rig(rt::clock());
    const auto file = rig.state / file_sharing::FILE_NAME;
    // The receiver is taken before the first call, so it can tell a call that keeps the value from
    // one that changes it.
    auto changes = rig.runtime->file_sharing_changes();
    test_support::CapturedLog log("mesh_vpn::home_runtime=info");

    // Sharing is on in a fresh runtime, so asking for true changes nothing: the file is written,
    // but there is no log line, no status signal and no notice to the receiver.
    auto same = rig.runtime->set_file_sharing(true);
    const auto kept = co_await std::move(same);
    CO_ASSERT_TRUE(kept);
    EXPECT_EQ(mode_of(file), std::to_string(0600)) << "the current value is written too";
    EXPECT_TRUE(log.lines().empty());
    EXPECT_EQ(*rig.notified, 0);
    EXPECT_FALSE(changes.has_changed().value());

    auto off = rig.runtime->set_file_sharing(false);
    const auto turned_off = co_await std::move(off);
    CO_ASSERT_TRUE(turned_off);
    EXPECT_FALSE(rig.runtime->file_sharing());
    EXPECT_TRUE(changes.has_changed().value());
    EXPECT_EQ(*rig.notified, 1);
    // Comparing the whole log also proves that the earlier call with the same value added no line.
    EXPECT_EQ(log.lines(), std::vector<std::string>{"INFO mesh_vpn::home_runtime::file_sharing Home file sharing "
                                                    "changed in the host administration enabled=false"});
    // Reads the choice back from the folder instead of asking the runtime, so it shows what a
    // later load would start with.
    EXPECT_FALSE(file_sharing::load_file_sharing(rig.state).value().borrow());

    // A file that cannot be replaced: the writer's error, and memory keeps the choice.
    std::filesystem::remove(file);
    // A directory now holds the file's name, and neither opening it for writing nor renaming a
    // file over it can succeed.
    std::filesystem::create_directories(file / "blocker");
    auto blocked = rig.runtime->set_file_sharing(true);
    auto refused = co_await std::move(blocked);
    CO_ASSERT_TRUE(!refused);
    // The refused call asked for true, so false here shows that memory did not run ahead of the
    // file. The count of signals stays at 1 for the same reason.
    EXPECT_FALSE(rig.runtime->file_sharing());
    EXPECT_EQ(*rig.notified, 1);
    EXPECT_EQ(log.lines().back().rfind(
                  "WARN mesh_vpn::home_runtime::file_sharing Home file sharing setting could not be saved error=", 0),
              0u);
  });
}

}  // namespace
}  // namespace mesh_vpn::home_runtime
