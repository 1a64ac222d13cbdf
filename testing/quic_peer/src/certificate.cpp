#include "quic_peer/certificate.hpp"

#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <gnutls/x509.h>

#include <ctime>
#include <functional>
#include <memory>

namespace quic_peer {

namespace certificate_detail {

struct KeyDeleter {
  void operator()(gnutls_x509_privkey_int* key) const { gnutls_x509_privkey_deinit(key); }
};
struct CertificateDeleter {
  void operator()(gnutls_x509_crt_int* certificate) const { gnutls_x509_crt_deinit(certificate); }
};

// The PEM text of what export_function writes.
template <class Export>
std::expected<std::string, std::string> pem_of(Export export_function) {
  gnutls_datum_t out{};
  if (const int rc = export_function(&out); rc < 0) return std::unexpected(std::string(gnutls_strerror(rc)));
  std::string text(reinterpret_cast<const char*>(out.data), out.size);
  gnutls_memset(out.data, 0, out.size);
  gnutls_free(out.data);
  return text;
}

}  // namespace certificate_detail

std::expected<SelfSignedCertificate, std::string> self_signed_certificate(const std::string& dns_name) {
  using certificate_detail::pem_of;
  gnutls_x509_privkey_t raw_key = nullptr;
  gnutls_x509_crt_t raw_certificate = nullptr;
  if (gnutls_x509_privkey_init(&raw_key) < 0 || gnutls_x509_crt_init(&raw_certificate) < 0) {
    if (raw_key != nullptr) gnutls_x509_privkey_deinit(raw_key);
    return std::unexpected(std::string("out of memory"));
  }
  const std::unique_ptr<gnutls_x509_privkey_int, certificate_detail::KeyDeleter> key(raw_key);
  const std::unique_ptr<gnutls_x509_crt_int, certificate_detail::CertificateDeleter> certificate(raw_certificate);

  unsigned char serial[8];
  const unsigned char v4_loopback[4] = {127, 0, 0, 1};
  unsigned char v6_loopback[16] = {};
  v6_loopback[15] = 1;
  const std::time_t now = std::time(nullptr);
  gnutls_x509_crt_t crt = certificate.get();
  // Each step runs only when the ones before it succeeded.
  const std::function<int()> steps[] = {
      [&] {
        return gnutls_x509_privkey_generate(key.get(), GNUTLS_PK_ECDSA,
                                            GNUTLS_CURVE_TO_BITS(GNUTLS_ECC_CURVE_SECP256R1), 0);
      },
      [&] { return gnutls_x509_crt_set_version(crt, 3); },
      [&] { return gnutls_rnd(GNUTLS_RND_NONCE, serial, sizeof serial); },
      [&] {
        serial[0] &= 0x7f;  // a positive serial number
        return gnutls_x509_crt_set_serial(crt, serial, sizeof serial);
      },
      [&] { return gnutls_x509_crt_set_activation_time(crt, now - 3600); },
      [&] { return gnutls_x509_crt_set_expiration_time(crt, now + 24 * 3600); },
      [&] {
        return gnutls_x509_crt_set_dn_by_oid(crt, GNUTLS_OID_X520_COMMON_NAME, 0, dns_name.data(),
                                             static_cast<unsigned>(dns_name.size()));
      },
      [&] {
        return gnutls_x509_crt_set_subject_alt_name(crt, GNUTLS_SAN_DNSNAME, dns_name.data(),
                                                    static_cast<unsigned>(dns_name.size()), GNUTLS_FSAN_APPEND);
      },
      [&] { return gnutls_x509_crt_set_subject_alt_name(crt, GNUTLS_SAN_IPADDRESS, v4_loopback, 4, GNUTLS_FSAN_APPEND); },
      [&] { return gnutls_x509_crt_set_subject_alt_name(crt, GNUTLS_SAN_IPADDRESS, v6_loopback, 16, GNUTLS_FSAN_APPEND); },
      [&] { return gnutls_x509_crt_set_key_usage(crt, GNUTLS_KEY_DIGITAL_SIGNATURE); },
      [&] { return gnutls_x509_crt_set_key(crt, key.get()); },
      [&] { return gnutls_x509_crt_sign2(crt, crt, key.get(), GNUTLS_DIG_SHA256, 0); },
  };
  for (const auto& step : steps) {
    if (const int rc = step(); rc < 0) return std::unexpected(std::string(gnutls_strerror(rc)));
  }
  auto certificate_pem =
      pem_of([&](gnutls_datum_t* out) { return gnutls_x509_crt_export2(certificate.get(), GNUTLS_X509_FMT_PEM, out); });
  if (!certificate_pem) return std::unexpected(certificate_pem.error());
  auto key_pem = pem_of([&](gnutls_datum_t* out) {
    return gnutls_x509_privkey_export2_pkcs8(key.get(), GNUTLS_X509_FMT_PEM, nullptr, GNUTLS_PKCS_PLAIN, out);
  });
  if (!key_pem) return std::unexpected(key_pem.error());
  return SelfSignedCertificate{std::move(*certificate_pem), platform::SecretString(std::move(*key_pem))};
}

}  // namespace quic_peer
