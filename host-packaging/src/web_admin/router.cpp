#include "web_admin/router.hpp"

#include <array>

#include "platform/runtime/time.hpp"
#include "web_admin/body.hpp"
#include "web_admin/handlers/devices.hpp"
#include "web_admin/handlers/home_network.hpp"
#include "web_admin/handlers/home_settings.hpp"
#include "web_admin/handlers/identity.hpp"
#include "web_admin/handlers/network_control.hpp"
#include "web_admin/handlers/settings.hpp"
#include "web_admin/live/live.hpp"
#include "web_admin/pages.hpp"
#include "web_admin/sessions.hpp"
#include "web_admin/setup/setup.hpp"
#include "web_admin/status.hpp"

namespace vantorel_host::web_admin {

namespace router_detail {

platform::runtime::Task<Response> page(std::shared_ptr<Administration>, Request request) {
  const auto file = pages::find(request.path());
  if (!file) co_return Response::bare(404);
  Response answer{200, {}, std::string(file->bytes), nullptr};
  answer.headers.set("Content-Type", file->content_type);
  co_return answer;
}

constexpr std::array<Route, 31> ROUTES = {{
    {"GET", "/", page},
    {"GET", "/favicon.svg", page},
    {"GET", "/admin.css", page},
    {"GET", "/admin.js", page},
    {"POST", "/api/login", login},
    {"GET", "/api/setup", setup::show},
    {"POST", "/api/local-session", setup::local_session},
    {"POST", "/api/logout", logout},
    {"GET", "/api/status", status::show},
    {"GET", "/api/live", live::upgrade},
    {"GET", "/api/identity", identity::show},
    {"POST", "/api/devices/pairing", devices::begin},
    {"GET", "/api/devices/pairing", devices::pairing},
    {"POST", "/api/devices/pairing/decision", devices::decide},
    {"POST", "/api/devices/pairing/cancel", devices::cancel},
    {"GET", "/api/devices", devices::list},
    {"POST", "/api/devices/{identity}/remove", devices::remove},
    {"POST", "/api/start", status::start},
    {"POST", "/api/stop", status::stop},
    {"POST", "/api/dns", settings::dns},
    {"POST", "/api/access", settings::access},
    {"POST", "/api/file-sharing", home_settings::file_sharing},
    {"POST", "/api/host-name", settings::host_name},
    {"GET", "/api/home-network", home_network::show},
    {"POST", "/api/home-network", home_network::update},
    {"GET", "/api/password-access", home_settings::show_password_access},
    {"POST", "/api/password-access", home_settings::change_password_access},
    {"GET", "/api/network", network_control::status},
    {"POST", "/api/network", network_control::change},
    {"POST", "/api/setup/password", setup::complete},
    {"GET", "/api/launcher", setup::prove},
}};

bool path_matches(std::string_view pattern, std::string_view path) {
  constexpr std::string_view CAPTURE = "{identity}";
  const auto at = pattern.find(CAPTURE);
  if (at == std::string_view::npos) return pattern == path;
  const auto prefix = pattern.substr(0, at);
  const auto suffix = pattern.substr(at + CAPTURE.size());
  if (path.size() <= prefix.size() + suffix.size() || !path.starts_with(prefix) || !path.ends_with(suffix)) {
    return false;
  }
  const auto segment = path.substr(prefix.size(), path.size() - prefix.size() - suffix.size());
  return segment.find('/') == std::string_view::npos;
}

std::string content_security_policy(CookieSecurity kind, std::string_view host) {
  const std::string_view socket_scheme = kind == CookieSecurity::Tls ? "wss" : "ws";
  return "default-src 'self'; connect-src 'self' " + std::string(socket_scheme) + "://" + std::string(host) +
         "; script-src 'self'; style-src 'self'; object-src 'none'; frame-ancestors 'none'; base-uri 'none'; "
         "form-action 'self'";
}

}  // namespace router_detail

std::span<const Route> route_table() { return router_detail::ROUTES; }

platform::runtime::Task<Response> dispatch(std::shared_ptr<Administration> administration, Request request) {
  const auto path = request.path();
  const std::string_view method = request.method == "HEAD" ? std::string_view("GET") : std::string_view(request.method);
  bool path_known = false;
  for (const auto& route : router_detail::ROUTES) {
    if (!router_detail::path_matches(route.path, path)) continue;
    path_known = true;
    if (route.method == method) {
      auto answer = route.handler(std::move(administration), std::move(request));
      co_return co_await std::move(answer);
    }
  }
  co_return Response::bare(path_known ? 405 : 404);
}

std::optional<Response> refuse_request(const Administration& administration, const Request& request) {
  if (request.version != 10 && request.version != 11) return Response::bare(505);
  if (!request.peer || !administration.network.permits(request.peer->ip)) return Response::bare(403);
  const auto host = request.headers.find("Host");
  if (!host || !visible_ascii(*host) || !administration.network.valid_host(*host)) return Response::bare(421);
  if (!request.kind) return Response::bare(500);
  if (request.method != "GET") {
    const std::string_view scheme = *request.kind == CookieSecurity::Tls ? "https" : "http";
    const auto origin = request.headers.find("Origin");
    if (!origin || !visible_ascii(*origin) || *origin != std::string(scheme) + "://" + std::string(*host)) {
      return Response::bare(403);
    }
  }
  return std::nullopt;
}

platform::runtime::Task<Response> secure_request(std::shared_ptr<Administration> administration, Request request) {
  if (auto refused = refuse_request(*administration, request)) co_return std::move(*refused);
  const std::string host(*request.headers.find("Host"));
  const bool post = request.method == "POST";
  const auto policy = router_detail::content_security_policy(*request.kind, host);

  Response answer;
  if (request.body_over_limit) {
    answer = body_too_large();
  } else {
    auto handled = dispatch(administration, std::move(request));
    auto bounded = platform::runtime::timeout(administration->limits.request_deadline, std::move(handled));
    auto outcome = co_await std::move(bounded);
    answer = outcome ? std::move(*outcome) : Response::bare(504);
  }

  if (post && answer.status >= 200 && answer.status <= 299) administration->changes.notify_waiters();
  if (answer.status != 101) answer.headers.set("Connection", "close");
  answer.headers.set("Cache-Control", "no-store");
  answer.headers.set("X-Content-Type-Options", "nosniff");
  answer.headers.set("Referrer-Policy", "no-referrer");
  if (!visible_ascii(policy)) co_return Response::bare(500);
  answer.headers.set("Content-Security-Policy", policy);
  co_return answer;
}

}  // namespace vantorel_host::web_admin
