/*
 * Runs the VPN service as a detached background task, one run at a time, and passes the Home
 * questions on to the Home host runtime. A run begins in start(), which fills the run slot of the
 * shared lifecycle and spawns service_task; the task records the outcome in the status state and
 * empties the slot. stop() only cancels the token in that slot, so the end of a run is seen
 * through the status or is_active(). The Home calls work only after configure_host() has filled
 * the Home slot, either directly or through enable_vantorel_pairing().
 */
#include "controller/controller.hpp"

#include <chrono>
#include <future>
#include <system_error>
#include <thread>

#include "host_pairing/task.hpp"
#include "mesh_vpn/identity.hpp"
#include "platform/log.hpp"

namespace mesh_vpn::controller {

namespace controller_detail {

namespace rt = platform::runtime;

constexpr std::string_view LOG_TARGET = "mesh_vpn::controller";
constexpr auto SHUTDOWN_BOUND = std::chrono::seconds(5);

// True only for an error that carries kernel forwarding details whose cause is the WindowsCleanup
// alternative; an error without such details gives false.
bool is_cleanup_failure(const VpnError& error) {
  const auto& forwarding = error.kernel_forwarding_error();
  return forwarding && std::holds_alternative<KernelForwardingError::WindowsCleanup>(forwarding->cause);
}

// The body of one run. All parameters are taken by value or as shared pointers because the task is
// detached: its frame must keep the status and the lifecycle alive even when the controller is
// destroyed first. Refusals do not return early but pass through the common ending, since the run
// slot has to be emptied whatever the outcome.
rt::Task<void> service_task(config::AppConfig config, rt::CancellationToken token,
                            std::shared_ptr<telemetry::Telemetry> status, std::shared_ptr<HomeHostRuntime> home,
                            std::shared_ptr<::mesh_vpn::sharing::SharingHub> sharing, std::shared_ptr<Lifecycle> lifecycle,
                            std::function<rt::Task<VpnResult<void>>(ServiceRun)> service) {
  VpnResult<void> result;
  // start() accepts client mode without a Home runtime, so the refusal appears here, as a failed
  // run in the status and not as an error from start().
  if (config.mode == config::VpnMode::Client) {
    result = std::unexpected(VpnError::native_home(NativeHomeError::UnsupportedPlatform));
  } else if (!home) {
    result = std::unexpected(VpnError::state("Home host runtime is not configured"));
  } else {
    status->publish_status(telemetry::StatusCode::Preparing, "Loading relay configuration", std::nullopt);
    // The token is copied, not moved, because the ending below still asks whether this run was
    // cancelled.
    ServiceRun run{std::move(config), token, status, std::move(home)};
    // The callable stays in this coroutine's frame, so anything the returned task refers to inside
    // it remains valid across the await.
    auto running = service(std::move(run));
    result = co_await std::move(running);
  }
  if (sharing) sharing->mark_disconnected();
  // Recording the end and emptying the slot form one step under the mutex. If the slot were
  // emptied first, a new start() could publish "Preparing" and then have it overwritten by the old
  // run's "Stopped". Nothing is awaited while the lock is held.
  std::lock_guard guard(lifecycle->lock);
  record_service_end(*status, token.is_cancelled(), result);
  lifecycle->run.reset();
}

}  // namespace controller_detail

std::shared_ptr<::mesh_vpn::sharing::SharingHub> sharing::desktop_hub(platform::runtime::Handle runtime,
                                                                      std::shared_ptr<telemetry::Telemetry> status) {
  // The hub is shared and can outlive the controller, so its callback holds the status weakly; a
  // change that comes after the status is gone is dropped.
  std::weak_ptr<telemetry::Telemetry> weak = status;
  auto hub = ::mesh_vpn::sharing::SharingHub::create(std::nullopt, home::sharing::SharingVisibility::Visible, [weak] {
    if (const auto shared = weak.lock()) shared->notify_now();
  });
  // Not awaited: the sweep only removes what no run holds.
  runtime.blocking_pool().spawn([hub] { hub->storage().sweep_stale_parts(); }).detach();
  return hub;
}

void record_service_end(telemetry::Telemetry& status, bool cancelled, const VpnResult<void>& result) {
  using controller_detail::LOG_TARGET;
  // Success counts as a plain stop whether or not the run was cancelled.
  if (result) {
    status.publish_status(telemetry::StatusCode::Stopped, "Stopped", std::nullopt);
    return;
  }
  const std::string text = to_string(result.error());
  // Tested before the cancellation: a user's stop sets the token, so in the other order a failed
  // forwarding cleanup after stop() would be shown as an ordinary "Stopped".
  if (controller_detail::is_cleanup_failure(result.error())) {
    VLOG_ERROR(LOG_TARGET, "Windows native forwarding did not finish cleanup", {"error", text});
    status.set_failure(result.error());
  } else if (cancelled) {
    VLOG_WARN(LOG_TARGET, "VPN stopped during cleanup", {"error", text});
    status.publish_status(telemetry::StatusCode::Stopped, "Stopped", std::nullopt);
  } else {
    VLOG_ERROR(LOG_TARGET, "VPN failed", {"error", text});
    status.set_failure(result.error());
  }
}

// The constructor runs inside the try block too, so a std::system_error from either step becomes
// an error result, while other exceptions pass through. Plain new is used because std::make_unique
// cannot reach the private constructor.
VpnResult<std::unique_ptr<BackendController>> BackendController::create(Seams seams) {
  try {
    platform::runtime::MultiThreadOptions options;
    options.thread_name = "mesh-vpn";
    auto runtime = platform::runtime::Runtime::multi_thread(std::move(options));
    return std::unique_ptr<BackendController>(new BackendController(std::move(runtime), std::move(seams)));
  } catch (const std::system_error& error) {
    return std::unexpected(VpnError::state("cannot create runtime: " + error.code().message()));
  }
}

// The hub is made in the body because it needs both the runtime's handle and the status. The
// handle is also put in the lifecycle, where start() and enable_vantorel_pairing() look for it and
// where the destructor takes it away.
BackendController::BackendController(platform::runtime::Runtime runtime, Seams seams)
    : runtime_(std::move(runtime)),
      seams_(std::move(seams)),
      lifecycle_(std::make_shared<Lifecycle>()),
      status_(telemetry::Telemetry::create(platform::system_clock())) {
  lifecycle_->runtime = runtime_->handle();
  sharing_ = sharing::desktop_hub(runtime_->handle(), status_);
}

// The order matters: the tokens are cancelled first, so that tasks can end by themselves, and then
// the handle is removed, before the runtime is shut down on a helper thread.
BackendController::~BackendController() {
  stop();
  {
    std::lock_guard guard(lifecycle_->lock);
    if (lifecycle_->registration) lifecycle_->registration->cancel();
    lifecycle_->runtime.reset();
  }
  // The shut-down drops the tasks where they wait but waits for blocking jobs that started;
  // the host application's own shut-down must not hang on one.
  auto done = std::make_shared<std::promise<void>>();
  // The helper thread may outlive this destructor, so the promise is shared with it and not kept
  // on this stack; the runtime is moved into the thread for the same reason.
  std::future<void> finished = done->get_future();
  std::thread closer([runtime = std::move(*runtime_), done]() mutable {
    runtime.shutdown();
    done->set_value();
  });
  runtime_.reset();
  if (finished.wait_for(controller_detail::SHUTDOWN_BOUND) == std::future_status::ready) {
    // The promise is set after shutdown() has returned, so the join waits only for the thread to
    // finish.
    closer.join();
  } else {
    // Destroying a std::thread that is still joinable calls std::terminate, so after the time
    // limit it has to be detached.
    closer.detach();
  }
}

// Can succeed once per controller. The transport, the configuration and the key are checked before
// the lock is taken, so callers of home() do not wait for them. Loading happens under the lock, so
// two simultaneous calls cannot both load a runtime, and the slot is filled only on success, so a
// failed load can be tried again.
VpnResult<void> BackendController::configure_host(const std::filesystem::path& state_directory,
                                                  const config::AppConfig& config) {
  auto transport = mesh::host_reporting::HostReporter::production_transport();
  if (!transport) return std::unexpected(transport.error());
  if (auto valid = config.validate(); !valid) return std::unexpected(valid.error());
  auto public_key = identity::IdentityStore::public_key(config.identity_path);
  if (!public_key) return std::unexpected(public_key.error());
  std::lock_guard guard(home_lock_);
  if (home_) return std::unexpected(VpnError::state("Home host runtime is already configured"));
  auto loaded = HomeHostRuntime::load(state_directory, *public_key, status_, std::move(*transport));
  if (!loaded) return std::unexpected(loaded.error());
  home_ = std::move(*loaded);
  return {};
}

// Configures the Home host itself, so an earlier successful configure_host() makes this call fail
// with "already configured". The lifecycle mutex is held throughout, which keeps two callers from
// both passing the registration check; configure_host() then takes the Home mutex inside it.
VpnResult<void> BackendController::enable_vantorel_pairing(std::filesystem::path state_directory,
                                                           config::AppConfig config) {
  if (auto valid = config.validate(); !valid) return std::unexpected(valid.error());
  auto key = identity::IdentityStore::load(config.identity_path);
  if (!key) return std::unexpected(key.error());
  std::lock_guard guard(lifecycle_->lock);
  if (lifecycle_->registration) return std::unexpected(VpnError::state("Vantorel registration API is already running"));
  if (!lifecycle_->runtime) return std::unexpected(VpnError::state("backend runtime is unavailable"));
  if (auto configured = configure_host(state_directory, config); !configured) {
    return std::unexpected(configured.error());
  }
  const auto& control = status_->pairing_control();
  if (auto directed = control->configure(state_directory); !directed) return std::unexpected(directed.error());
  platform::runtime::CancellationToken token;
  // The slot keeps a copy that shares its cancellation with the task's token, which is how the
  // destructor reaches the task. The slot is not emptied when the task ends, so a later call is
  // still refused.
  lifecycle_->registration = token;
  std::weak_ptr<telemetry::Telemetry> status = status_;
  host_pairing::ChangeNotifier notify = [status] {
    if (const auto shared = status.lock()) shared->notify_now();
  };
  lifecycle_->runtime
      ->spawn(host_pairing::run(control, std::move(token), std::move(*key), std::move(config), std::move(notify)))
      .detach();
  return {};
}

void BackendController::set_event_notifier(telemetry::Telemetry::Notifier notifier) {
  status_->set_notifier(std::move(notifier));
}

// Success means that the run was spawned, not that the VPN is up; later errors reach the caller
// only through the status.
VpnResult<void> BackendController::start(config::AppConfig config) {
  if (auto valid = config.validate(); !valid) return std::unexpected(valid.error());
  std::shared_ptr<HomeHostRuntime> home;
  // The Home mutex is released before the lifecycle mutex is taken. Holding it longer would
  // reverse the lock order of enable_vantorel_pairing() and could deadlock with it.
  if (config.mode == config::VpnMode::Gateway) {
    std::lock_guard guard(home_lock_);
    if (!home_) return std::unexpected(VpnError::state("Home host runtime is not configured"));
    home = home_;
  }
  if (config.home_client && sharing_) sharing_->set_visibility(config.home_client->sharing_visibility);
  platform::runtime::CancellationToken token;
  std::optional<platform::runtime::Handle> runtime;
  {
    std::lock_guard guard(lifecycle_->lock);
    if (lifecycle_->run) return std::unexpected(VpnError::state("VPN is already running or stopping"));
    if (!lifecycle_->runtime) return std::unexpected(VpnError::state("backend runtime is unavailable"));
    // Reached only after both refusals, so a rejected start() leaves the status of the run in
    // progress as it is.
    status_->reset();
    status_->publish_status(telemetry::StatusCode::Preparing, "Preparing VPN connection", std::nullopt);
    // The slot must be filled before the task is spawned. A run that failed at once could
    // otherwise empty the slot first, and filling it afterwards would leave the controller active
    // with no run.
    lifecycle_->run = token;
    runtime = lifecycle_->runtime;
  }
  runtime
      ->spawn(controller_detail::service_task(std::move(config), std::move(token), status_, std::move(home), sharing_,
                                              lifecycle_, seams_.service))
      .detach();
  return {};
}

// Returns without waiting for the run to end. Publishing under the mutex keeps "Stopping" from
// landing after the "Stopped" that service_task records under the same mutex. Without a run it
// does nothing.
void BackendController::stop() {
  std::lock_guard guard(lifecycle_->lock);
  if (!lifecycle_->run) return;
  status_->publish_status(telemetry::StatusCode::Stopping, "Stopping VPN", std::nullopt);
  lifecycle_->run->cancel();
}

// Stays true after stop() until service_task has recorded the end; during that time start() is
// refused.
bool BackendController::is_active() {
  std::lock_guard guard(lifecycle_->lock);
  return lifecycle_->run.has_value();
}

telemetry::BackendSnapshot BackendController::snapshot() const { return status_->snapshot(); }

std::optional<host_pairing::HostPairingSnapshot> BackendController::pending_vantorel_pairing() const {
  return status_->pairing_control()->snapshot();
}

platform::runtime::Task<config::VantorelHostConfig> BackendController::wait_vantorel_account_linked() const {
  return status_->pairing_control()->wait_linked();
}

// The returned copy keeps the runtime alive after the lock is released. Once filled, the slot is
// not replaced, so successive calls give the same runtime.
std::shared_ptr<HomeHostRuntime> BackendController::home() {
  std::lock_guard guard(home_lock_);
  return home_;
}

std::optional<pairing::RevisedSnapshot> BackendController::home_pairing_snapshot() {
  const auto runtime = home();
  if (!runtime) return std::nullopt;
  return runtime->pairing()->status();
}

std::expected<void, HomePairingError> BackendController::cancel_home_pairing(
    const pairing::PairInvitationId& invitation_id) {
  const auto runtime = home();
  if (!runtime) return std::unexpected(HomePairingError::HostStopped);
  return runtime->cancel(invitation_id);
}

std::expected<pairing::PairingSnapshot, HomePairingError> BackendController::decide_home_pairing(
    const pairing::PairSessionId& pair_id, const pairing::OwnerDecision& decision) {
  const auto runtime = home();
  if (!runtime) return std::unexpected(HomePairingError::HostStopped);
  return runtime->decide(pair_id, decision);
}

std::optional<home_runtime::HomePasswordAccessState> BackendController::home_password_access() {
  const auto runtime = home();
  if (!runtime) return std::nullopt;
  return runtime->password_access_status();
}

std::optional<bool> BackendController::home_file_sharing() {
  const auto runtime = home();
  if (!runtime) return std::nullopt;
  return runtime->file_sharing();
}

// The local shared pointer lives in the coroutine frame and holds the runtime across the await;
// the controller is not used after that point. The other awaiting Home calls below follow the same
// pattern.
platform::runtime::Task<std::expected<std::vector<HostDevice>, HomePairingError>> BackendController::devices() {
  const auto runtime = home();
  if (!runtime) co_return std::unexpected(HomePairingError::HostStopped);
  auto listing = runtime->devices();
  co_return co_await std::move(listing);
}

platform::runtime::Task<std::expected<home_runtime::HomePairingInvitation, HomePairingError>>
BackendController::create_home_pairing_invitation() {
  const auto runtime = home();
  if (!runtime) co_return std::unexpected(HomePairingError::HostStopped);
  co_return runtime->create_invitation();
}

platform::runtime::Task<std::optional<pairing::RevisedSnapshot>> BackendController::wait_home_pairing_change(
    std::uint64_t seen) {
  const auto runtime = home();
  if (!runtime) co_return std::nullopt;
  const auto& host = runtime->pairing();
  // The waiter is enabled before the status is read, so a change between the read and the await is
  // not lost. With seen = 4 and revision 4 the loop waits; if revision 5 arrives just before the
  // await, the waiter is already signalled and the next pass returns 5. The test is for
  // inequality, so a seen value above the current revision also returns at once.
  for (;;) {
    auto changed = host->changed();
    changed.enable();
    auto current = host->status();
    if (current.revision != seen) co_return current;
    co_await changed;
  }
}

platform::runtime::Task<std::expected<void, HomePairingError>> BackendController::remove_device(
    std::string identity) {
  const auto runtime = home();
  if (!runtime) co_return std::unexpected(HomePairingError::HostStopped);
  auto removing = runtime->remove_device(std::move(identity));
  co_return co_await std::move(removing);
}

// The outer optional tells whether there was a Home runtime to ask; the inner expected holds the
// outcome of the change itself.
platform::runtime::Task<std::optional<std::expected<void, home_runtime::password_access::HomePasswordAccessError>>>
BackendController::set_home_access_password(std::optional<home::HomeAccessPassword> password) {
  const auto runtime = home();
  if (!runtime) co_return std::nullopt;
  auto setting = runtime->set_access_password(std::move(password));
  co_return co_await std::move(setting);
}

platform::runtime::Task<std::optional<VpnResult<void>>> BackendController::set_home_file_sharing(bool enabled) {
  const auto runtime = home();
  if (!runtime) co_return std::nullopt;
  auto setting = runtime->set_file_sharing(enabled);
  co_return co_await std::move(setting);
}

}  // namespace mesh_vpn::controller
