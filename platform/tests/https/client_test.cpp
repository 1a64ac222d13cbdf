// The HTTPS client against the maker service's test double over real TLS on loopback: what
// it sends, the certificates and addresses it refuses, redirects, body bounds and time
// limits.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "maker_service/maker_service.hpp"
#include "platform/https/client.hpp"
#include "platform/runtime/runtime.hpp"
#include "test_support/runtime.hpp"
#include "test_support/temporary_folder.hpp"

namespace platform::https {
namespace {

using maker_service::MakerService;
using maker_service::ScriptedAnswer;

std::expected<Response, ClientError> send_once(const Client& client, Request request) {
  return test_support::run_current_thread([&]() { return client.send(std::move(request)); });
}

struct HttpsClientFixture : ::testing::Test {
  test_support::TemporaryFolder folder{"https-client-"};
  maker_service::TestCa ca;
  std::filesystem::path anchor = folder / "ca.pem";

  HttpsClientFixture() { ca.write_root(anchor); }

  Client client(ClientOptions options = {}) const {
    options.extra_trust_anchor = anchor;
    auto made = Client::create(std::move(options));
    if (!made) throw std::runtime_error(std::string(to_string(made.error())));
    return std::move(*made);
  }
};

TEST_F(HttpsClientFixture, SendsTheRequestAndReadsTheAnswerWithoutAnyProxy) {
  MakerService service(ca);
  service.script("/api/echo", ScriptedAnswer::json(201, R"({"ok":true})"));
  // A proxy in the environment is never used: it points at a port nobody listens on.
  ::setenv("https_proxy", "http://127.0.0.1:9", 1);
  ::setenv("HTTPS_PROXY", "http://127.0.0.1:9", 1);
  Request request;
  request.method = "POST";
  request.url = service.base_address() + "/api/echo?x=1";
  request.headers = {{"Content-Type", "application/json"}, {"Authorization", "Bearer abc"}};
  request.body = R"({"a":1})";
  const auto answer = send_once(client(), request);
  ::unsetenv("https_proxy");
  ::unsetenv("HTTPS_PROXY");
  ASSERT_TRUE(answer) << to_string(answer.error());
  EXPECT_EQ(answer->status, 201u);
  EXPECT_EQ(answer->reason, "Created");
  EXPECT_EQ(answer->header("content-type"), "application/json");
  ASSERT_TRUE(answer->body);
  EXPECT_EQ(std::string(answer->body->begin(), answer->body->end()), R"({"ok":true})");
  const auto received = service.requests();
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0].method, "POST");
  EXPECT_EQ(received[0].target, "/api/echo?x=1");
  EXPECT_EQ(received[0].body, R"({"a":1})");
  EXPECT_EQ(received[0].header("Host"), "localhost:" + std::to_string(service.port()));
  EXPECT_EQ(received[0].header("Authorization"), "Bearer abc");
}

TEST_F(HttpsClientFixture, RefusesServersItCannotVerifyAndAddressesThatAreNotHttps) {
  maker_service::TestCa stranger("Unknown CA");
  MakerService wrong_name(ca, {"service.other.test"});
  MakerService untrusted(stranger);
  MakerService good(ca, {"127.0.0.1"}, "127.0.0.1");
  struct Case {
    std::string url;
    ClientError error;
    std::string_view text;
  };
  const Case cases[] = {
      {wrong_name.base_address() + "/x", ClientError::HostNameMismatch,
       "service certificate does not name the service host"},
      {untrusted.base_address() + "/x", ClientError::CertificateUntrusted, "service certificate is not trusted"},
      {"http://127.0.0.1:" + std::to_string(good.port()) + "/x", ClientError::NotHttps,
       "service address must use https"},
      {"https://user@localhost:" + std::to_string(good.port()) + "/x", ClientError::InvalidAddress,
       "service address is invalid"},
      {"https://localhost:0/x", ClientError::InvalidAddress, "service address is invalid"},
  };
  const Client https = client();
  for (const Case& entry : cases) {
    Request request;
    request.url = entry.url;
    const auto answer = send_once(https, request);
    ASSERT_FALSE(answer) << entry.url;
    EXPECT_EQ(answer.error(), entry.error) << entry.url;
    EXPECT_EQ(to_string(answer.error()), entry.text);
  }
  EXPECT_TRUE(wrong_name.requests().empty());
  EXPECT_TRUE(untrusted.requests().empty());
  EXPECT_TRUE(good.requests().empty());  // the http address was never contacted
  // The same client reaches a server whose certificate names the IP address it asked for.
  Request request;
  request.url = good.base_address() + "/x";
  const auto answer = send_once(https, request);
  ASSERT_TRUE(answer) << to_string(answer.error());
  EXPECT_EQ(answer->status, 404u);
}

