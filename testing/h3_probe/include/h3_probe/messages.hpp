#pragma once
// The two HTTP/3 messages a probe exchanges (RFC 9114 §4): a GET request and the response
// to it, as HEADERS frames, and what a probe needs out of the peer's fields.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "h3_probe/qpack.hpp"
#include "h3_probe/wire.hpp"

namespace h3_probe {

// The HEADERS frame of "GET https://authority/path"; the request stream ends after it.
Bytes get_request(std::string_view authority, std::string_view path);

// The HEADERS frame of a response; the body follows in DATA frames.
Bytes response_head(unsigned status, std::optional<std::uint64_t> content_length = std::nullopt);

struct Request {
  std::string method;
  std::string scheme;
  std::string authority;  // empty when absent
  std::string path;
  friend bool operator==(const Request&, const Request&) = default;
};

// The request's pseudo-headers; :method, :scheme and :path are required (RFC 9114 §4.3.1).
std::expected<Request, ProbeError> request_of(std::span<const Field> fields);
// The three-digit :status of a response (RFC 9114 §4.3.2).
std::expected<unsigned, ProbeError> status_of(std::span<const Field> fields);

}  // namespace h3_probe
