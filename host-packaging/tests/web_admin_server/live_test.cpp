#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "server_fixture.hpp"

namespace web_admin_server_test {

namespace live_stream {

using vantorel_host::web_admin::BackendState;
using vantorel_host::web_admin::CookieSecurity;

constexpr std::uint8_t TEXT = 0x1;
constexpr std::uint8_t BINARY = 0x2;
constexpr std::uint8_t CLOSE = 0x8;
constexpr std::uint8_t PING = 0x9;
constexpr std::uint8_t ENDED = 0xFF;

class LiveStream : public ::testing::Test {
 protected:
  std::string upgrade_request(const std::string& cookie, const std::string& origin) const {
    std::string text = "GET /api/live HTTP/1.1\r\nHost: " + server_.host() +
                       "\r\nConnection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\n"
                       "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n";
    if (!origin.empty()) text += "Origin: " + origin + "\r\n";
    if (!cookie.empty()) text += "Cookie: " + cookie + "\r\n";
    return text + "\r\n";
  }
  // An upgraded stream: the 101 head has been read.
  static Connection upgraded(const AdministrationServer& server, const std::string& cookie) {
    Connection connection(server.port());
    connection.send("GET /api/live HTTP/1.1\r\nHost: " + server.host() +
                    "\r\nConnection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\n"
                    "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nOrigin: http://" + server.host() +
                    "\r\nCookie: " + cookie + "\r\n\r\n");
    const auto head = connection.read_head();
    EXPECT_TRUE(head.starts_with("HTTP/1.1 101 ")) << head;
    EXPECT_NE(head.find("Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n"), std::string::npos) << head;
    EXPECT_EQ(head.find("Connection: close"), std::string::npos) << head;
    return connection;
  }
  // An open stream as the page opens it: upgraded, then the token as its first message.
  Connection open(const std::string& cookie, const std::string& csrf) {
    auto connection = upgraded(server_, cookie);
    connection.send(masked_frame(TEXT, csrf));
    return connection;
  }
  static nlohmann::ordered_json update(const Connection& connection) {
    const auto frame = read_frame(connection);
    EXPECT_EQ(frame.opcode, TEXT);
    return frame.opcode == TEXT ? nlohmann::ordered_json::parse(frame.payload) : nlohmann::ordered_json();
  }

  AdministrationServer server_;
};

TEST_F(LiveStream, RefusedBeforeTheUpgrade) {
  const auto [cookie, csrf] = server_.sign_in();
  struct Case {
    const char* name;
    std::string cookie;
    std::string origin;
    unsigned status;
  };
  const Case cases[] = {
      {"no session", "", "http://" + server_.host(), 401},
      {"no Origin", cookie, "", 403},
      {"other Origin", cookie, "http://localhost:" + std::to_string(server_.port()), 403},
      {"secure scheme on loopback", cookie, "https://" + server_.host(), 403},
  };
  for (const auto& row : cases) {
    const auto answer = exchange(server_.port(), upgrade_request(row.cookie, row.origin));
    EXPECT_EQ(answer.status(), row.status) << row.name << "\n" << answer.raw;
    EXPECT_TRUE(answer.body().empty()) << row.name;
  }
}

TEST_F(LiveStream, FirstUpdateAtOnceThenFoldedChangesWithoutRepeats) {
  const auto [cookie, csrf] = server_.sign_in();
  const auto stream = open(cookie, csrf);
  const auto first = update(stream);
  std::vector<std::string> keys;
  for (const auto& [key, value] : first.items()) keys.push_back(key);
  ASSERT_EQ(keys.size(), 28u);
  EXPECT_EQ(keys.back(), "devices");
  EXPECT_EQ(first["state"], "stopped");
  EXPECT_EQ(first["csrf"], "") << "an update never carries the token";
  const auto base = first["state_revision"].get<std::uint64_t>();

  // 1 -> 2 -> 0 in quick succession: updates come at most every 250 ms, so the changes fold
  // into fewer updates, each different from the one before, ending with all three applied.
  server_.publish(BackendState::Preparing);
  server_.publish(BackendState::Running);
  server_.publish(BackendState::Stopped);
  std::vector<nlohmann::ordered_json> seen;
  while (seen.size() < 3) {
    seen.push_back(update(stream));
    if (seen.back()["state_revision"] == base + 3 || seen.back().is_null()) break;
  }
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back()["state_revision"], base + 3);
  EXPECT_EQ(seen.back()["state"], "stopped");
  EXPECT_LT(seen.size(), 3u) << "three quick changes are folded";

