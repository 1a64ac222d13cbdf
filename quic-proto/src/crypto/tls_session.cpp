// A QUIC TLS session over GnuTLS's QUIC interface: handshake messages travel through
// callbacks instead of TLS records, secrets come out per encryption level, and alerts are
// reported instead of sent (RFC 9001 §4).

#include <gnutls/gnutls.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>

#include "handshake_scanner.hpp"
#include "platform/log.hpp"
#include "tls_context.hpp"
#include "veltra_proto/crypto/initial.hpp"

namespace veltra_proto::crypto {
namespace {

constexpr std::string_view LOG_TARGET = "veltra_proto::crypto";

// RFC 9001 §8.2; drafts up to 32 used a codepoint from the private range.
constexpr unsigned int TRANSPORT_PARAMETERS_EXTENSION_V1 = 0x39;
constexpr unsigned int TRANSPORT_PARAMETERS_EXTENSION_DRAFT = 0xffa5;
constexpr std::uint8_t ALERT_UNEXPECTED_MESSAGE = 10;
constexpr std::uint8_t ALERT_NO_APPLICATION_PROTOCOL = 120;

constexpr std::size_t INITIAL = GNUTLS_ENCRYPTION_LEVEL_INITIAL;
constexpr std::size_t HANDSHAKE = GNUTLS_ENCRYPTION_LEVEL_HANDSHAKE;
constexpr std::size_t APPLICATION = GNUTLS_ENCRYPTION_LEVEL_APPLICATION;
constexpr std::size_t LEVELS = 4;

std::optional<CipherSuite> suite_of(gnutls_cipher_algorithm_t cipher) {
  switch (cipher) {
    case GNUTLS_CIPHER_AES_128_GCM: return CipherSuite::Aes128GcmSha256;
    case GNUTLS_CIPHER_AES_256_GCM: return CipherSuite::Aes256GcmSha384;
    case GNUTLS_CIPHER_CHACHA20_POLY1305: return CipherSuite::ChaCha20Poly1305Sha256;
    default: return std::nullopt;
  }
}

// No record layer runs: the handshake reads only what gnutls_handshake_write queued, so an
// empty pull means "wait", and nothing may ever be pushed.
ssize_t pull_nothing(gnutls_transport_ptr_t, void*, std::size_t) {
  errno = EAGAIN;
  return -1;
}
ssize_t push_nothing(gnutls_transport_ptr_t, const void*, std::size_t) {
  errno = EIO;
  return -1;
}
int pull_timeout_nothing(gnutls_transport_ptr_t, unsigned int) { return 0; }

class TlsSession final : public Session {
 public:
  TlsSession(std::shared_ptr<const void> owner, const TlsContext& context, TlsVersion version,
             std::string_view server_name, std::vector<std::uint8_t> local_params)
      : owner_(std::move(owner)),
        context_(context),
        version_(version),
        server_name_(server_name),
        local_params_(std::move(local_params)) {}

  ~TlsSession() override {
    if (session_ != nullptr) gnutls_deinit(session_);
  }

  TlsSession(const TlsSession&) = delete;
  TlsSession& operator=(const TlsSession&) = delete;

