// The worker's start-up, control loop and shut-down with the real backend controller, a
// scripted service and a scripted administration server, or the real one where a test
// needs what it does with its port.

#include <signal.h>

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "controller/controller.hpp"
#include "daemon/worker.hpp"
#include "launcher/alert.hpp"
#include "platform/runtime/cancellation.hpp"
#include "platform/runtime/select.hpp"
#include "session/prepare.hpp"
#include "setup/setup.hpp"
#include "test_support/captured_log.hpp"
#include "test_support/private_network.hpp"
#include "test_support/temporary_folder.hpp"

namespace host_worker_test {
namespace {

namespace fs = std::filesystem;
namespace rt = platform::runtime;
using vantorel_host::Error;
using namespace vantorel_host::daemon;
using vantorel_host::tray::Action;
using vantorel_host::tray::Update;

enum class ServerScript { Ready, NeverReady, EndsAtOnce, FailsAtOnce, StartsTheBackendItself };

struct ServerTrace {
  std::atomic<bool> stopped{false};
  std::atomic<int> wakes{0};  // status changes the server was woken for
  rt::CancellationToken end_while_running;  // cancelled by the test: serve() ends
};

class ScriptedServer final : public AdministrationServer {
 public:
  ScriptedServer(ServerScript script, ServeContext context, std::shared_ptr<ServerTrace> trace)
      : script_(script), context_(std::move(context)), trace_(std::move(trace)) {}

  rt::Task<Result<void>> serve(std::function<void()> ready) override {
    if (script_ == ServerScript::EndsAtOnce) co_return Result<void>{};
    if (script_ == ServerScript::FailsAtOnce) co_return std::unexpected(Error("cannot accept on the listener"));
    if (script_ == ServerScript::StartsTheBackendItself) (void)context_.controller->start(context_.config);
    rt::spawn(count_wakes(context_.wake, trace_)).detach();
    if (script_ != ServerScript::NeverReady) ready();
    auto stopped = stop_.cancelled();
    auto ended = trace_->end_while_running.cancelled();
    co_await rt::select(std::move(stopped), std::move(ended));
    co_return Result<void>{};
  }
  void stop() override {
    trace_->stopped = true;
    stop_.cancel();
  }

 private:
  static rt::Task<void> count_wakes(rt::Notify wake, std::shared_ptr<ServerTrace> trace) {
    for (;;) {
      auto changed = wake.notified();
      co_await std::move(changed);
      ++trace->wakes;
    }
  }

