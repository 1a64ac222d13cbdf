// The runtime used from several threads at once, as the administration, the service's
// workers and the Home admission use it: runs attach and detach while the owner asks for
// invitations and the admission asks for its refusal, and file-sharing changes race each
// other; every answer is one the runtime's state allowed, and the file agrees with memory.

#include <gtest/gtest.h>

#include <barrier>
#include <thread>

#include "../home_runtime/runtime_fixtures.hpp"
#include "home_runtime/settings_files.hpp"
#include "platform/runtime/runtime.hpp"
#include "test_support/runtime.hpp"

namespace mesh_vpn::home_runtime {
namespace {

namespace rt = platform::runtime;
using testing::RuntimeRig;

TEST(HomeHostRuntimeThreads, AttachAndDetachRaceTheOwnerAndTheAdmission) {
  RuntimeRig rig(platform::system_clock());
  rig.bind_account(testing::HOST_ID);
  const auto admission = rig.admission();
  constexpr int ROUNDS = 200;
  std::barrier start(3);
  std::thread runs([&] {
    start.arrive_and_wait();
    for (int round = 0; round < ROUNDS; ++round) {
      HomeHostDetach detach(rig.runtime);
      auto session = rig.runtime->attach(admission, rig.config());
    }
  });
  std::thread owner([&] {
    start.arrive_and_wait();
    for (int round = 0; round < ROUNDS; ++round) {
      const auto created = rig.runtime->create_invitation();
      if (created) {
        const auto cancelled = rig.runtime->cancel(created->invitation_id);
        EXPECT_TRUE(cancelled || cancelled.error() == HomePairingError::Changed);
      } else {
        EXPECT_TRUE(created.error() == HomePairingError::HostStopped || created.error() == HomePairingError::Busy)
            << code(created.error());
      }
    }
  });
  start.arrive_and_wait();
  for (int round = 0; round < ROUNDS * 4; ++round) {
    const auto denial = rig.runtime->admission_denial();
    EXPECT_TRUE(!denial || *denial == home::HomeAccessDenial::PolicyPending);
    const auto attached = rig.runtime->attachment();
    EXPECT_TRUE(!attached || attached->account_host_id == testing::HOST_ID);
  }
  runs.join();
  owner.join();
  EXPECT_EQ(rig.runtime->admission_denial(), home::HomeAccessDenial::PolicyPending);
  EXPECT_EQ(rig.runtime->create_invitation().error(), HomePairingError::HostStopped);
}

TEST(HomeHostRuntimeThreads, RacingFileSharingChangesLeaveTheFileAndMemoryAgreeing) {
  RuntimeRig rig(platform::system_clock());
  auto runtime = rt::Runtime::multi_thread({.worker_threads = 4});
  runtime.block_on([](std::shared_ptr<HomeHostRuntime> home) -> rt::Task<void> {
    std::vector<rt::JoinHandle<VpnResult<void>>> changes;
    for (int change = 0; change < 16; ++change) changes.push_back(rt::spawn(home->set_file_sharing(change % 3 != 0)));
    for (auto& change : changes) {
      auto done = co_await std::move(change);
      EXPECT_TRUE(done && *done);
    }
  }(rig.runtime));
  EXPECT_EQ(file_sharing::load_file_sharing(rig.state).value().borrow(), rig.runtime->file_sharing());
}

}  // namespace
}  // namespace mesh_vpn::home_runtime
