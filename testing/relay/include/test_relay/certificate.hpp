#pragma once
// The relay's TLS identity: a throwaway self-signed certificate made when a test relay
// starts. Relays are never checked against a trust anchor, so nothing else is needed.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "platform/secret.hpp"

namespace test_relay {

struct SelfSignedCertificate {
  std::string certificate_pem;
  platform::SecretString private_key_pem;
  std::vector<std::uint8_t> certificate_der;
};

// An Ed25519 certificate for the DNS name given, valid from an hour ago for a day, signed
// with its own key. The TLS library's text on failure.
std::expected<SelfSignedCertificate, std::string> make_self_signed_certificate(std::string_view dns_name);

}  // namespace test_relay
