/*
 * Builds a fresh key and a self-signed X.509 certificate with GnuTLS and returns both as text,
 * plus the certificate's raw DER bytes. Each GnuTLS call that can fail goes through one check that
 * throws, so a caller gets a complete result or an exception. The fields are filled in before
 * signing, because the signature covers them, and export comes last. PEM is what configurations
 * load, DER what tests compare with a received chain.
 */
#pragma once
// A throwaway self-signed certificate made for one test run; no key is ever committed.

#include <gnutls/gnutls.h>
#include <gnutls/crypto.h>
#include <gnutls/x509.h>

#include <ctime>
#include <stdexcept>
#include <string>
#include <vector>

namespace veltra_proto::test {

struct TestCertificate {
  std::string certificate_pem;
  std::string private_key_pem;
  std::vector<std::uint8_t> certificate_der;
};

// GnuTLS reports failure as a negative code; zero and positive results pass.
inline void must(int rc) {
  if (rc < 0) throw std::runtime_error(gnutls_strerror(rc));
}

// The void pointer lets one helper serve certificates and keys. GnuTLS allocates the output, so it
// is copied into the string and then freed here.
inline std::string export_pem(int (*fn)(void*, gnutls_x509_crt_fmt_t, gnutls_datum_t*), void* object) {
  gnutls_datum_t out{};
  must(fn(object, GNUTLS_X509_FMT_PEM, &out));
  std::string text(reinterpret_cast<char*>(out.data), out.size);
  gnutls_free(out.data);
  return text;
}

enum class TestKeyType { EcdsaP256, Ed25519 };

// A certificate for the DNS name given and for 127.0.0.1. Ed25519 signatures have a fixed
// size, so handshakes signed with it have the same length every run. extra_names more DNS
// names of some 60 bytes each make it as large as a test needs.
inline TestCertificate make_test_certificate(const std::string& dns_name, TestKeyType type = TestKeyType::EcdsaP256,
                                             std::size_t extra_names = 0) {
  gnutls_x509_privkey_t key;
  gnutls_x509_crt_t crt;
  must(gnutls_x509_privkey_init(&key));
  if (type == TestKeyType::Ed25519) {
    must(gnutls_x509_privkey_generate(key, GNUTLS_PK_EDDSA_ED25519, 256, 0));
  } else {
    must(gnutls_x509_privkey_generate(key, GNUTLS_PK_ECDSA, GNUTLS_CURVE_TO_BITS(GNUTLS_ECC_CURVE_SECP256R1), 0));
  }
  must(gnutls_x509_crt_init(&crt));
  must(gnutls_x509_crt_set_version(crt, 3));
  unsigned char serial[8];
  must(gnutls_rnd(GNUTLS_RND_NONCE, serial, sizeof serial));
  // DER integers are signed: clearing the top bit keeps the serial positive, so 0x9c becomes 0x1c.
  serial[0] &= 0x7f;
  must(gnutls_x509_crt_set_serial(crt, serial, sizeof serial));
  // Starting an hour ago tolerates small clock differences.
  must(gnutls_x509_crt_set_activation_time(crt, std::time(nullptr) - 3600));
  must(gnutls_x509_crt_set_expiration_time(crt, std::time(nullptr) + 24 * 3600));
  must(gnutls_x509_crt_set_dn_by_oid(crt, GNUTLS_OID_X520_COMMON_NAME, 0, dns_name.data(), dns_name.size()));
  must(gnutls_x509_crt_set_subject_alt_name(crt, GNUTLS_SAN_DNSNAME, dns_name.data(), dns_name.size(),
                                            GNUTLS_FSAN_APPEND));
  for (std::size_t i = 0; i < extra_names; ++i) {
    // With "localhost" and i = 0 this gives 7 + 48 + 1 + 9 = 65 bytes.
    const std::string name = "name-" + std::to_string(i) + "-" + std::string(48, 'x') + "." + dns_name;
    must(gnutls_x509_crt_set_subject_alt_name(crt, GNUTLS_SAN_DNSNAME, name.data(), name.size(), GNUTLS_FSAN_APPEND));
  }
  const unsigned char loopback[4] = {127, 0, 0, 1};
  must(gnutls_x509_crt_set_subject_alt_name(crt, GNUTLS_SAN_IPADDRESS, loopback, 4, GNUTLS_FSAN_APPEND));
  // Marked as a CA with no path length limit, so the certificate can serve as its own trust
  // anchor.
  must(gnutls_x509_crt_set_basic_constraints(crt, 1, -1));
  must(gnutls_x509_crt_set_key_usage(crt, GNUTLS_KEY_DIGITAL_SIGNATURE | GNUTLS_KEY_KEY_CERT_SIGN));
  must(gnutls_x509_crt_set_key(crt, key));
  // Issuer and subject are the same object, which makes it self-signed. Ed25519 fixes its own
  // hash, so no digest is named.
  must(gnutls_x509_crt_sign2(crt, crt, key, type == TestKeyType::Ed25519 ? GNUTLS_DIG_UNKNOWN : GNUTLS_DIG_SHA256, 0));

  TestCertificate out;
  out.certificate_pem = export_pem(
      [](void* o, gnutls_x509_crt_fmt_t f, gnutls_datum_t* d) { return gnutls_x509_crt_export2(static_cast<gnutls_x509_crt_t>(o), f, d); },
      crt);
  out.private_key_pem = export_pem(
      [](void* o, gnutls_x509_crt_fmt_t f, gnutls_datum_t* d) {
        return gnutls_x509_privkey_export2_pkcs8(static_cast<gnutls_x509_privkey_t>(o), f, nullptr, GNUTLS_PKCS_PLAIN, d);
      },
      key);
  gnutls_datum_t der{};
  must(gnutls_x509_crt_export2(crt, GNUTLS_X509_FMT_DER, &der));
  out.certificate_der.assign(der.data, der.data + der.size);
  gnutls_free(der.data);
  gnutls_x509_crt_deinit(crt);
  gnutls_x509_privkey_deinit(key);
  return out;
}

}  // namespace veltra_proto::test
