#include "platform/https/client.hpp"

#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstring>
#include <limits>

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>

#include "platform/https/tls.hpp"
#include "platform/runtime/async_fd.hpp"
#include "platform/runtime/blocking.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/runtime/time.hpp"

namespace platform::https {

std::string_view to_string(ClientError error) {
  switch (error) {
    case ClientError::NotHttps:
      return "service address must use https";
    case ClientError::InvalidAddress:
      return "service address is invalid";
    case ClientError::InvalidRequest:
      return "service request cannot be sent";
    case ClientError::ContextUnavailable:
      return "TLS context unavailable";
    case ClientError::ResolveFailed:
      return "service host cannot be resolved";
    case ClientError::ConnectFailed:
      return "cannot connect to the service";
    case ClientError::CertificateUntrusted:
      return "service certificate is not trusted";
    case ClientError::HostNameMismatch:
      return "service certificate does not name the service host";
    case ClientError::HandshakeFailed:
      return "TLS handshake with the service failed";
    case ClientError::ConnectTimedOut:
      return "connecting to the service timed out";
    case ClientError::TimedOut:
      return "service request timed out";
    case ClientError::ConnectionFailed:
      return "service connection failed";
    case ClientError::MalformedAnswer:
      return "service answer is malformed";
  }
  return "service request failed";
}

std::string_view to_string(BodyError error) {
  switch (error) {
    case BodyError::TooLarge:
      return "service answer is too large";
    case BodyError::Failed:
      return "service answer could not be read";
  }
  return "service answer could not be read";
}

namespace client_detail {

bool equal_ignoring_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

bool is_token_char(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) != 0 || std::strchr("!#$%&'*+-.^_`|~", c) != nullptr;
}

bool is_token(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c != '\0' && is_token_char(c); });
}

bool is_field_value(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte == '\t' || (byte >= 0x20 && byte != 0x7F);
  });
}

bool is_host_char(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '-' || c == '.' || c == '_';
}

// A Content-Length that is valid field text and a decimal number with at most one leading
// "+": its value, saturating; nothing otherwise.
std::optional<std::uint64_t> content_length_value(std::string_view text) {
  if (!is_field_value(text)) return std::nullopt;
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) {
      value = std::numeric_limits<std::uint64_t>::max();
    } else {
      value = value * 10 + digit;
    }
  }
  return value;
}

ClientError from_tls(TlsError error) {
  switch (error) {
    case TlsError::ContextUnavailable:
      return ClientError::ContextUnavailable;
    case TlsError::CertificateUntrusted:
      return ClientError::CertificateUntrusted;
    case TlsError::HostNameMismatch:
      return ClientError::HostNameMismatch;
    case TlsError::HandshakeFailed:
      return ClientError::HandshakeFailed;
    case TlsError::ConnectionFailed:
      return ClientError::ConnectionFailed;
  }
  return ClientError::HandshakeFailed;
}

struct ResolvedAddress {
  sockaddr_storage address{};
  socklen_t length = 0;
  int family = 0;
};

std::expected<std::vector<ResolvedAddress>, ClientError> resolve(const std::string& host, std::uint16_t port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(port);
  if (getaddrinfo(host.c_str(), service.c_str(), &hints, &found) != 0 || found == nullptr) {
    return std::unexpected(ClientError::ResolveFailed);
  }
  std::vector<ResolvedAddress> addresses;
  for (const addrinfo* entry = found; entry != nullptr && addresses.size() < 8; entry = entry->ai_next) {
    if (entry->ai_addrlen > sizeof(sockaddr_storage)) continue;
    ResolvedAddress address;
    std::memcpy(&address.address, entry->ai_addr, entry->ai_addrlen);
    address.length = entry->ai_addrlen;
    address.family = entry->ai_family;
    addresses.push_back(address);
  }
  freeaddrinfo(found);
  if (addresses.empty()) return std::unexpected(ClientError::ResolveFailed);
  return addresses;
}