  // A wake-up without a change sends nothing: the next update is the next real change.
  server_.administration().changes.notify_waiters();
  server_.publish(BackendState::Preparing);
  const auto next = update(stream);
  EXPECT_EQ(next["state"], "starting");
  EXPECT_EQ(next["state_revision"], base + 4);
}

// The upgrade takes the cookie alone (a browser gives a WebSocket no header), so the stream
// sends nothing until its first message proves the session's token, and ends without a word
// when it does not.
TEST_F(LiveStream, NothingIsSentUntilTheFirstMessageProvesTheToken) {
  AdministrationServer server({}, {.first_request_deadline = std::chrono::milliseconds(300)});
  const auto [cookie, csrf] = server.sign_in();
  struct Case {
    const char* name;
    std::string first;  // empty: nothing is sent
  };
  const Case cases[] = {
      {"nothing within the deadline", ""},
      {"another token", masked_frame(TEXT, std::string(43, 'A'))},
      {"the token cut short", masked_frame(TEXT, csrf.substr(1))},
      {"the token as binary", masked_frame(BINARY, csrf)},
      {"a ping", masked_frame(PING, "")},
      {"a close", masked_frame(CLOSE, "")},
  };
  for (const auto& row : cases) {
    const auto stream = upgraded(server, cookie);
    if (!row.first.empty()) stream.send(row.first);
    EXPECT_EQ(read_frame(stream).opcode, ENDED) << row.name << ": closed with nothing sent, no close message";
  }
  const auto proven = upgraded(server, cookie);
  proven.send(masked_frame(TEXT, csrf));
  const auto first = update(proven);
  EXPECT_EQ(first["state"], "stopped");
}

TEST_F(LiveStream, SigningOutEndsTheStreamWith4401) {
  const auto [cookie, csrf] = server_.sign_in();
  const auto stream = open(cookie, csrf);
  update(stream);
  server_.administration().authentication.logout(CookieSecurity::Loopback);
  server_.administration().changes.notify_waiters();
  const auto closing = read_frame(stream);
  EXPECT_EQ(closing.opcode, CLOSE);
  EXPECT_EQ(closing.payload, std::string("\x11\x31", 2) + "Administration sign-in required");  // 4401
  EXPECT_EQ(read_frame(stream).opcode, ENDED);
}

TEST_F(LiveStream, ATextMessageFromTheClientEndsTheStream) {
  const auto [cookie, csrf] = server_.sign_in();
  const auto stream = open(cookie, csrf);
  update(stream);
  stream.send(masked_frame(TEXT, "hello"));
  EXPECT_EQ(read_frame(stream).opcode, ENDED) << "closed without a close message";
}

TEST_F(LiveStream, NinthLoopbackStreamIsRefusedUntilOneCloses) {
  const auto [cookie, csrf] = server_.sign_in();
  std::vector<Connection> streams;
  for (int i = 0; i < 8; ++i) {
    streams.push_back(open(cookie, csrf));
    update(streams.back());
  }
  EXPECT_EQ(exchange(server_.port(), upgrade_request(cookie, "http://" + server_.host())).status(), 429u);
  streams.back().send(masked_frame(CLOSE, ""));
  EXPECT_EQ(read_frame(streams.back()).opcode, ENDED);
  streams.pop_back();
  bool admitted = false;
  for (int attempt = 0; attempt < 300 && !admitted; ++attempt) {
    Connection again(server_.port());
    again.send(upgrade_request(cookie, "http://" + server_.host()));
    admitted = again.read_head().starts_with("HTTP/1.1 101 ");
    if (!admitted) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_TRUE(admitted) << "a closed stream returns its slot";
}

}  // namespace live_stream

}  // namespace web_admin_server_test
