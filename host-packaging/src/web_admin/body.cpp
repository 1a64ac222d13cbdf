#include "web_admin/body.hpp"

#include <algorithm>
#include <cctype>

namespace vantorel_host::web_admin {

namespace body_detail {

bool is_json(std::string_view content_type) {
  const auto essence = content_type.substr(0, content_type.find(';'));
  std::string lowered;
  for (const char c : essence) {
    if (c != ' ' && c != '\t') lowered.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  }
  return lowered == "application/json" || (lowered.starts_with("application/") && lowered.ends_with("+json"));
}

}  // namespace body_detail

std::expected<nlohmann::json, Response> read_json(const Request& request) {
  if (request.body_over_limit || request.body.size() > BODY_LIMIT) {
    return std::unexpected(Response::text(413, "Request body is larger than 4096 bytes"));
  }
  const auto content_type = request.headers.find("Content-Type");
  if (!content_type || !body_detail::is_json(*content_type)) {
    return std::unexpected(Response::text(415, "Expected request with `Content-Type: application/json`"));
  }
  auto document = nlohmann::json::parse(request.body, nullptr, false);
  if (document.is_discarded()) return std::unexpected(Response::text(400, "Failed to parse the request body as JSON"));
  return document;
}

Response unprocessable(std::string_view explanation) {
  return Response::text(422, "Failed to deserialize the JSON body into the target type: " + std::string(explanation));
}

}  // namespace vantorel_host::web_admin
