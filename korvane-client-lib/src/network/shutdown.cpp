/*
 * Tracks the engine's background tasks and winds them down. Receive tasks go into a join set,
 * other tracked tasks into a tracker plus a list of abort handles, and each collection has its own
 * lock. An orderly shutdown raises the signal, closes the relay transports and aborts answer,
 * acknowledgement and verification work. It then gives first the receive tasks and then the
 * tracked ones a bounded wait before aborting what is left. The destructor cannot suspend, so it
 * aborts without waiting.
 */
#include "korvane_client_lib/network/engine.hpp"

#include "platform/log.hpp"
#include "platform/runtime/time.hpp"

namespace korvane_client_lib::network {

namespace rt = platform::runtime;

namespace shutdown_detail {

// Takes the set by reference: when a timeout cuts the drain short, the unfinished tasks are still
// in the caller's set and can be counted and aborted.
rt::Task<void> drain(rt::JoinSet<void>& tasks) {
  while (!tasks.empty()) {
    auto joined = co_await tasks.join_next();
    (void)joined;  // a panicked receive task is only discarded
  }
}

}  // namespace shutdown_detail

void NetworkEngine::track_receiver_task(rt::Task<void> task) {
  // Reaps finished tasks on each spawn, so the set does not grow with every receiver that ever
  // ran.
  std::lock_guard guard(receive_tasks_lock_);
  while (auto reaped = receive_tasks_.try_join_next()) (void)reaped;
  receive_tasks_.spawn_on(runtime_, std::move(task));
}

void NetworkEngine::spawn_tracked(rt::Task<void> task) {
  auto handle = tracker_.spawn_on(runtime_, std::move(task));
  std::lock_guard guard(tracked_lock_);
  // Drops handles of finished tasks first, which keeps the list near the number of tasks still
  // running.
  std::erase_if(tracked_, [](const rt::AbortHandle& tracked) { return tracked.is_finished(); });
  tracked_.push_back(handle.abort_handle());
  std::move(handle).detach();
}

void NetworkEngine::close_relay_connections() {
  relay_connections_->for_each(
      [](const std::string&, const RelayConnection& connection) { connection.client.transport()->close(); });
}

void NetworkEngine::resume_relay_attachment() {
  // Reset before the wake-up, so that whoever it wakes already finds the backoff gone.
  reset_path_failure_backoff();
  maintenance_wakeup_.notify_one();
}

rt::Task<void> NetworkEngine::shutdown() {
  shutdown_signal_.send_replace(true);
  close_relay_connections();
  {
    std::lock_guard guard(peer_session_state_.answer_lock);
    peer_session_state_.answer_tasks.abort_all();
  }
  acknowledgements_.abort_all();
  circuits_->abort_verification_tasks();

  rt::JoinSet<void> receive_tasks;
  {
    std::lock_guard guard(receive_tasks_lock_);
    // Moved out under the lock, so the lock is not held across the suspensions below.
    receive_tasks = std::exchange(receive_tasks_, rt::JoinSet<void>());
  }
  auto drained = co_await rt::timeout(RECEIVE_TASK_SHUTDOWN_WAIT, shutdown_detail::drain(receive_tasks));
  if (!drained) {
    VLOG_WARN(ENGINE_TARGET, "Receive tasks still running at shutdown; aborting them",
              {"tasks", static_cast<std::uint64_t>(receive_tasks.size())});
    receive_tasks.abort_all();
    co_await shutdown_detail::drain(receive_tasks);
  }

  tracker_.close();
  auto waited = co_await rt::timeout(TRACKED_TASK_SHUTDOWN_WAIT, tracker_.wait());
  if (!waited) {
    std::vector<rt::AbortHandle> tracked;
    {
      std::lock_guard guard(tracked_lock_);
      tracked = std::move(tracked_);
    }
    std::uint64_t aborted = 0;
    for (const auto& handle : tracked) {
      // Skipped so that the logged number counts only tasks that were still running.
      if (handle.is_finished()) continue;
      handle.abort();
      ++aborted;
    }
    VLOG_WARN(ENGINE_TARGET, "Engine tasks still running at shutdown were aborted", {"tasks", aborted});
    // Aborted tasks end at their next suspension; the bound only guards against a task that
    // never suspends again.
    auto rest = co_await rt::timeout(TRACKED_TASK_SHUTDOWN_WAIT, tracker_.wait());
    if (!rest) VLOG_ERROR(ENGINE_TARGET, "Engine tasks did not end after abort");
  }
  relay_connections_->clear();
}

NetworkEngine::~NetworkEngine() {
  close_relay_connections();
  {
    std::lock_guard guard(receive_tasks_lock_);
    receive_tasks_.abort_all();
  }
  stream_cache_->clear();
  {
    std::lock_guard guard(peer_session_state_.answer_lock);
    peer_session_state_.answer_tasks.abort_all();
  }
  acknowledgements_.abort_all();
  circuits_->abort_verification_tasks();
}

}  // namespace korvane_client_lib::network
