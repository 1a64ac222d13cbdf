#pragma once
// Endpoint configurations for test peers: a server with a self-signed certificate, and a
// client that accepts any certificate (test servers, ours and the independent one, are
// self-signed). Each lists the ALPN protocols it offers, most preferred first; an empty TLS
// priority keeps the stack's default.

#include <expected>
#include <memory>
#include <string>
#include <vector>

#include "quic_peer/certificate.hpp"
#include "veltra_proto/config/client_config.hpp"
#include "veltra_proto/config/server_config.hpp"
#include "veltra_proto/config/transport_config.hpp"

namespace quic_peer {

// The protocol of our own test server: bidirectional streams echo, unidirectional ones are
// read and dropped.
inline constexpr const char* ALPN_ECHO = "quic-echo";
// HTTP/3, the only protocol the independent example programs speak.
inline constexpr const char* ALPN_H3 = "h3";

std::expected<std::shared_ptr<const veltra_proto::ServerConfig>, std::string> server_config(
    const SelfSignedCertificate& certificate, std::vector<std::string> alpn,
    std::shared_ptr<const veltra_proto::TransportConfig> transport = nullptr, std::string tls_priority = {});

std::expected<veltra_proto::ClientConfig, std::string> client_config(
    std::vector<std::string> alpn, std::shared_ptr<const veltra_proto::TransportConfig> transport = nullptr,
    std::string tls_priority = {});

// A TLS priority string that allows TLS_AES_128_GCM_SHA256 only, for measurements that must
// compare stacks on one cipher suite.
inline constexpr const char* TLS_PRIORITY_AES_128_GCM =
    "NORMAL:-VERS-ALL:+VERS-TLS1.3:%DISABLE_TLS13_COMPAT_MODE:-CIPHER-ALL:+AES-128-GCM";

}  // namespace quic_peer
