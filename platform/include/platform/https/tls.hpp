#pragma once
// TLS over a connected non-blocking socket on the runtime's reactor (OpenSSL underneath,
// kept out of this header). The client side always verifies the server's certificate
// chain against the system's trust store (plus one optional extra anchor) and the name
// the caller asked for; nothing here turns verification off.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/bytes.hpp"
#include "platform/runtime/async_fd.hpp"
#include "platform/runtime/task.hpp"

namespace platform::https {

enum class TlsError : std::uint8_t {
  ContextUnavailable,   // the library could not set up its context or load the trust anchors
  CertificateUntrusted, // the chain does not lead to a trusted anchor (or has expired)
  HostNameMismatch,     // the certificate does not name the host that was asked for
  HandshakeFailed,      // any other handshake failure
  ConnectionFailed,     // the socket failed or the peer broke the TLS stream
};

std::string_view to_string(TlsError error);

// The trust and verification settings of every client connection.
class TlsClientContext {
 public:
  // The system's trust store and, when given, the PEM certificates of `extra_anchor` as
  // further trust anchors.
  static std::expected<TlsClientContext, TlsError> create(const std::optional<std::filesystem::path>& extra_anchor);

  struct State;
  const std::shared_ptr<State>& state() const { return state_; }

 private:
  explicit TlsClientContext(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

// A server's certificate chain and key (PEM). With `application_protocol`, the server
// answers ALPN with that protocol and refuses a client that offers ALPN without it
// (RFC 7301, section 3.2); a client without ALPN is served as before.
class TlsServerContext {
 public:
  static std::expected<TlsServerContext, TlsError> create(
      std::string_view certificate_chain_pem, std::string_view private_key_pem,
      std::optional<std::string_view> application_protocol = std::nullopt);

  struct State;
  const std::shared_ptr<State>& state() const { return state_; }

 private:
  explicit TlsServerContext(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

class TlsStream {
 public:
  // Runs the client handshake on `socket`, asking for `host` (a DNS name, sent as SNI, or
  // an IP address literal) and verifying that the certificate names it.
  static runtime::Task<std::expected<TlsStream, TlsError>> connect(runtime::AsyncFd socket,
                                                                   const TlsClientContext& context,
                                                                   std::string host);
  // Runs the server handshake on an accepted socket.
  static runtime::Task<std::expected<TlsStream, TlsError>> accept(runtime::AsyncFd socket,
                                                                  const TlsServerContext& context);

  TlsStream(TlsStream&&) noexcept;
  TlsStream& operator=(TlsStream&&) noexcept;
  ~TlsStream();

  // Up to buffer.size() bytes; 0 once the peer closed the stream (cleanly or not).
  runtime::Task<std::expected<std::size_t, TlsError>> read(MutableByteView buffer);
  runtime::Task<std::expected<void, TlsError>> write_all(ByteView bytes);
  // Sends the closing alert without waiting for the peer's.
  void close_notify() noexcept;

 private:
  struct Connection;
  explicit TlsStream(std::unique_ptr<Connection> connection);
  std::unique_ptr<Connection> connection_;
};

}  // namespace platform::https
