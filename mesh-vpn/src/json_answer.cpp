/*
 * Parses a service answer strictly, turning malformed text, a non-object or a repeated top-level
 * member into an empty result.
 */
#include "json_answer.hpp"

#include <set>
#include <string>

namespace mesh_vpn::json_answer {

std::optional<nlohmann::json> parse_object(std::string_view text) {
  std::set<std::string> members;
  bool repeated = false;
  const nlohmann::json::parser_callback_t watch = [&](int depth, nlohmann::json::parse_event_t event,
                                                      nlohmann::json& parsed) {
    // Depth 1 is a key of the outermost object: {"a":1,"a":2} is refused, while
    // {"a":{"b":1},"b":2} passes.
    if (depth == 1 && event == nlohmann::json::parse_event_t::key && !members.insert(parsed.get<std::string>()).second) {
      repeated = true;
    }
    return true;
  };
  nlohmann::json answer = nlohmann::json::parse(text, watch, false);
  if (answer.is_discarded() || repeated || !answer.is_object()) return std::nullopt;
  return answer;
}

}  // namespace mesh_vpn::json_answer
