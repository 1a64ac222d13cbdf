#pragma once
// Pieces the administration handlers share: the {"message"} failure body, the standard
// reason phrases, and the strict reading of a JSON object body.

#include <expected>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "web_admin/http.hpp"

namespace vantorel_host::web_admin::handlers {

// {"message": text} with the status.
Response failure(unsigned status, std::string_view message);
// The standard reason phrase of a status the handlers answer, empty for others.
std::string_view reason_phrase(unsigned status);

// A JSON object body whose members are all among `allowed`; the framework's rejection
// otherwise (413, 415, 400, or 422 for another shape, an unknown or a repeated member).
std::expected<nlohmann::json, Response> read_object(const Request& request,
                                                    std::initializer_list<std::string_view> allowed);
// A string member: required, or else absent or null (none).
std::expected<std::optional<std::string>, Response> string_member(const nlohmann::json& body, std::string_view name,
                                                                  bool required);
// A boolean member: required, or else absent or null (none).
std::expected<std::optional<bool>, Response> bool_member(const nlohmann::json& body, std::string_view name,
                                                         bool required);

}  // namespace vantorel_host::web_admin::handlers
