/*
 * Runs the renewal as one poll loop that owns the schedule and the request, while sends and relay
 * refreshes run as spawned tasks held in two worker slots. Each pass handles the first ready event
 * in a fixed order and starts over; the loop sleeps on a wake scope only when nothing is ready or
 * due. An acknowledgement stops both workers and begins a new cycle, while a failed send or a
 * cycle left unanswered too long starts recovery. Only the loop touches the schedule and the
 * cycle's flags, so the workers report through their outcomes alone.
 */
#include "service/renewal/renewal.hpp"

#include <chrono>
#include <utility>

#include "platform/log.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/runtime/time.hpp"
#include "platform/runtime/wake_scope.hpp"
#include "service/renewal/schedule.hpp"

namespace mesh_vpn::service::renewal {

namespace renewal_detail {

namespace rt = platform::runtime;
using VersionChange = std::expected<void, rt::watch::RecvError>;

inline constexpr std::string_view LOG_TARGET = "mesh_vpn::service::renewal";

// The handle is taken by reference, so it must stay in place until this wait ends or is dropped;
// WorkerSlot keeps both and drops the wait first.
rt::Task<WorkerOutcome> join_worker(rt::JoinHandle<VpnResult<void>>& task) {
  auto joining = task.operator co_await();
  WorkerOutcome outcome = co_await joining;
  co_return outcome;
}

// Holds a reference to the receiver across the suspension. The loop passes receivers that are
// members of the running Renewal, so they outlive the wait.
template <class T>
rt::Task<VersionChange> next_change(rt::watch::Receiver<T>& receiver) {
  auto changed = receiver.changed();
  VersionChange outcome = co_await changed;
  co_return outcome;
}

// Takes everything by value because it runs as its own task. The start instant is read before the
// send, so the evidence also covers the time spent in send_routed; a failed send records no
// evidence.
rt::Task<VpnResult<void>> send_renewal(std::shared_ptr<home::ClientMesh> mesh, std::string gateway,
                                       std::vector<std::uint8_t> encoded, std::uint8_t kind) {
  const platform::Instant started = rt::now();
  auto sending = mesh->send_routed(gateway, std::move(encoded));
  VpnResult<home::CircuitId> sent = co_await sending;
  if (!sent) co_return std::unexpected(std::move(sent.error()));
  mesh->begin_admission_evidence(gateway, *sent, started, kind);
  co_return VpnResult<void>();
}

rt::Task<VpnResult<void>> refresh_topology(std::shared_ptr<home::ClientMesh> mesh) {
  mesh->hold_attachment();
  mesh->underlay_changed();
  // Two results are nested here: the outer one tells whether the limit passed, the inner one is
  // the refresh's own outcome and is handed on unchanged.
  auto refreshing = rt::timeout(TOPOLOGY_REFRESH_LIMIT, mesh->refresh_relay_topology());
  auto refreshed = co_await refreshing;
  if (!refreshed) {
    const auto limit = std::chrono::duration_cast<std::chrono::seconds>(TOPOLOGY_REFRESH_LIMIT).count();
    co_return std::unexpected(VpnError::mesh("no relay recovered within " + std::to_string(limit) +
                                             " seconds: " + std::string(rt::to_string(refreshed.error()))));
  }
  co_return std::move(*refreshed);
}

class Renewal {
 public:
  Renewal(std::shared_ptr<home::ClientMesh> mesh, std::string gateway, RenewalRequest request,
          rt::watch::Receiver<std::uint64_t> acknowledgements, rt::CancellationToken cancellation,
          telemetry::Telemetry& telemetry)
      : mesh_(std::move(mesh)),
        gateway_(std::move(gateway)),
        request_(std::move(request)),
        acknowledgements_(std::move(acknowledgements)),
        cancellation_(std::move(cancellation)),
        telemetry_(telemetry) {}