  // Sets up the GnuTLS session; a client also produces its ClientHello.
  void start() {
    const bool client = context_.side == Side::Client;
    unsigned int flags = (client ? GNUTLS_CLIENT : GNUTLS_SERVER) | GNUTLS_NO_END_OF_EARLY_DATA | GNUTLS_NO_TICKETS;
    check(gnutls_init(&session_, flags), "init");
    gnutls_session_set_ptr(session_, this);
    check(gnutls_priority_set(session_, context_.priority), "priority");
    check(gnutls_credentials_set(session_, GNUTLS_CRD_CERTIFICATE, context_.credentials), "credentials");
    gnutls_handshake_set_read_function(session_, &TlsSession::on_message);
    gnutls_handshake_set_secret_function(session_, &TlsSession::on_secret);
    gnutls_alert_set_read_function(session_, &TlsSession::on_alert);
    gnutls_handshake_set_hook_function(session_, GNUTLS_HANDSHAKE_ANY, GNUTLS_HOOK_POST, &TlsSession::on_hook);
    gnutls_transport_set_pull_function(session_, pull_nothing);
    gnutls_transport_set_push_function(session_, push_nothing);
    gnutls_transport_set_pull_timeout_function(session_, pull_timeout_nothing);
    unsigned int codepoint =
        version_ == TlsVersion::V1 ? TRANSPORT_PARAMETERS_EXTENSION_V1 : TRANSPORT_PARAMETERS_EXTENSION_DRAFT;
    check(gnutls_session_ext_register(session_, "quic_transport_parameters", codepoint, GNUTLS_EXT_TLS,
                                      &TlsSession::on_peer_params, &TlsSession::on_send_params, nullptr, nullptr,
                                      nullptr, GNUTLS_EXT_FLAG_TLS | GNUTLS_EXT_FLAG_CLIENT_HELLO | GNUTLS_EXT_FLAG_EE),
          "extension");
    if (!context_.alpn_protocols.empty()) {
      std::vector<gnutls_datum_t> protocols;
      for (const auto& p : context_.alpn_protocols) {
        protocols.push_back({reinterpret_cast<unsigned char*>(const_cast<char*>(p.data())),
                             static_cast<unsigned int>(p.size())});
      }
      check(gnutls_alpn_set_protocols(session_, protocols.data(), static_cast<unsigned int>(protocols.size()),
                                      GNUTLS_ALPN_MANDATORY),
            "alpn");
    }
    if (client) {
      // SNI carries DNS names only (RFC 6066 §3); addresses are still checked against the chain.
      if (!is_ip_address(server_name_)) {
        check(gnutls_server_name_set(session_, GNUTLS_NAME_DNS, server_name_.data(), server_name_.size()), "sni");
      }
      if (!context_.verifier) gnutls_session_set_verify_cert(session_, server_name_.c_str(), 0);
      int rc = gnutls_handshake(session_);
      if (rc < 0 && gnutls_error_is_fatal(rc)) check(rc, "client hello");
    } else if (context_.verifier) {
      gnutls_certificate_server_set_request(session_, GNUTLS_CERT_REQUIRE);
    }
  }

  Keys initial_keys(const ConnectionId& dst_cid, Side side) const override {
    return crypto::initial_keys(version_, dst_cid, side);
  }

  std::optional<HandshakeData> handshake_data() const override {
    if (!got_handshake_data_) return std::nullopt;
    HandshakeData data;
    gnutls_datum_t protocol;
    if (gnutls_alpn_get_selected_protocol(session_, &protocol) == 0) {
      data.protocol = std::vector<std::uint8_t>(protocol.data, protocol.data + protocol.size);
    }
    if (context_.side == Side::Server) {
      data.server_name = requested_name();
      data.offered_protocols = offered_protocols_;
    }
    return data;
  }

  std::optional<std::vector<platform::Bytes>> peer_identity() const override {
    auto chain = peer_chain();
    if (chain.empty()) return std::nullopt;
    return chain;
  }

  // 0-RTT stays off: sessions never resume, so no early keys exist.
  std::optional<ZeroRttCrypto> early_crypto() const override { return std::nullopt; }
  std::optional<bool> early_data_accepted() const override {
    if (context_.side == Side::Server) return std::nullopt;
    return false;
  }

  bool is_handshaking() const override { return !handshake_complete_; }

  std::expected<bool, TransportError> read_handshake(ByteView data) override {
    // The level the peer's bytes come from, as the connection expects them.
    std::size_t level = handshake_complete_ ? APPLICATION : handshake_read_ready_ ? HANDSHAKE : INITIAL;
    if (!scanners_[level].accept(data)) {
      return std::unexpected(TransportError{transport_error::Code::crypto(ALERT_UNEXPECTED_MESSAGE), std::nullopt,
                                            gnutls_strerror(GNUTLS_E_UNEXPECTED_HANDSHAKE_PACKET)});
    }
    int rc = gnutls_handshake_write(session_, static_cast<gnutls_record_encryption_level_t>(level), data.data(),
                                    data.size());
    if (rc < 0 && gnutls_error_is_fatal(rc)) return std::unexpected(failure(rc));
    if (!handshake_complete_) {
      rc = gnutls_handshake(session_);
      if (rc == 0) {
        handshake_complete_ = true;
      } else if (gnutls_error_is_fatal(rc)) {
        return std::unexpected(failure(rc));
      }
      if (auto refused = check_alpn(); !refused) return std::unexpected(refused.error());
    }
    if (got_handshake_data_) return false;
    gnutls_datum_t protocol;
    bool ready = gnutls_alpn_get_selected_protocol(session_, &protocol) == 0 || handshake_complete_ ||
                 (context_.side == Side::Server && requested_name());
    got_handshake_data_ = ready;
    return ready;
  }

