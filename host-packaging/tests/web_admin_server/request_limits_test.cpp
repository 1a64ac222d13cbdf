#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/runtime/runtime.hpp"
#include "platform/runtime/time.hpp"
#include "web_admin/administration.hpp"
#include "web_admin/transport/connection.hpp"

namespace web_admin_server_test {

namespace request_limits {

namespace web_admin = vantorel_host::web_admin;

// What a client handed the server, and what the server answered.
struct Feed {
  std::size_t given = 0;
  // How much the server had taken in when it began its answer: an upper bound of what it
  // buffered for the request.
  std::optional<std::size_t> given_before_answer;
  std::string written;
};

// The client end of one connection on the runtime's virtual clock: the head at once, then
// `tail` over and over, a piece every 10 ms, up to 1 MiB; then nothing more, ever.
class FeedStream final : public web_admin::transport::ByteStream {
 public:
  FeedStream(std::string head, std::string tail, Feed& feed)
      : head_(std::move(head)), tail_(std::move(tail)), feed_(feed) {}

  platform::runtime::Task<std::expected<std::size_t, std::error_code>> read_some(std::string& into) override {
    constexpr std::size_t TAIL_CAP = 1 << 20;
    if (!head_sent_) {
      head_sent_ = true;
      into += head_;
      feed_.given += head_.size();
      co_return head_.size();
    }
    if (tail_.empty() || feed_.given >= TAIL_CAP) {
      co_await platform::runtime::sleep(std::chrono::hours(1));
      co_return std::size_t{0};
    }
    co_await platform::runtime::sleep(std::chrono::milliseconds(10));
    into += tail_;
    feed_.given += tail_.size();
    co_return tail_.size();
  }
  platform::runtime::Task<bool> write_all(std::string_view bytes) override {
    if (!feed_.given_before_answer) feed_.given_before_answer = feed_.given;
    feed_.written += bytes;
    co_return true;
  }
  void shutdown_write() override {}

