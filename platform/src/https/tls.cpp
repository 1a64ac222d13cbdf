/*
 * Runs TLS client and server connections with OpenSSL over non-blocking sockets, as coroutines. A
 * context is built once from trust anchors, or from a certificate chain and key, and each
 * connection then takes its own SSL object from it. Handshakes, reads and writes all go through
 * one loop, `drive`, which retries the OpenSSL call after waiting for the readiness it asked for.
 * Bytes reach the socket through a custom BIO that only borrows the descriptor. A failed read or
 * write marks the connection broken, and from then on no further TLS call is made on it.
 */
#include "platform/https/tls.hpp"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <utility>

namespace platform::https {

// The return after the switch serves a value outside the enumerators; leaving out a `default` lets
// the compiler warn when a new enumerator has no text.
std::string_view to_string(TlsError error) {
  switch (error) {
    case TlsError::ContextUnavailable:
      return "TLS context unavailable";
    case TlsError::CertificateUntrusted:
      return "server certificate is not trusted";
    case TlsError::HostNameMismatch:
      return "server certificate does not name the host";
    case TlsError::HandshakeFailed:
      return "TLS handshake failed";
    case TlsError::ConnectionFailed:
      return "TLS connection failed";
  }
  return "TLS connection failed";
}

namespace tls_detail {

// These deleters tie OpenSSL objects to `unique_ptr`, so each early return below releases what was
// built so far. The OpenSSL free functions accept null.
struct CtxDeleter {
  void operator()(SSL_CTX* context) const noexcept { SSL_CTX_free(context); }
};
struct SslDeleter {
  void operator()(SSL* ssl) const noexcept { SSL_free(ssl); }
};
struct BioDeleter {
  void operator()(BIO* bio) const noexcept { BIO_free(bio); }
};
struct X509Deleter {
  void operator()(X509* certificate) const noexcept { X509_free(certificate); }
};
struct PkeyDeleter {
  void operator()(EVP_PKEY* key) const noexcept { EVP_PKEY_free(key); }
};

using CtxPtr = std::unique_ptr<SSL_CTX, CtxDeleter>;

// TLS 1.2 at least; the closing alert is optional for the peer (answers are framed by
// HTTP, which finds a cut-off body on its own).
bool apply_common_settings(SSL_CTX* context) {
  if (SSL_CTX_set_min_proto_version(context, TLS1_2_VERSION) != 1) return false;
  // With renegotiation refused, a peer cannot start a new handshake inside an established TLS 1.2
  // connection.
  SSL_CTX_set_options(context, SSL_OP_IGNORE_UNEXPECTED_EOF | SSL_OP_NO_RENEGOTIATION);
  // Partial writes let SSL_write return once a record has gone out instead of holding on until the
  // whole buffer is sent, so callers must loop over the rest, as `write_all` does. The
  // moving-buffer mode drops OpenSSL's demand that a retried write use the same address.
  SSL_CTX_set_mode(context, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  return true;
}

enum class Step : std::uint8_t { Connect, Accept, Read, Write };

// A socket BIO that sends with MSG_NOSIGNAL: OpenSSL's own writes with write(), and a write
// to a connection the peer has reset raises SIGPIPE, which ends the whole process.
int nosignal_write(BIO* bio, const char* data, int size) {
  const int fd = static_cast<int>(reinterpret_cast<std::intptr_t>(BIO_get_data(bio)));
  // The one BIO serves both directions, so a flag left by an earlier call must go first. Otherwise
  // a reset during send could still look like "try again", and `drive` would wait instead of
  // failing.
  BIO_clear_retry_flags(bio);
  const ssize_t sent = ::send(fd, data, static_cast<std::size_t>(size), MSG_NOSIGNAL);
  // The retry flag is what makes SSL_get_error answer WANT_WRITE; an error without it counts as a
  // real failure.
  if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) BIO_set_retry_write(bio);
  return static_cast<int>(sent);
}

int nosignal_read(BIO* bio, char* data, int size) {
  const int fd = static_cast<int>(reinterpret_cast<std::intptr_t>(BIO_get_data(bio)));
  BIO_clear_retry_flags(bio);
  const ssize_t received = ::recv(fd, data, static_cast<std::size_t>(size), 0);
  if (received < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) BIO_set_retry_read(bio);
  return static_cast<int>(received);
}

// OpenSSL flushes the BIO during the handshake and takes 0 as a failure, so flush must report
// success. There is nothing to do for it, since `nosignal_write` buffers nothing.
long nosignal_ctrl(BIO*, int command, long, void*) { return command == BIO_CTRL_FLUSH ? 1 : 0; }

int nosignal_create(BIO* bio) {
  // BIO_read and BIO_write refuse a BIO that is not marked as initialised.
  BIO_set_init(bio, 1);
  return 1;
}

BIO_METHOD* nosignal_method() {
  // Built once, on first use, and shared by all connections for the life of the process.
  // Initialisation of a local static is thread-safe. A null result is kept too, so `attach_socket`
  // would then fail each time.
  static BIO_METHOD* const method = [] {
    BIO_METHOD* made = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK | BIO_TYPE_DESCRIPTOR,
                                    "socket without SIGPIPE");
    if (made == nullptr) return made;
    BIO_meth_set_write(made, nosignal_write);
    BIO_meth_set_read(made, nosignal_read);
    BIO_meth_set_ctrl(made, nosignal_ctrl);
    BIO_meth_set_create(made, nosignal_create);
    return made;
  }();
  return method;
}

// Gives the SSL object a BIO over the socket; false when OpenSSL could not make one.
bool attach_socket(SSL* ssl, int fd) {
  BIO_METHOD* method = nosignal_method();
  BIO* bio = method == nullptr ? nullptr : BIO_new(method);
  if (bio == nullptr) return false;
  // The descriptor number itself is stored in the pointer field, not an address: descriptor 7
  // becomes the pointer value 7, and the read and write callbacks cast it back. The BIO has no
  // destroy callback, so freeing it leaves the socket open for its owner to close.
  BIO_set_data(bio, reinterpret_cast<void*>(static_cast<std::intptr_t>(fd)));
  SSL_set_bio(ssl, bio, bio);  // one reference, used for both directions
  return true;
}

}  // namespace tls_detail

