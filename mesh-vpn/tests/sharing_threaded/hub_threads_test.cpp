/*
 * Calls one hub from four threads at once to exercise its locking: one flips the visibility, one
 * publishes the directory and reconciles, one reports finished commits and one reads snapshots.
 * The reader checks each snapshot against the one before it, and after the join the totals show
 * that no commit report was lost or passed on twice.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <atomic>
#include <thread>
#include <vector>

#include "sharing/hub.hpp"

namespace mesh_vpn::sharing {
namespace {

namespace rt = platform::runtime;
using korvane_client_lib::file_transfer::Phase;

// An engine whose one in-progress transfer the hub reads; the hub calls it only under its
// own mutex, so it needs no lock of its own.
class QuietEngine final : public SharingEngine {
 public:
  void set_accepting(bool) const override {}
  void set_peers(PeerSet, std::uint8_t) const override {}
  std::expected<void, TransferError> accept_offer(std::string_view, const TransferId&,
                                            const std::filesystem::path&) const override {
    return {};
  }
  std::expected<void, TransferError> decline_offer(std::string_view, const TransferId&, std::uint8_t) const override {
    return {};
  }
  std::expected<void, TransferError> cancel(std::string_view, const TransferId&) const override { return {}; }
  std::expected<void, TransferError> commit_result(std::string_view, const TransferId&, bool) const override {
    ++commits;
    return {};
  }
  std::vector<TransferView> transfers() const override {
    TransferView view;
    view.peer = "peer";
    view.name = "f";
    view.phase = Phase::AwaitingCommit;
    view.incoming = true;
    return {view};
  }
  rt::Task<void> shutdown() override { co_return; }
  // Mutable because commit_result is const. A plain int is enough, since the test reads it only
  // after joining the threads.
  mutable int commits = 0;
};

TEST(HubThreadsTest, OwnerLinkAndStorageWorkersShareTheHub) {
  std::atomic<int> callbacks{0};
  // Declared ahead of create because the callback captures the variable by reference. The null
  // test in the callback covers a call that comes before the assignment.
  std::shared_ptr<SharingHub> hub;
  // The callback reads the hub: it must run after the hub's mutex is released.
  hub = SharingHub::create(std::nullopt, SharingVisibility::Visible, [&] {
    if (hub) (void)hub->snapshot();
    callbacks.fetch_add(1, std::memory_order_relaxed);
  });
  auto engine = std::make_shared<QuietEngine>();
  auto [commands, receiver] = rt::mpsc::channel<LinkCommand>(16);
  const std::uint64_t link = hub->attach(engine, std::move(commands), 1);
  auto directory = std::make_shared<directory::DirectorySnapshot>();
  directory->members.push_back({"peer", "Peer", {0}});
  directory->by_identity.emplace("peer", directory::MemberEntry{"Peer", {0}});
  hub->reconcile(link);  // the hub tracks the transfer the storage worker reports on

  constexpr int ROUNDS = 400;
  // Starts true and is only ever set to false, so one bad snapshot in any round fails the test at
  // the end.
  std::atomic<bool> monotonic{true};
  std::vector<std::thread> threads;
  threads.emplace_back([&] {
    for (int i = 0; i < ROUNDS; ++i) hub->set_visibility(i % 2 ? SharingVisibility::Hidden : SharingVisibility::Visible);
  });
  threads.emplace_back([&] {
    for (int i = 0; i < ROUNDS; ++i) {
      hub->publish_directory(link, directory);
      hub->reconcile(link);
    }
  });
  threads.emplace_back([&] {
    for (int i = 0; i < ROUNDS; ++i) {
      const std::filesystem::path saved = "/nonexistent/f";
      hub->committed(link, TransferId(), saved);
      (void)hub->verified(link, TransferId());
    }
  });
  threads.emplace_back([&] {
    std::uint64_t last = 0;
    for (int i = 0; i < ROUNDS * 4; ++i) {
      const auto snapshot = hub->snapshot();
      // Equal revisions are fine, as the hub may not have changed between two reads; only a step
      // back is wrong.
      if (snapshot->revision < last) monotonic = false;
      last = snapshot->revision;
      // A snapshot that shows connection 5 must also hold the one published member. One without
      // the other would mix two states of the hub.
      if (snapshot->connection == 5 && snapshot->members.size() != 1) monotonic = false;
    }
  });
  for (auto& thread : threads) thread.join();
  EXPECT_TRUE(monotonic.load());
  EXPECT_EQ(hub->snapshot()->connection, 5);
  EXPECT_GT(callbacks.load(), ROUNDS);
  EXPECT_EQ(engine->commits, ROUNDS);
}

}  // namespace
}  // namespace mesh_vpn::sharing
