#include "web_admin/handlers/account_linking.hpp"

#include "platform/runtime/blocking.hpp"
#include "platform/runtime/notify.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/runtime/time.hpp"

namespace vantorel_host::web_admin::account_linking {

namespace account_linking_detail {

// Parks for good: the server treats the watcher's end as a failure.
platform::runtime::Task<void> park() {
  const platform::runtime::Notify never;
  platform::runtime::Notified waiting = never.notified();
  co_await waiting;
}

platform::runtime::Task<std::expected<void, unsigned>> bounded_wait(std::shared_ptr<Administration> administration,
                                                                    bool running) {
  auto waiting = await_backend(std::move(administration), running);
  auto bounded = platform::runtime::timeout(BACKEND_DEADLINE, std::move(waiting));
  auto reached = co_await std::move(bounded);
  if (!reached) co_return std::unexpected(504u);
  co_return *reached;
}

}  // namespace account_linking_detail

void set_error(Administration& administration, std::optional<std::string_view> message) {
  administration.pairing_error.set(message ? std::optional<std::string>(std::string(*message)) : std::nullopt);
  administration.changes.notify_waiters();
}

platform::runtime::Task<Outcome> apply(std::shared_ptr<Administration> administration, LinkedAccount account) {
  using account_linking_detail::bounded_wait;
  auto preparing = platform::runtime::spawn_blocking(
      [administration, account] { return administration->account_linking->prepare(account); });
  auto prepared = co_await std::move(preparing);
  if (!prepared || !*prepared) co_return Outcome::NotApplied;
  if (!administration->account_linking->confirm(**prepared)) co_return Outcome::NotApplied;
  // From here the new configuration stays, whatever the service does.
  administration->changes.notify_waiters();

  const auto state = administration->backend->snapshot().state;
  if (state == BackendState::Running || state == BackendState::Preparing || state == BackendState::Stopping) {
    administration->backend->stop();
    auto stopping = bounded_wait(administration, false);
    const auto stopped = co_await std::move(stopping);
    if (!stopped || administration->backend->snapshot().state == BackendState::Failed) co_return Outcome::NotStarted;
  }
  if (!administration->backend->start()) co_return Outcome::NotStarted;
  auto starting = bounded_wait(administration, true);
  const auto started = co_await std::move(starting);
  if (!started) co_return Outcome::NotStarted;
  co_return administration->backend->snapshot().state == BackendState::Running ? Outcome::Applied
                                                                               : Outcome::NotStarted;
}

platform::runtime::Task<void> watch(std::shared_ptr<Administration> administration) {
  if (!administration->account_linking) {
    auto parked = account_linking_detail::park();
    co_await std::move(parked);
    co_return;
  }
  for (;;) {
    auto waiting = administration->account_linking->next_link();
    auto linked = co_await std::move(waiting);
    if (!linked) {
      set_error(*administration, NOT_APPLIED);
      break;
    }
    // Handlers that find the lock held answer busy; the watcher waits its turn.
    auto acquiring = administration->host_action.acquire();
    auto permit = co_await std::move(acquiring);
    if (!permit) break;
    auto attempt = apply(administration, std::move(*linked));
    const auto outcome = co_await std::move(attempt);
    permit->release();
    if (outcome == Outcome::Applied) {
      set_error(*administration, std::nullopt);
    } else {
      set_error(*administration, outcome == Outcome::NotApplied ? NOT_APPLIED : NOT_STARTED);
    }
  }
  auto parked = account_linking_detail::park();
  co_await std::move(parked);
}

}  // namespace vantorel_host::web_admin::account_linking