TEST_F(HttpsClientFixture, ARedirectIsTheAnswerItself) {
  MakerService service(ca);
  for (const unsigned status : {301u, 302u, 307u, 308u}) {
    service.script("/moved", ScriptedAnswer::redirect(status, service.base_address() + "/elsewhere"));
  }
  const Client https = client();
  for (const unsigned status : {301u, 302u, 307u, 308u}) {
    Request request;
    request.method = "POST";
    request.url = service.base_address() + "/moved";
    request.body = "{}";
    const auto answer = send_once(https, request);
    ASSERT_TRUE(answer) << to_string(answer.error());
    EXPECT_EQ(answer->status, status);
    EXPECT_EQ(answer->header("Location"), service.base_address() + "/elsewhere");
  }
  for (const auto& received : service.requests()) EXPECT_EQ(received.target, "/moved");
  EXPECT_EQ(service.requests().size(), 4u);
}

TEST_F(HttpsClientFixture, AnswerBodiesAreBoundedWhateverTheirFraming) {
  using Framing = ScriptedAnswer::Framing;
  const std::string limit(65'536, 'a');
  const std::string over(65'537, 'b');
  struct Case {
    std::string name;
    ScriptedAnswer answer;
    std::optional<BodyError> error;
  };
  auto make = [](std::string body, Framing framing) {
    ScriptedAnswer answer;
    answer.body = std::move(body);
    answer.framing = framing;
    return answer;
  };
  ScriptedAnswer announced;  // refused on its Content-Length alone: the body never comes
  announced.content_length = "65537";
  announced.hold_after_head = true;
  ScriptedAnswer cut = make(limit, Framing::Length);
  cut.cut_short = true;
  ScriptedAnswer chunked_cut = make(limit, Framing::Chunked);
  chunked_cut.cut_short = true;
  const Case cases[] = {
      {"exact limit, length", make(limit, Framing::Length), std::nullopt},
      {"exact limit, chunked", make(limit, Framing::Chunked), std::nullopt},
      {"exact limit, until close", make(limit, Framing::UntilClose), std::nullopt},
      {"one over, length", make(over, Framing::Length), BodyError::TooLarge},
      {"one over, chunked", make(over, Framing::Chunked), BodyError::TooLarge},
      {"one over, until close", make(over, Framing::UntilClose), BodyError::TooLarge},
      {"announced too large", announced, BodyError::TooLarge},
      {"cut short, length", cut, BodyError::Failed},
      {"cut short, chunked", chunked_cut, BodyError::Failed},
      {"empty", make("", Framing::Length), std::nullopt},
  };
  MakerService service(ca);
  const Client https = client();
  for (const Case& entry : cases) {
    service.script("/body", entry.answer);
    Request request;
    request.url = service.base_address() + "/body";
    const auto answer = send_once(https, request);
    ASSERT_TRUE(answer) << entry.name << ": " << to_string(answer.error());
    EXPECT_EQ(answer->status, 200u) << entry.name;
    if (entry.error) {
      ASSERT_FALSE(answer->body) << entry.name;
      EXPECT_EQ(answer->body.error(), *entry.error) << entry.name;
    } else {
      ASSERT_TRUE(answer->body) << entry.name << ": " << to_string(answer->body.error());
      EXPECT_EQ(std::string(answer->body->begin(), answer->body->end()), entry.answer.body) << entry.name;
    }
  }
  EXPECT_EQ(to_string(BodyError::TooLarge), "service answer is too large");
  EXPECT_EQ(to_string(BodyError::Failed), "service answer could not be read");
}

TEST_F(HttpsClientFixture, ASlowServerEndsTheRequestAtItsTimeLimits) {
  MakerService service(ca);
  ScriptedAnswer held;
  held.hold = true;
  service.script("/slow", held);
  // A TCP listener that never accepts: the kernel completes the connection, the TLS
  // handshake never answers.
  const int silent = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ASSERT_EQ(::bind(silent, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(silent, 4), 0);
  ASSERT_EQ(::getsockname(silent, reinterpret_cast<sockaddr*>(&address), &length), 0);

  // Each request can end only by the limit it is there for, however long a loaded machine
  // takes over the handshake.
  ClientOptions total_only;
  total_only.total_limit = std::chrono::milliseconds(300);
  const Client total_limited = client(total_only);
  ClientOptions connect_only;
  connect_only.connect_limit = std::chrono::milliseconds(300);
  connect_only.total_limit = std::chrono::minutes(2);
  const Client connect_limited = client(connect_only);

  Request slow;
  slow.url = service.base_address() + "/slow";
  const auto answer = send_once(total_limited, slow);
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), ClientError::TimedOut);
  EXPECT_EQ(to_string(answer.error()), "service request timed out");

  Request silent_request;
  silent_request.url = "https://localhost:" + std::to_string(ntohs(address.sin_port)) + "/x";
  const auto handshake = send_once(connect_limited, silent_request);
  ASSERT_FALSE(handshake);
  EXPECT_EQ(handshake.error(), ClientError::ConnectTimedOut);
  EXPECT_EQ(to_string(handshake.error()), "connecting to the service timed out");

  const auto total = send_once(total_limited, silent_request);
  ASSERT_FALSE(total);
  EXPECT_EQ(total.error(), ClientError::TimedOut);
  ::close(silent);
}

TEST_F(HttpsClientFixture, ConcurrentRequestsShareOneClientWithoutAffectingOneAnother) {
  MakerService service(ca);
  ScriptedAnswer held;
  held.hold = true;
  service.script("/held", held);
  service.set_handler([](const maker_service::ReceivedRequest& request) -> std::optional<ScriptedAnswer> {
    return ScriptedAnswer::json(200, request.body);
  });
  ClientOptions options;
  options.total_limit = std::chrono::minutes(2);  // far beyond the others' answers, however loaded
  const Client https = client(options);
  const auto outcomes = test_support::run_current_thread([&]() -> runtime::Task<std::vector<std::string>> {
    std::vector<runtime::JoinHandle<std::expected<Response, ClientError>>> sends;
    for (int i = 0; i < 8; ++i) {
      Request request;
      request.method = "POST";
      request.url = service.base_address() + (i == 0 ? "/held" : "/echo");
      request.body = "request " + std::to_string(i);
      sends.push_back(runtime::spawn(https.send(std::move(request))));
    }
    // Every other request is answered while the first still waits for its answer.
    std::vector<std::string> bodies(1);
    for (int i = 1; i < 8; ++i) {
      auto joined = co_await std::move(sends[i]);
      if (!joined || !*joined) {
        bodies.push_back(joined ? std::string(to_string(joined->error())) : std::string("join failed"));
      } else {
        bodies.emplace_back((*joined)->body->begin(), (*joined)->body->end());
      }
    }
    bodies[0] = sends[0].is_finished() ? "finished" : "waiting";
    sends[0].abort();
    co_return bodies;
  });
  ASSERT_EQ(outcomes.size(), 8u);
  EXPECT_EQ(outcomes[0], "waiting");
  for (int i = 1; i < 8; ++i) EXPECT_EQ(outcomes[i], "request " + std::to_string(i));
}

TEST_F(HttpsClientFixture, AnAnswerWithAnInvalidContentLengthIsMalformed) {
  // The HTTP parser refuses a framing it cannot trust (RFC 9112, section 6.3).
  MakerService service(ca);
  for (const std::string length : {"abc", "+12", "12, 13"}) {
    ScriptedAnswer answer;
    answer.body = "twelve bytes";
    answer.content_length = length;
    service.script("/length", answer);
    Request request;
    request.url = service.base_address() + "/length";
    const auto sent = send_once(client(), request);
    ASSERT_FALSE(sent) << length;
    EXPECT_EQ(sent.error(), ClientError::MalformedAnswer) << length;
  }
}

TEST_F(HttpsClientFixture, AServerThatStopsReadingFailsTheRequestNotTheProcess) {
  // The double reads at most 1 MiB of a request body and then closes the connection, while
  // the client still writes: the write must fail with an error, not raise SIGPIPE.
  MakerService service(ca);
  Request request;
  request.method = "POST";
  request.url = service.base_address() + "/big";
  request.body.assign(8 << 20, 'x');
  const auto answer = send_once(client(), request);
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), ClientError::ConnectionFailed);
}

TEST(HttpsUrl, SplitsHostPortAndTarget) {
  const auto plain = parse_https_url("https://service.example.net");
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->host, "service.example.net");
  EXPECT_EQ(plain->port, 443);
  EXPECT_EQ(plain->target, "/");
  const auto full = parse_https_url("HTTPS://[::1]:8443/api/hosts/x?y=1#frag");
  ASSERT_TRUE(full);
  EXPECT_EQ(full->host, "::1");
  EXPECT_EQ(full->port, 8443);
  EXPECT_EQ(full->authority, "[::1]:8443");
  EXPECT_EQ(full->target, "/api/hosts/x?y=1");
  for (const std::string_view bad : {"https://", "https://host:", "https://host:99999/", "https://ho st/", "host/x",
                                     "https://[::1/x", "https://host/a b"}) {
    EXPECT_EQ(parse_https_url(bad).error(), ClientError::InvalidAddress) << bad;
  }
  EXPECT_EQ(parse_https_url("http://host/x").error(), ClientError::NotHttps);
  EXPECT_EQ(reason_phrase(404), "Not Found");
  EXPECT_EQ(reason_phrase(299), "");
}

}  // namespace
}  // namespace platform::https
