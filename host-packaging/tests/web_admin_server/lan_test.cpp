#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "platform/https/tls.hpp"
#include "platform/runtime/async_fd.hpp"
#include "platform/runtime/time.hpp"
#include "server_fixture.hpp"
#include "test_support/net_namespace.hpp"
#include "test_support/private_network.hpp"
#include "test_support/runtime.hpp"
#include "web_admin/network/settings.hpp"

namespace web_admin_server_test {

namespace lan_listener {

namespace web_admin = vantorel_host::web_admin;
using platform::runtime::Task;

constexpr const char* LAN_ADDRESS = "10.0.0.5";

// One HTTPS exchange from `source` to the LAN address, trusting `anchor`; empty when the
// connection or the handshake fails.
std::string https_exchange(const char* source, std::uint16_t port, const std::filesystem::path& anchor,
                           const std::string& request) {
  return test_support::run_current_thread([&]() -> Task<std::string> {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    ::inet_pton(AF_INET, source, &local.sin_addr);
    sockaddr_in remote{};
    remote.sin_family = AF_INET;
    remote.sin_port = htons(port);
    ::inet_pton(AF_INET, LAN_ADDRESS, &remote.sin_addr);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0 ||
        ::connect(fd, reinterpret_cast<const sockaddr*>(&remote), sizeof remote) != 0) {
      ::close(fd);
      co_return std::string();
    }
    auto socket = platform::runtime::AsyncFd::adopt(fd);
    auto context = platform::https::TlsClientContext::create(anchor);
    if (!socket || !context) co_return std::string();
    auto connecting = platform::https::TlsStream::connect(std::move(*socket), *context, LAN_ADDRESS);
    auto bounded = platform::runtime::timeout(std::chrono::seconds(30), std::move(connecting));
    auto stream = co_await std::move(bounded);
    if (!stream || !*stream) co_return std::string();
    auto writing = (*stream)->write_all(platform::as_bytes(request));
    if (!co_await std::move(writing)) co_return std::string();
    std::string answer;
    for (;;) {
      std::array<std::uint8_t, 4096> chunk{};
      auto reading = (*stream)->read(chunk);
      const auto got = co_await std::move(reading);
      if (!got || *got == 0) break;
      answer.append(reinterpret_cast<const char*>(chunk.data()), *got);
    }
    co_return answer;
  });
}

// The protocol the listener chooses for a browser that offers h2 and http/1.1 in ALPN, as
// browsers do; empty when the handshake fails. Only the negotiation counts: no verification.
std::string negotiated_protocol(const char* source, std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  ::inet_pton(AF_INET, source, &local.sin_addr);
  sockaddr_in remote{};
  remote.sin_family = AF_INET;
  remote.sin_port = htons(port);
  ::inet_pton(AF_INET, LAN_ADDRESS, &remote.sin_addr);
  std::string chosen;
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) == 0 &&
      ::connect(fd, reinterpret_cast<const sockaddr*>(&remote), sizeof remote) == 0) {
    SSL_CTX* context = SSL_CTX_new(TLS_client_method());
    SSL* ssl = SSL_new(context);
    static constexpr unsigned char OFFERED[] = "\x02h2\x08http/1.1";
    SSL_set_alpn_protos(ssl, OFFERED, sizeof OFFERED - 1);
    SSL_set_fd(ssl, fd);
    if (SSL_connect(ssl) == 1) {
      const unsigned char* protocol = nullptr;
      unsigned length = 0;
      SSL_get0_alpn_selected(ssl, &protocol, &length);
      chosen.assign(reinterpret_cast<const char*>(protocol), length);
      SSL_shutdown(ssl);
    }
    SSL_free(ssl);
    SSL_CTX_free(context);
  }
  ::close(fd);
  return chosen;
}