struct TlsClientContext::State {
  tls_detail::CtxPtr context;
};

struct TlsServerContext::State {
  tls_detail::CtxPtr context;
  std::string alpn_wire;  // the offered protocol in ALPN's wire form; empty without ALPN
};

namespace tls_detail {

// Picks the one protocol this server speaks from the client's list.
int select_application_protocol(SSL*, const unsigned char** out, unsigned char* out_length,
                                const unsigned char* in, unsigned int in_length, void* argument) {
  // `argument` is the raw state pointer registered in `TlsServerContext::create`, so the server
  // context must stay alive until the handshake is over. OpenSSL calls this only when the client
  // sends an ALPN list; a client without one still connects.
  const auto* state = static_cast<const TlsServerContext::State*>(argument);
  const auto* ours = reinterpret_cast<const unsigned char*>(state->alpn_wire.data());
  unsigned char* chosen = nullptr;
  const auto our_length = static_cast<unsigned int>(state->alpn_wire.size());
  const int found = SSL_select_next_proto(&chosen, out_length, ours, our_length, in, in_length);
  // On no overlap, SSL_select_next_proto still sets `chosen` to a fallback, so the return value
  // must be checked. The fatal alert ends the handshake.
  if (found != OPENSSL_NPN_NEGOTIATED) return SSL_TLSEXT_ERR_ALERT_FATAL;
  *out = chosen;
  return SSL_TLSEXT_ERR_OK;
}

}  // namespace tls_detail

std::expected<TlsClientContext, TlsError> TlsClientContext::create(
    const std::optional<std::filesystem::path>& extra_anchor) {
  tls_detail::CtxPtr context(SSL_CTX_new(TLS_client_method()));
  if (!context || !tls_detail::apply_common_settings(context.get())) return std::unexpected(TlsError::ContextUnavailable);
  // An OpenSSL client goes on with the handshake after a failed certificate check by default; this
  // setting makes that failure abort it.
  SSL_CTX_set_verify(context.get(), SSL_VERIFY_PEER, nullptr);
  if (SSL_CTX_set_default_verify_paths(context.get()) != 1) return std::unexpected(TlsError::ContextUnavailable);
  // The extra anchor adds to the system's default ones and does not replace them. A file that
  // cannot be loaded fails the whole creation.
  if (extra_anchor) {
    if (SSL_CTX_load_verify_file(context.get(), extra_anchor->c_str()) != 1) {
      ERR_clear_error();
      return std::unexpected(TlsError::ContextUnavailable);
    }
  }
  auto state = std::make_shared<State>();
  state->context = std::move(context);
  return TlsClientContext(std::move(state));
}

