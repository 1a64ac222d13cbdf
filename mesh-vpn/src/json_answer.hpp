#pragma once
// The service's JSON answers are read as one object whose members each appear once: the
// parsed object would silently keep only the last of a repeated member.

#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

namespace mesh_vpn::json_answer {

// The whole text as a JSON object with no top-level member given twice; none otherwise.
std::optional<nlohmann::json> parse_object(std::string_view text);

}  // namespace mesh_vpn::json_answer