class LanListener : public ::testing::Test {
 protected:
  void SetUp() override {
    TEST_NEEDS_PRIVATE_NETWORK();
    // Addresses of this binary's own namespace; a second add of the same address fails harmlessly.
    test_support::run_command("ip addr add 10.0.0.5/24 dev lo 2>/dev/null");
    test_support::run_command("ip addr add 10.0.0.9/32 dev lo 2>/dev/null");
    test_support::run_command("ip addr add 10.0.1.9/32 dev lo 2>/dev/null");
    server_.emplace(web_admin::configuration::Configuration{}, web_admin::ServerLimits{}, false,
                    web_admin::network::Settings{true, platform::net::parse_ip(LAN_ADDRESS),
                                                 platform::net::parse_net("10.0.0.0/24")});
    for (int i = 0; i < 3000 && !server_->administration().network.snapshot().active; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(server_->administration().network.snapshot().active);
    const auto certificate = web_admin::network::storage::Store(server_->directory()).certificate(*platform::net::parse_ip(LAN_ADDRESS));
    ASSERT_TRUE(certificate);
    EXPECT_EQ(server_->administration().network.snapshot().certificate_sha256, certificate->certificate_sha256);
    std::ofstream(anchor_.path() / "lan.pem") << certificate->certificate_pem;
  }

  std::string lan_host() const { return std::string(LAN_ADDRESS) + ":" + std::to_string(server_->port()); }
  std::string get(const char* source, const std::string& path, const std::string& extra = "") {
    return https_exchange(source, server_->port(), anchor_.path() / "lan.pem",
                          "GET " + path + " HTTP/1.1\r\nHost: " + lan_host() + "\r\n" + extra + "\r\n");
  }

  test_support::TemporaryFolder anchor_;
  std::optional<AdministrationServer> server_;
};

TEST_F(LanListener, ServesTheAllowedNetworkOverTls) {
  const Answer page{get("10.0.0.9", "/")};
  ASSERT_EQ(page.status(), 200u) << page.raw;
  EXPECT_NE(page.header("Content-Security-Policy")->find("connect-src 'self' wss://" + lan_host()), std::string::npos);

  EXPECT_TRUE(get("10.0.1.9", "/").empty()) << "a source outside the allowed network is dropped";
  EXPECT_EQ(negotiated_protocol("10.0.0.9", server_->port()), "http/1.1");

  const auto [cookie, csrf] = server_->sign_in();
  const auto signed_in = "Cookie: " + cookie + "\r\nX-Vantorel-Csrf: " + csrf + "\r\n";
  EXPECT_EQ(Answer{get("10.0.0.9", "/api/status", signed_in)}.status(), 401u) << "a loopback session is not a LAN session";

  const auto status = nlohmann::ordered_json::parse(
      exchange(server_->port(), "GET /api/status HTTP/1.1\r\nHost: " + server_->host() + "\r\n" + signed_in + "\r\n")
          .body());
  EXPECT_EQ(status["allowed_network"], "10.0.0.0/24");
  EXPECT_EQ(status["lan_administration_url"], "https://" + lan_host());
}

TEST_F(LanListener, ChangesApplyInFullOrNotAtAll) {
  using web_admin::network::Error;
  using web_admin::network::Settings;
  auto& runtime = server_->administration().network;
  const auto change = [&](Settings settings) { return server_->run_on_server(runtime.change(std::move(settings))); };
  const auto fingerprint = runtime.snapshot().certificate_sha256;
  ASSERT_TRUE(runtime.permits(*platform::net::parse_ip("10.0.0.200")));

  const Settings narrower{true, platform::net::parse_ip(LAN_ADDRESS), platform::net::parse_net("10.0.0.0/25")};
  ASSERT_TRUE(change(narrower));
  EXPECT_EQ(runtime.snapshot().certificate_sha256, fingerprint) << "the same listener keeps serving";
  EXPECT_FALSE(runtime.permits(*platform::net::parse_ip("10.0.0.200"))) << "the new network applies at once";

  // Another program holds the port on the new address: nothing changes.
  test_support::run_command("ip addr add 10.0.0.6/32 dev lo 2>/dev/null");
  const int squatter = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in taken{};
  taken.sin_family = AF_INET;
  taken.sin_port = htons(server_->port());
  ::inet_pton(AF_INET, "10.0.0.6", &taken.sin_addr);
  ASSERT_EQ(::bind(squatter, reinterpret_cast<const sockaddr*>(&taken), sizeof taken), 0);
  ASSERT_EQ(::listen(squatter, 1), 0);
  const auto moved = change({true, platform::net::parse_ip("10.0.0.6"), platform::net::parse_net("10.0.0.0/25")});
  ::close(squatter);
  ASSERT_FALSE(moved);
  EXPECT_EQ(moved.error(), Error::AddressUnavailable);
  EXPECT_EQ(runtime.snapshot().settings, narrower);
  EXPECT_EQ(Answer{get("10.0.0.9", "/")}.status(), 200u) << "the old listener still serves";

  EXPECT_EQ(change({false, platform::net::parse_ip(LAN_ADDRESS), std::nullopt}).error(), Error::InvalidSettings);
  ASSERT_TRUE(change(Settings{}));
  EXPECT_FALSE(runtime.snapshot().active);
  EXPECT_EQ(web_admin::network::storage::Store(server_->directory()).load(), Settings{});
  EXPECT_TRUE(get("10.0.0.9", "/").empty()) << "the LAN listener is gone";
}

}  // namespace lan_listener

}  // namespace web_admin_server_test
