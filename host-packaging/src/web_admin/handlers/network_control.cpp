#include "web_admin/handlers/network_control.hpp"

#include "platform/runtime/runtime.hpp"
#include "platform/runtime/time.hpp"
#include "web_admin/body.hpp"
#include "web_admin/handlers/answers.hpp"

namespace vantorel_host::web_admin::network_control {

namespace network_control_detail {

constexpr std::string_view UNAUTHORIZED = "This administration request could not be authorized.";
constexpr std::string_view PASSWORD_REQUIRED =
    "Home-network administration requires an administration password. Local access remains available.";
constexpr std::string_view BUSY = "Another host action is in progress. Refresh status and try again.";
constexpr std::string_view INTERRUPTED = "The network change was interrupted. Refresh status to check the current settings.";

std::optional<Response> refuse_session(Administration& administration, const Request& request) {
  if (!request.kind) return handlers::failure(500, UNAUTHORIZED);
  const auto authorized = administration.authentication.authorize(request.headers, *request.kind, platform::runtime::now());
  if (!authorized) return handlers::failure(authorized.error(), UNAUTHORIZED);
  return std::nullopt;
}

Response answer(const Administration& administration) {
  return Response::json(200, view(administration.network.snapshot(), administration.network.port()).dump());
}

// The JSON form of the LAN choice: "enabled" required, IPv4 "address" and "allowed_network"
// optional or null.
std::expected<network::Settings, Response> read_settings(const Request& request) {
  auto body = handlers::read_object(request, {"enabled", "address", "allowed_network"});
  if (!body) return std::unexpected(std::move(body.error()));
  network::Settings settings;
  const auto found = body->find("enabled");
  if (found == body->end()) return std::unexpected(unprocessable("missing field `enabled`"));
  if (!found->is_boolean()) return std::unexpected(unprocessable("invalid type for `enabled`"));
  settings.enabled = found->get<bool>();
  const auto address = handlers::string_member(*body, "address", false);
  if (!address) return std::unexpected(address.error());
  if (*address) {
    settings.address = platform::net::parse_ip(**address);
    if (!settings.address || !settings.address->is_v4()) {
      return std::unexpected(unprocessable("invalid value for `address`, expected an IPv4 address"));
    }
  }
  const auto allowed = handlers::string_member(*body, "allowed_network", false);
  if (!allowed) return std::unexpected(allowed.error());
  if (*allowed) {
    settings.allowed_network = platform::net::parse_net(**allowed);
    if (!settings.allowed_network || settings.allowed_network->family() != platform::net::IpFamily::V4) {
      return std::unexpected(unprocessable("invalid value for `allowed_network`, expected an IPv4 network"));
    }
  }
  return settings;
}

// Owns the lock until the actor has answered, also when the request has gone meanwhile.
platform::runtime::Task<Response> apply(std::shared_ptr<Administration> administration,
                                        platform::runtime::SemaphorePermit permit, network::Settings settings) {
  auto changing = administration->network.change(std::move(settings));
  const auto changed = co_await std::move(changing);
  permit.release();
  if (!changed) co_return handlers::failure(network::http_status(changed.error()), network::to_string(changed.error()));
  co_return answer(*administration);
}

}  // namespace network_control_detail

nlohmann::ordered_json view(const network::Snapshot& snapshot, std::uint16_t port) {
  const auto text_or_null = [](const std::optional<std::string>& text) {
    return text ? nlohmann::ordered_json(*text) : nlohmann::ordered_json(nullptr);
  };
  nlohmann::ordered_json out;
  out["enabled"] = snapshot.settings.enabled;
  out["address"] = snapshot.settings.address ? nlohmann::ordered_json(platform::net::to_string(*snapshot.settings.address))
                                             : nlohmann::ordered_json(nullptr);
  out["allowed_network"] = snapshot.settings.allowed_network
                               ? nlohmann::ordered_json(platform::net::to_string(*snapshot.settings.allowed_network))
                               : nlohmann::ordered_json(nullptr);
  out["active"] = snapshot.active;
  out["error"] = text_or_null(snapshot.error);
  out["certificate_sha256"] = text_or_null(snapshot.certificate_sha256);
  out["port"] = port;
  out["lan_administration_url"] =
      snapshot.active && snapshot.settings.address
          ? nlohmann::ordered_json("https://" + platform::net::to_string(*snapshot.settings.address) + ":" +
                                   std::to_string(port))
          : nlohmann::ordered_json(nullptr);
  // This platform has no firewall endpoint: the owner allows incoming connections in the
  // system's own prompt.
  out["firewall"] = snapshot.active ? nlohmann::ordered_json{{"kind", "manual"}} : nlohmann::ordered_json(nullptr);
  return out;
}

platform::runtime::Task<Response> status(std::shared_ptr<Administration> administration, Request request) {
  if (auto refused = network_control_detail::refuse_session(*administration, request)) {
    co_return std::move(*refused);
  }
  co_return network_control_detail::answer(*administration);
}

platform::runtime::Task<Response> change(std::shared_ptr<Administration> administration, Request request) {
  using namespace network_control_detail;
  auto settings = read_settings(request);
  if (!settings) co_return std::move(settings.error());
  if (auto refused = refuse_session(*administration, request)) co_return std::move(*refused);
  if (!settings->validate()) {
    co_return handlers::failure(network::http_status(network::Error::InvalidSettings),
                                network::to_string(network::Error::InvalidSettings));
  }
  // LAN access never opens without a password; disabling is always allowed.
  if (settings->enabled && administration->authentication.local_without_password()) {
    co_return handlers::failure(409, PASSWORD_REQUIRED);
  }
  auto permit = administration->host_action.try_acquire();
  if (!permit) co_return handlers::failure(409, BUSY);
  auto task = platform::runtime::spawn(apply(administration, std::move(*permit), std::move(*settings)));
  auto joined = co_await std::move(task);
  if (!joined) co_return handlers::failure(500, INTERRUPTED);
  co_return std::move(*joined);
}

}  // namespace vantorel_host::web_admin::network_control
