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

std::optional<int> hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return std::nullopt;
}

std::optional<std::string> percent_decode(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '+') {
      out.push_back(' ');
    } else if (text[i] == '%') {
      if (i + 2 >= text.size()) return std::nullopt;
      const auto high = hex_digit(text[i + 1]);
      const auto low = hex_digit(text[i + 2]);
      if (!high || !low) return std::nullopt;
      out.push_back(static_cast<char>(*high * 16 + *low));
      i += 2;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

}  // namespace body_detail

Response body_too_large() { return Response::text(413, "Request body is larger than 4096 bytes"); }

std::expected<nlohmann::json, Response> read_json(const Request& request) {
  if (request.body_over_limit || request.body.size() > BODY_LIMIT) return std::unexpected(body_too_large());
  const auto content_type = request.headers.find("Content-Type");
  if (!content_type || !body_detail::is_json(*content_type)) {
    return std::unexpected(Response::text(415, "Expected request with `Content-Type: application/json`"));
  }
  // Keys seen per open object, to refuse a member given twice (the parser keeps the last).
  std::vector<std::vector<std::string>> open_objects;
  bool duplicate = false;
  const nlohmann::json::parser_callback_t watch = [&](int, nlohmann::json::parse_event_t event, nlohmann::json& parsed) {
    using Event = nlohmann::json::parse_event_t;
    if (event == Event::object_start) {
      open_objects.emplace_back();
    } else if (event == Event::object_end) {
      if (!open_objects.empty()) open_objects.pop_back();
    } else if (event == Event::key && !open_objects.empty()) {
      auto& keys = open_objects.back();
      const auto& key = parsed.get_ref<const std::string&>();
      if (std::find(keys.begin(), keys.end(), key) != keys.end()) duplicate = true;
      keys.push_back(key);
    }
    return true;
  };
  auto document = nlohmann::json::parse(request.body, watch, false);
  if (document.is_discarded()) return std::unexpected(Response::text(400, "Failed to parse the request body as JSON"));
  if (duplicate) return std::unexpected(unprocessable("a member is given twice"));
  return document;
}

Response unprocessable(std::string_view explanation) {
  return Response::text(422, "Failed to deserialize the JSON body into the target type: " + std::string(explanation));
}

std::optional<std::vector<std::pair<std::string, std::string>>> read_query(const Request& request) {
  std::vector<std::pair<std::string, std::string>> members;
  const std::string_view target(request.target);
  const auto mark = target.find('?');
  if (mark == std::string_view::npos) return members;
  auto query = target.substr(mark + 1);
  while (!query.empty()) {
    const auto end = query.find('&');
    const auto piece = query.substr(0, end);
    if (!piece.empty()) {
      const auto equals = piece.find('=');
      auto name = body_detail::percent_decode(piece.substr(0, equals));
      auto value = body_detail::percent_decode(equals == std::string_view::npos ? std::string_view() : piece.substr(equals + 1));
      if (!name || !value) return std::nullopt;
      members.emplace_back(std::move(*name), std::move(*value));
    }
    if (end == std::string_view::npos) break;
    query.remove_prefix(end + 1);
  }
  return members;
}

}  // namespace vantorel_host::web_admin
