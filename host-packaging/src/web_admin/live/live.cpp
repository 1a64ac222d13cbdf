#include "web_admin/live/live.hpp"

#include <algorithm>
#include <cctype>
#include <optional>
#include <string>
#include <variant>

#include "platform/log.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/runtime/select.hpp"
#include "platform/runtime/time.hpp"
#include "web_admin/status.hpp"
#include "web_admin/transport/stream.hpp"
#include "web_admin/transport/websocket.hpp"

namespace vantorel_host::web_admin::live {

namespace live_detail {

namespace websocket = transport::websocket;

std::string lowered(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// Whether a comma-separated header value holds `token` (without case).
bool has_token(std::string_view value, std::string_view token) {
  const auto text = lowered(value);
  std::string_view rest(text);
  while (!rest.empty()) {
    const auto end = rest.find(',');
    auto piece = rest.substr(0, end);
    while (!piece.empty() && (piece.front() == ' ' || piece.front() == '\t')) piece.remove_prefix(1);
    while (!piece.empty() && (piece.back() == ' ' || piece.back() == '\t')) piece.remove_suffix(1);
    if (piece == token) return true;
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  return false;
}

enum class IncomingKind : std::uint8_t { Message, Ended, Unreadable };

struct Incoming {
  IncomingKind kind;
  std::optional<websocket::Frame> frame;
};

// The client's next frame. Read bytes stay in the reader, so dropping this wait loses nothing.
platform::runtime::Task<Incoming> next_frame(transport::ByteStream& stream, websocket::FrameReader& reader) {
  for (;;) {
    if (auto frame = reader.next()) co_return Incoming{IncomingKind::Message, std::move(frame)};
    if (reader.failed()) co_return Incoming{IncomingKind::Unreadable, std::nullopt};
    auto reading = stream.read_some(reader.input());
    const auto got = co_await std::move(reading);
    if (!got) co_return Incoming{IncomingKind::Unreadable, std::nullopt};
    if (*got == 0) co_return Incoming{IncomingKind::Ended, std::nullopt};
  }
}

// 0 when sent, 408 when the deadline passed, 502 when sending failed.
platform::runtime::Task<unsigned> send(transport::ByteStream& stream, std::string bytes) {
  auto writing = stream.write_all(bytes);
  auto bounded = platform::runtime::timeout(SEND_DEADLINE, std::move(writing));
  const auto sent = co_await std::move(bounded);
  if (!sent) co_return 408u;
  co_return *sent ? 0u : 502u;
}

class Stream final : public transport::Upgrade {
 public:
  Stream(std::shared_ptr<Administration> administration, Request request, platform::runtime::SemaphorePermit slot)
      : administration_(std::move(administration)), request_(std::move(request)), slot_(std::move(slot)) {}

  platform::runtime::Task<void> run(transport::ByteStream& stream, std::string early_bytes) override {
    websocket::FrameReader reader;
    reader.input() = std::move(early_bytes);
    auto proving = prove(stream, reader);
    const bool proven = co_await std::move(proving);
    if (!proven) co_return;
    auto body = serve(stream, reader);
    const unsigned end = co_await std::move(body);
    if (end == 401 || end == 403) {
      auto closing = send(stream, websocket::close_frame(SIGN_IN_REQUIRED, SIGN_IN_REQUIRED_REASON));
      co_await std::move(closing);
    } else if (end != 0) {
      VLOG_WARN("vantorel_host::web_admin::live", "administration live stream stopped", {"status", end});
    }
  }

 private:
  // The first message must carry the session's CSRF token (a browser cannot give the upgrade a
  // header); until it does, nothing is sent, and a stream that does not is dropped without a
  // word. Every later check of the session includes the token.
  platform::runtime::Task<bool> prove(transport::ByteStream& stream, websocket::FrameReader& reader) {
    auto& administration = *administration_;
    auto shutdown = administration.shutdown.cancelled();
    auto incoming = next_frame(stream, reader);
    auto deadline = platform::runtime::sleep(administration.limits.first_request_deadline);
    auto first = platform::runtime::select_in_order(std::move(shutdown), std::move(incoming), std::move(deadline));
    auto outcome = co_await std::move(first);
    if (outcome.index() != 1) co_return false;
    const auto& message = std::get<1>(outcome);
    if (message.kind != IncomingKind::Message || message.frame->opcode != websocket::Opcode::Text) co_return false;
    request_.headers.set(CSRF_HEADER, message.frame->payload);
    co_return administration.authentication.authorize(request_.headers, *request_.kind, platform::runtime::now())
        .has_value();
  }

  // The stream until one of its end causes; the end status.
  platform::runtime::Task<unsigned> serve(transport::ByteStream& stream, websocket::FrameReader& reader) {
    auto& administration = *administration_;
    const auto kind = *request_.kind;
    const auto start = platform::runtime::now();
    bool pending = true;
    auto next_update = start;
    auto liveness = start + PING_INTERVAL;
    bool ping_outstanding = false;
    std::optional<std::string> last_sent;

    for (;;) {
      // Registered before anything is read, so a change while an update is built is not lost.
      platform::runtime::Notified changed = administration.changes.notified();
      changed.enable();
      const auto authorized = administration.authentication.authorize(request_.headers, kind, platform::runtime::now());
      if (!authorized) co_return authorized.error();
      if (!request_.peer || !administration.network.permits(request_.peer->ip)) co_return 403u;
      const auto host = request_.headers.find("Host");
      if (!host || !visible_ascii(*host) || !administration.network.valid_host(*host)) co_return 403u;
      const auto session_deadline = administration.authentication.session_deadline(kind);
      if (!session_deadline) co_return session_deadline.error();

      const auto now = platform::runtime::now();
      if (pending && now >= next_update) {
        auto view = administration.backend->host_view();
        if (!view) co_return view.error();
        auto update = status::snapshot(administration, *view);
        const auto again = administration.authentication.authorize(request_.headers, kind, platform::runtime::now());
        if (!again) co_return again.error();
        update["devices"] = std::move(view->devices);
        auto text = update.dump();
        if (text != last_sent) {
          auto sending = send(stream, websocket::frame(websocket::Opcode::Text, text));
          const auto sent = co_await std::move(sending);
          if (sent != 0) co_return sent;
          last_sent = std::move(text);
        }
        pending = false;
        next_update = now + UPDATE_SPACING;
      }

      const auto timer_at = pending ? std::min(liveness, next_update) : liveness;
      auto shutdown = administration.shutdown.cancelled();
      auto expiry = platform::runtime::sleep_until(*session_deadline);
      auto incoming = next_frame(stream, reader);
      auto timer = platform::runtime::sleep_until(timer_at);
      std::size_t woken = 0;
      std::optional<Incoming> message;
      if (pending) {
        auto first = platform::runtime::select_in_order(std::move(shutdown), std::move(expiry), std::move(incoming),
                                                        std::move(timer));
        auto outcome = co_await std::move(first);
        woken = outcome.index();
        if (woken == 2) message = std::move(std::get<2>(outcome));
      } else {
        auto first = platform::runtime::select_in_order(std::move(shutdown), std::move(expiry), std::move(incoming),
                                                        std::move(timer), std::move(changed));
        auto outcome = co_await std::move(first);
        woken = outcome.index();
        if (woken == 2) message = std::move(std::get<2>(outcome));
      }

      switch (woken) {
        case 0: co_return 0u;
        case 1: co_return 401u;
        case 2: {
          if (message->kind == IncomingKind::Ended) co_return 0u;
          if (message->kind == IncomingKind::Unreadable) co_return 400u;
          const auto opcode = message->frame->opcode;
          if (opcode == websocket::Opcode::Close) co_return 0u;
          if (opcode != websocket::Opcode::Pong || !ping_outstanding) co_return 400u;
          ping_outstanding = false;
          liveness = platform::runtime::now() + PING_INTERVAL;
          break;
        }
        case 3: {
          if (platform::runtime::now() >= liveness) {
            if (ping_outstanding) co_return 408u;
            auto pinging = send(stream, websocket::frame(websocket::Opcode::Ping, ""));
            const auto sent = co_await std::move(pinging);
            if (sent != 0) co_return sent;
            ping_outstanding = true;
            liveness = platform::runtime::now() + PONG_DEADLINE;
          }
          break;
        }
        default: pending = true; break;
      }
    }
  }

  std::shared_ptr<Administration> administration_;
  Request request_;
  platform::runtime::SemaphorePermit slot_;
};

}  // namespace live_detail

platform::runtime::Task<Response> upgrade(std::shared_ptr<Administration> administration, Request request) {
  namespace detail = live_detail;
  const auto connection = request.headers.find("Connection");
  const auto upgrade_to = request.headers.find("Upgrade");
  const auto key = request.headers.find("Sec-WebSocket-Key");
  if (!connection || !detail::has_token(*connection, "upgrade") || !upgrade_to ||
      detail::lowered(*upgrade_to) != "websocket" || !key || key->empty()) {
    co_return Response::text(400, "Connection header did not include 'upgrade'");
  }
  if (request.headers.find("Sec-WebSocket-Version") != std::optional<std::string_view>("13")) {
    Response refusal = Response::text(426, "WebSocket version 13 is required");
    refusal.headers.set("Sec-WebSocket-Version", "13");
    co_return refusal;
  }
  if (!request.kind || !request.peer) co_return Response::bare(500);
  const auto authorized = administration->authentication.check_cookie(request.headers, *request.kind, platform::runtime::now());
  if (!authorized) co_return Response::bare(authorized.error());
  const auto host = request.headers.find("Host");
  if (!host || !visible_ascii(*host)) co_return Response::bare(403);
  const std::string_view scheme = *request.kind == CookieSecurity::Tls ? "https" : "http";
  const auto origin = request.headers.find("Origin");
  if (!origin || *origin != std::string(scheme) + "://" + std::string(*host)) co_return Response::bare(403);
  auto slot = administration->budgets.admit_live(request.peer->ip);
  if (!slot) co_return Response::bare(429);

  Response answer = Response::bare(101);
  answer.headers.set("Upgrade", "websocket");
  answer.headers.set("Connection", "upgrade");
  answer.headers.set("Sec-WebSocket-Accept", transport::websocket::accept_value(*key));
  answer.upgrade = std::make_shared<detail::Stream>(administration, std::move(request), std::move(*slot));
  co_return answer;
}

}  // namespace vantorel_host::web_admin::live
