// The device registry on real files: loading and its refusals, the writers, the shared lists
// and the revision watch.

#include <unistd.h>

#include <algorithm>
#include <functional>

#include "registry_fixtures.hpp"
#include "test_support/temporary_folder.hpp"

namespace mesh_vpn::device_registry {
namespace {

using test_support::TemporaryFolder;
using testing::file_bytes;
using testing::host_identity;
using testing::identity_of;
using testing::inode_of;
using testing::outcome;
using testing::put_file;
using testing::record_bytes;
using testing::registration_of;

// The tests drive the registry through its public calls on files in a temporary folder and compare
// three things: the outcome text, the revision number, and what the files hold afterwards. Most
// start from load_registry or populated, which write through the registry itself, while the load
// tests plant files with put_file first. An unchanged inode stands for "nothing was written" and a
// revision that did not move for "nothing changed". The three texts here are the refusals shared
// by several tests; a refusal at load adds ": " and the file's path, while a refused insert gives
// INVALID alone.
const std::string NOT_PRIVATE = "security validation failed: device registry must be private and owned by the host service";
const std::string NOT_BOUNDED = "security validation failed: device registry must be a bounded private file";
const std::string INVALID = "security validation failed: Vantorel device registry is invalid";

// A failed load is recorded as a test failure with its error text and comes back as a null
// pointer. Callers use the pointer without a check, so the error text is the last useful line
// before a crash.
std::shared_ptr<DeviceRegistry> load_registry(const TemporaryFolder& folder) {
  auto registry = DeviceRegistry::load(folder.path(), host_identity());
  EXPECT_TRUE(registry.has_value()) << outcome(registry);
  return registry ? *registry : nullptr;
}

// A registry holding devices 1 and 2 confirmed and device 3 pending, inserted out of order.
std::shared_ptr<DeviceRegistry> populated(const TemporaryFolder& folder) {
  // Three inserts and two confirmations make five changes, so the registry returned stands at
  // revision 5. Tests count onwards from there, usually by reading revision() first.
  auto registry = load_registry(folder);
  for (std::uint32_t device : {2u, 3u, 1u}) EXPECT_TRUE(registry->insert_pending(registration_of(device)).has_value());
  for (std::uint32_t device : {1u, 2u}) {
    // The confirmation must carry the same pairing and request ids as the insert. registration_of
    // builds them from device * 1000 + pairing, so calling it again with the same numbers gives
    // the same ids.
    const auto r = registration_of(device);
    EXPECT_TRUE(registry->confirm(r.client_identity, r.pairing_id, r.confirmation_request_id).has_value());
  }
  return registry;
}

// Keeps the list's own order, so comparing the result with sorted_identities checks the ordering
// of the snapshot as well as its members.
std::vector<std::string> identities(const RegistrySnapshot& snapshot) {
  std::vector<std::string> out;
  for (const auto& registration : *snapshot.registrations) out.push_back(registration.client_identity);
  return out;
}

// The order is that of the identity texts, not of the device numbers. The texts come from keys, so
// device 3 may well sort before device 1 and the expected list has to be sorted here too.
std::vector<std::string> sorted_identities(std::initializer_list<std::uint32_t> devices) {
  std::vector<std::string> out;
  for (std::uint32_t device : devices) out.push_back(identity_of(device));
  std::sort(out.begin(), out.end());
  return out;
}

// A missing file counts as an empty list and not as an error, and loading must not create one: the
// folder still has no names in it afterwards.
TEST(DeviceRegistryLoad, EmptyFolderLoadsEmptyAndWritesNothing) {
  TemporaryFolder folder{"registry-"};
  auto registry = load_registry(folder);
  const RegistrySnapshot snapshot = registry->snapshot();
  EXPECT_TRUE(snapshot.registrations->empty());
  EXPECT_EQ(snapshot.revision, 0u);
  EXPECT_FALSE(snapshot.pending);
  EXPECT_TRUE(folder.names().empty());
}

TEST(DeviceRegistryLoad, ConfirmedDevicesLoadAsTheyAreAndUnconfirmedOnesAreWithdrawn) {
  TemporaryFolder folder{"registry-"};
  const auto path = folder / std::string(REGISTRATIONS_FILE_NAME);
  put_file(path, record_bytes({registration_of(1, 0, true), registration_of(2, 0, true)}));
  // Replacing a file by renaming a new one over it gives the path another inode. The same inode
  // after the load shows that no such replacement took place.
  const ino_t before = inode_of(path);
  auto registry = load_registry(folder);
  EXPECT_EQ(registry->revision(), 0u);
  EXPECT_EQ(*registry->confirmed_revision().confirmed, sorted_identities({1, 2}));
  EXPECT_EQ(inode_of(path), before);
  EXPECT_FALSE(std::filesystem::exists(folder / std::string(REPLACEMENTS_FILE_NAME)));

  // The second load meets device 2 unconfirmed. Dropping it is a change that must reach the disk,
  // so this registry starts at revision 1 instead of 0, and the file holds device 1 alone.
  put_file(path, record_bytes({registration_of(1, 0, true), registration_of(2, 0, false)}));
  registry = load_registry(folder);
  EXPECT_EQ(registry->revision(), 1u);
  EXPECT_EQ(identities(registry->snapshot()), sorted_identities({1}));
  EXPECT_FALSE(registry->snapshot().pending);
  EXPECT_EQ(testing::identities_in(path), sorted_identities({1}));
  // Both files rewritten: the replacements file now exists, with no registrations.
  const auto replacements = read_registry(folder / std::string(REPLACEMENTS_FILE_NAME)).value();
  // Stops the test here if the file is missing, because the next line reads through the optional.
  ASSERT_TRUE(replacements.has_value());
  EXPECT_TRUE(replacements->devices.empty());
}

// Eight ways to spoil a file are tried on each of the two file names, sixteen loads in all. The
// two names must be refused alike, with the same text apart from the path.
TEST(DeviceRegistryLoad, RefusesFilesThatAreNotPrivateBoundedRecords) {
  struct Case {
    const char* name;
    std::function<void(const std::filesystem::path&)> plant;
    std::string expected;
  };
  // One good record serves several cases, so the mode, the link or the altered byte is the sole
  // reason for the refusal in those cases.
  const std::vector<std::uint8_t> valid = record_bytes({registration_of(1, 0, true)});
  // The two size cases sit on either side of the limit. 65,537 bytes are refused for their size,
  // while 65,536 bytes pass that check and are refused as INVALID when they are decoded. The
  // folder has mode 0700, which gives nothing to group or others, so its refusal is for not being
  // a file and not for its mode.
  const std::vector<Case> cases = {
      {"mode 0640", [&](const auto& path) { put_file(path, valid); ::chmod(path.c_str(), 0640); }, NOT_PRIVATE},
      {"mode 0604", [&](const auto& path) { put_file(path, valid); ::chmod(path.c_str(), 0604); }, NOT_PRIVATE},
      {"65,537 bytes", [&](const auto& path) { put_file(path, std::vector<std::uint8_t>(65'537, 0)); }, NOT_BOUNDED},
      {"a folder of mode 0700", [](const auto& path) { std::filesystem::create_directory(path); ::chmod(path.c_str(), 0700); },
       NOT_BOUNDED},
      {"a symbolic link to a valid file",
       [&](const auto& path) {
         // The target is a valid private file in the same folder, so following the link would load
         // it. The refusal must therefore come from the link itself, and it carries the system's
         // own text for that error.
         put_file(path.parent_path() / "elsewhere.fb", valid);
         std::filesystem::create_symlink(path.parent_path() / "elsewhere.fb", path);
       },
       "configuration error: device registry cannot be read: " + std::make_error_code(std::errc::too_many_symbolic_link_levels).message()},
      {"65,536 bytes that are no record", [](const auto& path) { put_file(path, std::vector<std::uint8_t>(65'536, 7)); }, INVALID},
      {"an empty file", [](const auto& path) { put_file(path, {}); }, INVALID},
      {"a record with a bad identifier",
       [&](const auto& path) {
         // Works on a copy, since later cases and the second file name use the same valid bytes.
         // Length and mode stay as they were, so only the decoding can refuse the record.
         auto bytes = valid;
         bytes[4] = 'X';
         put_file(path, bytes);
       },
       INVALID},
  };
  // The names are passed on as C strings through data(), which relies on them ending in a zero
  // byte.
  for (const char* file : {REGISTRATIONS_FILE_NAME.data(), REPLACEMENTS_FILE_NAME.data()}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(file) + ": " + c.name);
      // A new folder for each case keeps the other file absent, so the refusal can only be about
      // the planted one.
      TemporaryFolder folder{"registry-"};
      c.plant(folder / file);
      // Each refusal names the file.
      EXPECT_EQ(outcome(DeviceRegistry::load(folder.path(), host_identity())),
                c.expected + ": " + (folder / file).string());
    }
  }
}

// The owner of the folder sets which owner its files must have. The test changes first the file's
// owner and then the folder's, and expects a refusal followed by a successful load.
TEST(DeviceRegistryLoad, RefusesAFileOwnedByAnotherUserThanItsFolder) {
  // Giving a file to another user fails without root, so the test is skipped there and not
  // reported as broken.
  if (::geteuid() != 0) GTEST_SKIP() << "changing a file's owner needs root";
  TemporaryFolder folder{"registry-"};
  const auto path = folder / std::string(REGISTRATIONS_FILE_NAME);
  put_file(path, record_bytes({registration_of(1, 0, true)}));
  // The mode stays 0600 and the content stays valid, so the differing owner is the one thing left
  // to refuse.
  ASSERT_EQ(::chown(path.c_str(), 4242, 4242), 0);
  EXPECT_EQ(outcome(DeviceRegistry::load(folder.path(), host_identity())), NOT_PRIVATE + ": " + path.string());
  // The folder's owner decides, not the reader: a folder and file of the same other user pass.
  ASSERT_EQ(::chown(folder.path().c_str(), 4242, 4242), 0);
  EXPECT_EQ(outcome(DeviceRegistry::load(folder.path(), host_identity())), "ok");
}

// Each row writes both files, runs one load and compares the outcome. The first five rows break
// one rule between the files or towards the host key; the last two show pairs that are allowed to
// load.
TEST(DeviceRegistryLoad, HoldsTheTwoFilesToEachOther) {
  const auto confirmed = [](std::uint32_t d) { return registration_of(d, 0, true); };
  struct Case {
    const char* name;
    std::vector<DeviceRegistration> registrations;
    std::vector<DeviceRegistration> replacements;
    std::string expected;
    // The hosts default to the one that loads the registry, so a row names a host only when a
    // wrong one is its subject.
    std::string registrations_host = host_identity();
    std::string replacements_host = host_identity();
  };
  // The pairing number decides what a replacement means. registration_of(1, 1) has ids made from
  // 1001 and is a new pairing of device 1, whose registration has ids made from 1000.
  // registration_of(1, 0) repeats those ids without the confirmed flag, which is the state left
  // when the registration was already written as confirmed but the replacement was not yet
  // removed. It therefore loads as "ok".
  const Case cases[] = {
      {"registrations of another host", {confirmed(1)}, {}, "(names the registry)", identity_of(77)},
      {"replacements of another host", {confirmed(1)}, {registration_of(1, 1)}, "(names the replacements)",
       host_identity(), identity_of(77)},
      {"a confirmed replacement", {confirmed(1)}, {registration_of(1, 1, true)},
       "security validation failed: pending device replacement is already confirmed"},
      {"a replacement without its registration", {confirmed(1)}, {registration_of(2, 1)},
       "security validation failed: pending device replacement has no stable registration"},
      {"a replacement of an unconfirmed registration", {registration_of(1)}, {registration_of(1, 1)},
       "security validation failed: pending device replacement has no confirmed registration"},
      {"a replacement already confirmed into its registration", {confirmed(1)}, {registration_of(1, 0)}, "ok"},
      {"a pending replacement", {confirmed(1), confirmed(2)}, {registration_of(2, 1)}, "ok"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TemporaryFolder folder{"registry-"};
    put_file(folder / std::string(REGISTRATIONS_FILE_NAME), record_bytes(c.registrations, c.registrations_host));
    put_file(folder / std::string(REPLACEMENTS_FILE_NAME), record_bytes(c.replacements, c.replacements_host));
    auto registry = DeviceRegistry::load(folder.path(), host_identity());
    // The texts in parentheses are placeholders. The real messages contain the path of the folder,
    // which does not exist until this point of the loop, so they are put together here on a copy
    // of the row's text.
    std::string expected = c.expected;
    if (expected == "(names the registry)") {
      expected = "security validation failed: the device registry " +
                 (folder / std::string(REGISTRATIONS_FILE_NAME)).string() +
                 " was made for another host key; put this host's own identity key back, or remove the registry and "
                 "pair the devices again";
    }
    if (expected == "(names the replacements)") {
      expected = "security validation failed: the pending device replacements " +
                 (folder / std::string(REPLACEMENTS_FILE_NAME)).string() +
                 " were made for another host key; put this host's own identity key back, or remove them and pair "
                 "the replaced devices again";
    }
    EXPECT_EQ(outcome(registry), expected);
    if (registry) {
      // The stale replacement is dropped without a write; the pending one is withdrawn at load.
      EXPECT_FALSE((*registry)->snapshot().pending);
      // In both rows that load, device 1 keeps its confirmed registration with the ids of its
      // first pairing.
      EXPECT_EQ((*registry)->registration(identity_of(1)), confirmed(1));
    }
  }
}

// insert_pending returns the revision after the call. Repeating an insert returns the same
// revision and leaves the file alone, while any difference in the ids counts as a new change.
TEST(DeviceRegistryWriters, InsertingTheSamePendingRegistrationTwiceWritesOnce) {
  TemporaryFolder folder{"registry-"};
  auto registry = load_registry(folder);
  const auto path = folder / std::string(REGISTRATIONS_FILE_NAME);
  EXPECT_EQ(registry->insert_pending(registration_of(5)).value(), 1u);
  // Taken after the first write, so that a second write of the same content would show up as
  // another inode.
  const ino_t written = inode_of(path);
  EXPECT_EQ(registry->insert_pending(registration_of(5)).value(), 1u);
  EXPECT_EQ(inode_of(path), written);
  EXPECT_TRUE(registry->snapshot().pending);
  // A newer pending registration replaces the older one.
  EXPECT_EQ(registry->insert_pending(registration_of(5, 1)).value(), 2u);
  EXPECT_EQ(registry->registration(identity_of(5)), registration_of(5, 1));
  // The stored copy is always unconfirmed, whatever the caller passed.
  EXPECT_EQ(registry->insert_pending(registration_of(6, 0, true)).value(), 3u);
  EXPECT_EQ(registry->registration(identity_of(6)), registration_of(6, 0, false));
}

// The limit is on distinct identities. Pairing device 7 again replaces its pending entry and still
// succeeds when the registry is full, and the number of entries stays at the limit.
TEST(DeviceRegistryWriters, CapacityCountsIdentitiesNotRegistrations) {
  TemporaryFolder folder{"registry-"};
  auto registry = load_registry(folder);
  for (std::uint32_t device = 0; device < REGISTRY_MAX_DEVICES; ++device) {
    ASSERT_TRUE(registry->insert_pending(registration_of(device)).has_value()) << device;
  }
  // Device 500 must not be among those inserted above, so this needs a limit of 500 or less.
  EXPECT_EQ(outcome(registry->insert_pending(registration_of(500))),
            "service state error: Vantorel device capacity is exhausted");
  EXPECT_EQ(outcome(registry->insert_pending(registration_of(7, 1))), "ok");
  EXPECT_EQ(registry->snapshot().registrations->size(), REGISTRY_MAX_DEVICES);
  // And the full registry loads again (its unconfirmed devices withdrawn).
  EXPECT_TRUE(DeviceRegistry::load(folder.path(), host_identity()).has_value());
}

// Follows a second pairing of a confirmed device through its two steps. insert_pending puts the
// new registration into the replacements file and leaves the confirmed one in force; confirm then
// moves it over and empties that file. Each step raises the revision by one.
TEST(DeviceRegistryWriters, PairingAConfirmedDeviceAgainKeepsItConfirmedUntilTheReplacementIs) {
  TemporaryFolder folder{"registry-"};
  auto registry = populated(folder);
  const std::uint64_t before = registry->revision();
  const auto again = registration_of(2, 1);
  EXPECT_EQ(registry->insert_pending(again).value(), before + 1);
  // The confirmed list still names device 2, because its earlier registration counts until the new
  // one is confirmed.
  EXPECT_EQ(*registry->confirmed_revision().confirmed, sorted_identities({1, 2}));
  const RegistrySnapshot snapshot = registry->snapshot();
  EXPECT_TRUE(snapshot.pending);
  // The general list shows the waiting replacement in place of the confirmed registration, so the
  // entry found by identity has the new ids and is unconfirmed.
  const auto listed = std::find_if(snapshot.registrations->begin(), snapshot.registrations->end(),
                                   [&](const auto& r) { return r.client_identity == again.client_identity; });
  ASSERT_NE(listed, snapshot.registrations->end());
  EXPECT_EQ(*listed, again);
  EXPECT_EQ(testing::identities_in(registry->replacements_path()), sorted_identities({2}));

  EXPECT_EQ(registry->confirm(again.client_identity, again.pairing_id, again.confirmation_request_id).value(), before + 2);
  // Confirming changes nothing but the flag: ids and display name are those of the replacement.
  auto confirmed = again;
  confirmed.confirmed = true;
  EXPECT_EQ(registry->registration(again.client_identity), confirmed);
  EXPECT_TRUE(testing::identities_in(registry->replacements_path()).empty());
  // Device 3 still waits.
  EXPECT_TRUE(registry->snapshot().pending);
}

// Confirming has three outcomes here: a repeat succeeds without a write, an unknown identity is a
// state error, and wrong ids are a security error. None of them moves the revision.
TEST(DeviceRegistryWriters, ConfirmChecksTheRegistrationAndWritesOnlyAChange) {
  TemporaryFolder folder{"registry-"};
  auto registry = populated(folder);
  const auto one = registration_of(1);
  const std::uint64_t revision = registry->revision();
  const ino_t written = inode_of(registry->registrations_path());
  // Device 1 is already confirmed with these ids, so the call returns the current revision, and a
  // caller may repeat a confirmation without harm.
  EXPECT_EQ(registry->confirm(one.client_identity, one.pairing_id, one.confirmation_request_id).value(), revision);
  EXPECT_EQ(inode_of(registry->registrations_path()), written);

  EXPECT_EQ(outcome(registry->confirm(identity_of(9), one.pairing_id, one.confirmation_request_id)),
            "service state error: pending Vantorel device disappeared");
  // Device 3 is the one still pending. The two calls below each get one id wrong, first the
  // pairing id and then the request id, which shows that both are compared.
  const auto three = registration_of(3);
  EXPECT_EQ(outcome(registry->confirm(three.client_identity, one.pairing_id, three.confirmation_request_id)),
            "security validation failed: device confirmation does not match the pending registration");
  EXPECT_EQ(outcome(registry->confirm(three.client_identity, three.pairing_id, one.confirmation_request_id)),
            "security validation failed: device confirmation does not match the pending registration");
  EXPECT_EQ(registry->revision(), revision);
}

// Starts at revision 5 and adds a replacement for device 1, so the count below runs from 6. A
// removal that finds nothing returns false, is no error and does not change the revision.
TEST(DeviceRegistryWriters, RemovalsAndWithdrawal) {
  TemporaryFolder folder{"registry-"};
  auto registry = populated(folder);
  const auto replacement = registration_of(1, 1);
  ASSERT_TRUE(registry->insert_pending(replacement).has_value());
  const std::uint64_t revision = registry->revision();

  // Only the stable registration's pairing id removes the device.
  EXPECT_FALSE(registry->remove_pairing(replacement.client_identity, replacement.pairing_id).value());
  EXPECT_FALSE(registry->remove(identity_of(9)).value());
  EXPECT_EQ(registry->revision(), revision);

  // The withdrawal removes the pending device and the pending replacement, keeping device 1.
  EXPECT_TRUE(registry->reject_unconfirmed().value());
  // Device 3 is gone and device 1 is back to its first registration. Both withdrawals together
  // count as one change, from 6 to 7.
  EXPECT_EQ(identities(registry->snapshot()), sorted_identities({1, 2}));
  EXPECT_EQ(registry->registration(identity_of(1)), registration_of(1, 0, true));
  EXPECT_FALSE(registry->snapshot().pending);
  EXPECT_FALSE(registry->reject_unconfirmed().value());
  EXPECT_EQ(registry->revision(), revision + 1);

  EXPECT_TRUE(registry->remove_pairing(identity_of(2), registration_of(2).pairing_id).value());
  // Device 1 gets a replacement again so that the removal below has to clear an entry in each of
  // the two files.
  ASSERT_TRUE(registry->insert_pending(replacement).has_value());
  EXPECT_TRUE(registry->remove(identity_of(1)).value());
  EXPECT_TRUE(registry->snapshot().registrations->empty());
  EXPECT_TRUE(testing::identities_in(registry->registrations_path()).empty());
  EXPECT_TRUE(testing::identities_in(registry->replacements_path()).empty());
  // Four changes since the count began: the withdrawal, the removal of device 2, the new
  // replacement and the removal of device 1. The second withdrawal found nothing and does not
  // count, so 6 becomes 10.
  EXPECT_EQ(registry->revision(), revision + 4);
}

// Confirming a replacement touches both files, which makes it the change where a failure could
// leave them out of step. After the failed call the revision, the list and the pending flag must
// be those of the snapshot taken before.
TEST(DeviceRegistryWriters, AFailedWriteLeavesTheRegistryAsItWas) {
  TemporaryFolder folder{"registry-"};
  auto registry = populated(folder);
  const auto replacement = registration_of(1, 1);
  ASSERT_TRUE(registry->insert_pending(replacement).has_value());
  const RegistrySnapshot before = registry->snapshot();
  // A folder that is not empty at the replacements file's path: its rename fails.
  std::filesystem::remove(registry->replacements_path());
  std::filesystem::create_directory(registry->replacements_path());
  // The file inside matters: a folder with something in it cannot be replaced or removed in
  // passing, so the install at this path has to fail.
  put_file(registry->replacements_path() / "keep", {1});

  const auto result = registry->confirm(replacement.client_identity, replacement.pairing_id,
                                        replacement.confirmation_request_id);
  ASSERT_FALSE(result.has_value());
  // Only the start is compared, because the system's own error text follows the path.
  EXPECT_TRUE(outcome(result).starts_with("configuration error: cannot install Vantorel pending device replacements " +
                                          registry->replacements_path().string() + ": "))
      << outcome(result);
  const RegistrySnapshot after = registry->snapshot();
  EXPECT_EQ(after.revision, before.revision);
  EXPECT_EQ(*after.registrations, *before.registrations);
  EXPECT_TRUE(after.pending);
  // No temporary file is left beside the files.
  EXPECT_EQ(folder.names(), (std::vector<std::string>{std::string(REPLACEMENTS_FILE_NAME), std::string(REGISTRATIONS_FILE_NAME)}));
}

// Each of the three differs from a valid registration of device 8 in one field: a display name
// that is not accepted, a pairing id that device 1 already has, and an identity that is no key
// text.
TEST(DeviceRegistryWriters, EncodingRefusalsAreInvalidRegistries) {
  TemporaryFolder folder{"registry-"};
  auto registry = populated(folder);
  auto bad_name = registration_of(8);
  bad_name.display_name = "token=1234";
  auto same_pairing = registration_of(8);
  same_pairing.pairing_id = registration_of(1).pairing_id;
  auto bad_identity = registration_of(8);
  bad_identity.client_identity = "not an identity";
  for (const auto& registration : {bad_name, same_pairing, bad_identity}) {
    EXPECT_EQ(outcome(registry->insert_pending(registration)), INVALID);
  }
  // None of the refused entries stayed in the list, so a refusal leaves the registry usable as
  // before.
  EXPECT_EQ(identities(registry->snapshot()), sorted_identities({1, 2, 3}));
}

// Covers what readers rely on: lists sorted by identity in memory and on disk, snapshots that
// later changes do not touch, and a watch that reports new revisions.
TEST(DeviceRegistryReaders, ListsAreOrderedSharedAndWatched) {
  TemporaryFolder folder{"registry-"};
  auto registry = load_registry(folder);
  // Subscribed before the first insert, so the watch starts with nothing new to report.
  auto watch = registry->subscribe();
  EXPECT_FALSE(watch.has_changed().value());
  const RegistrySnapshot empty = registry->snapshot();
  for (std::uint32_t device : {40u, 3u, 17u, 250u}) ASSERT_TRUE(registry->insert_pending(registration_of(device)).has_value());
  EXPECT_TRUE(watch.has_changed().value());
  // Four inserts give one reading: the watch hands out the latest revision, 4, and not each one in
  // between.
  EXPECT_EQ(watch.borrow_and_update(), 4u);
  const auto ordered = sorted_identities({40, 3, 17, 250});
  EXPECT_EQ(identities(registry->snapshot()), ordered);
  EXPECT_EQ(testing::identities_in(registry->registrations_path()), ordered);
  // An earlier snapshot stays as it was.
  EXPECT_TRUE(empty.registrations->empty());
  // Readers share one list until the next change.
  EXPECT_EQ(registry->snapshot().registrations.get(), registry->snapshot().registrations.get());
  // The four devices are pending, so they appear in the snapshot but not in the confirmed list.
  EXPECT_TRUE(registry->confirmed_revision().confirmed->empty());
}

}  // namespace
}  // namespace mesh_vpn::device_registry