  std::expected<std::optional<TransportParameters>, TransportError> transport_parameters() const override {
    if (!peer_params_) return std::optional<TransportParameters>();
    auto params = TransportParameters::read(context_.side, *peer_params_);
    if (!params) return std::unexpected(to_transport_error(params.error()));
    return std::optional<TransportParameters>(std::move(*params));
  }

  std::optional<Keys> write_handshake(std::vector<std::uint8_t>& out) override {
    auto& pending = outgoing_[write_level_];
    out.insert(out.end(), pending.begin(), pending.end());
    pending.clear();
    std::size_t next = write_level_ == INITIAL ? HANDSHAKE : write_level_ == HANDSHAKE ? APPLICATION : LEVELS;
    if (next == LEVELS || !read_secrets_[next] || !write_secrets_[next] || !suite_) return std::nullopt;
    Keys keys = keys_from_secrets(*suite_, write_secrets_[next]->expose(), read_secrets_[next]->expose());
    if (next == APPLICATION) {
      next_secrets_ = NextSecrets{*suite_, std::move(*write_secrets_[next]), std::move(*read_secrets_[next])};
    }
    read_secrets_[next].reset();
    write_secrets_[next].reset();
    write_level_ = next;
    return keys;
  }

  std::optional<KeyPair<std::unique_ptr<PacketKey>>> next_1rtt_keys() override {
    if (!next_secrets_) return std::nullopt;
    NextSecrets& s = *next_secrets_;
    s.local = next_secret(s.suite, s.local.expose());
    s.remote = next_secret(s.suite, s.remote.expose());
    return KeyPair<std::unique_ptr<PacketKey>>{packet_key_from_secret(s.suite, s.local.expose()),
                                               packet_key_from_secret(s.suite, s.remote.expose())};
  }

  bool is_valid_retry(const ConnectionId& orig_dst_cid, ByteView header, ByteView payload) const override {
    return crypto::is_valid_retry(version_, orig_dst_cid, header, payload);
  }

  std::expected<void, ExportKeyingMaterialError> export_keying_material(MutableByteView out, ByteView label,
                                                                      ByteView context) const override {
    // GnuTLS answers from an all-zero secret until the exporter secret exists; it is
    // derived with the application traffic secrets (RFC 8446 §7.1).
    if (out.empty() || !application_secrets_) return std::unexpected(ExportKeyingMaterialError{});
    int rc = gnutls_prf_rfc5705(session_, label.size(), reinterpret_cast<const char*>(label.data()), context.size(),
                                reinterpret_cast<const char*>(context.data()), out.size(),
                                reinterpret_cast<char*>(out.data()));
    if (rc < 0) return std::unexpected(ExportKeyingMaterialError{});
    return {};
  }

  // The chain check of a configured verifier.
  int verify_peer() const {
    auto chain = peer_chain();
    if (chain.empty() || !context_.verifier) return -1;
    std::string_view name = context_.side == Side::Client ? std::string_view(server_name_) : std::string_view();
    return context_.verifier(chain, name) ? 0 : -1;
  }

 private:
  struct NextSecrets {
    CipherSuite suite;
    platform::SecretBytes local;
    platform::SecretBytes remote;
  };

  static TlsSession& of(gnutls_session_t session) { return *static_cast<TlsSession*>(gnutls_session_get_ptr(session)); }

