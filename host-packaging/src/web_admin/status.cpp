#include "web_admin/status.hpp"

#include "platform/runtime/runtime.hpp"
#include "platform/runtime/time.hpp"

namespace vantorel_host::web_admin::status {

namespace status_detail {

nlohmann::ordered_json optional_text(const std::optional<std::string>& text) {
  return text ? nlohmann::ordered_json(*text) : nlohmann::ordered_json(nullptr);
}

nlohmann::ordered_json optional_flag(const std::optional<bool>& flag) {
  return flag ? nlohmann::ordered_json(*flag) : nlohmann::ordered_json(nullptr);
}

std::string support_report() {
  return "Vantorel host report\nversion=" + std::string(PACKAGE_VERSION) +
         "\nplatform=macos\nstate=error\nstage=backend\nmessage=The host reported a startup or runtime failure.";
}

// Waits until the backend reaches `target` (the status) or fails (503).
platform::runtime::Task<std::expected<void, unsigned>> reach(std::shared_ptr<Administration> administration,
                                                             BackendState target) {
  for (;;) {
    platform::runtime::Notified changed = administration->changes.notified();
    changed.enable();
    const auto state = administration->backend->snapshot().state;
    if (state == target) co_return std::expected<void, unsigned>{};
    if (state == BackendState::Failed) co_return std::unexpected(503u);
    co_await changed;
  }
}

Response answer(const std::expected<nlohmann::ordered_json, unsigned>& built) {
  if (!built) return Response::bare(built.error());
  return Response::json(200, built->dump());
}

platform::runtime::Task<Response> change(std::shared_ptr<Administration> administration, Request request, bool start) {
  if (!request.kind) co_return Response::bare(500);
  const auto authorized = administration->authentication.authorize(request.headers, *request.kind, platform::runtime::now());
  if (!authorized) co_return Response::bare(authorized.error());
  auto permit = administration->host_action.try_acquire();
  if (!permit) co_return Response::bare(409);
  if (start) {
    if (auto started = administration->backend->start(); !started) co_return Response::bare(started.error());
  } else {
    administration->backend->stop();
  }
  auto waiting = reach(administration, start ? BackendState::Running : BackendState::Stopped);
  auto bounded = platform::runtime::timeout(CHANGE_DEADLINE, std::move(waiting));
  const auto reached = co_await std::move(bounded);
  permit->release();
  if (!reached) co_return Response::bare(504);
  if (!*reached) co_return Response::bare(reached->error());
  co_return answer(snapshot(*administration));
}

}  // namespace status_detail

std::string_view state_word(BackendState state) {
  switch (state) {
    case BackendState::Stopped: return "stopped";
    case BackendState::Preparing: return "starting";
    case BackendState::Running: return "running";
    case BackendState::Stopping: return "stopping";
    case BackendState::Failed: return "error";
  }
  return "error";
}

std::expected<nlohmann::ordered_json, unsigned> snapshot(const Administration& administration) {
  const auto view = administration.backend->host_view();
  if (!view) return std::unexpected(view.error());
  return snapshot(administration, *view);
}

nlohmann::ordered_json snapshot(const Administration& administration, const HostView& view) {
  using status_detail::optional_flag;
  using status_detail::optional_text;
  const auto backend = administration.backend->snapshot();
  const auto lan = administration.network.snapshot();
  const auto port = std::to_string(administration.network.port());

  nlohmann::ordered_json home_network;
  home_network["interface"] = optional_text(view.home_interface);
  home_network["networks"] = view.home_networks;
  home_network["resolver"] = optional_text(view.home_resolver);

  nlohmann::ordered_json status;
  status["host_name"] = view.host_name;
  status["host_name_max_bytes"] = HOST_NAME_MAX_BYTES;
  status["home_network"] = std::move(home_network);
  status["state"] = state_word(backend.state);
  status["message"] = backend.message;
  status["state_revision"] = backend.state_revision;
  status["identity"] = administration.identity;
  status["relays"] = backend.relays;
  status["bytes_sent"] = backend.bytes_sent;
  status["bytes_received"] = backend.bytes_received;
  status["administration_url"] = "http://127.0.0.1:" + port;
  status["allowed_network"] = lan.active && lan.settings.allowed_network
                                  ? nlohmann::ordered_json(platform::net::to_string(*lan.settings.allowed_network))
                                  : nlohmann::ordered_json(nullptr);
  status["pairing_code_command"] = nullptr;
  status["dns_servers"] = view.dns_servers;
  status["host_access"] = view.host_access;
  status["host_forwarding"] = view.host_forwarding;
  status["startup"] = "macos_sign_in";
  status["account_linked"] = view.account_linked;
  status["pending_account_pairing"] = view.pending_account_pairing;
  status["home_pairing"] = view.home_pairing;
  status["pairing_error"] = optional_text(administration.pairing_error.get());
  status["password_access"] = view.password_access_configured
                                  ? nlohmann::ordered_json{{"configured", *view.password_access_configured}}
                                  : nlohmann::ordered_json(nullptr);
  status["file_sharing_enabled"] = optional_flag(view.file_sharing_enabled);
  status["file_transfer_frames_refused"] = backend.file_transfer_frames_refused;
  status["lan_administration_url"] =
      lan.active && lan.settings.address
          ? nlohmann::ordered_json("https://" + platform::net::to_string(*lan.settings.address) + ":" + port)
          : nlohmann::ordered_json(nullptr);
  status["support_report"] =
      backend.state == BackendState::Failed ? nlohmann::ordered_json(status_detail::support_report()) : nullptr;
  status["csrf"] = "";
  return status;
}

platform::runtime::Task<Response> show(std::shared_ptr<Administration> administration, Request request) {
  if (!request.kind) co_return Response::bare(500);
  const auto authorized = administration->authentication.authorize(request.headers, *request.kind, platform::runtime::now());
  if (!authorized) co_return Response::bare(authorized.error());
  co_return status_detail::answer(snapshot(*administration));
}

platform::runtime::Task<Response> start(std::shared_ptr<Administration> administration, Request request) {
  auto changing = status_detail::change(std::move(administration), std::move(request), true);
  co_return co_await std::move(changing);
}

platform::runtime::Task<Response> stop(std::shared_ptr<Administration> administration, Request request) {
  auto changing = status_detail::change(std::move(administration), std::move(request), false);
  co_return co_await std::move(changing);
}

}  // namespace vantorel_host::web_admin::status
