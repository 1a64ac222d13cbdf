#pragma once
// A throwaway self-signed certificate for a test server, made when it starts; no key is
// ever stored.

#include <expected>
#include <string>

#include "platform/secret.hpp"

namespace quic_peer {

struct SelfSignedCertificate {
  std::string certificate_pem;
  platform::SecretString private_key_pem;
};

// ECDSA P-256, valid for a day, for the DNS name given and for 127.0.0.1 and ::1. Fails
// with the TLS library's text.
std::expected<SelfSignedCertificate, std::string> self_signed_certificate(const std::string& dns_name);

}  // namespace quic_peer
