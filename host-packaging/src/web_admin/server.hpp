#pragma once
// The browser administration server: the loopback listeners on 127.0.0.1:58443 and [::1]:58443, its start-up
// and its lifetime.

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "platform/runtime/cancellation.hpp"
#include "platform/runtime/oneshot.hpp"
#include "platform/runtime/task.hpp"
#include "web_admin/administration.hpp"
#include "web_admin/storage.hpp"

namespace vantorel_host::web_admin {

// Binding 127.0.0.1:<port> failed: another process holds the port, or another failure.
struct BindError {
  std::optional<std::uint16_t> owned_port;  // set when the address is in use
  int os_error = 0;
  std::string message() const;
};

// A blocking listening socket on 127.0.0.1:<port>; port 0 picks a free one (tests).
std::expected<storage::beneath::OwnedFd, BindError> bind_loopback(std::uint16_t port);
// The port a bound socket listens on.
std::uint16_t local_port(int listener);

// The loopback sockets the server accepts on: 127.0.0.1 always, and [::1] at the same port
// where the host holds it (a browser tries [::1] first for "localhost").
struct LoopbackListeners {
  // Implicit, so a lone IPv4 socket (tests, no IPv6 loopback) is a set of listeners.
  LoopbackListeners(storage::beneath::OwnedFd ipv4_socket, storage::beneath::OwnedFd ipv6_socket = {})  // NOLINT
      : ipv4(std::move(ipv4_socket)), ipv6(std::move(ipv6_socket)) {}
  storage::beneath::OwnedFd ipv4;
  storage::beneath::OwnedFd ipv6;  // not valid: IPv4 only
};

// Stops the loopback server at once: it stops accepting and drops open connections.
class ServerHandle {
 public:
  void stop() const { stop_.cancel(); }
  const platform::runtime::CancellationToken& token() const { return stop_; }

 private:
  platform::runtime::CancellationToken stop_;
};

using Ready = platform::runtime::oneshot::Sender<std::monostate>;

// Serves the administration on the prepared loopback listeners until `handle` stops it, then
// ends without error. `ready` is completed once the server is about to accept.
platform::runtime::Task<std::expected<void, std::string>> serve_local(std::shared_ptr<Administration> administration,
                                                                      LoopbackListeners listeners,
                                                                      ServerHandle handle, Ready ready);

// How long the other listener gets to stop once one of them has ended.
inline constexpr auto LISTENER_STOP_DEADLINE = std::chrono::seconds(5);

// The whole server run: reads the saved LAN choice from the administration directory (its
// error ends the start before readiness), builds the shared state from `inputs` and runs it
// (below).
platform::runtime::Task<std::expected<void, std::string>> serve(AdministrationInputs inputs,
                                                                LoopbackListeners listeners,
                                                                ServerHandle handle, Ready ready);

// Runs the loopback server and the LAN actor side by side until one ends, then gives the
// other up to 5 seconds to stop. The home-network and account-linking watchers run beside
// them; a watcher that ends stops the loopback server and ends the run with its error. The
// state's shutdown token is cancelled when this ends, so live streams and long requests end
// with it.
platform::runtime::Task<std::expected<void, std::string>> run_administration(
    std::shared_ptr<Administration> administration, LoopbackListeners listeners, ServerHandle handle,
    Ready ready);

}  // namespace vantorel_host::web_admin
