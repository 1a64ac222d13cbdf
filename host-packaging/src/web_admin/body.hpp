#pragma once
// The JSON body reader of the handlers that take input: 413 over the body limit, 415 when
// the content type is not JSON, 400 for malformed JSON, each with a short explanation.

#include <expected>

#include <nlohmann/json.hpp>

#include "web_admin/http.hpp"

namespace vantorel_host::web_admin {

std::expected<nlohmann::json, Response> read_json(const Request& request);
// A refusal of a body whose members are missing, extra or of the wrong type.
Response unprocessable(std::string_view explanation);

}  // namespace vantorel_host::web_admin