  static void check(int rc, std::string_view step) {
    if (rc >= 0) return;
    // The configuration was accepted when it was built; a refusal now is a broken library.
    VLOG_ERROR(LOG_TARGET, "TLS session setup failed", {"step", step}, {"error", gnutls_strerror(rc)});
    std::abort();
  }

  static int on_message(gnutls_session_t session, gnutls_record_encryption_level_t level,
                        gnutls_handshake_description_t type, const void* data, std::size_t size) {
    // Without the compatibility mode no ChangeCipherSpec is produced; skip one regardless.
    auto index = static_cast<std::size_t>(level);
    if (type == GNUTLS_HANDSHAKE_CHANGE_CIPHER_SPEC || index >= LEVELS) return 0;
    auto& out = of(session).outgoing_[index];
    const auto* bytes = static_cast<const std::uint8_t*>(data);
    out.insert(out.end(), bytes, bytes + size);
    return 0;
  }

  static int on_secret(gnutls_session_t session, gnutls_record_encryption_level_t level, const void* read_secret,
                       const void* write_secret, std::size_t size) {
    TlsSession& self = of(session);
    if (level != HANDSHAKE && level != APPLICATION) return 0;  // no early data
    auto suite = suite_of(gnutls_cipher_get(session));
    if (!suite) return GNUTLS_E_UNKNOWN_CIPHER_SUITE;
    self.suite_ = suite;
    if (level == APPLICATION) self.application_secrets_ = true;
    if (read_secret != nullptr) {
      self.read_secrets_[level] = platform::SecretBytes(ByteView(static_cast<const std::uint8_t*>(read_secret), size));
      if (level == HANDSHAKE) self.handshake_read_ready_ = true;
    }
    if (write_secret != nullptr) {
      self.write_secrets_[level] =
          platform::SecretBytes(ByteView(static_cast<const std::uint8_t*>(write_secret), size));
    }
    return 0;
  }

  static int on_alert(gnutls_session_t session, gnutls_record_encryption_level_t, gnutls_alert_level_t,
                      gnutls_alert_description_t description) {
    of(session).alert_ = static_cast<std::uint8_t>(description);
    return 0;
  }

  // The peer's transport parameters come in its ClientHello or EncryptedExtensions, and
  // QUIC cannot run without them (RFC 9001 §8.2). GnuTLS parses EncryptedExtensions only
  // after its hook, so a client looks once a later message arrived.
  static int on_hook(gnutls_session_t session, unsigned int type, unsigned, unsigned int incoming,
                     const gnutls_datum_t* msg) {
    TlsSession& self = of(session);
    if (incoming != 0 && type == GNUTLS_HANDSHAKE_CLIENT_HELLO && msg != nullptr) {
      // Kept whole for the server's owner, which may record what a client offered.
      gnutls_ext_raw_parse(&self, &TlsSession::on_client_hello_extension, msg, GNUTLS_EXT_RAW_FLAG_TLS_CLIENT_HELLO);
    }
    if (incoming == 0 || self.peer_params_) return 0;
    bool before_params = self.context_.side == Side::Client &&
                         (type == GNUTLS_HANDSHAKE_SERVER_HELLO || type == GNUTLS_HANDSHAKE_HELLO_RETRY_REQUEST ||
                          type == GNUTLS_HANDSHAKE_ENCRYPTED_EXTENSIONS);
    return before_params ? 0 : GNUTLS_E_MISSING_EXTENSION;
  }

  // The ALPN extension (RFC 7301 section 3.1): a 2-byte list length, then names of 1 to 255
  // bytes, each after its 1-byte length. A malformed list is left to the TLS library.
  static int on_client_hello_extension(void* ctx, unsigned int type, const unsigned char* data, unsigned int size) {
    constexpr unsigned int ALPN_EXTENSION = 16;
    if (type != ALPN_EXTENSION || size < 2) return 0;
    auto& offered = static_cast<TlsSession*>(ctx)->offered_protocols_;
    offered.clear();
    std::size_t end = std::min<std::size_t>(size, 2 + (std::size_t{data[0]} << 8 | data[1]));
    for (std::size_t at = 2; at < end;) {
      std::size_t length = data[at];
      if (length == 0 || at + 1 + length > end) break;
      offered.emplace_back(data + at + 1, data + at + 1 + length);
      at += 1 + length;
    }
    return 0;
  }