  ServerScript script_;
  ServeContext context_;
  std::shared_ptr<ServerTrace> trace_;
  rt::CancellationToken stop_;
};

enum class ServiceScript { UntilCancelled, FailsAtOnce, IgnoresCancellation };

// One worker run on its own thread, driven as the tray would.
class Worker : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!test_support::PrivateNetwork::ready()) GTEST_SKIP() << "no network namespace (not root)";
    config_path_ = home_.path() / "vantorel-host.toml";
    auto config = vantorel_host::setup::initialize(config_path_, {}, mesh_vpn::config::HostForwarding::Userspace, true, {});
    ASSERT_TRUE(config);
    config_ = std::move(*config);
    fs::create_directory(home_.path() / "administration");
  }
  void TearDown() override {
    // A test that stopped half-way still ends its worker, as the tray would.
    token_.cancel();
    release_service_.cancel();
    if (thread_.joinable()) thread_.join();
  }

  void start(ServerScript server, ServiceScript service, bool virtual_time = false) {
    Host host{config_, home_.path() / "administration",
              std::make_unique<PreparedAdministration>(PreparedAdministration{.settings = {.port = 0}}),
              *Listener::bind_loopback(0)};
    launch(std::move(host),
           [server, trace = trace_](ServeContext context) {
             return std::make_unique<ScriptedServer>(server, std::move(context), trace);
           },
           [](const fs::path&) -> std::expected<void, Error> {
             return std::unexpected(Error("no browser").context("cannot open the default browser"));
           },
           service, virtual_time);
  }

  void launch(Host host, AdministrationFactory administration,
              std::function<std::expected<void, Error>(const fs::path&)> open_page, ServiceScript service,
              bool virtual_time = false) {
    finished_ = false;
    mesh_vpn::controller::Seams seams;
    auto release = release_service_;
    auto calls = service_calls_;
    seams.service = [service, release, calls](mesh_vpn::controller::ServiceRun run) -> rt::Task<mesh_vpn::VpnResult<void>> {
      ++*calls;
      if (service == ServiceScript::FailsAtOnce) {
        co_return std::unexpected(mesh_vpn::VpnError::mesh("the relay refused the host"));
      }
      if (service == ServiceScript::IgnoresCancellation) {
        co_await release.cancelled();
      } else {
        co_await run.token.cancelled();
      }
      co_return mesh_vpn::VpnResult<void>{};
    };
    auto created = mesh_vpn::controller::BackendController::create(std::move(seams));
    ASSERT_TRUE(created);
    controller_ = std::move(*created);
    auto [actions, receiver] = rt::mpsc::channel<Action>(1);
    actions_.emplace(std::move(actions));
    auto control_future = control(vantorel_host::tray::UpdateProxy(updates_), config_path_, token_, std::move(receiver),
                                  controller_, std::move(open_page));
    WorkerParts parts;
    parts.administration = std::move(administration);
    parts.refresh_home_network = [](PreparedAdministration&, mesh_vpn::config::AppConfig&) -> Result<void> {
      return std::unexpected(Error("no physical interface"));
    };
    rt::CurrentThreadOptions options;
    options.virtual_time = virtual_time;
    thread_ = std::thread([this, host = std::make_shared<Host>(std::move(host)), parts,
                           control_future = std::make_shared<rt::Task<std::expected<void, Error>>>(
                               std::move(control_future)),
                           options]() mutable {
      result_ = run_controlled(std::move(*host), controller_, std::move(*control_future), parts, options);
      finished_ = true;
    });
  }

  std::expected<void, Error> finish() {
    thread_.join();
    return std::move(result_);
  }
  // The next update the worker sends the tray.
  Update next_update() { return *updates_->next(); }
  bool wait_until(const std::function<bool()>& condition) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!condition()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
  }
  bool backend_is(mesh_vpn::telemetry::StatusCode state) {
    return wait_until([&] { return controller_->snapshot().state == state; });
  }

  test_support::TemporaryFolder home_{"host-worker-"};
  fs::path config_path_;
  mesh_vpn::config::AppConfig config_;
  std::shared_ptr<mesh_vpn::controller::BackendController> controller_;
  std::optional<rt::mpsc::Sender<Action>> actions_;
  std::shared_ptr<vantorel_host::tray::UpdateQueue> updates_ = std::make_shared<vantorel_host::tray::UpdateQueue>();
  rt::CancellationToken token_;
  rt::CancellationToken release_service_;
  std::shared_ptr<std::atomic<int>> service_calls_ = std::make_shared<std::atomic<int>>(0);
  std::shared_ptr<ServerTrace> trace_ = std::make_shared<ServerTrace>();
  std::thread thread_;
  std::expected<void, Error> result_;
  std::atomic<bool> finished_{false};
};

TEST_F(Worker, AnAdministrationThatDoesNotStartEndsTheWorkerBeforeTheBackend) {
  struct Row {
    ServerScript server;
    std::string error;
  };
  const std::vector<Row> rows = {
      {ServerScript::NeverReady, "browser administration startup exceeded its deadline: deadline has elapsed"},
      {ServerScript::EndsAtOnce, "browser administration ended during startup"},
      {ServerScript::FailsAtOnce, "cannot accept on the listener"},
  };
  for (const auto& row : rows) {
    start(row.server, ServiceScript::UntilCancelled, true);  // the 90 s pass on the virtual clock
    const auto result = finish();
    ASSERT_FALSE(result) << row.error;
    EXPECT_EQ(result.error().to_string(), row.error);
    EXPECT_EQ(*service_calls_, 0) << row.error;
    EXPECT_FALSE(controller_->is_active()) << row.error;
    controller_.reset();
  }
}

