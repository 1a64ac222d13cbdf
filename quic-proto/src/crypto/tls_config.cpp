// The shared TLS configurations and the QUIC configurations that start sessions.

#include <arpa/inet.h>
#include <gnutls/gnutls.h>

#include <algorithm>
#include <cctype>

#include "tls_context.hpp"
#include "veltra_proto/crypto/initial.hpp"

namespace veltra_proto::crypto {
namespace {

std::string tls_error(std::string_view what, int code) { return std::string(what) + ": " + gnutls_strerror(code); }

gnutls_datum_t datum(std::string_view text) {
  return {reinterpret_cast<unsigned char*>(const_cast<char*>(text.data())), static_cast<unsigned int>(text.size())};
}

std::expected<std::unique_ptr<TlsContext>, std::string> make_context(Side side, const std::string& priority,
                                                                     std::vector<std::string> alpn) {
  auto context = std::make_unique<TlsContext>();
  context->side = side;
  context->alpn_protocols = std::move(alpn);
  if (int rc = gnutls_certificate_allocate_credentials(&context->credentials); rc < 0) {
    return std::unexpected(tls_error("credentials", rc));
  }
  const char* error_at = nullptr;
  if (int rc = gnutls_priority_init(&context->priority, priority.c_str(), &error_at); rc < 0) {
    return std::unexpected(tls_error("priority", rc));
  }
  return context;
}

std::expected<void, std::string> set_key_pair(TlsContext& context, const std::string& chain_pem,
                                              const platform::SecretString& key_pem) {
  gnutls_datum_t chain = datum(chain_pem);
  gnutls_datum_t key = datum(key_pem.expose());
  if (int rc = gnutls_certificate_set_x509_key_mem(context.credentials, &chain, &key, GNUTLS_X509_FMT_PEM); rc < 0) {
    return std::unexpected(tls_error("certificate", rc));
  }
  return {};
}

bool offers_aes128_gcm(gnutls_priority_t priority) {
  const unsigned int* list = nullptr;
  int count = gnutls_priority_cipher_list(priority, &list);
  for (int i = 0; i < count; ++i) {
    if (list[i] == GNUTLS_CIPHER_AES_128_GCM) return true;
  }
  return false;
}

bool is_dns_name(std::string_view name) {
  if (!name.empty() && name.back() == '.') name.remove_suffix(1);
  if (name.empty() || name.size() > 253) return false;
  std::size_t start = 0;
  while (start <= name.size()) {
    std::size_t end = name.find('.', start);
    if (end == std::string_view::npos) end = name.size();
    std::string_view label = name.substr(start, end - start);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
    for (char c : label) {
      if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '_') return false;
    }
    start = end + 1;
  }
  // An all-numeric last label would be an IPv4 address written badly.
  std::string_view last = name.substr(name.rfind('.') == std::string_view::npos ? 0 : name.rfind('.') + 1);
  return !std::all_of(last.begin(), last.end(), [](char c) { return std::isdigit(static_cast<unsigned char>(c)); });
}

}  // namespace

bool is_ip_address(std::string_view name) {
  std::string text(name);
  in_addr v4;
  in6_addr v6;
  return inet_pton(AF_INET, text.c_str(), &v4) == 1 || inet_pton(AF_INET6, text.c_str(), &v6) == 1;
}

bool is_valid_server_name(std::string_view name) { return is_ip_address(name) || is_dns_name(name); }

std::ostream& operator<<(std::ostream& out, NoInitialCipherSuite error) {
  return out << "NoInitialCipherSuite { specific: " << (error.specific ? "true" : "false") << " }";
}

TlsClientConfig::TlsClientConfig(std::unique_ptr<TlsContext> context) : context_(std::move(context)) {}
TlsClientConfig::~TlsClientConfig() = default;
TlsServerConfig::TlsServerConfig(std::unique_ptr<TlsContext> context) : context_(std::move(context)) {}
TlsServerConfig::~TlsServerConfig() = default;