  // Every wake-up checks, in this order: cancellation, a changed sharing visibility, an
  // acknowledgement, the end of the send, the end of the topology refresh, the schedule.
  rt::Task<VpnResult<void>> run() {
    const platform::Instant start = rt::now();
    auto expiry = request_.authorization().handle.expires_at();
    if (!expiry) co_return std::unexpected(std::move(expiry.error()));
    auto rotation = request_.session_rotation(*mesh_, gateway_);
    if (!rotation) co_return std::unexpected(std::move(rotation.error()));
    // With no earlier rotation deadline the first send falls 10 s after the start. A deadline 6 s
    // after the start moves it to 6 s, and the resend then follows at 16 s.
    schedule_ = AdmissionSchedule{.next_transmission = start + RENEWAL_INTERVAL,
                                  .authorization_expiry = *expiry,
                                  .cycle_start = start,
                                  .rotation_deadline = *rotation,
                                  .recovering = false};

    // The slots and waits live outside the loop so that one still pending carries over to the next
    // pass instead of being started again.
    rt::WakeScope events;
    WorkerSlot send;
    WorkerSlot refresh;
    platform::runtime::GatedWait<VersionChange> visibility_change;
    platform::runtime::GatedWait<VersionChange> acknowledgement;
    auto cancelled = cancellation_.cancelled();
    for (;;) {
      if (cancellation_.is_cancelled()) {
        auto stopping = stop_both(send, refresh);
        co_await stopping;
        co_return VpnResult<void>();
      }
      if (auto* visibility = request_.visibility()) {
        if (!visibility_change.active()) visibility_change.start(next_change(*visibility));
        if (visibility_change.poll()) {
          const VersionChange change = visibility_change.take();
          if (!change) {
            // A version that a re-encoding read meanwhile is no change; only a gone sender is.
            if (visibility->has_changed()) continue;
            co_return std::unexpected(VpnError::state("Home sharing visibility updates stopped"));
          }
          // Once the cycle's request is out, encoding it again would give its resends another
          // attempt id, so the change is only noted and begin_cycle sends at once later. With
          // nothing sent or running, the request is encoded anew and made due immediately.
          if (transmitted_ || !send.empty() || !refresh.empty() || schedule_.recovering) {
            advertisement_changed_while_busy_ = true;
          } else {
            schedule_.next_transmission = rt::now();
            if (auto encoded = request_.begin_next_cycle(); !encoded)
              co_return std::unexpected(std::move(encoded.error()));
          }
          continue;
        }
      }
      if (!acknowledgement.active()) acknowledgement.start(next_change(acknowledgements_));
      if (acknowledgement.poll()) {
        const VersionChange change = acknowledgement.take();
        // The workers belong to the cycle that just ended. They are stopped before begin_cycle
        // resets the state, so a late outcome cannot be counted towards the new cycle.
        auto stopping = stop_both(send, refresh);
        co_await stopping;
        if (!change) {
          co_return std::unexpected(VpnError::state("VPN admission response channel closed: " +
                                                    std::string(rt::watch::to_string(change.error()))));
        }
        if (auto next = begin_cycle(); !next) co_return std::unexpected(std::move(next.error()));
        continue;
      }
      if (send.poll()) {
        WorkerOutcome ended = send.take();
        // A missing outcome means the task itself failed, which ends the renewal; an error inside
        // the outcome is an ordinary send failure and leads to recovery.
        if (!ended) {
          auto stopping = stop_task(refresh);
          co_await stopping;
          co_return std::unexpected(
              VpnError::state("VPN admission renewal send worker failed: " + rt::to_string(ended.error())));
        }
        if (*ended) {
          transmitted_ = true;
        } else {
          VLOG_WARN(LOG_TARGET, "VPN admission renewal could not reach host",
                    {"error", to_string(ended->error())});
          // A failed send starts recovery without waiting for the 20 s threshold. Setting the flag
          // here keeps due_action from beginning it a second time. The resend is due now but waits
          // until the refresh leaves its slot: after a failure at 11 s and a refresh that takes
          // its full 8 s, it goes out at about 19 s. A failure during recovery changes nothing,
          // and the next attempt keeps its 10 s spacing.
          if (!schedule_.recovering) {
            const platform::Instant now = rt::now();
            schedule_.recovering = true;
            schedule_.next_transmission = now;
            begin_recovery(mesh_, gateway_, telemetry_, now - schedule_.cycle_start, refresh);
          }
        }
        continue;
      }
      if (refresh.poll()) {
        WorkerOutcome ended = refresh.take();
        if (!ended) {
          auto stopping = stop_task(send);
          co_await stopping;
          co_return std::unexpected(
              VpnError::state("VPN relay topology refresh worker failed: " + rt::to_string(ended.error())));
        }
        // A refresh without a relay does not end the renewal. The slot is empty now, so an overdue
        // send is tried on the next pass anyway.
        if (!*ended) {
          VLOG_WARN(LOG_TARGET, "VPN relay topology refresh did not recover a relay",
                    {"error", to_string(ended->error())});
        }
        continue;
      }
      // Computed after both polls, so a worker whose outcome was just taken no longer counts.
      // Sends wait for idle, which keeps them from overlapping each other or a refresh.
      const bool idle = send.empty() && refresh.empty();
      const platform::Instant wake_up = schedule_.wake_up(idle);
      const platform::Instant now = rt::now();
      if (now >= wake_up) {
        switch (schedule_.due_action(now, idle)) {
          case DueAction::Expired: {
            auto stopping = stop_both(send, refresh);
            co_await stopping;
            telemetry_.publish_status(telemetry::StatusCode::Preparing,
                                      "VPN host authorization expired while reconnecting", std::nullopt);
            co_return std::unexpected(VpnError::connection_timeout(gateway_));
          }
          case DueAction::BeginRecovery:
            // due_action has already marked the schedule as recovering. A send still in flight is
            // left running, and its outcome is handled as usual.
            begin_recovery(mesh_, gateway_, telemetry_, now - schedule_.cycle_start, refresh);
            break;
          case DueAction::Send:
          case DueAction::SendWhileRecovering: {
            // Until a send of this cycle succeeds, the advertisement may still be refreshed; after
            // that the same bytes are repeated.
            if (!transmitted_) {
              if (auto prepared = request_.prepare_first_transmission(); !prepared) {
                co_return std::unexpected(std::move(prepared.error()));
              }
            }
            // The worker consumes its bytes, so it gets a copy and the original stays for resends.
            // The kind is 1 until a send of the cycle has succeeded and 0 afterwards.
            std::vector<std::uint8_t> copy = request_.encoded();
            send.put(spawn_send(mesh_, gateway_, std::move(copy), transmitted_ ? 0 : 1));
            break;
          }
          case DueAction::Nothing: break;
        }
        continue;
      }
      rt::Sleep timer = rt::sleep_until(wake_up);
      // Each result is stored before the test so that every source is registered; joining the
      // calls with || would skip the later ones, and they could not wake the loop.
      const bool cancel_ready = events.watch(cancelled);
      const bool visibility_ready = visibility_change.watch(events);
      const bool acknowledgement_ready = acknowledgement.watch(events);
      const bool send_ready = send.watch(events);
      const bool refresh_ready = refresh.watch(events);
      const bool timer_ready = events.watch(timer);
      if (!cancel_ready && !visibility_ready && !acknowledgement_ready && !send_ready && !refresh_ready &&
          !timer_ready) {
        auto woke = events.woken();
        co_await woke;
      }
      // The timer ends with this pass and the other waits are watched afresh on the next, so none
      // may stay tied to this round's registration.
      cancelled.abandon_wait();
      visibility_change.abandon_wait();
      acknowledgement.abandon_wait();
      send.abandon_wait();
      refresh.abandon_wait();
      timer.abandon_wait();
    }
  }

