// Pairing requests from many devices at once, with the owner, the committer and the status
// task acting beside them: one device wins the comparison, one pair id is queued, and the
// outcome agrees with what the committer saw.

#include <atomic>
#include <barrier>
#include <thread>

#include "../pairing/host_fixtures.hpp"
#include "../pairing/pairing_fixtures.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/runtime/time.hpp"
#include "test_support/runtime.hpp"

namespace mesh_vpn::pairing {
namespace {

namespace rt = platform::runtime;
using namespace std::chrono_literals;
using testing::AttachedHost;
using testing::FakeMesh;
using testing::TestDevice;

TEST(PairingHostThreads, ConcurrentDevicesOwnerAndCommitterAgree) {
  constexpr int DEVICES = 6;
  for (int round = 0; round < 20; ++round) {
    AttachedHost attached(platform::system_clock());
    PairingHost& host = *attached.host;
    auto mesh = std::make_shared<FakeMesh>();
    std::vector<TestDevice> devices;
    for (int i = 0; i < DEVICES; ++i) {
      devices.emplace_back(static_cast<std::uint8_t>(i + 1), mesh, platform::system_clock().now() + 1h);
    }
    const PairingInvitation invitation = attached.invite(testing::host_identity());

    rt::CancellationToken stop;
    std::thread updates([&] { test_support::run_current_thread(host.run_updates(stop)); });

    std::atomic<int> challenges{0};
    std::barrier start(DEVICES + 1);
    std::vector<std::thread> threads;
    for (int i = 0; i < DEVICES; ++i) {
      threads.emplace_back([&, i] {
        const TestDevice& device = devices[static_cast<std::size_t>(i)];
        start.arrive_and_wait();
        const auto answer = device.begin(host, invitation);
        ASSERT_TRUE(answer);
        const Message message = codec::decode(*answer).value();
        if (const auto* challenge = std::get_if<message::Challenge>(&message)) {
          ++challenges;
          const auto digest = device.own_transcript(invitation, *challenge).digest;
          // Approve twice, racing the others' stray decisions and cancels.
          EXPECT_TRUE(device.send(host, message::Approve{challenge->pair_id, digest}));
          EXPECT_TRUE(device.send(host, message::Approve{challenge->pair_id, digest}));
        } else {
          EXPECT_EQ(std::get<message::Status>(message).snapshot, PairingSnapshot{PairingSnapshot::Expired{}});
          const auto stray = random_value<PairSessionId>().value();
          EXPECT_TRUE(device.send(host, message::Reject{stray}));
          EXPECT_TRUE(device.send(host, message::Cancel{invitation.invitation_id}));
        }
      });
    }
    // The owner polls and the administration lowers the deadline meanwhile.
    start.arrive_and_wait();
    for (int i = 0; i < 50; ++i) {
      (void)host.status();
      (void)host.limit_invitation(invitation.invitation_id, platform::system_clock().now() + 200s);
      host.record_activity(devices[0].identity, activity::Arrived{});
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(challenges.load(), 1);

    // The committer takes the one queued pair id.
    const auto queued = attached.commits.try_recv();
    ASSERT_TRUE(queued.has_value());
    EXPECT_FALSE(attached.commits.try_recv().has_value());
    std::thread committer([&] {
      const auto commit = host.begin_commit(*queued);
      ASSERT_TRUE(commit);
      EXPECT_TRUE(host.finish_commit(*queued, std::nullopt));
    });
    (void)host.status();
    committer.join();
    EXPECT_TRUE(std::holds_alternative<PairingSnapshot::Paired>(host.status().snapshot.state));

    stop.cancel();
    updates.join();
  }
}

}  // namespace
}  // namespace mesh_vpn::pairing