std::expected<std::shared_ptr<const TlsClientConfig>, std::string> TlsClientConfig::build(TlsClientSettings settings) {
  auto context = make_context(Side::Client, settings.priority, std::move(settings.alpn_protocols));
  if (!context) return std::unexpected(context.error());
  TlsContext& c = **context;
  if (!settings.trust_anchors_pem.empty()) {
    gnutls_datum_t anchors = datum(settings.trust_anchors_pem);
    int rc = gnutls_certificate_set_x509_trust_mem(c.credentials, &anchors, GNUTLS_X509_FMT_PEM);
    if (rc <= 0) return std::unexpected(tls_error("trust anchors", rc < 0 ? rc : GNUTLS_E_NO_CERTIFICATE_FOUND));
  } else if (!settings.verifier) {
    if (int rc = gnutls_certificate_set_x509_system_trust(c.credentials); rc < 0) {
      return std::unexpected(tls_error("system trust", rc));
    }
  }
  if (!settings.certificate_chain_pem.empty()) {
    if (auto set = set_key_pair(c, settings.certificate_chain_pem, settings.private_key_pem); !set) {
      return std::unexpected(set.error());
    }
  }
  if (settings.verifier) {
    c.verifier = std::move(settings.verifier);
    gnutls_certificate_set_verify_function(c.credentials, verify_peer_certificate);
  }
  return std::shared_ptr<const TlsClientConfig>(new TlsClientConfig(std::move(*context)));
}

std::expected<std::shared_ptr<const TlsServerConfig>, std::string> TlsServerConfig::build(TlsServerSettings settings) {
  auto context = make_context(Side::Server, settings.priority, std::move(settings.alpn_protocols));
  if (!context) return std::unexpected(context.error());
  TlsContext& c = **context;
  if (auto set = set_key_pair(c, settings.certificate_chain_pem, settings.private_key_pem); !set) {
    return std::unexpected(set.error());
  }
  if (settings.client_verifier) {
    c.verifier = std::move(settings.client_verifier);
    gnutls_certificate_set_verify_function(c.credentials, verify_peer_certificate);
  }
  return std::shared_ptr<const TlsServerConfig>(new TlsServerConfig(std::move(*context)));
}

std::expected<std::shared_ptr<QuicClientConfig>, NoInitialCipherSuite> QuicClientConfig::try_from(
    std::shared_ptr<const TlsClientConfig> tls) {
  if (!offers_aes128_gcm(tls->context().priority)) return std::unexpected(NoInitialCipherSuite{false});
  return std::shared_ptr<QuicClientConfig>(new QuicClientConfig(std::move(tls), CipherSuite::Aes128GcmSha256));
}

std::expected<std::unique_ptr<Session>, ConnectError> QuicClientConfig::start_session(
    std::uint32_t version, std::string_view server_name, const TransportParameters& params) const {
  auto tls_version = tls_version_for(version);
  if (!tls_version) return std::unexpected(ConnectError{ConnectError::Kind::UnsupportedVersion, {}});
  if (!is_valid_server_name(server_name)) {
    return std::unexpected(ConnectError::invalid_server_name(std::string(server_name)));
  }
  std::vector<std::uint8_t> encoded;
  params.write(encoded);
  return start_tls_session(tls_, tls_->context(), *tls_version, server_name, std::move(encoded));
}

std::expected<std::shared_ptr<QuicServerConfig>, NoInitialCipherSuite> QuicServerConfig::try_from(
    std::shared_ptr<const TlsServerConfig> tls) {
  if (!offers_aes128_gcm(tls->context().priority)) return std::unexpected(NoInitialCipherSuite{false});
  return std::shared_ptr<QuicServerConfig>(new QuicServerConfig(std::move(tls)));
}

std::optional<Keys> QuicServerConfig::initial_keys(std::uint32_t version, const ConnectionId& dst_cid) const {
  auto tls_version = tls_version_for(version);
  if (!tls_version) return std::nullopt;
  return crypto::initial_keys(*tls_version, dst_cid, Side::Server);
}

std::optional<std::array<std::uint8_t, 16>> QuicServerConfig::retry_tag(std::uint32_t version,
                                                                        const ConnectionId& orig_dst_cid,
                                                                        ByteView packet) const {
  auto tls_version = tls_version_for(version);
  if (!tls_version) return std::nullopt;
  return retry_integrity_tag(*tls_version, orig_dst_cid, packet);
}

std::expected<std::unique_ptr<Session>, ConnectError> QuicServerConfig::start_session(
    std::uint32_t version, const TransportParameters& params) const {
  auto tls_version = tls_version_for(version);
  if (!tls_version) return std::unexpected(ConnectError{ConnectError::Kind::UnsupportedVersion, {}});
  std::vector<std::uint8_t> encoded;
  params.write(encoded);
  return start_tls_session(tls_, tls_->context(), *tls_version, {}, std::move(encoded));
}

}  // namespace veltra_proto::crypto
