#pragma once
// The relay's TLS server side: which of the client's protocols it selects, and the server
// settings that present its self-signed certificate.

#include <cstdint>
#include <string>
#include <vector>

#include "test_relay/certificate.hpp"
#include "veltra_proto/crypto/tls.hpp"

namespace test_relay {

// The one protocol the relay accepts; a client that does not offer it fails the TLS
// handshake with no_application_protocol.
enum class AlpnChoice : std::uint8_t { SessionBatchV1, SessionV2, SessionV2_169, SessionV2_168, Hq29Only };

std::vector<std::string> server_alpn_protocols(AlpnChoice choice);

veltra_proto::crypto::TlsServerSettings relay_tls_server_settings(const SelfSignedCertificate& certificate,
                                                                  AlpnChoice choice = AlpnChoice::SessionBatchV1);

}  // namespace test_relay