 private:
  // Returns only after both tasks have ended; an empty slot costs nothing.
  static rt::Task<void> stop_both(WorkerSlot& send, WorkerSlot& refresh) {
    auto stopping_send = stop_task(send);
    co_await stopping_send;
    auto stopping_refresh = stop_task(refresh);
    co_await stopping_refresh;
  }

  // A new cycle after an acknowledgement (the workers are stopped already).
  VpnResult<void> begin_cycle() {
    // Any error below ends the renewal, so a half-updated cycle is never run. The expiry and
    // rotation are read again because the peer session may have been replaced since the last
    // cycle.
    transmitted_ = false;
    if (auto encoded = request_.begin_next_cycle(); !encoded) return encoded;
    auto expiry = request_.authorization().handle.expires_at();
    if (!expiry) return std::unexpected(std::move(expiry.error()));
    auto rotation = request_.session_rotation(*mesh_, gateway_);
    if (!rotation) return std::unexpected(std::move(rotation.error()));
    const platform::Instant now = rt::now();
    // Saved first, because replacing the schedule clears the flag.
    const bool recovered = schedule_.recovering;
    schedule_ = AdmissionSchedule{
        .next_transmission = advertisement_changed_while_busy_ ? now : now + RENEWAL_INTERVAL,
        .authorization_expiry = *expiry,
        .cycle_start = now,
        .rotation_deadline = *rotation,
        .recovering = false};
    advertisement_changed_while_busy_ = false;
    // Only a cycle that went through recovery changed the shown status, so only then is the
    // attachment settled and the connected status restored.
    if (recovered) {
      home::settle_relay_attachment(*mesh_);
      telemetry_.publish_status(telemetry::StatusCode::Running, "Connected", std::nullopt);
    }
    return {};
  }

