#include "web_admin/setup/setup.hpp"

#include <nlohmann/json.hpp>

#include "platform/hex.hpp"
#include "platform/log.hpp"
#include "platform/runtime/blocking.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/secret.hpp"
#include "web_admin/body.hpp"
#include "web_admin/configuration.hpp"
#include "web_admin/password.hpp"
#include "web_admin/sessions.hpp"
#include "web_admin/setup/fresh_link.hpp"

namespace vantorel_host::web_admin::setup {

namespace setup_detail {

constexpr std::string_view NOT_HERE = "Choose administration access on the computer that runs Vantorel.";
constexpr std::string_view CONFIGURED = "Administration access is already configured. Open Vantorel again.";
constexpr std::string_view LINK_INVALID = "This setup link is no longer valid. Open Vantorel again on this computer.";
constexpr std::string_view NOT_SAVED = "Administration access could not be saved. Nothing was changed; try again.";
constexpr std::string_view TOO_SHORT = "This password is too short. Use at least 12 characters.";
constexpr std::string_view TOO_LONG =
    "This password is too long. Use at most 256 bytes (256 plain letters, digits or symbols).";

// The loopback server and a peer on this computer (an IPv4-mapped IPv6 address does not count).
bool from_this_computer(const Request& request) {
  return request.kind == CookieSecurity::Loopback && request.peer && is_loopback_peer(request.peer->ip);
}

Response failure(unsigned status, std::string_view message) {
  return Response::json(status, nlohmann::ordered_json{{"message", message}}.dump());
}

struct SetupRequest {
  std::string token;
  std::optional<platform::SecretString> password;
};

std::expected<SetupRequest, Response> read_setup_request(const Request& request) {
  auto body = read_json(request);
  if (!body) return std::unexpected(std::move(body.error()));
  if (!body->is_object()) return std::unexpected(unprocessable("expected an object"));
  SetupRequest parsed;
  bool has_token = false;
  for (auto& [name, value] : body->items()) {
    if (name == "token") {
      if (!value.is_string()) return std::unexpected(unprocessable("token: invalid type, expected a string"));
      parsed.token = value.get<std::string>();
      has_token = true;
    } else if (name == "password") {
      if (value.is_string()) {
        parsed.password.emplace(value.get<std::string>());
      } else if (!value.is_null()) {
        return std::unexpected(unprocessable("password: invalid type, expected a string or null"));
      }
    } else {
      return std::unexpected(unprocessable("unknown field `" + name + "`"));
    }
  }
  if (!has_token) return std::unexpected(unprocessable("missing field `token`"));
  return parsed;
}

}  // namespace setup_detail

platform::runtime::Task<Response> show(std::shared_ptr<Administration> administration, Request) {
  const auto credential = administration->authentication.credential();
  nlohmann::ordered_json status{
      {"required", credential == Authentication::Credential::Unset},
      {"local_without_password", credential == Authentication::Credential::LocalWithoutPassword},
      {"command", fresh_link_command()}};
  co_return Response::json(200, status.dump());
}

platform::runtime::Task<Response> prove(std::shared_ptr<Administration> administration, Request request) {
  const auto query = read_query(request);
  if (!query || query->size() != 1 || query->front().first != "nonce") {
    co_return Response::text(400, "Failed to deserialize query string: expected exactly the member `nonce`");
  }
  if (!setup_detail::from_this_computer(request)) co_return Response::bare(403);
  if (!administration->claim) co_return Response::bare(404);
  const auto nonce = claim::decode_token(query->front().second);
  if (!nonce) co_return Response::bare(400);
  auto proving = administration->claim->prove(*nonce);
  const auto proof = co_await std::move(proving);
  if (!proof) {
    VLOG_ERROR("vantorel_host::web_admin::setup", "the Vantorel launcher could not be answered", {"error", proof.error()});
    co_return Response::bare(500);
  }
  co_return Response::json(200, nlohmann::ordered_json{{"proof", platform::hex_encode(*proof)}}.dump());
}

platform::runtime::Task<Response> complete(std::shared_ptr<Administration> administration, Request request) {
  namespace detail = setup_detail;
  auto parsed = detail::read_setup_request(request);
  if (!parsed) co_return std::move(parsed.error());
  if (!detail::from_this_computer(request)) co_return detail::failure(403, detail::NOT_HERE);
  if (!administration->claim) co_return detail::failure(409, detail::CONFIGURED);

  auto beginning = administration->claim->begin(std::move(parsed->token));
  auto pending = co_await std::move(beginning);
  if (!pending) {
    co_return pending.error() == claim::Refusal::Configured ? detail::failure(409, detail::CONFIGURED)
                                                             : detail::failure(401, detail::LINK_INVALID);
  }

  std::optional<platform::SecretString> chosen;
  if (parsed->password) {
    std::string text(parsed->password->expose());
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    chosen.emplace(std::move(text));
    if (chosen->size() < PASSWORD_MIN_BYTES) co_return detail::failure(422, detail::TOO_SHORT);
    if (chosen->size() > PASSWORD_MAX_BYTES) co_return detail::failure(422, detail::TOO_LONG);
  }

  // Hashing and saving run with the claim held, so a proof or a second completion waits.
  auto saving = platform::runtime::spawn_blocking(
      [directory = administration->directory, port = administration->network.port(),
       chosen = std::move(chosen)]() -> std::expected<std::optional<std::string>, std::string> {
        std::optional<std::string> hash;
        if (chosen) {
          auto made = password::hash(chosen->expose());
          if (!made) return std::unexpected(std::string(made.error()));
          hash = std::move(*made);
        }
        const configuration::Configuration settings{port, hash, !hash.has_value()};
        if (auto saved = configuration::save_local(directory, settings); !saved) return std::unexpected(saved.error());
        return hash;
      });
  auto saved = co_await saving;
  if (!saved || !*saved) co_return detail::failure(500, detail::NOT_SAVED);
  if (**saved) {
    administration->authentication.set_password_hash(std::move(***saved));
  } else {
    administration->authentication.set_local_without_password();
  }
  if (auto finished = std::move(*pending).finish(); !finished) {
    VLOG_WARN("vantorel_host::web_admin::setup", "the used setup link could not be removed",
              {"error", finished.error()});
  }
  co_return signed_in(administration->authentication.open_session(CookieSecurity::Loopback, platform::runtime::now()));
}

platform::runtime::Task<Response> local_session(std::shared_ptr<Administration> administration, Request request) {
  if (!setup_detail::from_this_computer(request)) co_return Response::bare(403);
  if (!administration->authentication.local_without_password()) co_return Response::bare(403);
  // A page that holds its session and token keeps them; one that lacks the token (a cookie
  // alone) gets a new session rather than the token of the old one.
  const auto existing =
      administration->authentication.authorize(request.headers, CookieSecurity::Loopback, platform::runtime::now());
  if (existing) co_return Response::bare(204);
  co_return signed_in(administration->authentication.open_session(CookieSecurity::Loopback, platform::runtime::now()));
}

}  // namespace vantorel_host::web_admin::setup
