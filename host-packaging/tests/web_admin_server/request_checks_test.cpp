#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "server_fixture.hpp"
#include "web_admin/password.hpp"

namespace web_admin_server_test {


namespace request_checks {

std::string request(std::string_view method, std::string_view path, std::string_view version,
                    const std::vector<std::string>& headers, std::string_view body = "") {
  std::string text = std::string(method) + " " + std::string(path) + " " + std::string(version) + "\r\n";
  for (const auto& header : headers) text += header + "\r\n";
  if (!body.empty()) text += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  return text + "\r\n" + std::string(body);
}

TEST(AdministrationRequestChecks, OneRowPerRule) {
  AdministrationServer server;
  const auto host = "Host: " + server.host();
  const auto port = std::to_string(server.port());
  const auto origin = "Origin: http://" + server.host();
  const std::string json = "Content-Type: application/json";
  struct Case {
    const char* name;
    std::string request;
    unsigned status;
    bool security_headers;
  };
  const Case cases[] = {
      {"page", request("GET", "/", "HTTP/1.1", {host}), 200, true},
      {"HTTP/1.0 is served", request("GET", "/admin.css", "HTTP/1.0", {host}), 200, true},
      {"localhost", request("GET", "/", "HTTP/1.1", {"Host: localhost:" + port}), 200, true},
      {"no Host", request("GET", "/", "HTTP/1.0", {}), 421, false},
      {"Host without port", request("GET", "/", "HTTP/1.1", {"Host: 127.0.0.1"}), 421, false},
      {"Host port with zero", request("GET", "/", "HTTP/1.1", {"Host: 127.0.0.1:0" + port}), 421, false},
      {"Host port with plus", request("GET", "/", "HTTP/1.1", {"Host: 127.0.0.1:+" + port}), 421, false},
      {"Host of another name", request("GET", "/", "HTTP/1.1", {"Host: example.com:" + port}), 421, false},
      {"Host not visible ASCII", request("GET", "/", "HTTP/1.1", {host + "\xc3\xa9"}), 421, false},
      {"POST from the page", request("POST", "/api/login", "HTTP/1.1", {"Host: localhost:" + port, "Origin: http://localhost:" + port}),
       415, true},
      {"POST from the other name", request("POST", "/api/login", "HTTP/1.1", {"Host: localhost:" + port, origin}), 403,
       false},
      {"POST without Origin", request("POST", "/api/login", "HTTP/1.1", {host}), 403, false},
      {"HEAD without Origin", request("HEAD", "/", "HTTP/1.1", {host}), 403, false},
      {"HEAD from the page", request("HEAD", "/", "HTTP/1.1", {host, origin}), 200, true},
      {"POST with the secure scheme", request("POST", "/api/login", "HTTP/1.1", {host, "Origin: https://" + server.host()}),
       403, false},
      {"unknown path", request("GET", "/nowhere", "HTTP/1.1", {host}), 404, true},
      {"method not routed", request("GET", "/api/login", "HTTP/1.1", {host}), 405, true},
      {"body over the limit", request("POST", "/api/login", "HTTP/1.1", {host, origin, json}, std::string(4097, ' ')), 413,
       true},
      {"chunked body over the limit",
       request("POST", "/api/login", "HTTP/1.1", {host, origin, json, "Transfer-Encoding: chunked"}) + "1001\r\n" +
           std::string(4097, ' ') + "\r\n0\r\n\r\n",
       413, true},
      {"declared length over a mebibyte, body unsent",
       request("POST", "/api/login", "HTTP/1.1", {host, origin, json, "Content-Length: 2000000"}), 413, true},
      {"declared length over the limit on a route that reads no body",
       request("POST", "/api/start", "HTTP/1.1", {host, origin, json, "Content-Length: 5000"}), 413, true},
      {"head over the limit", request("GET", "/", "HTTP/1.1", {host, "X-Filler: " + std::string(9000, 'a')}), 431, false},
      {"malformed JSON", request("POST", "/api/login", "HTTP/1.1", {host, origin, json}, "{"), 400, true},
      {"extra member", request("POST", "/api/login", "HTTP/1.1", {host, origin, json}, R"({"password":"a","b":1})"), 422,
       true},
      {"no password set", request("POST", "/api/login", "HTTP/1.1", {host, origin, json}, R"({"password":"a"})"), 401,
       true},
  };
  for (const auto& row : cases) {
    const auto answer = exchange(server.port(), row.request);
    EXPECT_EQ(answer.status(), row.status) << row.name << "\n" << answer.raw;
    EXPECT_EQ(answer.header("Content-Security-Policy").has_value(), row.security_headers) << row.name;
    if (row.security_headers) {
      EXPECT_EQ(answer.header("Connection"), "close") << row.name;
      EXPECT_EQ(answer.header("Cache-Control"), "no-store") << row.name;
      EXPECT_EQ(answer.header("X-Content-Type-Options"), "nosniff") << row.name;
      EXPECT_EQ(answer.header("Referrer-Policy"), "no-referrer") << row.name;
    } else {
      EXPECT_TRUE(answer.body().empty()) << row.name << ": refusals are bare";
    }
  }
  EXPECT_EQ(server.wakes(), 0) << "refused POSTs wake nobody";
}

TEST(AdministrationRequestChecks, PageFilesAndPolicy) {
  AdministrationServer server;
  const auto host = "Host: " + server.host();
  struct Case {
    const char* path;
    const char* content_type;
  };
  for (const auto& row : {Case{"/", "text/html; charset=utf-8"}, Case{"/favicon.svg", "image/svg+xml"},
                          Case{"/admin.css", "text/css"}, Case{"/admin.js", "application/javascript"}}) {
    const auto answer = exchange(server.port(), request("GET", row.path, "HTTP/1.1", {host}));
    EXPECT_EQ(answer.status(), 200u) << row.path;
    EXPECT_EQ(answer.header("Content-Type"), row.content_type) << row.path;
    EXPECT_EQ(answer.header_count("Content-Type"), 1u) << row.path;
    EXPECT_FALSE(answer.body().empty()) << row.path;
  }
  const auto page = exchange(server.port(), request("GET", "/", "HTTP/1.1", {host}));
  EXPECT_EQ(page.header("Content-Security-Policy"),
            "default-src 'self'; connect-src 'self' ws://" + server.host() +
                "; script-src 'self'; style-src 'self'; object-src 'none'; frame-ancestors 'none'; base-uri 'none'; "
                "form-action 'self'");
  const auto head = exchange(server.port(), request("HEAD", "/", "HTTP/1.1", {host, "Origin: http://" + server.host()}));
  EXPECT_EQ(head.header("Content-Length"), std::to_string(page.body().size()));
  EXPECT_TRUE(head.body().empty());
}

TEST(AdministrationRequestChecks, Http2PriorKnowledgeIsAnswered505InItsOwnFraming) {
  using namespace std::string_literals;
  AdministrationServer server;
  const auto settings = "\x00\x00\x00\x04\x00\x00\x00\x00\x00"s;
  // HEADERS on stream 1, END_STREAM and END_HEADERS: GET http / (static table entries).
  const auto headers = "\x00\x00\x03\x01\x05\x00\x00\x00\x01\x82\x86\x84"s;
  const auto answer = exchange(server.port(), "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"s + settings + headers);
  const auto status_505 = "\x00\x00\x05\x01\x05\x00\x00\x00\x01\x08\x03"s + "505";
  const auto goaway = "\x00\x00\x08\x07\x00\x00\x00\x00\x00\x00\x00\x00\x01\x00\x00\x00\x00"s;
  EXPECT_TRUE(answer.raw.starts_with(settings)) << "our SETTINGS first";
  EXPECT_NE(answer.raw.find("\x00\x00\x00\x04\x01\x00\x00\x00\x00"s), std::string::npos) << "their SETTINGS acknowledged";
  EXPECT_NE(answer.raw.find(status_505), std::string::npos);
  EXPECT_TRUE(answer.raw.ends_with(goaway));
}

TEST(AdministrationConnections, OnlyLocalSourceIsServed) {
  AdministrationServer server;
  const auto answer = exchange(server.port(), request("GET", "/", "HTTP/1.1", {"Host: " + server.host()}), "127.0.0.2");
  EXPECT_TRUE(answer.raw.empty()) << "127.0.0.2 is not this computer's administration source";
}

TEST(AdministrationConnections, SeventeenthConnectionIsDroppedUntilOneCloses) {
  AdministrationServer server;
  std::vector<Connection> open;
  for (int i = 0; i < 16; ++i) open.emplace_back(server.port());
  const Connection seventeenth(server.port());
  EXPECT_TRUE(seventeenth.closed_by_server());
  // The sixteen keep their slots: each is still served.
  open.front().send(request("GET", "/", "HTTP/1.1", {"Host: " + server.host()}));
  EXPECT_EQ(open.front().read_all().status(), 200u);
  open.erase(open.begin());
  // The server notices the close on its own time; a closed connection returns its slot.
  bool served = false;
  for (int attempt = 0; attempt < 300 && !served; ++attempt) {
    served = exchange(server.port(), request("GET", "/", "HTTP/1.1", {"Host: " + server.host()})).status() == 200;
    if (!served) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_TRUE(served);
}

TEST(AdministrationConnections, SilentAndDribblingClientsLoseTheirSlot) {
  AdministrationServer server({}, {.first_request_deadline = std::chrono::milliseconds(300)});
  const Connection silent(server.port());
  const Connection dribbling(server.port());
  dribbling.send("GET / HTTP/1.1\r\nHo");
  EXPECT_TRUE(silent.closed_by_server());
  const auto answer = dribbling.read_all();
  EXPECT_TRUE(answer.raw.empty()) << "closed without an answer: " << answer.raw;
  const Connection prompt(server.port());
  prompt.send(request("GET", "/", "HTTP/1.1", {"Host: " + server.host()}));
  EXPECT_EQ(prompt.read_all().status(), 200u);
}

TEST(AdministrationConnections, SlowHandlerAnswers504WithSecurityHeaders) {
  vantorel_host::web_admin::configuration::Configuration settings{.password_hash = *vantorel_host::web_admin::password::hash("pw")};
  AdministrationServer server(settings, {.request_deadline = std::chrono::milliseconds(1)});
  const auto answer = exchange(server.port(), request("POST", "/api/login", "HTTP/1.1",
                                                      {"Host: " + server.host(), "Origin: http://" + server.host(),
                                                       "Content-Type: application/json"},
                                                      R"({"password":"pw"})"));
  EXPECT_EQ(answer.status(), 504u);
  EXPECT_TRUE(answer.body().empty());
  EXPECT_EQ(answer.header("Cache-Control"), "no-store");
}

}  // namespace request_checks

}  // namespace web_admin_server_test
