// Sealing and opening a 1,200-byte short-header packet with header protection, against the
// raw AEAD calls on the same bytes. The ratio counter is raw time / our time (goal >= 0.9).

#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <chrono>
#include <cstdlib>
#include <vector>

#include "veltra_proto/crypto/cipher_suite.hpp"
#include "veltra_proto/crypto/packet_protection.hpp"
#include "veltra_proto/packet/header.hpp"

namespace veltra_proto::crypto {
namespace {

constexpr std::size_t PACKET_SIZE = 1200;
constexpr std::size_t DCID_LEN = 8;
constexpr std::size_t PN_LEN = 2;
constexpr std::size_t HEADER_LEN = 1 + DCID_LEN + PN_LEN;
constexpr std::size_t PN_OFFSET = 1 + DCID_LEN;

void check(int ok) {
  if (ok != 1) std::abort();
}

// The same AEAD calls without anything around them: nonce, associated data, payload, tag.
class RawAead {
 public:
  RawAead(CipherSuite suite, ByteView key) : seal_(EVP_CIPHER_CTX_new()), open_(EVP_CIPHER_CTX_new()) {
    const EVP_CIPHER* cipher = suite == CipherSuite::Aes128GcmSha256   ? EVP_aes_128_gcm()
                               : suite == CipherSuite::Aes256GcmSha384 ? EVP_aes_256_gcm()
                                                                       : EVP_chacha20_poly1305();
    check(EVP_EncryptInit_ex(seal_.get(), cipher, nullptr, key.data(), nullptr));
    check(EVP_DecryptInit_ex(open_.get(), cipher, nullptr, key.data(), nullptr));
  }

  void seal(const std::uint8_t* nonce, MutableByteView packet) {
    int len = 0;
    std::uint8_t* payload = packet.data() + HEADER_LEN;
    int payload_len = static_cast<int>(packet.size() - HEADER_LEN - TAG_LEN);
    check(EVP_EncryptInit_ex(seal_.get(), nullptr, nullptr, nullptr, nonce));
    check(EVP_EncryptUpdate(seal_.get(), nullptr, &len, packet.data(), HEADER_LEN));
    check(EVP_EncryptUpdate(seal_.get(), payload, &len, payload, payload_len));
    check(EVP_EncryptFinal_ex(seal_.get(), payload + len, &len));
    check(EVP_CIPHER_CTX_ctrl(seal_.get(), EVP_CTRL_AEAD_GET_TAG, TAG_LEN, payload + payload_len));
  }

  bool open(const std::uint8_t* nonce, MutableByteView packet) {
    int len = 0;
    std::uint8_t* payload = packet.data() + HEADER_LEN;
    int payload_len = static_cast<int>(packet.size() - HEADER_LEN - TAG_LEN);
    check(EVP_DecryptInit_ex(open_.get(), nullptr, nullptr, nullptr, nonce));
    check(EVP_DecryptUpdate(open_.get(), nullptr, &len, packet.data(), HEADER_LEN));
    check(EVP_DecryptUpdate(open_.get(), payload, &len, payload, payload_len));
    check(EVP_CIPHER_CTX_ctrl(open_.get(), EVP_CTRL_AEAD_SET_TAG, TAG_LEN, payload + payload_len));
    return EVP_DecryptFinal_ex(open_.get(), payload + len, &len) == 1;
  }

 private:
  CipherContext seal_;
  CipherContext open_;
};

struct Fixture {
  explicit Fixture(CipherSuite suite)
      : secret(hash_len(hash_of(suite)), 0x42),
        packet_key(packet_key_from_secret(suite, secret)),
        header_key(header_key_from_secret(suite, secret)),
        raw(suite, hkdf_expand_label(hash_of(suite), secret, "quic key", {}, key_len(suite)).expose()),
        buffer(BytesMut::from_vector(std::vector<std::uint8_t>(PACKET_SIZE, 0x5a))) {
    buffer[0] = 0x40 | (PN_LEN - 1);
    payload = buffer.split_off(HEADER_LEN);
  }

