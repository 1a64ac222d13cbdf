#include "web_admin/handlers/home_settings.hpp"

#include <nlohmann/json.hpp>

#include "platform/runtime/time.hpp"
#include "web_admin/body.hpp"
#include "web_admin/handlers/answers.hpp"
#include "web_admin/handlers/devices.hpp"
#include "web_admin/handlers/qr.hpp"
#include "web_admin/status.hpp"

namespace vantorel_host::web_admin::home_settings {

namespace home_settings_detail {

constexpr std::string_view FILE_SHARING_UNAUTHORIZED = "Sign in to your host before changing file sharing.";
constexpr std::string_view FILE_SHARING_NOT_READY =
    "Your host is not ready to change file sharing yet. Try again in a moment.";
constexpr std::string_view FILE_SHARING_STORAGE =
    "This host could not save the file sharing choice. Check its storage and try again.";
constexpr std::string_view FILE_SHARING_STATUS = "File sharing was updated. Refresh status to check your host.";

Response password_refusal(PasswordAccessError error) {
  return devices::action_error(status_of(error), code(error), message(error));
}

// The session check of the password-access endpoints: the status with its reason phrase.
std::expected<void, Response> session(Administration& administration, const Request& request) {
  if (!request.kind) return std::unexpected(devices::action_error(500, std::nullopt, handlers::reason_phrase(500)));
  const auto authorized = administration.authentication.authorize(request.headers, *request.kind, platform::runtime::now());
  if (!authorized) {
    return std::unexpected(
        devices::action_error(authorized.error(), std::nullopt, handlers::reason_phrase(authorized.error())));
  }
  return {};
}

// The connection code with its QR code; sent whether or not a password is set.
platform::runtime::Task<Response> password_view(std::shared_ptr<Administration> administration) {
  if (!administration->home_settings) co_return password_refusal(PasswordAccessError::Internal);
  const auto state = administration->home_settings->password_access();
  if (!state) co_return password_refusal(state.error());
  if (!state->host_address) co_return password_refusal(PasswordAccessError::Internal);
  auto rendering = qr::svg(*state->host_address);
  auto svg = co_await std::move(rendering);
  if (!svg) co_return password_refusal(PasswordAccessError::Internal);
  nlohmann::ordered_json body;
  body["configured"] = state->configured;
  body["host_address"] = *state->host_address;
  body["qr_svg"] = std::move(*svg);
  co_return Response::json(200, body.dump());
}

bool control_character(char32_t scalar) { return scalar <= 0x1f || (scalar >= 0x7f && scalar <= 0x9f); }

}  // namespace home_settings_detail

bool acceptable_password(std::string_view text) {
  if (text.empty() || text.size() > PASSWORD_MAX_BYTES) return false;
  std::size_t characters = 0;
  for (std::size_t i = 0; i < text.size();) {
    const auto lead = static_cast<unsigned char>(text[i]);
    const std::size_t length = lead < 0x80 ? 1 : lead < 0xe0 ? 2 : lead < 0xf0 ? 3 : 4;
    if (i + length > text.size()) return false;
    char32_t scalar = length == 1 ? lead : length == 2 ? lead & 0x1f : length == 3 ? lead & 0x0f : lead & 0x07;
    for (std::size_t k = 1; k < length; ++k) scalar = scalar << 6 | (static_cast<unsigned char>(text[i + k]) & 0x3f);
    if (home_settings_detail::control_character(scalar)) return false;
    ++characters;
    i += length;
  }
  return characters >= PASSWORD_MIN_CHARACTERS;
}

std::string_view code(PasswordAccessError error) {
  switch (error) {
    case PasswordAccessError::InvalidPassword: return "invalid_password";
    case PasswordAccessError::Storage: return "storage";
    case PasswordAccessError::Internal: return "internal";
  }
  return "internal";
}

std::string_view message(PasswordAccessError error) {
  switch (error) {
    case PasswordAccessError::InvalidPassword:
      return "Use an access password of at least 12 characters, at most 256 bytes, without control characters.";
    case PasswordAccessError::Storage:
      return "The access password could not be saved. Check the host storage and try again.";
    case PasswordAccessError::Internal: return "The Home host could not complete the request.";
  }
  return "The Home host could not complete the request.";
}

unsigned status_of(PasswordAccessError error) {
  switch (error) {
    case PasswordAccessError::InvalidPassword: return 422;
    case PasswordAccessError::Storage: return 507;
    case PasswordAccessError::Internal: return 500;
  }
  return 500;
}

platform::runtime::Task<Response> file_sharing(std::shared_ptr<Administration> administration, Request request) {
  using namespace home_settings_detail;
  auto body = handlers::read_object(request, {"enabled"});
  if (!body) co_return std::move(body.error());
  const auto enabled = handlers::bool_member(*body, "enabled", true);
  if (!enabled) co_return enabled.error();

  if (!request.kind) co_return handlers::failure(500, FILE_SHARING_UNAUTHORIZED);
  const auto authorized = administration->authentication.authorize(request.headers, *request.kind, platform::runtime::now());
  if (!authorized) co_return handlers::failure(authorized.error(), FILE_SHARING_UNAUTHORIZED);
  if (!administration->home_settings) co_return handlers::failure(503, FILE_SHARING_NOT_READY);
  // No host-action lock: the runtime orders file-sharing changes itself.
  auto changing = administration->home_settings->set_file_sharing(**enabled);
  const auto changed = co_await std::move(changing);
  if (!changed) {
    co_return changed.error() == FileSharingError::Storage ? handlers::failure(507, FILE_SHARING_STORAGE)
                                                           : handlers::failure(503, FILE_SHARING_NOT_READY);
  }
  const auto status = status::snapshot(*administration);
  if (!status) co_return handlers::failure(status.error(), FILE_SHARING_STATUS);
  co_return Response::json(200, status->dump());
}

platform::runtime::Task<Response> show_password_access(std::shared_ptr<Administration> administration,
                                                       Request request) {
  if (auto refused = home_settings_detail::session(*administration, request); !refused) {
    co_return std::move(refused.error());
  }
  auto viewing = home_settings_detail::password_view(std::move(administration));
  co_return co_await std::move(viewing);
}

platform::runtime::Task<Response> change_password_access(std::shared_ptr<Administration> administration,
                                                         Request request) {
  using namespace home_settings_detail;
  // {"action": "set", "password": text} or {"action": "clear"}.
  auto body = handlers::read_object(request, {"action", "password"});
  if (!body) co_return std::move(body.error());
  const auto action = body->find("action");
  if (action == body->end() || !action->is_string()) co_return unprocessable("missing field `action`");
  std::optional<platform::SecretString> password;
  if (*action == "set") {
    const auto member = body->find("password");
    if (member == body->end() || !member->is_string()) co_return unprocessable("missing field `password`");
    password.emplace(std::move(member->get_ref<std::string&>()));
  } else if (*action == "clear") {
    if (body->contains("password")) co_return unprocessable("unknown field `password`");
  } else {
    co_return unprocessable("unknown variant of `action`, expected `set` or `clear`");
  }

  if (auto refused = session(*administration, request); !refused) co_return std::move(refused.error());
  if (password && !acceptable_password(password->expose())) {
    co_return password_refusal(PasswordAccessError::InvalidPassword);
  }
  if (!administration->home_settings) co_return password_refusal(PasswordAccessError::Internal);
  auto changing = administration->home_settings->set_access_password(std::move(password));
  const auto changed = co_await std::move(changing);
  if (!changed) co_return password_refusal(changed.error());
  auto viewing = password_view(std::move(administration));
  co_return co_await std::move(viewing);
}

}  // namespace vantorel_host::web_admin::home_settings
