#pragma once
// The LAN listener's self-signed certificate: an ECDSA P-256 key, names "localhost",
// 127.0.0.1 and the LAN address, valid from 1975 to 4096, pinned by the SHA-256 of its DER.

#include <expected>
#include <string>

#include "platform/net/ip.hpp"

namespace vantorel_host::web_admin::certificate {

struct Generated {
  std::string certificate_pem;
  std::string key_pem;  // PKCS#8
  std::string certificate_sha256;  // 64 lower-case hexadecimal digits
};

std::expected<Generated, std::string> generate(const platform::net::IpAddr& address);
// The fingerprint of a PEM certificate; none when it does not parse.
std::expected<std::string, std::string> fingerprint(const std::string& certificate_pem);

}  // namespace vantorel_host::web_admin::certificate
