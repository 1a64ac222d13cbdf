#include "web_admin/handlers/answers.hpp"

#include <algorithm>

#include "web_admin/body.hpp"

namespace vantorel_host::web_admin::handlers {

Response failure(unsigned status, std::string_view message) {
  nlohmann::ordered_json body;
  body["message"] = std::string(message);
  return Response::json(status, body.dump());
}

std::string_view reason_phrase(unsigned status) {
  switch (status) {
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 409: return "Conflict";
    case 422: return "Unprocessable Entity";
    case 500: return "Internal Server Error";
    case 503: return "Service Unavailable";
    case 507: return "Insufficient Storage";
    default: return "";
  }
}

std::expected<nlohmann::json, Response> read_object(const Request& request,
                                                    std::initializer_list<std::string_view> allowed) {
  auto body = read_json(request);
  if (!body) return body;
  if (!body->is_object()) return std::unexpected(unprocessable("expected a JSON object"));
  for (const auto& [key, value] : body->items()) {
    if (std::find(allowed.begin(), allowed.end(), key) == allowed.end()) {
      return std::unexpected(unprocessable("unknown field `" + key + "`"));
    }
  }
  return body;
}

std::expected<std::optional<std::string>, Response> string_member(const nlohmann::json& body, std::string_view name,
                                                                  bool required) {
  const auto found = body.find(name);
  if (found == body.end() || found->is_null()) {
    if (required) return std::unexpected(unprocessable("missing field `" + std::string(name) + "`"));
    return std::optional<std::string>{};
  }
  if (!found->is_string()) return std::unexpected(unprocessable("invalid type for `" + std::string(name) + "`"));
  return std::optional<std::string>(found->get<std::string>());
}

std::expected<std::optional<bool>, Response> bool_member(const nlohmann::json& body, std::string_view name,
                                                         bool required) {
  const auto found = body.find(name);
  if (found == body.end() || found->is_null()) {
    if (required) return std::unexpected(unprocessable("missing field `" + std::string(name) + "`"));
    return std::optional<bool>{};
  }
  if (!found->is_boolean()) return std::unexpected(unprocessable("invalid type for `" + std::string(name) + "`"));
  return std::optional<bool>(found->get<bool>());
}

}  // namespace vantorel_host::web_admin::handlers
