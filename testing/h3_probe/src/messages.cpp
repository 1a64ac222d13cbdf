/*
 * Converts between HTTP/3 messages and lists of fields. The two writers choose the fields and
 * leave encoding and framing to headers_frame(); the two readers look up pseudo-headers by name in
 * fields already decoded.
 */
#include "h3_probe/messages.hpp"

#include <algorithm>
#include <array>

#include "h3_probe/frames.hpp"

namespace h3_probe {
namespace messages_detail {

// The first match wins when a name repeats. The result points into the caller's fields, so it must
// not outlive them.
const Field* find_field(std::span<const Field> fields, std::string_view name) {
  auto found = std::ranges::find(fields, name, &Field::name);
  return found == fields.end() ? nullptr : &*found;
}

}  // namespace messages_detail

Bytes get_request(std::string_view authority, std::string_view path) {
  const std::array<Field, 4> fields = {Field{":method", "GET"}, Field{":scheme", "https"},
                                       Field{":authority", std::string(authority)}, Field{":path", std::string(path)}};
  return headers_frame(fields);
}

Bytes response_head(unsigned status, std::optional<std::uint64_t> content_length) {
  // :status comes first because HTTP/3 wants pseudo-headers ahead of regular fields.
  std::vector<Field> fields = {{":status", std::to_string(status)}};
  if (content_length) fields.push_back({"content-length", std::to_string(*content_length)});
  return headers_frame(fields);
}

std::expected<Request, ProbeError> request_of(std::span<const Field> fields) {
  using messages_detail::find_field;
  const Field* method = find_field(fields, ":method");
  const Field* scheme = find_field(fields, ":scheme");
  const Field* path = find_field(fields, ":path");
  const Field* authority = find_field(fields, ":authority");
  // An empty :path counts as missing, while an absent :authority is accepted and becomes an empty
  // string.
  if (method == nullptr || scheme == nullptr || path == nullptr || path->value.empty()) {
    return std::unexpected(ProbeError::MissingPseudoHeader);
  }
  return Request{method->value, scheme->value, authority == nullptr ? std::string() : authority->value, path->value};
}

std::expected<unsigned, ProbeError> status_of(std::span<const Field> fields) {
  const Field* status = messages_detail::find_field(fields, ":status");
  // Exactly three digits get through, so std::stoul below cannot throw and the result is at most
  // 999.
  if (status == nullptr || status->value.size() != 3 ||
      !std::ranges::all_of(status->value, [](char c) { return c >= '0' && c <= '9'; })) {
    return std::unexpected(ProbeError::MissingPseudoHeader);
  }
  return static_cast<unsigned>(std::stoul(status->value));
}

}  // namespace h3_probe