std::expected<TlsServerContext, TlsError> TlsServerContext::create(
    std::string_view certificate_chain_pem, std::string_view private_key_pem,
    std::optional<std::string_view> application_protocol) {
  using namespace tls_detail;
  CtxPtr context(SSL_CTX_new(TLS_server_method()));
  if (!context || !apply_common_settings(context.get())) return std::unexpected(TlsError::ContextUnavailable);
  // The memory BIO reads the caller's bytes in place without copying, so the view must stay valid
  // during this call.
  std::unique_ptr<BIO, BioDeleter> chain(
      BIO_new_mem_buf(certificate_chain_pem.data(), static_cast<int>(certificate_chain_pem.size())));
  // The first certificate in the PEM text must be the server's own; those after it are sent as the
  // rest of the chain.
  std::unique_ptr<X509, X509Deleter> leaf(PEM_read_bio_X509(chain.get(), nullptr, nullptr, nullptr));
  // SSL_CTX_use_certificate takes its own reference, so `leaf` still frees its one. The chain call
  // below instead takes over the pointer it is given.
  if (!leaf || SSL_CTX_use_certificate(context.get(), leaf.get()) != 1) {
    ERR_clear_error();
    return std::unexpected(TlsError::ContextUnavailable);
  }
  for (;;) {
    X509* next = PEM_read_bio_X509(chain.get(), nullptr, nullptr, nullptr);
    if (next == nullptr) break;
    if (SSL_CTX_add_extra_chain_cert(context.get(), next) != 1) {  // takes `next` on success
      X509_free(next);
      return std::unexpected(TlsError::ContextUnavailable);
    }
  }
  // The loop ends on a read that finds no further certificate, which leaves an error in the
  // thread's queue; it is cleared so that later calls are not blamed for it.
  ERR_clear_error();
  std::unique_ptr<BIO, BioDeleter> key_bio(
      BIO_new_mem_buf(private_key_pem.data(), static_cast<int>(private_key_pem.size())));
  std::unique_ptr<EVP_PKEY, PkeyDeleter> key(PEM_read_bio_PrivateKey(key_bio.get(), nullptr, nullptr, nullptr));
  // The certificate has to be set before this point, because the last check compares the key with
  // it.
  if (!key || SSL_CTX_use_PrivateKey(context.get(), key.get()) != 1 || SSL_CTX_check_private_key(context.get()) != 1) {
    ERR_clear_error();
    return std::unexpected(TlsError::ContextUnavailable);
  }
  auto state = std::make_shared<State>();
  if (application_protocol) {
    // The wire form gives the length in a single byte, hence 1 to 255. For "h2" the stored string
    // is the byte 2 followed by 'h' and '2', three bytes in all.
    if (application_protocol->empty() || application_protocol->size() > 255) {
      return std::unexpected(TlsError::ContextUnavailable);
    }
    state->alpn_wire.push_back(static_cast<char>(application_protocol->size()));
    state->alpn_wire += *application_protocol;
    // The state outlives the context that points at it: the context is its member.
    SSL_CTX_set_alpn_select_cb(context.get(), tls_detail::select_application_protocol, state.get());
  }
  state->context = std::move(context);
  return TlsServerContext(std::move(state));
}

// Members are destroyed in reverse order, so `ssl` and its BIO go before `socket` closes the
// descriptor they use. `broken` is set on the first failed read or write and never reset.
struct TlsStream::Connection {
  explicit Connection(runtime::AsyncFd adopted) : socket(std::move(adopted)) {}
  runtime::AsyncFd socket;
  std::unique_ptr<SSL, tls_detail::SslDeleter> ssl;
  bool broken = false;
};

