#include "web_admin/certificate.hpp"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <array>
#include <memory>

#include "platform/hex.hpp"

namespace vantorel_host::web_admin::certificate {

namespace certificate_detail {

constexpr std::string_view COMMON_NAME = "Vantorel Home administration";
constexpr std::string_view CANNOT_GENERATE = "the LAN administration certificate could not be generated";

struct Free {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
  void operator()(X509* certificate) const { X509_free(certificate); }
  void operator()(BIO* bio) const { BIO_free(bio); }
  void operator()(GENERAL_NAMES* names) const { GENERAL_NAMES_free(names); }
};

template <class T>
using Owned = std::unique_ptr<T, Free>;

std::string drain(BIO* bio) {
  char* data = nullptr;
  const long length = BIO_get_mem_data(bio, &data);
  return length > 0 ? std::string(data, static_cast<std::size_t>(length)) : std::string();
}

bool add_ip(GENERAL_NAMES* names, const platform::net::IpAddr& address) {
  auto* octets = ASN1_OCTET_STRING_new();
  const auto bytes = address.bytes();
  if (!octets || ASN1_OCTET_STRING_set(octets, bytes.data(), static_cast<int>(bytes.size())) != 1) {
    ASN1_OCTET_STRING_free(octets);
    return false;
  }
  auto* name = GENERAL_NAME_new();
  if (!name) {
    ASN1_OCTET_STRING_free(octets);
    return false;
  }
  GENERAL_NAME_set0_value(name, GEN_IPADD, octets);
  return sk_GENERAL_NAME_push(names, name) > 0;
}

bool add_dns(GENERAL_NAMES* names, std::string_view text) {
  auto* ia5 = ASN1_IA5STRING_new();
  if (!ia5 || ASN1_STRING_set(ia5, text.data(), static_cast<int>(text.size())) != 1) {
    ASN1_IA5STRING_free(ia5);
    return false;
  }
  auto* name = GENERAL_NAME_new();
  if (!name) {
    ASN1_IA5STRING_free(ia5);
    return false;
  }
  GENERAL_NAME_set0_value(name, GEN_DNS, ia5);
  return sk_GENERAL_NAME_push(names, name) > 0;
}

std::string der_fingerprint(X509* certificate) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  if (X509_digest(certificate, EVP_sha256(), digest.data(), &length) != 1) return {};
  return platform::hex_encode(platform::ByteView(digest.data(), length));
}

}  // namespace certificate_detail

std::expected<Generated, std::string> generate(const platform::net::IpAddr& address) {
  namespace detail = certificate_detail;
  const auto failed = [] { return std::unexpected(std::string(detail::CANNOT_GENERATE)); };
  detail::Owned<EVP_PKEY> key(EVP_EC_gen("P-256"));
  detail::Owned<X509> certificate(X509_new());
  if (!key || !certificate) return failed();

  std::array<unsigned char, 16> serial_bytes{};
  if (RAND_bytes(serial_bytes.data(), serial_bytes.size()) != 1) return failed();
  serial_bytes[0] &= 0x7F;  // a positive serial
  BIGNUM* serial = BN_bin2bn(serial_bytes.data(), serial_bytes.size(), nullptr);
  const bool serial_set = serial && BN_to_ASN1_INTEGER(serial, X509_get_serialNumber(certificate.get())) != nullptr;
  BN_free(serial);
  if (!serial_set || X509_set_version(certificate.get(), 2) != 1) return failed();

  if (ASN1_TIME_set_string_X509(X509_getm_notBefore(certificate.get()), "19750101000000Z") != 1 ||
      ASN1_TIME_set_string_X509(X509_getm_notAfter(certificate.get()), "40960101000000Z") != 1) {
    return failed();
  }
  X509_NAME* subject = X509_get_subject_name(certificate.get());
  if (X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_UTF8,
                                 reinterpret_cast<const unsigned char*>(detail::COMMON_NAME.data()),
                                 static_cast<int>(detail::COMMON_NAME.size()), -1, 0) != 1 ||
      X509_set_issuer_name(certificate.get(), subject) != 1 || X509_set_pubkey(certificate.get(), key.get()) != 1) {
    return failed();
  }
  detail::Owned<GENERAL_NAMES> names(sk_GENERAL_NAME_new_null());
  if (!names || !detail::add_dns(names.get(), "localhost") ||
      !detail::add_ip(names.get(), platform::net::IpAddr::v4(127, 0, 0, 1)) || !detail::add_ip(names.get(), address) ||
      X509_add1_ext_i2d(certificate.get(), NID_subject_alt_name, names.get(), 0, X509V3_ADD_DEFAULT) != 1) {
    return failed();
  }
  if (X509_sign(certificate.get(), key.get(), EVP_sha256()) == 0) return failed();

  detail::Owned<BIO> certificate_out(BIO_new(BIO_s_mem()));
  detail::Owned<BIO> key_out(BIO_new(BIO_s_mem()));
  if (!certificate_out || !key_out || PEM_write_bio_X509(certificate_out.get(), certificate.get()) != 1 ||
      PEM_write_bio_PrivateKey(key_out.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    return failed();
  }
  Generated made{detail::drain(certificate_out.get()), detail::drain(key_out.get()), detail::der_fingerprint(certificate.get())};
  if (made.certificate_sha256.empty()) return failed();
  return made;
}

std::expected<std::string, std::string> fingerprint(const std::string& certificate_pem) {
  namespace detail = certificate_detail;
  detail::Owned<BIO> input(BIO_new_mem_buf(certificate_pem.data(), static_cast<int>(certificate_pem.size())));
  if (!input) return std::unexpected(std::string("the certificate could not be read"));
  detail::Owned<X509> certificate(PEM_read_bio_X509(input.get(), nullptr, nullptr, nullptr));
  if (!certificate) return std::unexpected(std::string("the certificate could not be read"));
  return detail::der_fingerprint(certificate.get());
}

}  // namespace vantorel_host::web_admin::certificate