  static int on_peer_params(gnutls_session_t session, const unsigned char* data, std::size_t size) {
    of(session).peer_params_ = std::vector<std::uint8_t>(data, data + size);
    return 0;
  }

  static int on_send_params(gnutls_session_t session, gnutls_buffer_t out) {
    const auto& params = of(session).local_params_;
    int rc = gnutls_buffer_append_data(out, params.data(), params.size());
    return rc < 0 ? rc : static_cast<int>(params.size());
  }

  // A fatal error reaches the alert hook only once GnuTLS is asked to send the alert.
  TransportError failure(int rc) {
    alert_.reset();
    gnutls_alert_send_appropriate(session_, rc);
    if (alert_) return {transport_error::Code::crypto(*alert_), std::nullopt, gnutls_strerror(rc)};
    return TransportError::PROTOCOL_VIOLATION(std::string("TLS error: ") + gnutls_strerror(rc));
  }

  // RFC 9001 §8.1: with protocols configured, a handshake that settles none fails: the
  // server once it has read the ClientHello (GnuTLS lets a client without the extension
  // through), the client once the handshake is done.
  std::expected<void, TransportError> check_alpn() const {
    if (context_.alpn_protocols.empty()) return {};
    bool settled = context_.side == Side::Client ? handshake_complete_ : handshake_read_ready_;
    if (!settled) return {};
    gnutls_datum_t protocol;
    if (gnutls_alpn_get_selected_protocol(session_, &protocol) == 0) return {};
    return std::unexpected(TransportError{transport_error::Code::crypto(ALERT_NO_APPLICATION_PROTOCOL), std::nullopt,
                                          "no application protocol negotiated"});
  }

  std::optional<std::string> requested_name() const {
    char name[256];
    std::size_t len = sizeof name;
    unsigned int type = 0;
    if (gnutls_server_name_get(session_, name, &len, &type, 0) != 0 || type != GNUTLS_NAME_DNS) return std::nullopt;
    return std::string(name, len);
  }

  std::vector<platform::Bytes> peer_chain() const {
    unsigned int count = 0;
    const gnutls_datum_t* certs = gnutls_certificate_get_peers(session_, &count);
    std::vector<platform::Bytes> chain;
    for (unsigned int i = 0; certs != nullptr && i < count; ++i) {
      chain.push_back(platform::Bytes::copy_from(ByteView(certs[i].data, certs[i].size)));
    }
    return chain;
  }

  std::shared_ptr<const void> owner_;
  const TlsContext& context_;
  TlsVersion version_;
  std::string server_name_;
  std::vector<std::uint8_t> local_params_;
  gnutls_session_t session_ = nullptr;

  std::optional<std::vector<std::uint8_t>> peer_params_;
  std::vector<std::vector<std::uint8_t>> offered_protocols_;
  std::optional<std::uint8_t> alert_;
  bool got_handshake_data_ = false;
  bool handshake_complete_ = false;
  bool handshake_read_ready_ = false;
  bool application_secrets_ = false;
  std::array<std::vector<std::uint8_t>, LEVELS> outgoing_;
  std::array<HandshakeScanner, LEVELS> scanners_;
  std::array<std::optional<platform::SecretBytes>, LEVELS> read_secrets_;
  std::array<std::optional<platform::SecretBytes>, LEVELS> write_secrets_;
  std::size_t write_level_ = INITIAL;
  std::optional<CipherSuite> suite_;
  std::optional<NextSecrets> next_secrets_;
};

}  // namespace

int verify_peer_certificate(gnutls_session_t session) {
  return static_cast<const TlsSession*>(gnutls_session_get_ptr(session))->verify_peer();
}

std::unique_ptr<Session> start_tls_session(std::shared_ptr<const void> owner, const TlsContext& context,
                                           TlsVersion version, std::string_view server_name,
                                           std::vector<std::uint8_t> local_params) {
  auto session = std::make_unique<TlsSession>(std::move(owner), context, version, server_name, std::move(local_params));
  session->start();
  return session;
}

}  // namespace veltra_proto::crypto