namespace tls_detail {

struct StepOutcome {
  int result = 0;          // > 0: done (bytes for Read and Write)
  bool closed = false;     // Read: the peer closed the stream
  bool failed = false;
};

// Runs one OpenSSL call until it completes, waiting on the socket whenever the library
// asks for readiness.
runtime::Task<StepOutcome> drive(runtime::AsyncFd& socket, SSL* ssl, Step step, std::uint8_t* data,
                                 std::size_t size) {
  // OpenSSL takes lengths as int, so a larger buffer is cut to INT_MAX for one call, and callers
  // must go by the returned count. Read and Write need a size above zero, which `read` and
  // `write_all` see to.
  const int length = static_cast<int>(std::min<std::size_t>(size, INT_MAX));
  for (;;) {
    // SSL_get_error also looks at the thread's error queue, so an old entry could turn a plain
    // "want read" into a failure. Clearing sits inside the loop because other work may have run on
    // the thread while this coroutine waited.
    ERR_clear_error();
    int result = 0;
    switch (step) {
      case Step::Connect:
        result = SSL_connect(ssl);
        break;
      case Step::Accept:
        result = SSL_accept(ssl);
        break;
      case Step::Read:
        result = SSL_read(ssl, data, length);
        break;
      case Step::Write:
        result = SSL_write(ssl, data, length);
        break;
    }
    if (result > 0) co_return StepOutcome{.result = result};
    const int code = SSL_get_error(ssl, result);
    // The readiness wanted need not match the step: a handshake goes both ways, and a write may
    // first have to read. The retry repeats the call with the same data and length, as OpenSSL
    // requires.
    if (code == SSL_ERROR_WANT_READ) {
      co_await socket.ready(runtime::Interest::Readable);
      continue;
    }
    if (code == SSL_ERROR_WANT_WRITE) {
      co_await socket.ready(runtime::Interest::Writable);
      continue;
    }
    ERR_clear_error();
    // The end of the stream, with or without the peer's closing alert (HTTP framing finds a
    // cut-off answer); a reset or another socket error is a failure.
    if (step == Step::Read && code == SSL_ERROR_ZERO_RETURN) co_return StepOutcome{.closed = true};
    co_return StepOutcome{.failed = true};
  }
}

bool is_address_literal(const std::string& host) {
  // Sixteen bytes hold an IPv6 address, the larger of the two. "::1" counts as a literal, while
  // "[::1]" does not, so brackets must be removed before the host gets here.
  unsigned char buffer[16];
  return inet_pton(AF_INET, host.c_str(), buffer) == 1 || inet_pton(AF_INET6, host.c_str(), buffer) == 1;
}

}  // namespace tls_detail

TlsStream::TlsStream(std::unique_ptr<Connection> connection) : connection_(std::move(connection)) {}
TlsStream::TlsStream(TlsStream&&) noexcept = default;
TlsStream& TlsStream::operator=(TlsStream&&) noexcept = default;
TlsStream::~TlsStream() = default;

