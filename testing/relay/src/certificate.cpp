// Self-signed certificates from GnuTLS's X.509 interface.

#include "test_relay/certificate.hpp"

#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <gnutls/x509.h>

#include <array>
#include <ctime>
#include <memory>

namespace test_relay {

namespace certificate_detail {

// GnuTLS handles are plain pointers to these structs, so a unique_ptr with this deleter releases
// the key on every early return as well as at the end.
struct KeyDeleter {
  void operator()(gnutls_x509_privkey_int* key) const { gnutls_x509_privkey_deinit(key); }
};
struct CertificateDeleter {
  void operator()(gnutls_x509_crt_int* crt) const { gnutls_x509_crt_deinit(crt); }
};
// Owns a buffer that a GnuTLS export call allocates. The datum starts out null, so an owner whose
// export never ran or failed frees nothing. text() is a view into the buffer and must not outlive
// the owner.
struct DatumOwner {
  gnutls_datum_t datum{};
  ~DatumOwner() { gnutls_free(datum.data); }
  std::string_view text() const { return {reinterpret_cast<const char*>(datum.data), datum.size}; }
};

constexpr std::time_t HOUR = 3600;

}  // namespace certificate_detail

std::expected<SelfSignedCertificate, std::string> make_self_signed_certificate(std::string_view dns_name) {
  using namespace certificate_detail;
  int rc = 0;
  // Both lambdas hold rc by reference, so they see the result of the call just assigned in the
  // same `if`. GnuTLS reports errors as negative codes.
  auto failed = [&rc] { return rc < 0; };
  auto error = [&rc] { return std::unexpected(std::string(gnutls_strerror(rc))); };

  gnutls_x509_privkey_t raw_key = nullptr;
  if (rc = gnutls_x509_privkey_init(&raw_key); failed()) return error();
  std::unique_ptr<gnutls_x509_privkey_int, KeyDeleter> key(raw_key);
  if (rc = gnutls_x509_privkey_generate(key.get(), GNUTLS_PK_EDDSA_ED25519, 0, 0); failed()) return error();

  gnutls_x509_crt_t raw_crt = nullptr;
  if (rc = gnutls_x509_crt_init(&raw_crt); failed()) return error();
  std::unique_ptr<gnutls_x509_crt_int, CertificateDeleter> crt(raw_crt);
  std::array<unsigned char, 8> serial{};
  if (rc = gnutls_rnd(GNUTLS_RND_NONCE, serial.data(), serial.size()); failed()) return error();
  serial[0] &= 0x7f;  // a positive integer (RFC 5280 section 4.1.2.2)
  const std::time_t now = std::time(nullptr);
  if (rc = gnutls_x509_crt_set_version(crt.get(), 3); failed()) return error();
  if (rc = gnutls_x509_crt_set_serial(crt.get(), serial.data(), serial.size()); failed()) return error();
  // Valid from one hour ago until 24 hours ahead, a span of 25 hours in all. The hour in the past
  // lets a peer whose clock runs slightly behind still accept the certificate.
  if (rc = gnutls_x509_crt_set_activation_time(crt.get(), now - HOUR); failed()) return error();
  if (rc = gnutls_x509_crt_set_expiration_time(crt.get(), now + 24 * HOUR); failed()) return error();
  if (rc = gnutls_x509_crt_set_dn_by_oid(crt.get(), GNUTLS_OID_X520_COMMON_NAME, 0, dns_name.data(),
                                         static_cast<unsigned int>(dns_name.size()));
      failed()) {
    return error();
  }
  // The name goes in a second time as a subject alternative name because host name checks look
  // there first. Pointer and length are passed, so dns_name needs no terminating zero.
  if (rc = gnutls_x509_crt_set_subject_alt_name(crt.get(), GNUTLS_SAN_DNSNAME, dns_name.data(),
                                                static_cast<unsigned int>(dns_name.size()), GNUTLS_FSAN_SET);
      failed()) {
    return error();
  }
  if (rc = gnutls_x509_crt_set_key_usage(crt.get(), GNUTLS_KEY_DIGITAL_SIGNATURE); failed()) return error();
  if (rc = gnutls_x509_crt_set_key(crt.get(), key.get()); failed()) return error();
  // The certificate is its own issuer here, which makes it self-signed. This has to follow all the
  // setters, since the signature covers the fields they fill in.
  if (rc = gnutls_x509_crt_sign2(crt.get(), crt.get(), key.get(), GNUTLS_DIG_UNKNOWN, 0); failed()) return error();

  DatumOwner pem, der, key_pem;
  if (rc = gnutls_x509_crt_export2(crt.get(), GNUTLS_X509_FMT_PEM, &pem.datum); failed()) return error();
  if (rc = gnutls_x509_crt_export2(crt.get(), GNUTLS_X509_FMT_DER, &der.datum); failed()) return error();
  if (rc = gnutls_x509_privkey_export2_pkcs8(key.get(), GNUTLS_X509_FMT_PEM, nullptr, GNUTLS_PKCS_PLAIN,
                                             &key_pem.datum);
      failed()) {
    return error();
  }
  SelfSignedCertificate out;
  out.certificate_pem = std::string(pem.text());
  out.certificate_der.assign(der.datum.data, der.datum.data + der.datum.size);
  // The string takes its own copy, so this must come before the wipe: text() only looks into the
  // buffer that is zeroed next.
  out.private_key_pem = platform::SecretString(key_pem.text());
  // The key's PEM lived in GnuTLS memory too; wipe it before it goes back.
  gnutls_memset(key_pem.datum.data, 0, key_pem.datum.size);
  return out;
}

}  // namespace test_relay