 private:
  std::string head_;
  std::string tail_;
  Feed& feed_;
  bool head_sent_ = false;
};

platform::runtime::Task<void> serve_one(std::shared_ptr<web_admin::Administration> administration,
                                        std::unique_ptr<web_admin::transport::ByteStream> stream,
                                        platform::net::SocketAddr peer) {
  auto permit = administration->budgets.admit_connection(peer.ip);
  EXPECT_TRUE(permit);
  if (!permit) co_return;
  auto serving = web_admin::transport::serve_connection(std::move(administration), std::move(stream), peer,
                                                        web_admin::CookieSecurity::Loopback, std::move(*permit));
  co_await std::move(serving);
}

// The whole request deadline passes on the virtual clock, so a client that never ends its
// chunk-size line, its trailer or its chunks has all of it to make the server buffer; the
// server must refuse once the body as sent passes its limit, and must answer the request
// checks before it reads any body at all.
TEST(AdministrationRequestLimits, ARequestBuffersNoMoreThanItsHeadAndBodyLimits) {
  const std::string host = "127.0.0.1:" + std::to_string(web_admin::configuration::ADMINISTRATION_PORT);
  const auto head = [&](std::string_view extra) {
    return "POST /api/login HTTP/1.1\r\nHost: " + host + "\r\nOrigin: http://" + host +
           "\r\nContent-Type: application/json\r\n" + std::string(extra) + "\r\n";
  };
  const std::string chunked = "Transfer-Encoding: chunked\r\n";
  constexpr std::size_t BODY_NONE = 0;
  const std::size_t body_bound = web_admin::BODY_LIMIT;
  struct Case {
    const char* name;
    std::string head;  // sent at once, with whatever body bytes start the request
    std::string tail;  // repeated without end
    const char* source;
    unsigned status;
    std::size_t body_taken;  // at most this many bytes past the head before the answer (plus one piece)
  };
  const Case cases[] = {
      {"a chunk-size line without end", head(chunked) + "1;x=", std::string(1000, 'a'), "127.0.0.1", 413, body_bound},
      {"a trailer without end", head(chunked) + "1\r\n{\r\n0\r\nX-Filler: ", std::string(1000, 'a'), "127.0.0.1", 413,
       body_bound},
      {"chunks without end", head(chunked), "1\r\n \r\n", "127.0.0.1", 413, body_bound},
      {"a declared length over the limit", head("Content-Length: 2000000\r\n"), std::string(1000, ' '), "127.0.0.1", 413,
       BODY_NONE},
      {"a foreign Host dribbling its body",
       "POST /api/login HTTP/1.1\r\nHost: example.com\r\nOrigin: http://example.com\r\nContent-Length: 4000\r\n\r\n",
       std::string(100, ' '), "127.0.0.1", 421, BODY_NONE},
      {"a foreign Origin dribbling its body",
       "POST /api/login HTTP/1.1\r\nHost: " + host + "\r\nOrigin: http://127.0.0.1:8000\r\nContent-Length: 4000\r\n\r\n",
       std::string(100, ' '), "127.0.0.1", 403, BODY_NONE},
      {"a source not admitted", head("Content-Length: 4000\r\n"), std::string(100, ' '), "127.0.0.2", 403, BODY_NONE},
  };
  for (const auto& row : cases) {
    auto runtime = platform::runtime::Runtime::current_thread({.virtual_time = true});
    auto administration =
        std::make_shared<web_admin::Administration>(web_admin::AdministrationInputs{}, std::chrono::steady_clock::now());
    Feed feed;
    auto stream = std::make_unique<FeedStream>(row.head, row.tail, feed);
    const platform::net::SocketAddr peer{*platform::net::parse_ip(row.source), 40000};
    runtime.block_on(serve_one(administration, std::move(stream), peer));

    if (!feed.given_before_answer) {
      ADD_FAILURE() << row.name << ": no answer; the server took in " << feed.given << " bytes";
      continue;
    }
    EXPECT_TRUE(feed.written.starts_with("HTTP/1.1 " + std::to_string(row.status) + " ")) << row.name << "\n"
                                                                                         << feed.written;
    const auto past_head = *feed.given_before_answer - std::min(*feed.given_before_answer, row.head.size());
    const auto piece = row.body_taken == BODY_NONE ? 0 : row.tail.size();
    EXPECT_LE(past_head, row.body_taken + piece) << row.name << ": taken in before the answer";
  }
}

// Every byte after the head counts against the body bound: chunk-size lines and their
// extensions, the data, the CRLFs, the last chunk and the trailers. A body sent whole whose
// framing takes exactly the bound is read and handled (a sign-in without a password answers
// 401); one byte more answers 413.
TEST(AdministrationRequestLimits, TheBodyBoundCountsEveryByteOfItsFraming) {
  const std::string host = "127.0.0.1:" + std::to_string(web_admin::configuration::ADMINISTRATION_PORT);
  const std::string head = "POST /api/login HTTP/1.1\r\nHost: " + host + "\r\nOrigin: http://" + host +
                           "\r\nContent-Type: application/json\r\n";
  const std::string json = R"({"password":"x"})";
  // The JSON in one-byte chunks, the first with an extension whose value takes `extension`
  // bytes, then the last chunk with one trailer whose value takes `trailer` bytes (each at
  // least one).
  const auto one_byte_chunks = [&](std::size_t extension, std::size_t trailer) {
    std::string body;
    for (std::size_t at = 0; at < json.size(); ++at) {
      body += "1";
      if (at == 0) body += ";p=" + std::string(extension, 'e');
      body += "\r\n" + json.substr(at, 1) + "\r\n";
    }
    return body + "0\r\nX-Pad: " + std::string(trailer, 't') + "\r\n\r\n";
  };
  const std::size_t bound = web_admin::BODY_LIMIT;
  const std::size_t padding = bound - one_byte_chunks(1, 1).size() + 1;  // a value that reaches the bound
  struct Case {
    std::string name;
    std::string headers;
    std::string body;
    unsigned status;
  };
  const std::vector<Case> cases = {
      {"one-byte chunks padded by an extension to the bound", "Transfer-Encoding: chunked\r\n",
       one_byte_chunks(padding, 1), 401},
      {"one-byte chunks padded by an extension one past the bound", "Transfer-Encoding: chunked\r\n",
       one_byte_chunks(padding + 1, 1), 413},
      {"one-byte chunks padded by a trailer to the bound", "Transfer-Encoding: chunked\r\n",
       one_byte_chunks(1, padding), 401},
      {"one-byte chunks padded by a trailer one past the bound", "Transfer-Encoding: chunked\r\n",
       one_byte_chunks(1, padding + 1), 413},
      {"1,015 one-byte chunks of data", "Transfer-Encoding: chunked\r\n",
       [] {
         std::string body;
         for (int chunk = 0; chunk < 1015; ++chunk) body += "1\r\n \r\n";
         return body + "0\r\n\r\n";
       }(),
       413},
      {"a declared length of the bound", "Content-Length: " + std::to_string(bound) + "\r\n",
       json + std::string(bound - json.size(), ' '), 401},
  };
  for (const auto& row : cases) {
    auto runtime = platform::runtime::Runtime::current_thread({.virtual_time = true});
    auto administration =
        std::make_shared<web_admin::Administration>(web_admin::AdministrationInputs{}, std::chrono::steady_clock::now());
    Feed feed;
    // Head and body arrive in one read, as a client on loopback sends them.
    auto stream = std::make_unique<FeedStream>(head + row.headers + "\r\n" + row.body, std::string(), feed);
    const platform::net::SocketAddr peer{*platform::net::parse_ip("127.0.0.1"), 40000};
    runtime.block_on(serve_one(administration, std::move(stream), peer));
    EXPECT_TRUE(feed.written.starts_with("HTTP/1.1 " + std::to_string(row.status) + " "))
        << row.name << " (" << row.body.size() << " bytes)\n"
        << feed.written;
  }
}

}  // namespace request_limits

}  // namespace web_admin_server_test
