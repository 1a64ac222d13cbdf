// Many tasks on a multi-thread runtime asking for sessions to a few peers while another
// invalidates them and the replies arrive on other threads. Also run under ThreadSanitizer.
// (Each cancelled setup leaves a pending challenge at its responder for 10 s, and a
// responder takes at most 4 requests per owner, so each peer is invalidated twice only.)

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "eventually.hpp"
#include "peer_session_mesh.hpp"
#include "platform/random.hpp"
#include "platform/runtime/join_set.hpp"

namespace relay_lib::transport::peer_authentication {
namespace {

using platform::runtime::JoinSet;
using platform::runtime::Runtime;
using platform::runtime::Task;
using test::PeerSessionMesh;
using namespace std::chrono_literals;

struct Tally {
  std::atomic<int> sessions{0};
  std::atomic<int> cancelled{0};
  std::atomic<int> other{0};
};

Task<void> use_sessions(PeerSessionMesh* mesh, std::shared_ptr<PeerSessionManager> manager, std::string from,
                        std::vector<std::string> peers, std::shared_ptr<Tally> tally) {
  PeerSessionMesh::Transport transport(*mesh, from);
  for (int round = 0; round < 25; ++round) {
    const std::string& peer = peers[platform::random_below(peers.size())];
    auto session = co_await manager->ensure_sender(transport, peer);
    if (session) {
      tally->sessions.fetch_add(1);
      (void)manager->is_current_sender(peer, *session);
      (void)manager->sender_expires_at(peer);
    } else if (session.error().kind() == PeerSessionError::Kind::Cancelled) {
      tally->cancelled.fetch_add(1);
    } else {
      ADD_FAILURE() << to_string(session.error());
      tally->other.fetch_add(1);
    }
  }
}

Task<void> invalidate_twice(std::shared_ptr<PeerSessionManager> manager, std::vector<std::string> peers) {
  for (int round = 0; round < 2; ++round) {
    co_await platform::runtime::sleep(4ms);
    for (const auto& peer : peers) EXPECT_TRUE(manager->invalidate_sender(peer).has_value());
  }
}

TEST(PeerSessionConcurrency, SessionsAreSharedAndCancelledSafelyAcrossThreads) {
  auto runtime = Runtime::multi_thread({.worker_threads = 4, .thread_name = "session-test"});
  auto tally = std::make_shared<Tally>();
  runtime.block_on([](std::shared_ptr<Tally> tally) -> Task<void> {
    PeerSessionMesh mesh;
    mesh.to_responder.delay = 1ms;
    mesh.to_initiator.delay = 1ms;
    auto& alice = mesh.add(1);
    std::vector<std::string> peers;
    for (std::uint32_t n = 2; n < 6; ++n) peers.push_back(mesh.add(n).text);
    JoinSet<void> tasks;
    for (int i = 0; i < 16; ++i) tasks.spawn(use_sessions(&mesh, alice.manager, alice.text, peers, tally));
    tasks.spawn(invalidate_twice(alice.manager, peers));
    for (;;) {
      auto outcome = co_await tasks.join_next();
      if (!outcome) break;
      EXPECT_TRUE(outcome->has_value());
    }
    // Replies still travelling arrive before the mesh goes away.
    const bool settled = co_await test_waits::eventually([&] { return mesh.in_flight() == 0; });
    EXPECT_TRUE(settled);
  }(tally));
  EXPECT_GT(tally->sessions.load(), 0);
  EXPECT_EQ(tally->other.load(), 0);
}

}  // namespace
}  // namespace relay_lib::transport::peer_authentication