runtime::Task<std::expected<TlsStream, TlsError>> TlsStream::connect(runtime::AsyncFd socket,
                                                                     const TlsClientContext& context,
                                                                     std::string host) {
  auto connection = std::make_unique<Connection>(std::move(socket));
  connection->ssl.reset(SSL_new(context.state()->context.get()));
  SSL* ssl = connection->ssl.get();
  if (ssl == nullptr || !tls_detail::attach_socket(ssl, connection->socket.fd())) {
    co_return std::unexpected(TlsError::ContextUnavailable);
  }
  X509_VERIFY_PARAM* parameters = SSL_get0_param(ssl);
  // A wildcard must fill the whole label: "*.example.com" can still match, "w*.example.com"
  // cannot.
  X509_VERIFY_PARAM_set_hostflags(parameters, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  // An address is checked against the certificate's IP entries and sent without SNI, which carries
  // host names only. A name is used for both the check and SNI. All this must be set before the
  // handshake, which does the checking.
  if (tls_detail::is_address_literal(host)) {
    if (X509_VERIFY_PARAM_set1_ip_asc(parameters, host.c_str()) != 1) co_return std::unexpected(TlsError::ContextUnavailable);
  } else {
    if (SSL_set1_host(ssl, host.c_str()) != 1 || SSL_set_tlsext_host_name(ssl, host.c_str()) != 1) {
      co_return std::unexpected(TlsError::ContextUnavailable);
    }
  }
  const tls_detail::StepOutcome outcome =
      co_await tls_detail::drive(connection->socket, ssl, tls_detail::Step::Connect, nullptr, 0);
  if (outcome.failed) {
    // The verdict stays X509_V_OK when the handshake failed for some other reason, such as no
    // shared protocol version or a reset, so that case falls through to HandshakeFailed. The two
    // mismatch codes are tested first because they are also "not OK".
    const long verdict = SSL_get_verify_result(ssl);
    if (verdict == X509_V_ERR_HOSTNAME_MISMATCH || verdict == X509_V_ERR_IP_ADDRESS_MISMATCH) {
      co_return std::unexpected(TlsError::HostNameMismatch);
    }
    if (verdict != X509_V_OK) co_return std::unexpected(TlsError::CertificateUntrusted);
    co_return std::unexpected(TlsError::HandshakeFailed);
  }
  co_return TlsStream(std::move(connection));
}

runtime::Task<std::expected<TlsStream, TlsError>> TlsStream::accept(runtime::AsyncFd socket,
                                                                    const TlsServerContext& context) {
  auto connection = std::make_unique<Connection>(std::move(socket));
  connection->ssl.reset(SSL_new(context.state()->context.get()));
  SSL* ssl = connection->ssl.get();
  if (ssl == nullptr || !tls_detail::attach_socket(ssl, connection->socket.fd())) {
    co_return std::unexpected(TlsError::ContextUnavailable);
  }
  const tls_detail::StepOutcome outcome =
      co_await tls_detail::drive(connection->socket, ssl, tls_detail::Step::Accept, nullptr, 0);
  if (outcome.failed) co_return std::unexpected(TlsError::HandshakeFailed);
  co_return TlsStream(std::move(connection));
}

runtime::Task<std::expected<std::size_t, TlsError>> TlsStream::read(MutableByteView buffer) {
  if (connection_->broken) co_return std::unexpected(TlsError::ConnectionFailed);
  // An empty buffer gives 0, just as the end of the stream does below, so callers should pass room
  // for at least one byte if they take 0 as the end.
  if (buffer.empty()) co_return std::size_t{0};
  const tls_detail::StepOutcome outcome = co_await tls_detail::drive(
      connection_->socket, connection_->ssl.get(), tls_detail::Step::Read, buffer.data(), buffer.size());
  if (outcome.failed) {
    connection_->broken = true;
    co_return std::unexpected(TlsError::ConnectionFailed);
  }
  if (outcome.closed) co_return std::size_t{0};
  co_return static_cast<std::size_t>(outcome.result);
}

// Sends everything or fails; after an error the caller cannot tell how much went out. An empty
// view succeeds without touching the connection, even a broken one.
runtime::Task<std::expected<void, TlsError>> TlsStream::write_all(ByteView bytes) {
  std::size_t offset = 0;
  while (offset < bytes.size()) {
    if (connection_->broken) co_return std::unexpected(TlsError::ConnectionFailed);
    // SSL_write only reads the buffer; the call's signature is not const.
    auto* data = const_cast<std::uint8_t*>(bytes.data() + offset);
    const tls_detail::StepOutcome outcome = co_await tls_detail::drive(
        connection_->socket, connection_->ssl.get(), tls_detail::Step::Write, data, bytes.size() - offset);
    if (outcome.failed || outcome.result <= 0) {
      connection_->broken = true;
      co_return std::unexpected(TlsError::ConnectionFailed);
    }
    // One step covers at most one TLS record, up to 16384 bytes: 40000 bytes go out as 16384,
    // 16384 and 7232, with `offset` at 16384, 32768 and 40000.
    offset += static_cast<std::size_t>(outcome.result);
  }
  co_return std::expected<void, TlsError>();
}

void TlsStream::close_notify() noexcept {
  // The null test covers a stream that has been moved from. OpenSSL forbids SSL_shutdown after a
  // fatal error, hence the test of `broken`. The call does not wait for the peer's own alert, and
  // the socket stays open until the stream is destroyed.
  if (!connection_ || connection_->broken) return;
  ERR_clear_error();
  SSL_shutdown(connection_->ssl.get());  // best effort: a full socket buffer drops the alert
  ERR_clear_error();
}

}  // namespace platform::https
