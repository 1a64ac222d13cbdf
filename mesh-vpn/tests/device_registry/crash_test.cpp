// Crash safety of the device registry's two files: the states a crash between the two writes
// leaves on disk load with every confirmed device, and a writer killed at random moments
// never leaves files that refuse the next load.

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <random>
#include <set>
#include <thread>

#include "registry_fixtures.hpp"
#include "test_support/temporary_folder.hpp"

namespace mesh_vpn::device_registry {
namespace {

using test_support::TemporaryFolder;
using testing::file_bytes;
using testing::host_identity;
using testing::identity_of;
using testing::outcome;
using testing::put_file;
using testing::registration_of;

struct FilePair {
  std::vector<std::uint8_t> registrations;
  std::vector<std::uint8_t> replacements;
};

FilePair files_of(const DeviceRegistry& registry) {
  return {file_bytes(registry.registrations_path()), file_bytes(registry.replacements_path())};
}

// A registry with devices 1 and 2 confirmed, both paired again (replacements pending), and
// device 3 pending.
std::shared_ptr<DeviceRegistry> with_replacements(const TemporaryFolder& folder) {
  auto registry = DeviceRegistry::load(folder.path(), host_identity()).value();
  for (std::uint32_t device : {1u, 2u}) {
    const auto first = registration_of(device);
    EXPECT_TRUE(registry->insert_pending(first).has_value());
    EXPECT_TRUE(registry->confirm(first.client_identity, first.pairing_id, first.confirmation_request_id).has_value());
    EXPECT_TRUE(registry->insert_pending(registration_of(device, 1)).has_value());
  }
  EXPECT_TRUE(registry->insert_pending(registration_of(3)).has_value());
  return registry;
}

std::vector<std::string> confirmed_after_load(const TemporaryFolder& folder) {
  auto registry = DeviceRegistry::load(folder.path(), host_identity());
  if (!registry) return {outcome(registry)};
  return *(*registry)->confirmed_revision().confirmed;
}

std::vector<std::string> sorted(std::vector<std::string> texts) {
  std::sort(texts.begin(), texts.end());
  return texts;
}

// Each writer that changes both files, run to the end; then the files are put back to the
// state a crash between its two writes leaves (the first file new, the second old) and loaded.
TEST(DeviceRegistryCrash, EveryStateBetweenTheTwoWritesLoadsWithTheConfirmedDevices) {
  const auto one = registration_of(1, 1);
  struct Case {
    const char* name;
    std::function<void(DeviceRegistry&)> write;
    bool registrations_first;
    std::vector<std::string> confirmed;  // after the load of the crashed state
  };
  const Case cases[] = {
      {"confirming a replacement",
       [&](DeviceRegistry& r) { ASSERT_TRUE(r.confirm(one.client_identity, one.pairing_id, one.confirmation_request_id)); },
       true, sorted({identity_of(1), identity_of(2)})},
      {"removing a device with a replacement", [](DeviceRegistry& r) { ASSERT_TRUE(r.remove(identity_of(1)).value()); },
       false, sorted({identity_of(1), identity_of(2)})},
      {"removing a pairing with a replacement",
       [](DeviceRegistry& r) { ASSERT_TRUE(r.remove_pairing(identity_of(2), registration_of(2).pairing_id).value()); },
       false, sorted({identity_of(1), identity_of(2)})},
      {"withdrawing the unconfirmed", [](DeviceRegistry& r) { ASSERT_TRUE(r.reject_unconfirmed().value()); }, true,
       sorted({identity_of(1), identity_of(2)})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TemporaryFolder folder{"registry-crash-"};
    auto registry = with_replacements(folder);
    const FilePair before = files_of(*registry);
    c.write(*registry);
    const FilePair after = files_of(*registry);
    registry.reset();
    if (c.registrations_first) {
      put_file(folder / std::string(REGISTRATIONS_FILE_NAME), after.registrations);
      put_file(folder / std::string(REPLACEMENTS_FILE_NAME), before.replacements);
    } else {
      put_file(folder / std::string(REGISTRATIONS_FILE_NAME), before.registrations);
      put_file(folder / std::string(REPLACEMENTS_FILE_NAME), after.replacements);
    }
    EXPECT_EQ(confirmed_after_load(folder), c.confirmed);
  }
}

// The order matters for removals: the registrations written first would leave a replacement
// without its registration, which the load refuses. A removal whose replacements write fails
// therefore must not have touched the registrations file.
TEST(DeviceRegistryCrash, RemovalsWriteTheReplacementsFirst) {
  TemporaryFolder folder{"registry-crash-"};
  auto registry = with_replacements(folder);
  const FilePair before = files_of(*registry);
  ASSERT_TRUE(registry->remove(identity_of(1)).value());
  const FilePair after = files_of(*registry);
  put_file(folder / std::string(REGISTRATIONS_FILE_NAME), after.registrations);
  put_file(folder / std::string(REPLACEMENTS_FILE_NAME), before.replacements);
  EXPECT_EQ(confirmed_after_load(folder),
            std::vector<std::string>{"security validation failed: pending device replacement has no stable registration"});

  TemporaryFolder blocked{"registry-crash-"};
  registry = with_replacements(blocked);
  const auto registrations = file_bytes(registry->registrations_path());
  std::filesystem::remove(registry->replacements_path());
  std::filesystem::create_directory(registry->replacements_path());
  put_file(registry->replacements_path() / "keep", {1});
  EXPECT_FALSE(registry->remove(identity_of(2)).has_value());
  EXPECT_EQ(file_bytes(registry->registrations_path()), registrations);
}

// The writer's child process: pairs, confirms, pairs again and removes devices without end,
// telling the parent through `report` which devices it confirmed ("+" and the device's number)
// and which it starts to remove ("-"), each after or before the call as its meaning needs.
[[noreturn]] void run_writer(const std::filesystem::path& folder, int report) {
  const auto tell = [&](char what, std::uint32_t device) {
    const char line[5] = {what, static_cast<char>(device >> 16), static_cast<char>(device >> 8), static_cast<char>(device),
                          '\n'};
    if (::write(report, line, sizeof line) != static_cast<ssize_t>(sizeof line)) ::_exit(3);
  };
  auto loaded = DeviceRegistry::load(folder, host_identity());
  if (!loaded) ::_exit(2);
  DeviceRegistry& registry = **loaded;
  for (std::uint32_t device = 1; device < 100'000; ++device) {
    const auto first = registration_of(device);
    if (!registry.insert_pending(first)) ::_exit(4);
    if (!registry.confirm(first.client_identity, first.pairing_id, first.confirmation_request_id)) ::_exit(5);
    tell('+', device);
    const auto again = registration_of(device, 1);
    if (!registry.insert_pending(again)) ::_exit(6);
    if (device % 2 == 1) {
      if (!registry.confirm(again.client_identity, again.pairing_id, again.confirmation_request_id)) ::_exit(7);
    }
    if (device % 5 == 0) {
      if (!registry.insert_pending(registration_of(device + 500'000))) ::_exit(8);
      if (!registry.reject_unconfirmed()) ::_exit(9);
    }
    if (device > 2) {
      tell('-', device - 2);
      const bool by_pairing = device % 3 == 0;
      const auto removed = by_pairing ? registry.remove_pairing(identity_of(device - 2), registration_of(device - 2).pairing_id)
                                      : registry.remove(identity_of(device - 2));
      if (!removed) ::_exit(10);
    }
  }
  ::_exit(0);
}

TEST(DeviceRegistryCrash, KilledAtRandomMomentsTheNextLoadKeepsEveryConfirmedDevice) {
  std::mt19937 random(20240611);
  constexpr int ROUNDS = 50;
  int checked_devices = 0;
  for (int round = 0; round < ROUNDS; ++round) {
    SCOPED_TRACE(round);
    TemporaryFolder folder{"registry-kill-"};
    int pipe_ends[2];
    ASSERT_EQ(::pipe(pipe_ends), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(pipe_ends[0]);
      run_writer(folder.path(), pipe_ends[1]);
    }
    ::close(pipe_ends[1]);
    // Let the writer get some way, then kill it at a moment of its work chosen at random.
    const int reports_first = static_cast<int>(random() % 6) + 1;
    std::string received;
    char buffer[256];
    while (static_cast<int>(received.size()) < reports_first * 5) {
      // A generous bound, so a writer that stalls fails the test instead of hanging it.
      pollfd readable{pipe_ends[0], POLLIN, 0};
      if (::poll(&readable, 1, 60'000) != 1) break;
      const ssize_t got = ::read(pipe_ends[0], buffer, sizeof buffer);
      if (got <= 0) break;
      received.append(buffer, static_cast<std::size_t>(got));
    }
    EXPECT_GE(received.size(), std::size_t{5}) << "the writer confirmed no device";
    std::this_thread::sleep_for(std::chrono::microseconds(random() % 3000));
    ::kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the writer ended by itself with " << WEXITSTATUS(status);
    for (ssize_t got; (got = ::read(pipe_ends[0], buffer, sizeof buffer)) > 0;) received.append(buffer, static_cast<std::size_t>(got));
    ::close(pipe_ends[0]);

    std::set<std::uint32_t> confirmed;
    for (std::size_t at = 0; at + 5 <= received.size(); at += 5) {
      const std::uint32_t device = (static_cast<std::uint8_t>(received[at + 1]) << 16) |
                                   (static_cast<std::uint8_t>(received[at + 2]) << 8) |
                                   static_cast<std::uint8_t>(received[at + 3]);
      if (received[at] == '+') confirmed.insert(device);
      if (received[at] == '-') confirmed.erase(device);
    }
    auto registry = DeviceRegistry::load(folder.path(), host_identity());
    ASSERT_TRUE(registry.has_value()) << outcome(registry);
    const auto listed = (*registry)->confirmed_revision().confirmed;
    for (std::uint32_t device : confirmed) {
      EXPECT_TRUE(std::binary_search(listed->begin(), listed->end(), identity_of(device))) << "device " << device;
      ++checked_devices;
    }
    EXPECT_FALSE((*registry)->snapshot().pending);
  }
  EXPECT_GT(checked_devices, ROUNDS);
}

}  // namespace
}  // namespace mesh_vpn::device_registry