TEST_F(Worker, TrayActionsAreAnsweredAndQuitStopsEverythingInOrder) {
  testing::internal::CaptureStdout();
  start(ServerScript::Ready, ServiceScript::UntilCancelled);
  ASSERT_TRUE(backend_is(mesh_vpn::telemetry::StatusCode::Preparing));

  // Stop is answered at once; the page stays up.
  ASSERT_TRUE(actions_->try_send(Action::Stop));
  const auto stopped = next_update();
  ASSERT_TRUE(std::holds_alternative<Update::ActionFinished>(stopped.kind));
  EXPECT_FALSE(std::get<Update::ActionFinished>(stopped.kind).error);
  ASSERT_TRUE(backend_is(mesh_vpn::telemetry::StatusCode::Stopped));
  EXPECT_FALSE(trace_->stopped);
  // The server's status notifier heard of the change.
  EXPECT_TRUE(wait_until([&] { return trace_->wakes > 0; }));

  // Open's failure travels to the tray and does not end the worker.
  ASSERT_TRUE(actions_->try_send(Action::Open));
  const auto opened = next_update();
  ASSERT_TRUE(std::holds_alternative<Update::ActionFinished>(opened.kind));
  const auto& failure = std::get<Update::ActionFinished>(opened.kind).error;
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->to_string(), "cannot open the default browser: no browser");
  EXPECT_FALSE(finished_);

  ASSERT_TRUE(controller_->start(config_));
  ASSERT_TRUE(actions_->try_send(Action::Quit));
  const auto result = finish();
  EXPECT_TRUE(result) << result.error().to_string();
  EXPECT_TRUE(trace_->stopped);
  EXPECT_FALSE(controller_->is_active());
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            std::string(READY_LINE) + "\n" + std::string(STOPPED_LINE) + "\n");
}

TEST_F(Worker, ARefusedOrFailedBackendLeavesThePageUp) {
  {
    test_support::CapturedLog log("vantorel_host=info");
    testing::internal::CaptureStdout();
    start(ServerScript::StartsTheBackendItself, ServiceScript::UntilCancelled);
    const bool logged = wait_until([&] { return log.lines().size() >= 2; });
    token_.cancel();  // as the tray does when its item cannot be built
    EXPECT_TRUE(finish());
    const std::string out = testing::internal::GetCapturedStdout();
    ASSERT_TRUE(logged);
    EXPECT_EQ(log.lines().front(),
              "WARN vantorel_host::daemon Vantorel could not refresh its saved home network before startup "
              "error=no physical interface");
    EXPECT_EQ(log.lines()[1],
              "ERROR vantorel_host::daemon Vantorel host startup failed; its administration page stays available "
              "error=service state error: VPN is already running or stopping");
    EXPECT_EQ(out, std::string(READY_LINE) + "\n" + std::string(STOPPED_LINE) + "\n");
  }
  {
    test_support::CapturedLog log("vantorel_host=info");
    testing::internal::CaptureStdout();
    token_ = rt::CancellationToken();
    start(ServerScript::Ready, ServiceScript::FailsAtOnce);
    EXPECT_TRUE(backend_is(mesh_vpn::telemetry::StatusCode::Failed));
    EXPECT_FALSE(finished_);
    EXPECT_TRUE(actions_->try_send(Action::Quit));
    EXPECT_TRUE(finish());
    EXPECT_EQ(testing::internal::GetCapturedStdout(), std::string(READY_LINE) + "\n");
    EXPECT_EQ(log.lines().back(),
              "WARN vantorel_host::daemon Vantorel quit after a VPN failure message=mesh transport error: the relay refused the "
              "host");
  }
}

