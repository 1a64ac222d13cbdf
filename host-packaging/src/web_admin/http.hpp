#pragma once
// The requests and answers the administration's handlers see: plain values, filled in by the
// transport and written out by it, so the router, the request checks and the handlers run
// without a socket.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/net/ip.hpp"

namespace vantorel_host::web_admin {

// The listener a request came through; it picks the cookie, the schemes and the session slot.
enum class CookieSecurity : std::uint8_t { Tls, Loopback };

inline constexpr std::size_t BODY_LIMIT = 4096;

class Headers {
 public:
  struct Field {
    std::string name;
    std::string value;
  };

  // The first field of that name (names compare without case).
  std::optional<std::string_view> find(std::string_view name) const;
  std::size_t count(std::string_view name) const;
  void add(std::string_view name, std::string_view value);
  // Replaces every field of that name with one.
  void set(std::string_view name, std::string_view value);
  void erase(std::string_view name);
  const std::vector<Field>& fields() const { return fields_; }

 private:
  std::vector<Field> fields_;
};

struct Request {
  std::string method;
  std::string target;    // path and query as sent
  unsigned version = 11;  // major * 10 + minor
  Headers headers;
  std::string body;
  bool body_over_limit = false;  // the body (as sent) was longer than BODY_LIMIT and was not read: 413
  std::optional<platform::net::SocketAddr> peer;
  std::optional<CookieSecurity> kind;

  std::string_view path() const;
};

namespace transport {
class Upgrade;
}

struct Response {
  unsigned status = 200;
  Headers headers;
  std::string body;
  // With a 101 answer: the protocol that takes the connection over.
  std::shared_ptr<transport::Upgrade> upgrade;

  static Response bare(unsigned status) { return Response{status, {}, {}, nullptr}; }
  static Response text(unsigned status, std::string_view body);
  static Response json(unsigned status, std::string body);
};

// Bytes 32 to 126 and tab.
bool visible_ascii(std::string_view text);

}  // namespace vantorel_host::web_admin
