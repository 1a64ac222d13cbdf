// The TLS stream against a peer that resets the connection: the stream reports the failure
// to its caller and never lets the kernel raise SIGPIPE, which would end the whole process.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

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

}  // namespace
}  // namespace platform::https