// A non-blocking TCP connection to one address.
runtime::Task<std::optional<runtime::AsyncFd>> connect_one(ResolvedAddress address) {
  auto adopted = runtime::AsyncFd::adopt(::socket(address.family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!adopted) co_return std::nullopt;
  runtime::AsyncFd socket = std::move(*adopted);
  if (::connect(socket.fd(), reinterpret_cast<const sockaddr*>(&address.address), address.length) == 0) {
    co_return std::optional<runtime::AsyncFd>(std::move(socket));
  }
  if (errno != EINPROGRESS) co_return std::nullopt;
  for (;;) {
    co_await socket.ready(runtime::Interest::Writable);
    int error = 0;
    socklen_t length = sizeof error;
    if (::getsockopt(socket.fd(), SOL_SOCKET, SO_ERROR, &error, &length) != 0 || error != 0) co_return std::nullopt;
    sockaddr_storage peer{};
    socklen_t peer_length = sizeof peer;
    if (::getpeername(socket.fd(), reinterpret_cast<sockaddr*>(&peer), &peer_length) == 0) break;
    if (errno != ENOTCONN) co_return std::nullopt;  // ENOTCONN: woken before the connection was made
  }
  co_return std::optional<runtime::AsyncFd>(std::move(socket));
}

runtime::Task<std::expected<TlsStream, ClientError>> open_connection(HttpsUrl url, TlsClientContext context) {
  std::string host = url.host;
  const std::uint16_t port = url.port;
  auto resolving = runtime::spawn_blocking([host, port] { return resolve(host, port); });
  auto resolved = co_await std::move(resolving);
  if (!resolved) co_return std::unexpected(ClientError::ResolveFailed);
  if (!*resolved) co_return std::unexpected(resolved->error());
  std::optional<runtime::AsyncFd> socket;
  for (const ResolvedAddress& address : **resolved) {
    auto attempt = co_await connect_one(address);
    if (attempt) {
      socket = std::move(attempt);
      break;
    }
  }
  if (!socket) co_return std::unexpected(ClientError::ConnectFailed);
  auto stream = co_await TlsStream::connect(std::move(*socket), context, url.host);
  if (!stream) co_return std::unexpected(from_tls(stream.error()));
  co_return std::move(*stream);
}

std::string serialize(const Request& request, const HttpsUrl& url) {
  std::string head;
  head.reserve(256 + request.body.size());
  head.append(request.method).append(" ").append(url.target).append(" HTTP/1.1\r\n");
  head.append("Host: ").append(url.authority).append("\r\n");
  for (const Header& header : request.headers) {
    head.append(header.name).append(": ").append(header.value).append("\r\n");
  }
  if (!request.body.empty() || request.method == "POST" || request.method == "PUT") {
    head.append("Content-Length: ").append(std::to_string(request.body.size())).append("\r\n");
  }
  head.append("Accept-Encoding: identity\r\nConnection: close\r\n\r\n");
  head.append(request.body);
  return head;
}

namespace http = boost::beast::http;
using Parser = http::response_parser<http::buffer_body>;

constexpr std::size_t READ_CHUNK_BYTES = 16 * 1024;
constexpr std::uint32_t HEADER_LIMIT_BYTES = 16 * 1024;

// The connection and what was read of it but not yet parsed.
struct Exchange {
  explicit Exchange(TlsStream opened) : stream(std::move(opened)) {
    parser.header_limit(HEADER_LIMIT_BYTES);
    parser.body_limit(std::numeric_limits<std::uint64_t>::max());  // the body reader bounds it
  }
  TlsStream stream;
  Parser parser;
  std::vector<char> pending;
  bool end_of_stream = false;
};

// Reads more bytes into `pending`; false when the stream failed.
runtime::Task<bool> read_more(Exchange& exchange) {
  const std::size_t old_size = exchange.pending.size();
  exchange.pending.resize(old_size + READ_CHUNK_BYTES);
  const MutableByteView room(reinterpret_cast<std::uint8_t*>(exchange.pending.data() + old_size), READ_CHUNK_BYTES);
  auto read = co_await exchange.stream.read(room);
  if (!read) {
    exchange.pending.resize(old_size);
    co_return false;
  }
  exchange.pending.resize(old_size + *read);
  if (*read == 0) exchange.end_of_stream = true;
  co_return true;
}

runtime::Task<std::expected<void, ClientError>> read_head(Exchange& exchange) {
  for (;;) {
    if (!exchange.pending.empty()) {
      boost::system::error_code error;
      const std::size_t used =
          exchange.parser.put(boost::asio::buffer(exchange.pending.data(), exchange.pending.size()), error);
      exchange.pending.erase(exchange.pending.begin(), exchange.pending.begin() + static_cast<std::ptrdiff_t>(used));
      if (error && error != http::error::need_more) co_return std::unexpected(ClientError::MalformedAnswer);
      if (exchange.parser.is_header_done()) co_return std::expected<void, ClientError>();
    }
    if (exchange.end_of_stream) co_return std::unexpected(ClientError::ConnectionFailed);
    const bool more = co_await read_more(exchange);
    if (!more) co_return std::unexpected(ClientError::ConnectionFailed);
  }
}

runtime::Task<std::expected<std::vector<std::uint8_t>, BodyError>> read_body(Exchange& exchange, std::size_t limit) {
  std::vector<std::uint8_t> body;
  body.reserve(std::min<std::size_t>(limit, 65'536));
  std::array<char, READ_CHUNK_BYTES> chunk{};
  for (;;) {
    if (exchange.parser.is_done()) co_return body;
    boost::system::error_code error;
    auto& buffer = exchange.parser.get().body();
    buffer.data = chunk.data();
    buffer.size = chunk.size();
    std::size_t used = 0;
    if (!exchange.pending.empty()) {
      used = exchange.parser.put(boost::asio::buffer(exchange.pending.data(), exchange.pending.size()), error);
      exchange.pending.erase(exchange.pending.begin(), exchange.pending.begin() + static_cast<std::ptrdiff_t>(used));
    }
    if (error == http::error::need_buffer || error == http::error::need_more) error = {};
    if (error) co_return std::unexpected(BodyError::Failed);
    const std::size_t produced = chunk.size() - buffer.size;
    if (produced > limit - body.size()) co_return std::unexpected(BodyError::TooLarge);
    body.insert(body.end(), chunk.data(), chunk.data() + produced);
    if (exchange.parser.is_done()) co_return body;
    if (used != 0 || produced != 0) continue;
    // The parser needs more input than it holds.
    if (exchange.end_of_stream) {
      exchange.parser.put_eof(error);  // completes a body that runs to the end of the stream
      if (error || !exchange.parser.is_done()) co_return std::unexpected(BodyError::Failed);
      co_return body;
    }
    const bool more = co_await read_more(exchange);
    if (!more) co_return std::unexpected(BodyError::Failed);
  }
}

}  // namespace client_detail

std::optional<std::string_view> Response::header(std::string_view name) const {
  for (const Header& entry : headers) {
    if (client_detail::equal_ignoring_case(entry.name, name)) return std::string_view(entry.value);
  }
  return std::nullopt;
}

std::expected<HttpsUrl, ClientError> parse_https_url(std::string_view url) {
  const std::size_t scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return std::unexpected(ClientError::InvalidAddress);
  if (!client_detail::equal_ignoring_case(url.substr(0, scheme_end), "https")) {
    return std::unexpected(ClientError::NotHttps);
  }
  std::string_view rest = url.substr(scheme_end + 3);
  const std::size_t authority_end = rest.find_first_of("/?#");
  const std::string_view authority = rest.substr(0, authority_end);
  std::string_view target = authority_end == std::string_view::npos ? std::string_view() : rest.substr(authority_end);
  if (const std::size_t fragment = target.find('#'); fragment != std::string_view::npos) {
    target = target.substr(0, fragment);
  }
  HttpsUrl parsed;
  parsed.authority = std::string(authority);
  std::string_view port_text;
  if (!authority.empty() && authority.front() == '[') {
    const std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return std::unexpected(ClientError::InvalidAddress);
    parsed.host = std::string(authority.substr(1, close - 1));
    const std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return std::unexpected(ClientError::InvalidAddress);
      port_text = after.substr(1);
    }
    if (parsed.host.empty() || parsed.host.find_first_not_of("0123456789abcdefABCDEF:.") != std::string::npos) {
      return std::unexpected(ClientError::InvalidAddress);
    }
  } else {
    const std::size_t colon = authority.find(':');
    parsed.host = std::string(authority.substr(0, colon));
    if (colon != std::string_view::npos) port_text = authority.substr(colon + 1);
    if (colon != std::string_view::npos && port_text.empty()) return std::unexpected(ClientError::InvalidAddress);
    if (parsed.host.empty() || !std::all_of(parsed.host.begin(), parsed.host.end(), client_detail::is_host_char)) {
      return std::unexpected(ClientError::InvalidAddress);
    }
  }
  if (!port_text.empty()) {
    unsigned value = 0;
    if (port_text.size() > 5) return std::unexpected(ClientError::InvalidAddress);
    for (const char c : port_text) {
      if (c < '0' || c > '9') return std::unexpected(ClientError::InvalidAddress);
      value = value * 10 + static_cast<unsigned>(c - '0');
    }
    if (value == 0 || value > 65'535) return std::unexpected(ClientError::InvalidAddress);
    parsed.port = static_cast<std::uint16_t>(value);
  }
  parsed.target = target.empty() ? std::string("/") : std::string(target);
  if (parsed.target.front() == '?') parsed.target.insert(0, "/");
  if (!std::all_of(parsed.target.begin(), parsed.target.end(),
                   [](char c) { return static_cast<unsigned char>(c) > 0x20 && static_cast<unsigned char>(c) < 0x7F; })) {
    return std::unexpected(ClientError::InvalidAddress);
  }
  return parsed;
}

std::string_view reason_phrase(unsigned status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 103: return "Early Hints";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return {};
  }
}

struct Client::State {
  ClientOptions options;
  TlsClientContext context;
};

std::expected<Client, ClientError> Client::create(ClientOptions options) {
  auto context = TlsClientContext::create(options.extra_trust_anchor);
  if (!context) return std::unexpected(ClientError::ContextUnavailable);
  auto state = std::make_shared<const State>(State{std::move(options), std::move(*context)});
  return Client(std::move(state));
}

const ClientOptions& Client::options() const { return state_->options; }

runtime::Task<std::expected<Response, ClientError>> Client::send(Request request) const {
  using namespace client_detail;
  const std::shared_ptr<const State> state = state_;
  auto url = parse_https_url(request.url);
  if (!url) co_return std::unexpected(url.error());
  if (!is_token(request.method)) co_return std::unexpected(ClientError::InvalidRequest);
  for (const Header& header : request.headers) {
    if (!is_token(header.name) || !is_field_value(header.value)) co_return std::unexpected(ClientError::InvalidRequest);
  }
  const Instant start = runtime::now();
  const Instant total_deadline = start + state->options.total_limit;
  Instant connect_deadline = total_deadline;
  if (state->options.connect_limit) connect_deadline = std::min(connect_deadline, start + *state->options.connect_limit);

  auto opening = open_connection(*url, state->context);
  auto opened = co_await runtime::timeout_at(connect_deadline, std::move(opening));
  if (!opened) {
    co_return std::unexpected(connect_deadline < total_deadline ? ClientError::ConnectTimedOut : ClientError::TimedOut);
  }
  if (!*opened) co_return std::unexpected(opened->error());
  Exchange exchange(std::move(**opened));

  const std::string wire = serialize(request, *url);
  auto sending = exchange.stream.write_all(as_bytes(wire));
  auto sent = co_await runtime::timeout_at(total_deadline, std::move(sending));
  if (!sent) co_return std::unexpected(ClientError::TimedOut);
  if (!*sent) co_return std::unexpected(ClientError::ConnectionFailed);

  auto heading = read_head(exchange);
  auto head = co_await runtime::timeout_at(total_deadline, std::move(heading));
  if (!head) co_return std::unexpected(ClientError::TimedOut);
  if (!*head) co_return std::unexpected(head->error());

  Response response;
  const auto& message = exchange.parser.get();
  response.status = message.result_int();
  response.reason = std::string(message.reason());
  for (const auto& field : message) {
    Header header;
    header.name = std::string(field.name_string());
    header.value = std::string(field.value());
    response.headers.push_back(std::move(header));
  }
  const std::size_t limit = state->options.body_limit;
  if (const auto length = response.header("Content-Length")) {
    const std::optional<std::uint64_t> value = content_length_value(*length);
    if (value && *value > limit) {
      response.body = std::unexpected(BodyError::TooLarge);
      exchange.stream.close_notify();
      co_return response;
    }
  }
  auto reading = read_body(exchange, limit);
  auto body = co_await runtime::timeout_at(total_deadline, std::move(reading));
  if (!body) {
    response.body = std::unexpected(BodyError::Failed);
  } else {
    response.body = std::move(*body);
  }
  exchange.stream.close_notify();
  co_return response;
}

}  // namespace platform::https
