#pragma once
// A small HTTPS/1.1 client for JSON services: only "https" addresses, the server's
// certificate and host name always verified, no proxy (neither the system's nor the
// environment's settings are read), redirects never followed (a 3xx answer is the answer),
// a bounded answer body, and time limits for connecting and for the whole exchange. One
// connection per request ("Connection: close"); a Client may serve many requests at once.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/clock.hpp"
#include "platform/runtime/task.hpp"

namespace platform::https {

enum class ClientError : std::uint8_t {
  NotHttps,              // the address's scheme is not https; nothing was sent
  InvalidAddress,        // the address does not parse
  InvalidRequest,        // a method, header name or value that cannot be sent
  ContextUnavailable,    // the TLS context or the trust anchors could not be set up
  ResolveFailed,
  ConnectFailed,
  CertificateUntrusted,
  HostNameMismatch,
  HandshakeFailed,
  ConnectTimedOut,
  TimedOut,              // no complete answer head within the total limit
  ConnectionFailed,      // the connection broke before the answer head was complete
  MalformedAnswer,       // the answer head is not valid HTTP/1.1
};

std::string_view to_string(ClientError error);

// Why an answer's body was not delivered; the head (status, headers) still was.
enum class BodyError : std::uint8_t {
  TooLarge,  // a Content-Length above the limit (nothing read), or more bytes than the limit
  Failed,    // the body could not be read: broken or cut-off connection, bad framing, time limit
};

std::string_view to_string(BodyError error);

struct Header {
  std::string name;
  std::string value;
};

struct Request {
  std::string method = "GET";
  std::string url;  // absolute: https://host[:port][/path][?query]
  std::vector<Header> headers;
  std::string body;
};

struct Response {
  unsigned status = 0;
  std::string reason;
  std::vector<Header> headers;
  std::expected<std::vector<std::uint8_t>, BodyError> body;

  // The first header of that name (names compare without case), if any.
  std::optional<std::string_view> header(std::string_view name) const;
};

struct ClientOptions {
  // Bounds name resolution, the TCP connection and the TLS handshake together; none: only
  // the total limit applies.
  std::optional<Duration> connect_limit;
  // From the start of a request until its answer body has been read.
  Duration total_limit = std::chrono::seconds(20);
  // PEM certificates trusted besides the system's trust store.
  std::optional<std::filesystem::path> extra_trust_anchor;
  // The largest answer body delivered.
  std::size_t body_limit = 65'536;
};

// The parts of an https address.
struct HttpsUrl {
  std::string host;       // a DNS name or an IP address (without brackets)
  std::uint16_t port = 443;
  std::string authority;  // as given, for the Host header
  std::string target;     // path and query, "/" when the address has none
};

std::expected<HttpsUrl, ClientError> parse_https_url(std::string_view url);

// The standard reason phrase of a status (RFC 9110, section 15), empty when it has none.
std::string_view reason_phrase(unsigned status);

class Client {
 public:
  static std::expected<Client, ClientError> create(ClientOptions options);

  // Sends the request and reads the answer. The answer of any status is returned as it is;
  // the failures before its head arrived are the error.
  runtime::Task<std::expected<Response, ClientError>> send(Request request) const;

  const ClientOptions& options() const;

  struct State;

 private:
  explicit Client(std::shared_ptr<const State> state) : state_(std::move(state)) {}
  std::shared_ptr<const State> state_;
};

}  // namespace platform::https