TEST_F(Worker, AServerThatEndsStopsTheBackendAndABackendThatDoesNotStopIsBounded) {
  start(ServerScript::Ready, ServiceScript::UntilCancelled);
  ASSERT_TRUE(backend_is(mesh_vpn::telemetry::StatusCode::Preparing));
  trace_->end_while_running.cancel();
  auto result = finish();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().to_string(), "browser administration ended unexpectedly");
  ASSERT_TRUE(backend_is(mesh_vpn::telemetry::StatusCode::Stopped));
  controller_.reset();

  trace_ = std::make_shared<ServerTrace>();
  start(ServerScript::Ready, ServiceScript::IgnoresCancellation, true);  // the 10 s pass on the virtual clock
  ASSERT_TRUE(backend_is(mesh_vpn::telemetry::StatusCode::Preparing));
  ASSERT_TRUE(actions_->try_send(Action::Quit));
  result = finish();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().to_string(), "host shutdown exceeded its deadline: deadline has elapsed");
  EXPECT_TRUE(trace_->stopped);
}

// A program the page opener started and left running, as the desktop's opener leaves the
// browser it starts; it ends with the test.
class LeftRunning {
 public:
  explicit LeftRunning(fs::path pid_file) : pid_file_(std::move(pid_file)) {}
  ~LeftRunning() {
    if (const pid_t running = pid(); running > 0) ::kill(running, SIGKILL);
  }
  pid_t pid() const {
    pid_t read = 0;
    std::ifstream(pid_file_) >> read;
    return read;
  }

 private:
  fs::path pid_file_;
};

TEST_F(Worker, APageOpenedWhileTheHostServesDoesNotKeepItsPortOnceItStops) {
  const auto folder = home_.path() / "served";
  auto store = web_admin_store();
  const vantorel_host::session::Request request{std::nullopt, folder / "vantorel-host.toml", {},
                                                mesh_vpn::config::HostForwarding::Userspace};
  auto host = vantorel_host::session::prepare(request, *store);
  ASSERT_TRUE(host) << host.error().to_string();
  const fs::path opener = home_.path() / "opener";
  const LeftRunning browser(home_.path() / "browser.pid");
  std::ofstream(opener) << "#!/bin/sh\n/bin/sleep 300 </dev/null >/dev/null 2>&1 &\necho $! > '" +
                               (home_.path() / "browser.pid").string() + "'\n";
  fs::permissions(opener, fs::perms::owner_all);

  launch(
      std::move(*host), [](ServeContext context) { return web_admin_server(std::move(context)); },
      [opener](const fs::path&) {
        return vantorel_host::launcher::open_browser("http://127.0.0.1:58443/", opener.string());
      },
      ServiceScript::UntilCancelled);
  ASSERT_TRUE(actions_->try_send(Action::Open));
  const auto opened = next_update();
  ASSERT_TRUE(std::holds_alternative<Update::ActionFinished>(opened.kind));
  const auto& failure = std::get<Update::ActionFinished>(opened.kind).error;
  EXPECT_FALSE(failure) << failure->to_string();
  ASSERT_TRUE(actions_->try_send(Action::Quit));
  const auto result = finish();
  ASSERT_TRUE(result) << result.error().to_string();

  // The host said it stopped and the browser runs on: the port is free for the next host,
  // and so is the state folder, whose lock nothing the host started inherited.
  ASSERT_GT(browser.pid(), 0);
  ASSERT_EQ(::kill(browser.pid(), 0), 0);
  EXPECT_TRUE(Listener::bind_loopback(ADMINISTRATION_PORT));
  const auto next = vantorel_host::session::prepare(request, *store);
  EXPECT_TRUE(next) << next.error().to_string();
}

}  // namespace
}  // namespace host_worker_test
