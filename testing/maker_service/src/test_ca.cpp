/*
 * Creates a certificate authority in memory with OpenSSL and issues server certificates signed by
 * it. The constructor makes a P-256 key and a self-signed root and keeps both in State beside the
 * root's PEM text; issue() signs each leaf with that key. Root and leaf take the same path:
 * new_certificate fills the basic fields, then come the issuer name and extensions, and the
 * signature is last because it covers them all.
 */
#include "maker_service/test_ca.hpp"

#include <arpa/inet.h>
#include <openssl/bio.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509v3.h>

#include <fstream>
#include <stdexcept>

namespace maker_service {

namespace test_ca_detail {

struct KeyDeleter {
  void operator()(EVP_PKEY* key) const noexcept { EVP_PKEY_free(key); }
};
struct CertDeleter {
  void operator()(X509* certificate) const noexcept { X509_free(certificate); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, KeyDeleter>;
using CertPtr = std::unique_ptr<X509, CertDeleter>;

void require(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test CA: ") + what);
}

KeyPtr new_key() {
  KeyPtr key(EVP_EC_gen("P-256"));
  require(key != nullptr, "key generation failed");
  return key;
}

std::string pem_of(X509* certificate) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, certificate);
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio, &data);
  // The bytes belong to the BIO, so they are copied out before it is freed.
  std::string text(data, static_cast<std::size_t>(size));
  BIO_free(bio);
  return text;
}

std::string pem_of(EVP_PKEY* key) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio, &data);
  std::string text(data, static_cast<std::size_t>(size));
  BIO_free(bio);
  return text;
}

// Builds the extension from OpenSSL's configuration syntax. The context supplies both certificates
// because "hash" reads the subject's public key and "keyid" reads the issuer's key identifier, so
// the key must already be set.
void add_extension(X509* certificate, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX context;
  X509V3_set_ctx_nodb(&context);
  X509V3_set_ctx(&context, issuer, certificate, nullptr, nullptr, 0);
  X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value.c_str());
  require(extension != nullptr, "extension refused");
  // X509_add_ext appends a copy (-1 means at the end), so this one is still ours to free.
  X509_add_ext(certificate, extension, -1);
  X509_EXTENSION_free(extension);
}

// Returns an unsigned certificate with no issuer; the caller must add both. The lifetime counts
// from now, so a negative one gives a certificate that has already expired.
CertPtr new_certificate(EVP_PKEY* key, const std::string& common_name, std::chrono::seconds lifetime) {
  CertPtr certificate(X509_new());
  require(certificate != nullptr, "certificate allocation failed");
  // Versions count from zero: 2 means X.509 v3, which extensions require.
  X509_set_version(certificate.get(), 2);
  unsigned char serial[16];
  RAND_bytes(serial, sizeof serial);
  // With the top bit clear, the serial fits 16 DER bytes without a leading zero byte to keep it
  // positive.
  serial[0] &= 0x7F;
  BIGNUM* number = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(number, X509_get_serialNumber(certificate.get()));
  BN_free(number);
  // Valid from an hour ago, which tolerates a peer whose clock runs slightly behind.
  X509_gmtime_adj(X509_getm_notBefore(certificate.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(certificate.get()), static_cast<long>(lifetime.count()));
  X509_set_pubkey(certificate.get(), key);
  X509_NAME* name = X509_get_subject_name(certificate.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(common_name.c_str()),
                             -1, -1, 0);
  return certificate;
}

// The buffer is only scratch space, sized for the larger IPv6 form.
bool is_ip(const std::string& name) {
  unsigned char buffer[16];
  return inet_pton(AF_INET, name.c_str(), buffer) == 1 || inet_pton(AF_INET6, name.c_str(), buffer) == 1;
}

}  // namespace test_ca_detail

struct TestCa::State {
  test_ca_detail::KeyPtr key;
  test_ca_detail::CertPtr root;
  std::string root_pem;
};

TestCa::TestCa(std::string common_name) : state_(std::make_unique<State>()) {
  using namespace test_ca_detail;
  state_->key = new_key();
  state_->root = new_certificate(state_->key.get(), common_name, std::chrono::hours(24 * 30));
  X509_set_issuer_name(state_->root.get(), X509_get_subject_name(state_->root.get()));
  add_extension(state_->root.get(), state_->root.get(), NID_basic_constraints, "critical,CA:TRUE");
  add_extension(state_->root.get(), state_->root.get(), NID_key_usage, "critical,keyCertSign,cRLSign");
  // Must be on the root before any leaf is issued: the leaf's "keyid" is taken from it.
  add_extension(state_->root.get(), state_->root.get(), NID_subject_key_identifier, "hash");
  require(X509_sign(state_->root.get(), state_->key.get(), EVP_sha256()) > 0, "root signature failed");
  state_->root_pem = pem_of(state_->root.get());
}

// Defaulted here, where State is a complete type.
TestCa::TestCa(TestCa&&) noexcept = default;
TestCa& TestCa::operator=(TestCa&&) noexcept = default;
TestCa::~TestCa() = default;

const std::string& TestCa::root_pem() const { return state_->root_pem; }

void TestCa::write_root(const std::filesystem::path& path) const {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << state_->root_pem;
  test_ca_detail::require(static_cast<bool>(out), "cannot write the root certificate");
}

IssuedCertificate TestCa::issue(const std::vector<std::string>& names, std::chrono::seconds lifetime) const {
  using namespace test_ca_detail;
  KeyPtr key = new_key();
  CertPtr leaf = new_certificate(key.get(), names.empty() ? std::string("server") : names.front(), lifetime);
  X509_set_issuer_name(leaf.get(), X509_get_subject_name(state_->root.get()));
  std::string alternatives;
  for (const std::string& name : names) {
    if (!alternatives.empty()) alternatives += ",";
    alternatives += (is_ip(name) ? "IP:" : "DNS:") + name;
  }
  add_extension(leaf.get(), state_->root.get(), NID_basic_constraints, "critical,CA:FALSE");
  add_extension(leaf.get(), state_->root.get(), NID_ext_key_usage, "serverAuth");
  if (!alternatives.empty()) add_extension(leaf.get(), state_->root.get(), NID_subject_alt_name, alternatives);
  add_extension(leaf.get(), state_->root.get(), NID_authority_key_identifier, "keyid");
  require(X509_sign(leaf.get(), state_->key.get(), EVP_sha256()) > 0, "leaf signature failed");
  // The chain is leaf first, then root; the leaf's new private key is returned separately,
  // unencrypted.
  return IssuedCertificate{pem_of(leaf.get()) + state_->root_pem, pem_of(key.get())};
}

}  // namespace maker_service
