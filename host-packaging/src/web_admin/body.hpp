#pragma once
// The JSON body reader of the handlers that take input: 413 over the body limit, 415 when
// the content type is not JSON, 400 for malformed JSON, each with a short explanation.

#include <expected>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "web_admin/http.hpp"

namespace vantorel_host::web_admin {

// 413 with its explanation: a body over BODY_LIMIT, which is never read.
Response body_too_large();
// A member given twice in an object is refused like a member of the wrong type (422).
std::expected<nlohmann::json, Response> read_json(const Request& request);
// A refusal of a body whose members are missing, extra or of the wrong type.
Response unprocessable(std::string_view explanation);

// The query string's members, percent-decoded; none when it is not a well-formed
// "name=value&..." text.
std::optional<std::vector<std::pair<std::string, std::string>>> read_query(const Request& request);

}  // namespace vantorel_host::web_admin
