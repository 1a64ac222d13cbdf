// End-to-end encryption and decryption of one 49,152-byte batch, against one raw
// AES-256-GCM EVP call on the same bytes, timed side by side in the same loop so that the
// ratio (ours / raw throughput) is measured under the same conditions.

#include <benchmark/benchmark.h>

#include <chrono>
#include <vector>

#include <openssl/evp.h>

#include "platform/random.hpp"
#include "relay_lib/crypto/asym_crypt.hpp"
#include "relay_lib/crypto/prepared_cipher.hpp"

namespace {

using namespace relay_lib::crypto;
using Clock = std::chrono::steady_clock;

constexpr std::size_t BATCH = 49'152;

// One raw AES-256-GCM seal or open: a keyed context, a new nonce, one update, the tag.
class RawAesGcm {
 public:
  explicit RawAesGcm(const AesKey& key) : ctx_(EVP_CIPHER_CTX_new()) {
    EVP_EncryptInit_ex(ctx_, EVP_aes_256_gcm(), nullptr, key.expose().data(), nullptr);
  }
  ~RawAesGcm() { EVP_CIPHER_CTX_free(ctx_); }

  void seal(const GcmNonce& nonce, const std::uint8_t* in, std::uint8_t* out, std::size_t size, GcmTag& tag) {
    int length = 0;
    EVP_EncryptInit_ex(ctx_, nullptr, nullptr, nullptr, nonce.data());
    EVP_EncryptUpdate(ctx_, out, &length, in, static_cast<int>(size));
    EVP_EncryptFinal_ex(ctx_, out + length, &length);
    EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_GCM_GET_TAG, 16, tag.data());
  }
  bool open(const GcmNonce& nonce, const std::uint8_t* in, std::uint8_t* out, std::size_t size, GcmTag& tag) {
    int length = 0;
    EVP_DecryptInit_ex(ctx_, nullptr, nullptr, nullptr, nonce.data());
    EVP_DecryptUpdate(ctx_, out, &length, in, static_cast<int>(size));
    EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_GCM_SET_TAG, 16, tag.data());
    return EVP_DecryptFinal_ex(ctx_, out + length, &length) == 1;
  }

 private:
  EVP_CIPHER_CTX* ctx_;
};

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Times one raw seal and open next to seal(plaintext) and open(payload) in every
// iteration, and reports our throughput as a share of the raw one.
template <class Seal, class Open>
void versus_raw(benchmark::State& state, const AesKey& raw_key, Seal seal, Open open) {
  const std::vector<std::uint8_t> plaintext(BATCH, 0x5a);
  RawAesGcm raw(raw_key);
  std::vector<std::uint8_t> raw_out(BATCH), raw_back(BATCH);
  GcmNonce nonce{};
  GcmTag tag;
  Clock::duration ours_seal{}, ours_open{}, raw_seal{}, raw_open{};
  for (auto _ : state) {
    const auto t0 = Clock::now();
    raw.seal(nonce, plaintext.data(), raw_out.data(), BATCH, tag);
    const auto t1 = Clock::now();
    raw.open(nonce, raw_out.data(), raw_back.data(), BATCH, tag);
    const auto t2 = Clock::now();
    auto payload = seal(plaintext);
    const auto t3 = Clock::now();
    auto opened = open(payload);
    const auto t4 = Clock::now();
    benchmark::DoNotOptimize(opened);
    raw_seal += t1 - t0;
    raw_open += t2 - t1;
    ours_seal += t3 - t2;
    ours_open += t4 - t3;
  }
  const double bytes = static_cast<double>(BATCH) * static_cast<double>(state.iterations());
  state.counters["encrypt_ratio"] = seconds(raw_seal) / seconds(ours_seal);
  state.counters["decrypt_ratio"] = seconds(raw_open) / seconds(ours_open);
  state.counters["encrypt_MBps"] = bytes / seconds(ours_seal) / 1e6;
  state.counters["decrypt_MBps"] = bytes / seconds(ours_open) / 1e6;
  state.counters["raw_MBps"] = bytes / seconds(raw_seal) / 1e6;
}

// Prepared (per-session) cipher: counter nonces (argument 0), as every session record
// uses, or random nonces (argument 1).
void BM_PreparedCipherVersusRawAesGcm(benchmark::State& state) {
  const SigningKey recipient = AsymCrypt::generate_key_pair_signing().first;
  X25519SecretKey ephemeral;
  platform::random_fill(ephemeral.expose_mut());
  const X25519PublicKey ephemeral_public = primitives::x25519_public_key(ephemeral);
  const AesKey key = AsymCrypt::derive_aes_key(AsymCrypt::ed_priv_to_x25519(recipient), ephemeral_public);
  const NonceMode mode = state.range(0) == 0 ? NonceMode::counter() : NonceMode::random();
  state.SetLabel(mode.is_counter() ? "counter nonces" : "random nonces");
  auto sealer = *PreparedEncryption::create(recipient.verifying_key(), std::move(ephemeral), mode);
  const PreparedDecryption opener = PreparedDecryption::from_key(ephemeral_public, key);
  versus_raw(
      state, key, [&](const auto& plaintext) { return *sealer.encrypt(plaintext); },
      [&](const auto& payload) { return opener.decrypt(payload); });
}
BENCHMARK(BM_PreparedCipherVersusRawAesGcm)->Arg(0)->Arg(1)->MinTime(1.0);

// One-shot anonymous encryption: an X25519 agreement and a key derivation per message.
void BM_OneShotE2eVersusRawAesGcm(benchmark::State& state) {
  const SigningKey recipient = AsymCrypt::generate_key_pair_signing().first;
  versus_raw(
      state, AesKey{}, [&](const auto& plaintext) { return *AsymCrypt::encrypt_e2e(recipient.verifying_key(), plaintext); },
      [&](const auto& payload) { return AsymCrypt::decrypt_e2e(recipient, payload); });
}
BENCHMARK(BM_OneShotE2eVersusRawAesGcm)->MinTime(1.0);

}  // namespace