  MutableByteView whole() { return {buffer.data(), PACKET_SIZE}; }

  // What the connection does for one packet each way.
  void protect_and_unprotect(std::uint64_t pn) {
    packet_key->encrypt(pn, whole(), HEADER_LEN);
    header_key->encrypt(PN_OFFSET, whole());
    header_key->decrypt(PN_OFFSET, whole());
    payload.resize(payload.capacity());
    if (!packet_key->decrypt(pn, buffer.view(), payload)) std::abort();
  }

  void raw_seal_and_open(std::uint64_t pn) {
    std::uint8_t nonce[IV_LEN] = {};
    for (int i = 0; i < 8; ++i) nonce[IV_LEN - 1 - i] = static_cast<std::uint8_t>(pn >> (8 * i));
    raw.seal(nonce, whole());
    if (!raw.open(nonce, whole())) std::abort();
  }

  std::vector<std::uint8_t> secret;
  std::unique_ptr<PacketKey> packet_key;
  std::unique_ptr<HeaderKey> header_key;
  RawAead raw;
  BytesMut buffer;
  BytesMut payload;
};

void BM_protect_unprotect(benchmark::State& state, CipherSuite suite) {
  Fixture f(suite);
  std::uint64_t pn = 0;
  for (auto _ : state) f.protect_and_unprotect(++pn);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * PACKET_SIZE));
}

void BM_raw_aead(benchmark::State& state, CipherSuite suite) {
  Fixture f(suite);
  std::uint64_t pn = 0;
  for (auto _ : state) f.raw_seal_and_open(++pn);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * PACKET_SIZE));
}

// Both in one run, interleaved in blocks so that frequency changes hit both alike.
void BM_protection_ratio(benchmark::State& state, CipherSuite suite) {
  Fixture f(suite);
  constexpr int BLOCK = 256;
  std::chrono::nanoseconds raw{0}, ours{0};
  std::uint64_t pn = 0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < BLOCK; ++i) f.raw_seal_and_open(++pn);
    auto t1 = std::chrono::steady_clock::now();
    for (int i = 0; i < BLOCK; ++i) f.protect_and_unprotect(++pn);
    auto t2 = std::chrono::steady_clock::now();
    raw += t1 - t0;
    ours += t2 - t1;
  }
  double packets = static_cast<double>(state.iterations()) * BLOCK;
  state.counters["raw_ns_per_packet"] = static_cast<double>(raw.count()) / packets;
  state.counters["ours_ns_per_packet"] = static_cast<double>(ours.count()) / packets;
  state.counters["ratio"] = static_cast<double>(raw.count()) / static_cast<double>(ours.count());
}

BENCHMARK_CAPTURE(BM_protect_unprotect, aes128gcm, CipherSuite::Aes128GcmSha256);
BENCHMARK_CAPTURE(BM_protect_unprotect, aes256gcm, CipherSuite::Aes256GcmSha384);
BENCHMARK_CAPTURE(BM_protect_unprotect, chacha20poly1305, CipherSuite::ChaCha20Poly1305Sha256);
BENCHMARK_CAPTURE(BM_raw_aead, aes128gcm, CipherSuite::Aes128GcmSha256);
BENCHMARK_CAPTURE(BM_raw_aead, aes256gcm, CipherSuite::Aes256GcmSha384);
BENCHMARK_CAPTURE(BM_raw_aead, chacha20poly1305, CipherSuite::ChaCha20Poly1305Sha256);
BENCHMARK_CAPTURE(BM_protection_ratio, aes128gcm, CipherSuite::Aes128GcmSha256);
BENCHMARK_CAPTURE(BM_protection_ratio, aes256gcm, CipherSuite::Aes256GcmSha384);
BENCHMARK_CAPTURE(BM_protection_ratio, chacha20poly1305, CipherSuite::ChaCha20Poly1305Sha256);

}  // namespace
}  // namespace veltra_proto::crypto