  std::shared_ptr<home::ClientMesh> mesh_;
  const std::string gateway_;
  RenewalRequest request_;
  rt::watch::Receiver<std::uint64_t> acknowledgements_;
  const rt::CancellationToken cancellation_;
  // Held by reference: the caller's telemetry must outlive the renewal.
  telemetry::Telemetry& telemetry_;
  AdmissionSchedule schedule_{};
  bool transmitted_ = false;  // the cycle's request went out without error
  // Set by a visibility change that could not be sent at once; begin_cycle uses it to make the
  // next send immediate, then clears it.
  bool advertisement_changed_while_busy_ = false;
};

}  // namespace renewal_detail

// The old wait refers to the handle in task_, so it is dropped before the handle is replaced.
// Callers put a task only into an empty slot.
void WorkerSlot::put(platform::runtime::JoinHandle<VpnResult<void>> task) {
  end_.reset();
  task_.emplace(std::move(task));
  end_.start(renewal_detail::join_worker(*task_));
}

// Call only after poll() returned true. The handle is released last because the wait refers to it.
WorkerOutcome WorkerSlot::take() {
  WorkerOutcome outcome = end_.take();
  task_.reset();
  return outcome;
}

// The wait goes first because it refers to the stored handle. Moving the handle out makes the slot
// read as empty before the suspension, and joining after the abort ensures the task no longer runs
// when this returns. A result that arrived just before the abort is dropped too.
platform::runtime::Task<void> stop_task(WorkerSlot& slot) {
  slot.end_.reset();
  if (!slot.task_) co_return;
  platform::runtime::JoinHandle<VpnResult<void>> task = std::move(*slot.task_);
  slot.task_.reset();
  task.abort();
  auto joining = task.operator co_await();
  const WorkerOutcome discarded = co_await joining;
  static_cast<void>(discarded);
}

platform::runtime::JoinHandle<VpnResult<void>> spawn_send(std::shared_ptr<home::ClientMesh> mesh,
                                                          std::string gateway,
                                                          std::vector<std::uint8_t> encoded,
                                                          std::uint8_t kind) {
  return platform::runtime::spawn(
      renewal_detail::send_renewal(std::move(mesh), std::move(gateway), std::move(encoded), kind));
}

platform::runtime::JoinHandle<VpnResult<void>> spawn_topology_refresh(
    std::shared_ptr<home::ClientMesh> mesh) {
  return platform::runtime::spawn(renewal_detail::refresh_topology(std::move(mesh)));
}

void begin_recovery(const std::shared_ptr<home::ClientMesh>& mesh, std::string_view gateway,
                    telemetry::Telemetry& telemetry, platform::Duration since_cycle_start,
                    WorkerSlot& refresh) {
  telemetry.publish_status(telemetry::StatusCode::Preparing, "Restoring authenticated VPN route",
                           std::nullopt);
  // A negative duration is clamped to 0, since converting it to unsigned would log a huge number.
  const auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(since_cycle_start).count();
  VLOG_WARN(renewal_detail::LOG_TARGET,
            "VPN host has not acknowledged admission renewal; refreshing relay topology",
            {"elapsed_seconds", static_cast<std::uint64_t>(elapsed < 0 ? 0 : elapsed)});
  // Failing to drop the session is only logged; the topology refresh below is still worth running.
  if (auto dropped = mesh->invalidate_peer_session(gateway); !dropped) {
    VLOG_WARN(renewal_detail::LOG_TARGET, "VPN host peer session invalidation failed",
              {"error", to_string(dropped.error())});
  }
  if (refresh.empty()) refresh.put(spawn_topology_refresh(mesh));
}

platform::runtime::Task<VpnResult<void>> renew_client_admission(
    std::shared_ptr<home::ClientMesh> mesh, std::string gateway, RenewalRequest request,
    platform::runtime::watch::Receiver<std::uint64_t> acknowledgements,
    platform::runtime::CancellationToken cancellation, telemetry::Telemetry& telemetry) {
  // The renewal lives in this coroutine's frame until run() finishes, which keeps the members its
  // waits refer to in place.
  renewal_detail::Renewal renewal(std::move(mesh), std::move(gateway), std::move(request),
                                  std::move(acknowledgements), std::move(cancellation), telemetry);
  auto running = renewal.run();
  co_return co_await running;
}

}  // namespace mesh_vpn::service::renewal
