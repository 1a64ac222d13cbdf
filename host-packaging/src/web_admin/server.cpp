#include "web_admin/server.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <system_error>

#include "platform/runtime/async_fd.hpp"
#include "platform/runtime/runtime.hpp"
#include "web_admin/handlers/account_linking.hpp"
#include "web_admin/handlers/home_network.hpp"
#include "web_admin/network/actor.hpp"
#include "web_admin/transport/connection.hpp"
#include "platform/runtime/blocking.hpp"
#include "platform/runtime/select.hpp"
#include "platform/runtime/time.hpp"

namespace vantorel_host::web_admin {

namespace server_detail {

constexpr int LISTEN_BACKLOG = 128;

// Without a home network or settings behind it there are no interface changes to follow:
// the branch waits for the server's end instead.
platform::runtime::Task<std::string> follow_home_network(std::shared_ptr<Administration> administration) {
  if (!administration->home_network || !administration->host_settings) {
    auto stopping = administration->shutdown.cancelled();
    co_await stopping;
    co_return std::string();
  }
  auto watching = home_network::watch(std::move(administration));
  co_return co_await std::move(watching);
}

// The copy stays close-on-exec: a program the host starts (the browser opener, an alert)
// must not inherit the port and keep it past the host's end.
std::expected<platform::runtime::AsyncFd, std::string> adopt(storage::beneath::OwnedFd listener) {
  const int fd = ::fcntl(listener.get(), F_DUPFD_CLOEXEC, 0);
  listener = storage::beneath::OwnedFd();
  if (fd < 0) return std::unexpected("browser administration server stopped: " + storage::StorageError::system(errno).message);
  auto adopted = platform::runtime::AsyncFd::adopt(fd);
  if (!adopted) return std::unexpected("browser administration server stopped: " + adopted.error().message());
  return std::move(*adopted);
}

// One listener's accept loop as a task of its own, which owns the listener.
platform::runtime::Task<std::expected<void, std::string>> accept_on(std::shared_ptr<Administration> administration,
                                                                   platform::runtime::AsyncFd listener,
                                                                   platform::runtime::CancellationToken stop) {
  auto serving = transport::accept_loop(std::move(administration), listener, CookieSecurity::Loopback, std::move(stop));
  co_return co_await std::move(serving);
}

}  // namespace server_detail

std::string BindError::message() const {
  if (owned_port) {
    return "another program already uses the Vantorel administration port 127.0.0.1:" + std::to_string(*owned_port) +
           ". Only one Vantorel host can run on a computer: quit Vantorel in the other account on this computer, or "
           "uninstall the other Vantorel installation, then start this host again";
  }
  return "browser administration port is already in use or unavailable: " +
         std::error_code(os_error, std::system_category()).message();
}

std::expected<storage::beneath::OwnedFd, BindError> bind_loopback(std::uint16_t port) {
  storage::beneath::OwnedFd socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (socket.get() < 0) return std::unexpected(BindError{std::nullopt, errno});
  const int reuse = 1;
  ::setsockopt(socket.get(), SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(socket.get(), server_detail::LISTEN_BACKLOG) != 0) {
    const int error = errno;
    if (error == EADDRINUSE) return std::unexpected(BindError{port, error});
    return std::unexpected(BindError{std::nullopt, error});
  }
  return socket;
}

std::uint16_t local_port(int listener) {
  sockaddr_in address{};
  socklen_t length = sizeof address;
  if (::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) return 0;
  return ntohs(address.sin_port);
}

platform::runtime::Task<std::expected<void, std::string>> serve_local(std::shared_ptr<Administration> administration,
                                                                      LoopbackListeners listeners,
                                                                      ServerHandle handle, Ready ready) {
  auto ipv4 = server_detail::adopt(std::move(listeners.ipv4));
  if (!ipv4) co_return std::unexpected(std::move(ipv4.error()));
  std::optional<platform::runtime::AsyncFd> ipv6;
  if (listeners.ipv6.valid()) {
    auto adopted = server_detail::adopt(std::move(listeners.ipv6));
    if (!adopted) co_return std::unexpected(std::move(adopted.error()));
    ipv6 = std::move(*adopted);
  }
  if (!std::move(ready).send(std::monostate{})) co_return std::unexpected(std::string("administration startup was canceled"));
  if (!ipv6) {
    auto serving = transport::accept_loop(administration, *ipv4, CookieSecurity::Loopback, handle.token());
    co_return co_await std::move(serving);
  }
  // Both end when `handle` stops the server; one that fails first ends the other with it.
  using Accepting = platform::runtime::AbortOnDropHandle<std::expected<void, std::string>>;
  Accepting on_ipv4(platform::runtime::spawn(server_detail::accept_on(administration, std::move(*ipv4), handle.token())));
  Accepting on_ipv6(platform::runtime::spawn(server_detail::accept_on(administration, std::move(*ipv6), handle.token())));
  auto first = platform::runtime::select(on_ipv4, on_ipv6);
  auto finished = co_await std::move(first);
  auto ended = finished.index() == 0 ? std::get<0>(std::move(finished)) : std::get<1>(std::move(finished));
  if (!ended) co_return std::unexpected("browser administration server stopped: " + platform::runtime::to_string(ended.error()));
  co_return std::move(*ended);
}

platform::runtime::Task<std::expected<void, std::string>> serve(AdministrationInputs inputs,
                                                                LoopbackListeners listeners,
                                                                ServerHandle handle, Ready ready) {
  // The saved LAN choice is read before anything serves; a damaged file stops the start.
  auto loading = platform::runtime::spawn_blocking(
      [directory = inputs.directory] { return network::storage::Store(directory).load(); });
  auto loaded = co_await loading;
  if (!loaded) co_return std::unexpected(platform::runtime::to_string(loaded.error()));
  if (!*loaded) co_return std::unexpected(loaded->error());
  inputs.lan = std::move(**loaded);
  auto administration = std::make_shared<Administration>(std::move(inputs), platform::runtime::now());
  auto running = run_administration(std::move(administration), std::move(listeners), std::move(handle), std::move(ready));
  co_return co_await std::move(running);
}

platform::runtime::Task<std::expected<void, std::string>> run_administration(
    std::shared_ptr<Administration> administration, LoopbackListeners listeners, ServerHandle handle,
    Ready ready) {
  using Outcome = std::expected<void, std::string>;
  const auto shutdown_guard = administration->shutdown.drop_guard();
  auto local = platform::runtime::spawn(serve_local(administration, std::move(listeners), handle, std::move(ready)));
  auto lan = platform::runtime::spawn(network::run_actor(administration));
  // The watchers run for the server's whole life; their end is a failure of the server.
  platform::runtime::AbortOnDropHandle<void> linking(platform::runtime::spawn(account_linking::watch(administration)));
  platform::runtime::AbortOnDropHandle<std::string> home(
      platform::runtime::spawn(server_detail::follow_home_network(administration)));
  // Whichever listener ends first, the other is told to stop and waited for; its error wins.
  const auto join = [](auto& branch) -> platform::runtime::Task<Outcome> {
    auto outcome = co_await branch;
    if (!outcome) co_return std::unexpected(platform::runtime::to_string(outcome.error()));
    co_return std::move(*outcome);
  };
  auto first = platform::runtime::select(local, lan, linking, home);
  auto finished = co_await std::move(first);
  if (finished.index() == 2 || finished.index() == 3) {
    // A watcher ended: the listeners are stopped and left behind.
    std::string error = "account-linking watcher stopped unexpectedly";
    if (finished.index() == 3) {
      auto ended = std::get<3>(std::move(finished));
      error = ended && !ended->empty() ? std::move(*ended) : std::string("home-network watcher stopped unexpectedly");
    }
    handle.stop();
    administration->network.stop();
    local.abort();
    lan.abort();
    co_return std::unexpected(std::move(error));
  }
  if (finished.index() == 0) {
    auto local_outcome = std::get<0>(std::move(finished));
    administration->network.stop();
    auto waiting = platform::runtime::timeout(LISTENER_STOP_DEADLINE, join(lan));
    const auto stopped = co_await std::move(waiting);
    if (!stopped) co_return std::unexpected(std::string("home-network administration did not stop before its deadline: deadline has elapsed"));
    if (!*stopped) co_return *stopped;
    if (!local_outcome) co_return std::unexpected(platform::runtime::to_string(local_outcome.error()));
    co_return std::move(*local_outcome);
  }
  auto lan_outcome = std::get<1>(std::move(finished));
  handle.stop();
  auto waiting = platform::runtime::timeout(LISTENER_STOP_DEADLINE, join(local));
  const auto stopped = co_await std::move(waiting);
  if (!stopped) co_return std::unexpected(std::string("local administration did not stop before its deadline: deadline has elapsed"));
  if (!*stopped) co_return *stopped;
  if (!lan_outcome) co_return std::unexpected(platform::runtime::to_string(lan_outcome.error()));
  co_return std::move(*lan_outcome);
}

}  // namespace vantorel_host::web_admin
