#pragma once
// Accepting and serving administration connections over plain TCP. Each accepted peer must be
// permitted and find a free connection permit of its kind, or it is dropped without an
// answer; it then has the first-request deadline to deliver a complete request head, and
// gets one answer before the connection closes.

#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "platform/https/tls.hpp"
#include "platform/net/ip.hpp"
#include "platform/runtime/async_fd.hpp"
#include "platform/runtime/cancellation.hpp"
#include "platform/runtime/semaphore.hpp"
#include "platform/runtime/task.hpp"
#include "web_admin/administration.hpp"
#include "web_admin/http.hpp"
#include "web_admin/transport/stream.hpp"

namespace vantorel_host::web_admin::transport {

// The accept refusals; they end the connection and reach no client.
inline constexpr std::string_view SOURCE_REFUSED = "administration source address refused";
inline constexpr std::string_view CAPACITY_REACHED = "administration connection capacity reached";
inline constexpr std::string_view HEADER_DEADLINE = "administration request header deadline exceeded";

// Accepts until `stop` is cancelled (then ends without error, dropping open connections) or
// accepting fails.
// With `tls`, each connection first completes a TLS handshake (bounded by 10 s).
platform::runtime::Task<std::expected<void, std::string>> accept_loop(
    std::shared_ptr<Administration> administration, platform::runtime::AsyncFd& listener, CookieSecurity kind,
    platform::runtime::CancellationToken stop, std::optional<platform::https::TlsServerContext> tls = std::nullopt);

// One connection from acceptance (after the TLS handshake) to close; `permit` is its
// connection permit.
platform::runtime::Task<void> serve_connection(std::shared_ptr<Administration> administration,
                                               std::unique_ptr<ByteStream> connection, platform::net::SocketAddr peer,
                                               CookieSecurity kind, platform::runtime::SemaphorePermit permit);

}  // namespace vantorel_host::web_admin::transport
