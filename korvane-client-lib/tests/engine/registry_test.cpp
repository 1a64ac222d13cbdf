// The engine's identity registry, its accessors, the network-change reaction and shutdown,
// on a current-thread runtime with virtual time and no relay.

#include <gtest/gtest.h>

#include <mutex>

#include "korvane_client_lib/network/engine.hpp"
#include "network/engine_internals.hpp"
#include "new_keys.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/runtime/select.hpp"
#include "platform/runtime/time.hpp"
#include "recording_events.hpp"
#include "relay_lib/crypto/asym_crypt.hpp"
#include "test_support/co_assert.hpp"

namespace korvane_client_lib::network {
namespace {

namespace rt = platform::runtime;

using engine_testing::new_key;
using engine_testing::RecordingEvents;

struct NullSink final : LivePayloadSink {
  void deliver(receiver::live::LivePayload) override {}
};

std::shared_ptr<NetworkEngine> make_engine() {
  EngineConfig config;
  config.network = std::make_shared<relay_lib::config::NetworkConfig>();
  return NetworkEngine::create(std::move(config), rt::current());
}

std::shared_ptr<const AccessController> open_access() {
  return std::make_shared<const AccessController>(AccessController::from_config({}));
}

// Whether a wake-up is pending on the notifier: a wait started now completes at once.
rt::Task<bool> pending_wakeup(const rt::Notify& notify) {
  auto woken = co_await rt::timeout(std::chrono::milliseconds(1), notify.notified());
  co_return woken.has_value();
}

TEST(EngineRegistryTest, RegistrationReplacesAndRemoves) {
  auto runtime = rt::Runtime::current_thread({.virtual_time = true});
  runtime.block_on([]() -> rt::Task<void> {
    auto engine = make_engine();
    auto events = std::make_shared<RecordingEvents>();
    auto key = new_key();
    const std::string identity = engine->register_identity(key, events);
    EXPECT_EQ(identity, relay_lib::crypto::AsymCrypt::verifying_key_to_string(key->verifying_key()));
    EXPECT_EQ(identity.size(), 43u);
    EXPECT_TRUE(engine->is_local_identity(identity));
    // No relay is connected: the maintenance loop is woken to attach one.
    {
      const bool awaited_1 = co_await pending_wakeup(engine->maintenance_wakeup());
      EXPECT_TRUE(awaited_1);
    }
    {
      const bool awaited_2 = co_await pending_wakeup(engine->topology_changed());
      EXPECT_FALSE(awaited_2);
    }

    auto first = engine->registered_identity(identity);
    CO_ASSERT_TRUE(first.has_value());
    auto first_active = first->live;
    EXPECT_TRUE(first_active.borrow());

    EXPECT_EQ(engine->register_identity(key, events), identity);
    EXPECT_FALSE(first_active.borrow());
    auto second = engine->registered_identity(identity);
    CO_ASSERT_TRUE(second.has_value());
    EXPECT_NE(second->peer_sessions.get(), first->peer_sessions.get());
    EXPECT_TRUE(second->live.borrow());
    EXPECT_EQ(engine->identity_keys().size(), 1u);
    EXPECT_TRUE(EngineInternals::pending_announcements(*engine).contains(identity));
    CO_ASSERT_TRUE(engine->any_identity().has_value());
    EXPECT_EQ(engine->any_identity()->first, identity);
    EXPECT_EQ(engine->get_identity_sk(identity).get(), key.get());
    EXPECT_FALSE(engine->assigned_upload_rate(identity).has_value());

    EXPECT_TRUE(engine->register_live_sink(identity, std::make_shared<NullSink>(), open_access()));
    EXPECT_TRUE(engine->set_live_sender_access(identity, open_access()));

    engine->unregister_identity(identity);
    EXPECT_FALSE(second->live.borrow());
    EXPECT_FALSE(engine->is_local_identity(identity));
    EXPECT_FALSE(EngineInternals::pending_announcements(*engine).contains(identity));
    EXPECT_FALSE(engine->register_live_sink(identity, std::make_shared<NullSink>(), open_access()));
    EXPECT_FALSE(engine->set_live_sender_access(identity, open_access()));
    EXPECT_FALSE(engine->get_peer_sessions(identity));
    EXPECT_FALSE(engine->any_identity().has_value());
    co_await engine->shutdown();
  }());
}

TEST(EngineRegistryTest, UnregisteringAnUnknownIdentityWakesAnnouncementWaiters) {
  auto runtime = rt::Runtime::current_thread({.virtual_time = true});
  runtime.block_on([]() -> rt::Task<void> {
    auto engine = make_engine();
    auto waiter = rt::spawn([](std::shared_ptr<NetworkEngine> engine) -> rt::Task<void> {
      co_await engine->relay_connected().notified();
    }(engine));
    co_await rt::sleep(std::chrono::milliseconds(1));
    EXPECT_FALSE(waiter.is_finished());
    engine->unregister_identity("unknown-identity");
    auto woken = co_await rt::timeout(std::chrono::seconds(60), std::move(waiter));
    EXPECT_TRUE(woken.has_value());
    co_await engine->shutdown();
  }());
}

TEST(EngineRegistryTest, IdentityKeysListPendingSendersFirst) {
  auto runtime = rt::Runtime::current_thread({.virtual_time = true});
  runtime.block_on([]() -> rt::Task<void> {
    auto engine = make_engine();
    auto events = std::make_shared<RecordingEvents>();
    std::vector<std::string> identities;
    for (int i = 0; i < 3; ++i) identities.push_back(engine->register_identity(new_key(), events));
    std::vector<std::string> sorted = identities;
    std::sort(sorted.begin(), sorted.end());
    delivery::PendingMessage message;
    message.sender = sorted[2];
    message.target = sorted[0];
    message.created_at = rt::now();
    engine->pending_delivery().table().insert("message-1", message);
    auto keys = engine->identity_keys();
    CO_ASSERT_EQ(keys.size(), 3u);
    EXPECT_EQ(keys[0].first, sorted[2]);
    EXPECT_EQ(keys[1].first, sorted[0]);
    EXPECT_EQ(keys[2].first, sorted[1]);
    co_await engine->shutdown();
  }());
}

TEST(EngineRegistryTest, ResumedAttachmentForgetsOnlyPathBackoff) {
  auto runtime = rt::Runtime::current_thread({.virtual_time = true});
  runtime.block_on([]() -> rt::Task<void> {
    auto engine = make_engine();
    backoff::RelayBackoff path;
    path.record(backoff::RelayFailureKind::Path, rt::now());
    backoff::RelayBackoff relay;
    relay.record(backoff::RelayFailureKind::Relay, rt::now());
    EngineInternals::backoff_table(*engine).insert_or_assign("127.0.0.1:1", path);
    EngineInternals::backoff_table(*engine).insert_or_assign("127.0.0.1:2", relay);
    engine->resume_relay_attachment();
    EXPECT_FALSE(EngineInternals::backoff_table(*engine).contains(std::string("127.0.0.1:1")));
    EXPECT_TRUE(EngineInternals::backoff_table(*engine).contains(std::string("127.0.0.1:2")));
    {
      const bool awaited_3 = co_await pending_wakeup(engine->maintenance_wakeup());
      EXPECT_TRUE(awaited_3);
    }
    co_await engine->shutdown();
  }());
}

TEST(EngineRegistryTest, NetworkChangeRunsOneProbeAtATime) {
  auto runtime = rt::Runtime::current_thread({.virtual_time = true});
  runtime.block_on([]() -> rt::Task<void> {
    auto engine = make_engine();
    NetworkEngine::underlay_changed(engine);
    EXPECT_TRUE(EngineInternals::liveness_probe(*engine).load());
    NetworkEngine::underlay_changed(engine);  // only resets back-off and wakes maintenance
    EXPECT_EQ(engine->task_tracker().size(), 1u);
    co_await rt::sleep(std::chrono::milliseconds(10));
    EXPECT_FALSE(EngineInternals::liveness_probe(*engine).load());
    EXPECT_EQ(engine->task_tracker().size(), 0u);
    {
      const bool woken = co_await pending_wakeup(engine->topology_changed());
      EXPECT_TRUE(woken);
    }
    co_await engine->shutdown();
  }());
}

TEST(EngineShutdownTest, AbortsReceiveTasksThatIgnoreTheSignalAfterTwoSeconds) {
  auto runtime = rt::Runtime::current_thread({.virtual_time = true});
  runtime.block_on([]() -> rt::Task<void> {
    auto engine = make_engine();
    auto ended = std::make_shared<bool>(false);
    engine->track_receiver_task([](std::shared_ptr<bool> ended) -> rt::Task<void> {
      struct Mark {
        std::shared_ptr<bool> ended;
        ~Mark() { *ended = true; }
      } mark{ended};
      co_await rt::sleep(std::chrono::hours(1));
    }(ended));
    // A tracked engine task that watches the signal ends by itself.
    engine->spawn_tracked([](rt::watch::Receiver<bool> shutdown) -> rt::Task<void> {
      while (!shutdown.borrow()) {
        auto changed = co_await shutdown.changed();
        if (!changed) break;
      }
    }(engine->subscribe_shutdown()));
    const platform::Instant start = rt::now();
    co_await engine->shutdown();
    EXPECT_TRUE(*ended);
    EXPECT_EQ(rt::now() - start, RECEIVE_TASK_SHUTDOWN_WAIT);
    EXPECT_TRUE(engine->is_shutting_down());
    EXPECT_EQ(engine->task_tracker().size(), 0u);
  }());
}

TEST(EngineShutdownTest, TrackedTasksAreAbortedAfterTheirBound) {
  auto runtime = rt::Runtime::current_thread({.virtual_time = true});
  runtime.block_on([]() -> rt::Task<void> {
    auto engine = make_engine();
    engine->spawn_tracked([]() -> rt::Task<void> { co_await rt::sleep(std::chrono::hours(1)); }());
    const platform::Instant start = rt::now();
    co_await engine->shutdown();
    EXPECT_EQ(rt::now() - start, TRACKED_TASK_SHUTDOWN_WAIT);
    EXPECT_EQ(engine->task_tracker().size(), 0u);
  }());
}

TEST(EngineRegistryTest, LogLinesReachOneListener) {
  auto runtime = rt::Runtime::current_thread({.virtual_time = true});
  runtime.block_on([]() -> rt::Task<void> {
    auto engine = make_engine();
    auto first = std::make_shared<RecordingEvents>();
    auto second = std::make_shared<RecordingEvents>();
    engine->register_identity(new_key(), first);
    engine->register_identity(new_key(), second);
    engine->notify_log("one line");
    for (int i = 0; i < 1000; ++i) {
      std::size_t total = 0;
      {
        std::scoped_lock guard(first->lock, second->lock);
        total = first->lines.size() + second->lines.size();
      }
      if (total > 0) break;
      co_await rt::sleep(std::chrono::milliseconds(100));
    }
    std::scoped_lock guard(first->lock, second->lock);
    EXPECT_EQ(first->lines.size() + second->lines.size(), 1u);
  }());
}

}  // namespace
}  // namespace korvane_client_lib::network
