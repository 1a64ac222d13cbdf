#include "web_admin/transport/connection.hpp"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

#include <array>
#include <optional>

#include "platform/log.hpp"
#include "platform/net/sockaddr.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/runtime/time.hpp"
#include "web_admin/router.hpp"
#include "web_admin/transport/http2_refusal.hpp"
#include "web_admin/transport/stream.hpp"

namespace vantorel_host::web_admin::transport {

namespace connection_detail {

namespace http = boost::beast::http;

constexpr std::size_t READ_CHUNK = 4096;
// After the answer, unread input is drained briefly so that closing does not reset the
// connection before the client has read the answer.
constexpr std::size_t DRAIN_LIMIT = 64 * 1024;
constexpr auto DRAIN_TIME = std::chrono::seconds(1);
constexpr auto ACCEPT_RETRY = std::chrono::milliseconds(50);
constexpr auto TLS_HANDSHAKE_DEADLINE = std::chrono::seconds(10);

using Parser = http::request_parser<http::string_body>;

std::string_view reason(unsigned status) {
  switch (status) {
    case 101: return "Switching Protocols";
    case 200: return "OK";
    case 204: return "No Content";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 409: return "Conflict";
    case 413: return "Payload Too Large";
    case 415: return "Unsupported Media Type";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    default: return "Unknown";
  }
}

std::string serialize(const Response& answer, bool head_only) {
  std::string out = "HTTP/1.1 " + std::to_string(answer.status) + " " + std::string(reason(answer.status)) + "\r\n";
  for (const auto& field : answer.headers.fields()) {
    if (field.name.empty()) continue;
    out += field.name + ": " + field.value + "\r\n";
  }
  const bool bodiless = answer.status == 101 || answer.status == 204 || answer.status == 304;
  if (!bodiless) out += "Content-Length: " + std::to_string(answer.body.size()) + "\r\n";
  out += "\r\n";
  if (!head_only && !bodiless) out += answer.body;
  return out;
}

// Reads what the socket has, waiting until it is readable; 0 at the end of the stream.
platform::runtime::Task<std::expected<std::size_t, std::error_code>> fd_read_some(platform::runtime::AsyncFd& socket,
                                                                                  std::string& into) {
  std::array<char, READ_CHUNK> chunk{};
  auto got = co_await socket.io(platform::runtime::Interest::Readable,
                                [&] { return ::recv(socket.fd(), chunk.data(), chunk.size(), 0); });
  if (got && *got > 0) into.append(chunk.data(), *got);
  co_return got;
}

platform::runtime::Task<bool> fd_write_all(platform::runtime::AsyncFd& socket, std::string_view bytes) {
  while (!bytes.empty()) {
    auto wrote = co_await socket.io(platform::runtime::Interest::Writable, [&] {
      return ::send(socket.fd(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
    });
    if (!wrote) co_return false;
    bytes.remove_prefix(*wrote);
  }
  co_return true;
}

class FdStream final : public ByteStream {
 public:
  explicit FdStream(platform::runtime::AsyncFd socket) : socket_(std::move(socket)) {}
  platform::runtime::Task<std::expected<std::size_t, std::error_code>> read_some(std::string& into) override {
    auto reading = fd_read_some(socket_, into);
    co_return co_await std::move(reading);
  }
  platform::runtime::Task<bool> write_all(std::string_view bytes) override {
    auto writing = fd_write_all(socket_, bytes);
    co_return co_await std::move(writing);
  }
  void shutdown_write() override { ::shutdown(socket_.fd(), SHUT_WR); }

 private:
  platform::runtime::AsyncFd socket_;
};

class TlsByteStream final : public ByteStream {
 public:
  explicit TlsByteStream(platform::https::TlsStream stream) : stream_(std::move(stream)) {}
  platform::runtime::Task<std::expected<std::size_t, std::error_code>> read_some(std::string& into) override {
    std::array<std::uint8_t, READ_CHUNK> chunk{};
    auto reading = stream_.read(chunk);
    const auto got = co_await std::move(reading);
    if (!got) co_return std::unexpected(std::make_error_code(std::errc::connection_reset));
    into.append(reinterpret_cast<const char*>(chunk.data()), *got);
    co_return *got;
  }
  platform::runtime::Task<bool> write_all(std::string_view bytes) override {
    auto writing = stream_.write_all(platform::as_bytes(bytes));
    const auto written = co_await std::move(writing);
    co_return written.has_value();
  }
  void shutdown_write() override { stream_.close_notify(); }

 private:
  platform::https::TlsStream stream_;
};

platform::runtime::Task<void> drain(ByteStream& socket) {
  std::string sink;
  std::size_t total = 0;
  while (total < DRAIN_LIMIT) {
    sink.clear();
    auto got = co_await socket.read_some(sink);
    if (!got || *got == 0) co_return;
    total += *got;
  }
}

platform::runtime::Task<void> answer_and_close(ByteStream& socket, const Response& answer,
                                               bool head_only) {
  const auto bytes = serialize(answer, head_only);
  auto written = socket.write_all(bytes);
  auto bounded = platform::runtime::timeout(std::chrono::seconds(10), std::move(written));
  const auto sent = co_await std::move(bounded);
  if (!sent || !*sent) co_return;
  socket.shutdown_write();
  auto drained = drain(socket);
  co_await platform::runtime::timeout(DRAIN_TIME, std::move(drained));
}

enum class HeadOutcome : std::uint8_t { Complete, Http2, Closed, TooLarge, Malformed };

// Feeds the parser until the head is complete. Input beyond the head stays in `buffer`.
platform::runtime::Task<HeadOutcome> read_head(ByteStream& socket, Parser& parser, std::string& buffer) {
  for (;;) {
    if (buffer.starts_with(HTTP2_PREFACE)) {
      buffer.erase(0, HTTP2_PREFACE.size());
      co_return HeadOutcome::Http2;
    }
    if (!buffer.empty() && !HTTP2_PREFACE.starts_with(buffer)) {
      boost::beast::error_code error;
      const auto used = parser.put(boost::asio::const_buffer(buffer.data(), buffer.size()), error);
      buffer.erase(0, used);
      if (error == http::error::header_limit) co_return HeadOutcome::TooLarge;
      if (error && error != http::error::need_more) co_return HeadOutcome::Malformed;
      if (parser.is_header_done()) co_return HeadOutcome::Complete;
      if (used > 0 && !error) continue;
    }
    auto got = co_await socket.read_some(buffer);
    if (!got || *got == 0) co_return HeadOutcome::Closed;
  }
}

enum class BodyOutcome : std::uint8_t { Complete, OverLimit, Closed, Malformed };

// The body as sent may take BODY_LIMIT bytes: every byte after the head counts, chunk-size
// lines with their extensions, chunk data, CRLFs, the last chunk and the trailers alike. The
// parser bounds the chunk data alone, and holds a chunk-size line or a trailer whole until
// its end arrives, so what it holds counts as well.
platform::runtime::Task<BodyOutcome> read_body(ByteStream& socket, Parser& parser, std::string& buffer) {
  parser.body_limit(BODY_LIMIT);
  std::size_t taken = 0;
  for (;;) {
    if (parser.is_done()) co_return BodyOutcome::Complete;
    if (!buffer.empty()) {
      boost::beast::error_code error;
      const auto used = parser.put(boost::asio::const_buffer(buffer.data(), buffer.size()), error);
      buffer.erase(0, used);
      taken += used;
      if (taken > BODY_LIMIT) co_return BodyOutcome::OverLimit;
      if (error == http::error::body_limit) co_return BodyOutcome::OverLimit;
      if (error && error != http::error::need_more) co_return BodyOutcome::Malformed;
      if (used > 0 && !error) continue;
    }
    if (taken + buffer.size() > BODY_LIMIT) co_return BodyOutcome::OverLimit;
    auto got = co_await socket.read_some(buffer);
    if (!got || *got == 0) co_return BodyOutcome::Closed;
  }
}

// Answers the request streams of an HTTP/2 connection with the status the request checks give
// them, then ends it.
platform::runtime::Task<void> refuse_http2(ByteStream& socket, std::string buffer, unsigned status) {
  Http2Refusal refusal;
  std::string out = Http2Refusal::server_preface();
  for (;;) {
    out += refusal.feed(buffer, status);
    buffer.clear();
    auto written = socket.write_all(out);
    const bool sent = co_await std::move(written);
    if (!sent) co_return;
    out.clear();
    if (refusal.answered_request() || refusal.failed()) break;
    auto got = co_await socket.read_some(buffer);
    if (!got || *got == 0) co_return;
  }
  const auto goaway_frame = refusal.goaway();
  auto goaway = socket.write_all(goaway_frame);
  const bool closed = co_await std::move(goaway);
  if (!closed) co_return;
  socket.shutdown_write();
  auto drained = drain(socket);
  co_await platform::runtime::timeout(DRAIN_TIME, std::move(drained));
}

Request to_request(const Parser& parser, const platform::net::SocketAddr& peer, CookieSecurity kind) {
  const auto& message = parser.get();
  Request request;
  request.method = std::string(message.method_string());
  request.target = std::string(message.target());
  request.version = message.version();
  for (const auto& field : message) request.headers.add(field.name_string(), field.value());
  request.peer = peer;
  request.kind = kind;
  return request;
}

}  // namespace connection_detail

platform::runtime::Task<void> serve_connection(std::shared_ptr<Administration> administration,
                                               std::unique_ptr<ByteStream> connection, platform::net::SocketAddr peer,
                                               CookieSecurity kind, platform::runtime::SemaphorePermit permit) {
  namespace detail = connection_detail;
  const auto held = std::move(permit);
  ByteStream& socket = *connection;
  detail::Parser parser;
  parser.header_limit(static_cast<std::uint32_t>(administration->limits.head_limit));
  // A declared length is judged once the request checks have passed (413), not by the parser.
  parser.body_limit(boost::none);
  parser.eager(false);
  std::string buffer;

  // The first request head must be complete within the deadline counted from acceptance, so a
  // silent or dribbling client gives its slot back.
  const auto head_deadline = platform::runtime::now() + administration->limits.first_request_deadline;
  auto head = detail::read_head(socket, parser, buffer);
  auto bounded_head = platform::runtime::timeout_at(head_deadline, std::move(head));
  const auto head_outcome = co_await std::move(bounded_head);
  if (!head_outcome) {
    VLOG_DEBUG("vantorel_host::web_admin", HEADER_DEADLINE);
    co_return;
  }
  switch (*head_outcome) {
    case detail::HeadOutcome::Complete: break;
    case detail::HeadOutcome::Http2: {
      Request request;
      request.method = "GET";
      request.target = "/";
      request.version = 20;
      request.peer = peer;
      request.kind = kind;
      auto checked = secure_request(administration, std::move(request));
      const auto status = (co_await std::move(checked)).status;
      auto refused = detail::refuse_http2(socket, std::move(buffer), status);
      auto bounded = platform::runtime::timeout_at(head_deadline, std::move(refused));
      co_await std::move(bounded);
      co_return;
    }
    case detail::HeadOutcome::Closed: co_return;
    case detail::HeadOutcome::TooLarge: {
      const auto refusal = Response::bare(431);
      co_await detail::answer_and_close(socket, refusal, false);
      co_return;
    }
    case detail::HeadOutcome::Malformed: {
      const auto refusal = Response::bare(400);
      co_await detail::answer_and_close(socket, refusal, false);
      co_return;
    }
  }

  // The source, Host and Origin checks answer from the head, before any body byte is read.
  Request request = detail::to_request(parser, peer, kind);
  if (auto refused = refuse_request(*administration, request)) {
    co_await detail::answer_and_close(socket, *refused, request.method == "HEAD");
    co_return;
  }
  const auto declared = parser.content_length();
  bool over_limit = declared && *declared > BODY_LIMIT;
  if (!over_limit) {
    auto body = detail::read_body(socket, parser, buffer);
    auto bounded_body = platform::runtime::timeout(administration->limits.request_deadline, std::move(body));
    const auto body_outcome = co_await std::move(bounded_body);
    if (!body_outcome) co_return;
    switch (*body_outcome) {
      case detail::BodyOutcome::Complete: break;
      case detail::BodyOutcome::OverLimit: over_limit = true; break;
      case detail::BodyOutcome::Closed: co_return;
      case detail::BodyOutcome::Malformed: {
        const auto refusal = Response::bare(400);
        co_await detail::answer_and_close(socket, refusal, false);
        co_return;
      }
    }
  }
  // Over the limit, nothing more is read: the answer is 413 and the connection closes.
  request.body_over_limit = over_limit;
  if (!over_limit) request.body = std::move(parser.get().body());
  const bool head_only = request.method == "HEAD";
  auto handled = secure_request(administration, std::move(request));
  const Response answer = co_await std::move(handled);
  if (answer.status == 101 && answer.upgrade) {
    // The connection (and its permit) now belongs to the upgraded protocol.
    const auto head_bytes = detail::serialize(answer, false);
    auto written = socket.write_all(head_bytes);
    auto bounded_write = platform::runtime::timeout(std::chrono::seconds(10), std::move(written));
    const auto sent = co_await std::move(bounded_write);
    if (!sent || !*sent) co_return;
    auto upgraded = answer.upgrade->run(socket, std::move(buffer));
    co_await std::move(upgraded);
    co_return;
  }
  co_await detail::answer_and_close(socket, answer, head_only);
}

platform::runtime::Task<void> serve_tls_connection(std::shared_ptr<Administration> administration,
                                                   platform::runtime::AsyncFd socket,
                                                   platform::https::TlsServerContext context,
                                                   platform::net::SocketAddr peer, CookieSecurity kind,
                                                   platform::runtime::SemaphorePermit permit) {
  // The handshake has its own bound; the first-request deadline starts after it.
  auto handshake = platform::https::TlsStream::accept(std::move(socket), context);
  auto bounded = platform::runtime::timeout(connection_detail::TLS_HANDSHAKE_DEADLINE, std::move(handshake));
  auto secured = co_await std::move(bounded);
  if (!secured || !*secured) co_return;
  auto stream = std::make_unique<connection_detail::TlsByteStream>(std::move(**secured));
  auto serving = serve_connection(std::move(administration), std::move(stream), peer, kind, std::move(permit));
  co_await std::move(serving);
}

platform::runtime::Task<std::expected<void, std::string>> accept_loop(std::shared_ptr<Administration> administration,
                                                                      platform::runtime::AsyncFd& listener,
                                                                      CookieSecurity kind,
                                                                      platform::runtime::CancellationToken stop,
                                                                      std::optional<platform::https::TlsServerContext> tls) {
  for (;;) {
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    auto accepting = listener.io(platform::runtime::Interest::Readable, [&] {
      length = sizeof address;
      return ::accept4(listener.fd(), reinterpret_cast<sockaddr*>(&address), &length, SOCK_NONBLOCK | SOCK_CLOEXEC);
    });
    auto accepted = co_await platform::runtime::run_until_cancelled(stop, std::move(accepting));
    if (!accepted) co_return std::expected<void, std::string>{};
    if (!*accepted) {
      const int error = accepted->error().value();
      if (error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM) {
        co_await platform::runtime::sleep(connection_detail::ACCEPT_RETRY);
        continue;
      }
      if (error == ECONNABORTED || error == EPROTO || error == EPERM) continue;
      co_return std::unexpected("browser administration server stopped: " + accepted->error().message());
    }
    const int fd = static_cast<int>(**accepted);
    auto socket = platform::runtime::AsyncFd::adopt(fd);
    if (!socket) continue;
    const auto peer = platform::net::from_native(*reinterpret_cast<const sockaddr*>(&address));
    if (!peer || !administration->network.permits(peer->ip)) {
      VLOG_DEBUG("vantorel_host::web_admin", SOURCE_REFUSED);
      continue;
    }
    auto permit = administration->budgets.admit_connection(peer->ip);
    if (!permit) {
      VLOG_DEBUG("vantorel_host::web_admin", CAPACITY_REACHED);
      continue;
    }
    if (tls) {
      auto secured = serve_tls_connection(administration, std::move(*socket), *tls, *peer, kind, std::move(*permit));
      // Dropping the handle detaches the connection task; the stop token ends it.
      auto detached = platform::runtime::spawn(platform::runtime::run_until_cancelled(stop, std::move(secured)));
      continue;
    }
    auto plain = std::make_unique<connection_detail::FdStream>(std::move(*socket));
    auto connection = serve_connection(administration, std::move(plain), *peer, kind, std::move(*permit));
    auto detached = platform::runtime::spawn(platform::runtime::run_until_cancelled(stop, std::move(connection)));
  }
}

}  // namespace vantorel_host::web_admin::transport
