/*
 * Turns a test's protocol choice into the TLS settings the relay serves with: the choice becomes a
 * one-entry ALPN list, and the self-signed certificate's PEM texts are copied in beside it. With a
 * single protocol on offer, a client that lacks it finds no common one.
 */
#include "test_relay/tls.hpp"

#include "relay_lib/transport/quic/session_protocols.hpp"

namespace test_relay {

std::vector<std::string> server_alpn_protocols(AlpnChoice choice) {
  namespace protocols = relay_lib::transport::quic;
  switch (choice) {
    case AlpnChoice::SessionBatchV1: return {std::string(protocols::SESSION_BATCH_V1)};
    case AlpnChoice::SessionV2: return {std::string(protocols::SESSION_V2)};
    case AlpnChoice::SessionV2_169: return {std::string(protocols::SESSION_V2_169)};
    case AlpnChoice::SessionV2_168: return {std::string(protocols::SESSION_V2_168)};
    case AlpnChoice::Hq29Only: return {std::string(protocols::HQ_29)};
  }
  // Reached only when the value matches no enumerator above; the list is then empty.
  return {};
}

veltra_proto::crypto::TlsServerSettings relay_tls_server_settings(const SelfSignedCertificate& certificate,
                                                                  AlpnChoice choice) {
  veltra_proto::crypto::TlsServerSettings settings;
  settings.alpn_protocols = server_alpn_protocols(choice);
  settings.certificate_chain_pem = certificate.certificate_pem;
  settings.private_key_pem = certificate.private_key_pem;
  return settings;
}

}  // namespace test_relay
