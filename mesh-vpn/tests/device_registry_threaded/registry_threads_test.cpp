// The device registry read on several threads while a writer changes it: every snapshot is
// whole, revisions only grow, and a watcher woken by a revision reads at least that one.

#include <atomic>
#include <thread>

#include "../device_registry/registry_fixtures.hpp"
#include "test_support/temporary_folder.hpp"

namespace mesh_vpn::device_registry {
namespace {

using testing::host_identity;
using testing::registration_of;

TEST(DeviceRegistryThreads, ReadersSeeWholeStatesWhileAWriterChangesThem) {
  test_support::TemporaryFolder folder{"registry-threads-"};
  auto registry = DeviceRegistry::load(folder.path(), host_identity()).value();
  constexpr std::uint32_t DEVICES = 12;
  std::atomic<bool> done{false};

  const auto reader = [&] {
    std::uint64_t last = 0;
    while (!done.load()) {
      const RegistrySnapshot snapshot = registry->snapshot();
      const ConfirmedRevision confirmed = registry->confirmed_revision();
      EXPECT_GE(snapshot.revision, last);
      EXPECT_GE(confirmed.revision, snapshot.revision);
      last = snapshot.revision;
      // Each device takes two changes (pending, then confirmed): the list matches the revision.
      EXPECT_EQ(snapshot.registrations->size(), (snapshot.revision + 1) / 2);
      EXPECT_TRUE(std::is_sorted(snapshot.registrations->begin(), snapshot.registrations->end(),
                                 [](const auto& a, const auto& b) { return a.client_identity < b.client_identity; }));
      EXPECT_EQ(snapshot.pending, snapshot.revision % 2 == 1);
    }
  };
  const auto watcher = [&] {
    auto watch = registry->subscribe();
    while (!done.load()) {
      if (!watch.has_changed().value()) {
        std::this_thread::yield();
        continue;
      }
      const std::uint64_t seen = watch.borrow_and_update();
      EXPECT_GE(registry->revision(), seen);
    }
  };
  std::thread readers[] = {std::thread(reader), std::thread(reader), std::thread(watcher)};
  for (std::uint32_t device = 1; device <= DEVICES; ++device) {
    const auto r = registration_of(device);
    ASSERT_TRUE(registry->insert_pending(r).has_value());
    ASSERT_TRUE(registry->confirm(r.client_identity, r.pairing_id, r.confirmation_request_id).has_value());
  }
  done.store(true);
  for (auto& thread : readers) thread.join();
  EXPECT_EQ(registry->confirmed_revision().confirmed->size(), DEVICES);
}

}  // namespace
}  // namespace mesh_vpn::device_registry
