// The TLS stream against a peer that resets the connection: the stream reports the failure
// to its caller and never lets the kernel raise SIGPIPE, which would end the whole process.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <openssl/ssl.h>
#include <unistd.h>

#include <thread>

#include "maker_service/test_ca.hpp"
#include "platform/https/tls.hpp"
#include "platform/runtime/runtime.hpp"
#include "test_support/runtime.hpp"
#include "test_support/temporary_folder.hpp"

namespace platform::https {
namespace {

TEST(TlsStream, WritingAfterThePeerResetFailsWithoutSignal) {
  test_support::TemporaryFolder folder{"tls-stream-"};
  maker_service::TestCa ca;
  ca.write_root(folder / "ca.pem");
  const auto issued = ca.issue({"localhost"});
  const auto server_context = TlsServerContext::create(issued.chain_pem, issued.private_key_pem);
  const auto client_context = TlsClientContext::create(folder / "ca.pem");
  ASSERT_TRUE(server_context && client_context);

  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(listener, 4), 0);
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);

  const bool written = test_support::run_current_thread([&]() -> runtime::Task<bool> {
    auto adopted_listener = runtime::AsyncFd::adopt(listener);
    runtime::AsyncFd listening = std::move(*adopted_listener);
    // The server completes the handshake, then resets the connection.
    auto server = runtime::spawn([](runtime::AsyncFd& socket, const TlsServerContext& context) -> runtime::Task<void> {
      auto accepted = co_await socket.io(runtime::Interest::Readable, [&] {
        return ::accept4(socket.fd(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      });
      const int fd = static_cast<int>(*accepted);
      const linger reset{1, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
      auto connection = runtime::AsyncFd::adopt(fd);
      auto stream = co_await TlsStream::accept(std::move(*connection), context);
      EXPECT_TRUE(stream);
    }(listening, *server_context));

    auto connected = runtime::AsyncFd::adopt(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    runtime::AsyncFd socket = std::move(*connected);
    ::connect(socket.fd(), reinterpret_cast<const sockaddr*>(&address), sizeof address);
    co_await socket.ready(runtime::Interest::Writable);
    auto stream = co_await TlsStream::connect(std::move(socket), *client_context, "localhost");
    EXPECT_TRUE(stream);
    if (!stream) co_return true;
    co_await std::move(server);
    // Reading takes the reset's error (a reset is no clean end of the stream), then every
    // write fails.
    std::array<std::uint8_t, 256> buffer{};
    auto read = co_await stream->read(buffer);
    while (read && *read > 0) read = co_await stream->read(buffer);
    EXPECT_FALSE(read);
    const std::vector<std::uint8_t> payload(64 * 1024, 1);
    bool any_failed = false;
    for (int attempt = 0; attempt < 4; ++attempt) {
      auto wrote = co_await stream->write_all(payload);
      if (!wrote) any_failed = true;
    }
    stream->close_notify();
    co_return !any_failed;
  });
  EXPECT_FALSE(written);
}

// A server with one application protocol: a client offering it among others gets it, a
// client offering only others is refused, a client without ALPN is served without it.
TEST(TlsServerContext, AnswersAlpnWithItsOneProtocol) {
  maker_service::TestCa ca;
  const auto issued = ca.issue({"localhost"});
  const auto server_context = TlsServerContext::create(issued.chain_pem, issued.private_key_pem, "http/1.1");
  ASSERT_TRUE(server_context);
  struct Case {
    std::string offered;  // ALPN wire form; empty offers none
    bool completes;
    std::string selected;
  };
  const std::vector<Case> cases = {
      {std::string("\x02h2\x08http/1.1", 12), true, "http/1.1"},
      {std::string("\x02h2", 3), false, ""},
      {"", true, ""},
  };
  for (const auto& row : cases) {
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(listener, 4), 0);
    ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);

    // A plain blocking OpenSSL client that does not verify: only the negotiation counts here.
    std::string selected;
    bool client_completed = false;
    std::thread client([&] {
      const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) return;
      SSL_CTX* context = SSL_CTX_new(TLS_client_method());
      SSL* ssl = SSL_new(context);
      if (!row.offered.empty()) {
        SSL_set_alpn_protos(ssl, reinterpret_cast<const unsigned char*>(row.offered.data()),
                            static_cast<unsigned>(row.offered.size()));
      }
      SSL_set_fd(ssl, fd);
      client_completed = SSL_connect(ssl) == 1;
      if (client_completed) {
        const unsigned char* chosen = nullptr;
        unsigned chosen_length = 0;
        SSL_get0_alpn_selected(ssl, &chosen, &chosen_length);
        selected.assign(reinterpret_cast<const char*>(chosen), chosen_length);
        SSL_shutdown(ssl);
      }
      SSL_free(ssl);
      SSL_CTX_free(context);
      ::close(fd);
    });
    const bool accepted = test_support::run_current_thread([&]() -> runtime::Task<bool> {
      auto adopted_listener = runtime::AsyncFd::adopt(listener);
      runtime::AsyncFd listening = std::move(*adopted_listener);
      auto taken = co_await listening.io(runtime::Interest::Readable, [&] {
        return ::accept4(listening.fd(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      });
      if (!taken) co_return false;
      auto connection = runtime::AsyncFd::adopt(static_cast<int>(*taken));
      auto stream = co_await TlsStream::accept(std::move(*connection), *server_context);
      co_return stream.has_value();
    });
    client.join();
    EXPECT_EQ(accepted, row.completes) << row.selected;
    EXPECT_EQ(client_completed, row.completes) << row.selected;
    EXPECT_EQ(selected, row.selected);
  }
}

}  // namespace
}  // namespace platform::https
