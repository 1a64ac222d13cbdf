#include "web_admin/handlers/home_network.hpp"

#include "platform/log.hpp"
#include "platform/runtime/blocking.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/runtime/semaphore.hpp"
#include "platform/runtime/time.hpp"
#include "web_admin/body.hpp"
#include "web_admin/handlers/answers.hpp"
#include "web_admin/status.hpp"

namespace vantorel_host::web_admin::home_network {

namespace home_network_detail {

constexpr std::string_view LOG_TARGET = "vantorel_host::web_admin::home_network";
constexpr std::string_view DETECTION_SUFFIX = ". Connect to your home Wi-Fi or Ethernet, then refresh connections here.";

platform::runtime::Task<Response> update_task(std::shared_ptr<Administration> administration,
                                              platform::runtime::SemaphorePermit permit,
                                              std::optional<std::string> interface) {
  auto detecting = platform::runtime::spawn_blocking(
      [administration, interface] { return administration->home_network->detect(interface); });
  auto detected = co_await std::move(detecting);
  if (!detected) co_return handlers::failure(500, "Network detection was interrupted. Try again.");
  if (!*detected) {
    if (detected->error().unreadable) co_return handlers::failure(500, "The host settings could not be read.");
    co_return handlers::failure(422, detected->error().text + std::string(DETECTION_SUFFIX));
  }
  auto applying = settings::apply_settings(administration, std::move(**detected), std::nullopt);
  const auto applied = co_await std::move(applying);
  if (!applied) co_return handlers::failure(applied.error().status, applied.error().message);
  const auto status = status::snapshot(*administration);
  permit.release();
  if (!status) co_return handlers::failure(500, "Network saved. Refresh status to check your host.");
  co_return Response::json(200, status->dump());
}

// One refresh after a change; the status of a failure.
platform::runtime::Task<std::optional<unsigned>> refresh(std::shared_ptr<Administration> administration) {
  auto refreshing = platform::runtime::spawn_blocking([administration] { return administration->home_network->refresh(); });
  auto refreshed = co_await std::move(refreshing);
  if (!refreshed) co_return 500u;
  if (!*refreshed) {
    if (refreshed->error().unreadable) co_return 500u;
    VLOG_WARN(LOG_TARGET, "Vantorel home-network detection could not complete", {"error", refreshed->error().text});
    co_return 503u;
  }
  auto applying = settings::apply_settings(administration, std::move(**refreshed), std::nullopt);
  const auto applied = co_await std::move(applying);
  if (!applied) co_return applied.error().status;
  co_return std::nullopt;
}

bool is_active(BackendState state) { return state == BackendState::Running || state == BackendState::Preparing; }

}  // namespace home_network_detail

platform::runtime::Task<Response> show(std::shared_ptr<Administration> administration, Request request) {
  constexpr std::string_view UNAUTHORIZED = "Sign in to view this host\u2019s connections.";
  if (!request.kind) co_return handlers::failure(500, UNAUTHORIZED);
  const auto authorized = administration->authentication.authorize(request.headers, *request.kind, platform::runtime::now());
  if (!authorized) co_return handlers::failure(authorized.error(), UNAUTHORIZED);
  if (!administration->home_network) co_return handlers::failure(503, "Home network setup failed: not available");
  auto listing = platform::runtime::spawn_blocking([administration] { return administration->home_network->connections(); });
  auto listed = co_await std::move(listing);
  if (!listed) co_return handlers::failure(500, "Network detection was interrupted. Refresh connections to try again.");
  if (!*listed) co_return handlers::failure(503, listed->error());
  auto out = nlohmann::ordered_json::array();
  for (const auto& connection : **listed) {
    nlohmann::ordered_json entry;
    entry["interface"] = connection.interface;
    entry["name"] = connection.name;
    out.push_back(std::move(entry));
  }
  co_return Response::json(200, out.dump());
}

platform::runtime::Task<Response> update(std::shared_ptr<Administration> administration, Request request) {
  auto body = handlers::read_object(request, {"interface"});
  if (!body) co_return std::move(body.error());
  auto interface = handlers::string_member(*body, "interface", false);
  if (!interface) co_return interface.error();
  constexpr std::string_view UNAUTHORIZED = "This network change could not be authorized.";
  if (!request.kind) co_return handlers::failure(500, UNAUTHORIZED);
  const auto authorized = administration->authentication.authorize(request.headers, *request.kind, platform::runtime::now());
  if (!authorized) co_return handlers::failure(authorized.error(), UNAUTHORIZED);
  auto permit = administration->host_action.try_acquire();
  if (!permit) co_return handlers::failure(409, "Another host action is in progress. Try again when it finishes.");
  if (!administration->home_network || !administration->host_settings) {
    co_return handlers::failure(500, "The host settings could not be read.");
  }
  auto task = platform::runtime::spawn(home_network_detail::update_task(administration, std::move(*permit),
                                                                        std::move(*interface)));
  auto joined = co_await std::move(task);
  if (!joined) {
    co_return handlers::failure(500, "The network change was interrupted. Refresh status before trying again.");
  }
  co_return std::move(*joined);
}

platform::runtime::Task<std::string> watch(std::shared_ptr<Administration> administration) {
  using namespace home_network_detail;
  if (!administration->home_network || !administration->host_settings) co_return "Home network setup failed: not available";
  for (;;) {
    auto waiting = administration->home_network->next_change();
    auto changed = co_await std::move(waiting);
    if (!changed) co_return std::move(changed.error());
    // The watcher waits its turn; it never answers busy.
    auto acquiring = administration->host_action.acquire();
    auto permit = co_await std::move(acquiring);
    if (!permit) co_return "the host-action lock was closed";
    const auto before = administration->backend->snapshot().state;
    // A failed service is started again after the next network change.
    const bool should_run = is_active(before) || before == BackendState::Failed;
    auto refreshing = refresh(administration);
    const auto failed = co_await std::move(refreshing);
    if (failed) {
      VLOG_WARN(LOG_TARGET, "Vantorel could not refresh its home network after a network change", {"status", *failed});
    } else if (should_run && !is_active(administration->backend->snapshot().state)) {
      if (auto started = administration->backend->start(); !started) {
        VLOG_ERROR(LOG_TARGET, "Vantorel could not restart after its home network changed", {"error", started.error()});
      }
    }
    permit->release();
  }
}

}  // namespace vantorel_host::web_admin::home_network
