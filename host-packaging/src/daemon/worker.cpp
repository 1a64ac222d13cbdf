/*
 * Runs the host from backend creation to shut-down on one current-thread runtime. personal_worker
 * builds the controller and the control task; run_controlled prepares the configuration, installs
 * the event notifier and blocks on Body::run. Body::run starts the administration server, then the
 * backend, then waits for control, the server or a notification. Long-lived tasks run detached and
 * hand back their result through a oneshot channel, so a loop can wait on the same receiver again.
 * Termination signals must be blocked beforehand, because interruption reads them from a
 * descriptor.
 */
#include "daemon/worker.hpp"

#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cstdio>
#include <optional>
#include <system_error>

#include "controller/controller.hpp"
#include "platform/log.hpp"
#include "platform/runtime/async_fd.hpp"
#include "platform/runtime/blocking.hpp"
#include "platform/runtime/notify.hpp"
#include "platform/runtime/oneshot.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/runtime/select.hpp"
#include "platform/runtime/time.hpp"

namespace vantorel_host::daemon {

namespace worker_detail {

namespace rt = platform::runtime;
using Outcome = std::expected<void, Error>;
using mesh_vpn::controller::BackendController;

constexpr std::string_view TARGET = "vantorel_host::daemon";

// The thread mask and the signal descriptor both take their set from here, so they cover the same
// signals. sigemptyset has to come first, as a fresh sigset_t has no defined content.
sigset_t termination_signals() {
  sigset_t set;
  ::sigemptyset(&set);
  ::sigaddset(&set, SIGINT);
  ::sigaddset(&set, SIGTERM);
  return set;
}

// Flushes each line, because stdout is buffered in blocks when it is a pipe or a file and a
// waiting reader would otherwise see the line late.
void print_line(std::string_view line) {
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

Error elapsed_error(std::string context) { return Error(std::string(rt::to_string(rt::Elapsed{}))).context(std::move(context)); }

// Turns a task into a message on a oneshot channel. A select in a loop can then be given the
// receiver each round while the task itself keeps running. The result of the send is ignored.
rt::Task<void> forward(rt::Task<Outcome> task, rt::oneshot::Sender<Outcome> done) {
  auto outcome = co_await std::move(task);
  (void)std::move(done).send(std::move(outcome));
}

// Taking the server by value keeps it alive for as long as this detached task runs. The ready
// sender can be used once, so it sits in a shared optional: the first call of fire empties it and
// sends, and a later call finds nothing and returns.
rt::Task<void> serve(std::shared_ptr<AdministrationServer> server,
                     std::shared_ptr<std::optional<rt::oneshot::Sender<bool>>> ready, rt::oneshot::Sender<Outcome> done) {
  std::function<void()> fire = [ready] {
    if (!*ready) return;
    auto sender = std::move(**ready);
    ready->reset();
    (void)std::move(sender).send(true);
  };
  auto serving = server->serve(std::move(fire));
  auto outcome = co_await std::move(serving);
  (void)std::move(done).send(std::move(outcome));
}

// Holds references to locals of run_controlled, which stay valid because block_on returns only
// when run has finished. run moves control_future and the host's prepared state and listener away,
// so one Body serves one run.
struct Body {
  Host& host;
  std::shared_ptr<BackendController> controller;
  rt::Task<Outcome> control_future;
  const AdministrationFactory& administration;
  rt::mpsc::Receiver<bool>& notifications;
  rt::Notify wake;
  bool kernel_forwarding = false;

  rt::Task<Outcome> run() {
    // Phase 1: the administration starts, then the backend.
    ServeContext context{host.config, host.administration_directory, std::move(host.prepared),
                         std::move(host.listener), controller, wake, host.configuration_directory};
    std::shared_ptr<AdministrationServer> server = administration(std::move(context));
    auto [ready_tx, ready_rx] = rt::oneshot::channel<bool>();
    auto ready = std::make_shared<std::optional<rt::oneshot::Sender<bool>>>(std::move(ready_tx));
    auto [done_tx, done_rx] = rt::oneshot::channel<Outcome>();
    auto serving = worker_detail::serve(server, ready, std::move(done_tx));
    rt::spawn(std::move(serving)).detach();

    // A fixed instant, 90 seconds from here. done_rx takes part in the same select, so a server
    // that fails early is reported at once and not after the full wait.
    const platform::Instant ready_deadline = rt::now() + ADMINISTRATION_READY_DEADLINE;
    auto ready_wait = rt::timeout_at(ready_deadline, ready_rx);
    auto first = co_await rt::select(std::move(ready_wait), done_rx);
    if (first.index() == 1) {
      // Two layers: the outer one tells whether the sender delivered, the inner one is the
      // server's own result. Even a clean end counts as a failure this early.
      auto& ended = std::get<1>(first);
      if (ended && !*ended) co_return std::unexpected(ended->error());
      co_return std::unexpected(Error("browser administration ended during startup"));
    }
    auto& readiness = std::get<0>(first);
    if (!readiness) co_return std::unexpected(elapsed_error("browser administration startup exceeded its deadline"));
    if (!*readiness) {
      co_return std::unexpected(Error("the ready signal was dropped").context("browser administration did not start"));
    }
    // A failed backend start is logged and does not end the worker, so READY_LINE is printed in
    // that case too and the main loop runs as usual.
    if (auto started = controller->start(host.config); !started) {
      const std::string text = mesh_vpn::to_string(started.error());
      VLOG_ERROR(TARGET, "Vantorel host startup failed; its administration page stays available", {"error", text});
    }
    print_line(READY_LINE);

    // Phase 2: the main loop.
    auto [control_tx, control_rx] = rt::oneshot::channel<Outcome>();
    auto controlling = forward(std::move(control_future), std::move(control_tx));
    rt::spawn(std::move(controlling)).detach();
    for (;;) {
      auto notified = notifications.recv();
      auto next = co_await rt::select(control_rx, done_rx, std::move(notified));
      if (next.index() == 2) {
        if (!std::get<2>(next)) co_return std::unexpected(Error("host notifications ended unexpectedly"));
        continue;
      }
      if (next.index() == 1) {
        // The backend is told to stop when the server ends by itself, and the result is an error
        // even if the server reported none.
        controller->stop();
        auto& ended = std::get<1>(next);
        if (ended && !*ended) co_return std::unexpected(ended->error());
        co_return std::unexpected(Error("browser administration ended unexpectedly"));
      }
      auto& controlled = std::get<0>(next);
      if (!controlled) co_return std::unexpected(Error("the host control loop ended unexpectedly"));
      if (!*controlled) co_return std::unexpected(controlled->error());
      break;
    }

    // Phase 3: the orderly shut-down.
    server->stop();
    controller->stop();
    // One deadline for the whole loop, so notifications do not extend it: an event after 9 of the
    // 10 seconds leaves 1 second for the next wait. is_active is checked before each wait, so a
    // backend that is already idle costs no wait.
    const platform::Instant stop_deadline = rt::now() + BACKEND_STOP_DEADLINE;
    for (;;) {
      if (!controller->is_active()) break;
      auto notified = notifications.recv();
      auto waited = co_await rt::timeout_at(stop_deadline, std::move(notified));
      if (!waited) co_return std::unexpected(elapsed_error("host shutdown exceeded its deadline"));
    }
    auto ended = co_await done_rx;
    if (ended && !*ended) co_return std::unexpected(ended->error());
    const auto snapshot = controller->snapshot();
    // A backend that ends as Failed makes the worker fail only under kernel forwarding. Otherwise
    // it is a warning and a successful result, though STOPPED_LINE is not printed.
    if (snapshot.state == mesh_vpn::telemetry::StatusCode::Failed) {
      if (kernel_forwarding) {
        co_return std::unexpected(Error("Vantorel network recovery needs attention: " + snapshot.message));
      }
      VLOG_WARN(TARGET, "Vantorel quit after a VPN failure", {"message", snapshot.message});
      co_return Outcome{};
    }
    print_line(STOPPED_LINE);
    co_return Outcome{};
  }
};

}  // namespace worker_detail

void hold_termination_signals() {
  const sigset_t set = worker_detail::termination_signals();
  ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

platform::runtime::Task<std::expected<void, Error>> interruption() {
  // The descriptor can deliver these signals only while they are blocked; unblocked, SIGINT or
  // SIGTERM would take its default action and end the process.
  const sigset_t set = worker_detail::termination_signals();
  const int fd = ::signalfd(-1, &set, SFD_NONBLOCK | SFD_CLOEXEC);
  if (fd < 0) co_return std::unexpected(Error(std::error_code(errno, std::system_category()).message()));
  auto adopted = platform::runtime::AsyncFd::adopt(fd);
  if (!adopted) co_return std::unexpected(Error(adopted.error().message()));
  platform::runtime::AsyncFd signals = std::move(*adopted);
  signalfd_siginfo info{};
  auto received = co_await signals.io(platform::runtime::Interest::Readable,
                                      [&] { return ::read(signals.fd(), &info, sizeof info); });
  if (!received) co_return std::unexpected(Error(received.error().message()));
  co_return std::expected<void, Error>{};
}

platform::runtime::Task<std::expected<void, Error>> control(
    tray::UpdateProxy updates, std::filesystem::path config_path, platform::runtime::CancellationToken token,
    platform::runtime::mpsc::Receiver<tray::Action> actions,
    std::shared_ptr<mesh_vpn::controller::BackendController> controller,
    std::function<std::expected<void, Error>(const std::filesystem::path&)> open_page) {
  namespace rt = platform::runtime;
  using worker_detail::Outcome;
  auto [signal_tx, signal_rx] = rt::oneshot::channel<Outcome>();
  auto watching = worker_detail::forward(interruption(), std::move(signal_tx));
  rt::spawn(std::move(watching)).detach();
  for (;;) {
    // The cancellation and receive waits are made anew each round, while signal_rx is kept across
    // rounds because the watcher sends only once.
    auto cancelled = token.cancelled();
    auto received = actions.recv();
    auto next = co_await rt::select(signal_rx, std::move(cancelled), std::move(received));
    if (next.index() == 0) {
      auto& signalled = std::get<0>(next);
      if (!signalled) co_return std::unexpected(Error("signal watching ended unexpectedly"));
      co_return std::move(*signalled);
    }
    if (next.index() == 1) co_return Outcome{};
    const auto& action = std::get<2>(next);
    if (!action || *action == tray::Action::Quit) co_return Outcome{};
    if (*action == tray::Action::Stop) {
      // Stops the backend only. The loop goes on, so the administration server keeps running and
      // the tray can send more actions.
      controller->stop();
      tray::Update finished{tray::Update::ActionFinished{}};
      updates.send(std::move(finished));
      continue;
    }
    // The runtime has one thread, so open_page runs on a blocking thread with its own copies of
    // the opener and the path. This loop takes no further action until it returns.
    auto job = rt::spawn_blocking([open_page, config_path] { return open_page(config_path); });
    auto joined = co_await std::move(job);
    tray::Update::ActionFinished result;
    // The outer error means the task itself failed, the inner one comes from open_page. Either
    // goes to the tray in the result and does not end the loop.
    if (!joined) {
      result.error = Error(rt::to_string(joined.error())).context("the browser launcher task failed");
    } else if (!*joined) {
      result.error = joined->error();
    }
    tray::Update finished{std::move(result)};
    updates.send(std::move(finished));
  }
}

std::expected<void, Error> run_controlled(Host host, std::shared_ptr<mesh_vpn::controller::BackendController> controller,
                                          platform::runtime::Task<std::expected<void, Error>> control_future,
                                          const WorkerParts& parts,
                                          platform::runtime::CurrentThreadOptions runtime_options) {
  namespace rt = platform::runtime;
  if (parts.refresh_home_network && host.prepared) {
    // Runs before pairing and start so that both see a changed configuration. A failure is only
    // logged, and start-up goes on.
    if (auto refreshed = parts.refresh_home_network(*host.prepared, host.config); !refreshed) {
      const std::string text = refreshed.error().to_string();
      VLOG_WARN(worker_detail::TARGET, "Vantorel could not refresh its saved home network before startup",
                {"error", text});
    }
  }
  const bool kernel_forwarding = host.config.host_forwarding == mesh_vpn::config::HostForwarding::Kernel;
  if (auto enabled = controller->enable_vantorel_pairing(host.administration_directory, host.config); !enabled) {
    return std::unexpected(Error(mesh_vpn::to_string(enabled.error())));
  }
  // A capacity of 1 is enough, because the value only says that something happened and the
  // shut-down loop reads the state itself. If three events come before a loop runs, one value
  // waits, the other sends fail and are ignored, and the next is_active check sees the current
  // state.
  auto [notify_tx, notify_rx] = rt::mpsc::channel<bool>(1);
  rt::Notify wake;
  // Set before Body::run starts the backend, so events of the start itself are reported too.
  controller->set_event_notifier([notify_tx, wake] {
    (void)notify_tx.try_send(true);
    wake.notify_waiters();
  });
  auto runtime = rt::Runtime::current_thread(std::move(runtime_options));
  worker_detail::Body body{host, controller, std::move(control_future), parts.administration, notify_rx, wake,
                           kernel_forwarding};
  return runtime.block_on(body.run());
}

std::expected<void, Error> personal_worker(Host host, std::filesystem::path config_path,
                                           platform::runtime::mpsc::Receiver<tray::Action> actions,
                                           platform::runtime::CancellationToken token, tray::UpdateProxy updates,
                                           const WorkerParts& parts) {
  auto created = mesh_vpn::controller::BackendController::create(parts.backend());
  if (!created) return std::unexpected(Error(mesh_vpn::to_string(created.error())));
  std::shared_ptr<mesh_vpn::controller::BackendController> controller = std::move(*created);
  auto control_future = control(std::move(updates), std::move(config_path), std::move(token), std::move(actions),
                                controller, parts.open_page);
  return run_controlled(std::move(host), std::move(controller), std::move(control_future), parts);
}

}  // namespace vantorel_host::daemon
