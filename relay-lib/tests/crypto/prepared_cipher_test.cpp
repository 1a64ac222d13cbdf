/*
 * Seals and opens payloads made of a 32-byte ephemeral public key, a 12-byte nonce, the ciphertext
 * and a 16-byte tag, and checks which nonces are used and which faults are refused. The helpers
 * keep the ephemeral secret at hand, so a test can build the recipient's opener beside the
 * sender's sealer, and they read nonces straight out of the payload bytes. The later tests turn to
 * the chunked format that AESCipher opens, building messages by hand because they need control
 * over each length field and nonce.
 */
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <set>
#include <thread>

#include "relay_lib/crypto/aes_cipher.hpp"
#include "relay_lib/crypto/asym_crypt.hpp"
#include "relay_lib/crypto/prepared_cipher.hpp"
#include "platform/random.hpp"
#include "vector_file.hpp"

namespace relay_lib::crypto {
namespace {

using Kind = PreparedCipherError::Kind;
using test::read_vectors;

// Reads the counter from the last eight nonce bytes, offsets 36 to 43, most significant byte
// first. Bytes ending in 01 02 give 258. The payload must have at least 44 bytes, which any sealed
// payload has.
std::uint64_t nonce_counter(const std::vector<std::uint8_t>& payload) {
  std::uint64_t counter = 0;
  for (int i = 0; i < 8; ++i) counter = counter << 8 | payload[36 + i];
  return counter;
}

// Holds the secrets of both ends, which a real sender and recipient would not share, so that one
// test can act as both.
struct Pair {
  SigningKey recipient;
  X25519SecretKey ephemeral;
};

Pair fresh_pair() {
  X25519SecretKey ephemeral;
  platform::random_fill(ephemeral.expose_mut());
  // The recipient gets a new signing identity; the ephemeral secret is moved in, so the pair is
  // its only holder.
  return {AsymCrypt::generate_key_pair_signing().first, std::move(ephemeral)};
}

// Builds the opener from the recipient's side: recipient secret with ephemeral public key gives
// the same shared secret as the sender's ephemeral secret with the recipient's public key. Call it
// before the ephemeral secret is moved into a sealer.
PreparedDecryption decryption_for(const Pair& pair) {
  const AesKey key = AsymCrypt::derive_aes_key(AsymCrypt::ed_priv_to_x25519(pair.recipient),
                                               primitives::x25519_public_key(pair.ephemeral));
  // The ephemeral public key doubles as the sender's mark: a payload that starts with other bytes
  // is refused as coming from the wrong sender.
  return PreparedDecryption::from_key(primitives::x25519_public_key(pair.ephemeral), key);
}

TEST(PreparedEncryption, ReproducesIndependentCounterModePayloads) {
  for (const auto& v : read_vectors("prepared_counter.txt")) {
    const SigningKey recipient = SigningKey::from_bytes(v.array<32>("RECIPIENT_SEED"));
    // With the ephemeral secret and the starting counter both fixed, sealing has no random input
    // left, so the whole payload can be compared byte for byte.
    auto sealer = PreparedEncryption::create(recipient.verifying_key(), X25519SecretKey(v.array<32>("EPHEMERAL_SECRET")),
                                             NonceMode::counter(v.number("COUNTER")));
    ASSERT_TRUE(sealer);
    EXPECT_EQ(*sealer->encrypt(v.bytes("PLAINTEXT")), v.bytes("PAYLOAD"));
    // The one-shot decryption opens it too: same layout, same key derivation.
    EXPECT_EQ(*AsymCrypt::decrypt_e2e(recipient, v.bytes("PAYLOAD")), v.bytes("PLAINTEXT"));
  }
}

TEST(PreparedEncryption, CountsNoncesFromZeroAndRoundTrips) {
  Pair pair = fresh_pair();
  // Made first because the next statement moves the ephemeral secret away.
  const PreparedDecryption opener = decryption_for(pair);
  auto sealer = PreparedEncryption::create(pair.recipient.verifying_key(), std::move(pair.ephemeral),
                                           NonceMode::counter());
  ASSERT_TRUE(sealer);
  // The plaintexts have 0, 10 and 20 bytes, giving payloads of 60, 70 and 80. The empty one shows
  // that a payload without any ciphertext is valid.
  for (std::uint64_t expected = 0; expected < 3; ++expected) {
    const std::vector<std::uint8_t> plaintext(expected * 10, 0x42);
    auto payload = sealer->encrypt(plaintext);
    ASSERT_TRUE(payload);
    EXPECT_EQ(payload->size(), plaintext.size() + PAYLOAD_OVERHEAD);
    EXPECT_EQ(nonce_counter(*payload), expected);
    // Counter mode fills only the low eight bytes of the nonce; the four before them stay zero.
    EXPECT_TRUE(std::all_of(payload->begin() + 32, payload->begin() + 36, [](auto b) { return b == 0; }));
    EXPECT_EQ(*opener.decrypt(*payload), plaintext);
  }
  // Here random means a random ephemeral key, not random nonces: the sealer still counts, and its
  // first nonce is 0.
  auto random_mode = PreparedEncryption::random(AsymCrypt::generate_key_pair_signing().second);
  ASSERT_TRUE(random_mode);
  EXPECT_EQ(nonce_counter(*random_mode->encrypt({})), 0u);
}

TEST(PreparedEncryption, EnforcesSizeLimitsWithoutSpendingNonces) {
  const auto recipient = AsymCrypt::generate_key_pair_signing().second;
  auto counter = *PreparedEncryption::random(recipient);
  const std::vector<std::uint8_t> limit(MAX_COUNTER_PLAINTEXT, 1);
  const std::vector<std::uint8_t> over(MAX_COUNTER_PLAINTEXT + 1, 1);
  // The size is checked before a counter value is taken. The next payload, exactly at the limit,
  // therefore still gets value 0.
  EXPECT_EQ(counter.encrypt(over).error(), Kind::PayloadTooLarge);
  EXPECT_EQ(nonce_counter(*counter.encrypt(limit)), 0u) << "the refused payload spent no counter value";

  X25519SecretKey ephemeral;
  platform::random_fill(ephemeral.expose_mut());
  auto random = *PreparedEncryption::create(recipient, std::move(ephemeral), NonceMode::random());
  // The plaintext that counter mode refused is accepted here, so that smaller limit belongs to the
  // counter mode alone.
  EXPECT_EQ(random.encrypt(over)->size(), over.size() + PAYLOAD_OVERHEAD);
  // The AES-GCM bound is checked before the plaintext is read, so a view that only claims
  // the size is enough here.
  const std::uint8_t byte = 0;
  // Only one byte really exists behind this view. Moving the size check after any read of the
  // plaintext would make the test read out of bounds.
  EXPECT_EQ(random.encrypt(platform::ByteView(&byte, MAX_PLAINTEXT + 1)).error(), Kind::PayloadTooLarge);
  EXPECT_EQ(to_string(random.encrypt(platform::ByteView(&byte, MAX_PLAINTEXT + 1)).error()),
            "Encrypted payload exceeds the supported size");
}

// Takes all twelve bytes, since in random mode the first four carry part of the nonce too.
std::array<std::uint8_t, GCM_NONCE_LEN> nonce_of(const std::vector<std::uint8_t>& payload) {
  std::array<std::uint8_t, GCM_NONCE_LEN> nonce;
  std::copy_n(payload.begin() + 32, GCM_NONCE_LEN, nonce.begin());
  return nonce;
}

// Uses one sealer throughout, because a repeated nonce does harm only under the same key. The fork
// part covers random state that a child process would inherit as a copy.
TEST(PreparedEncryption, RandomNoncesNeverRepeatAcrossDrawsOrForks) {
  X25519SecretKey ephemeral;
  platform::random_fill(ephemeral.expose_mut());
  const auto sealer = *PreparedEncryption::create(AsymCrypt::generate_key_pair_signing().second,
                                                  std::move(ephemeral), NonceMode::random());
  std::set<std::array<std::uint8_t, GCM_NONCE_LEN>> seen;
  // A repeated nonce would be dropped by the set and leave it with fewer than 1,000 entries.
  for (int i = 0; i < 1'000; ++i) seen.insert(nonce_of(*sealer.encrypt({})));
  EXPECT_EQ(seen.size(), 1'000u);

  // A forked child must not seal under the nonces its parent is about to use.
  int pipe_ends[2];
  // The child has its own copy of memory after the fork, so its nonce has to come back through a
  // pipe.
  ASSERT_EQ(pipe(pipe_ends), 0);
  std::fflush(nullptr);  // the child must not repeat buffered output
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const auto nonce = nonce_of(*sealer.encrypt({}));
    // _exit ends the child at once, without running exit handlers or going on with the remaining
    // tests as a second test process.
    _exit(write(pipe_ends[1], nonce.data(), nonce.size()) == static_cast<ssize_t>(nonce.size()) ? 0 : 1);
  }
  std::array<std::uint8_t, GCM_NONCE_LEN> child_nonce{};
  ASSERT_EQ(read(pipe_ends[0], child_nonce.data(), child_nonce.size()), static_cast<ssize_t>(child_nonce.size()));
  int status = 0;
  // Reaps the child so that it does not stay behind as a zombie.
  waitpid(child, &status, 0);
  close(pipe_ends[0]);
  close(pipe_ends[1]);
  // Sealed after the fork, so it is the parent's first draw from the same starting state as the
  // child's. State that was merely copied would make the two nonces equal.
  const auto parent_nonce = nonce_of(*sealer.encrypt({}));
  EXPECT_NE(child_nonce, parent_nonce);
  EXPECT_FALSE(seen.contains(child_nonce));
}

TEST(PreparedEncryption, ExhaustsAfterTheLastCounterValue) {
  Pair pair = fresh_pair();
  auto sealer = *PreparedEncryption::create(pair.recipient.verifying_key(), std::move(pair.ephemeral),
                                            NonceMode::counter(MAX_NONCE_COUNTER));
  // The maximum itself is still a usable value; only the call after it is refused.
  EXPECT_EQ(nonce_counter(*sealer.encrypt({})), MAX_NONCE_COUNTER);
  // Repeated calls show that the exhausted state lasts. A counter that wrapped to 0 or moved on
  // after a refusal would reuse nonces under the same key.
  for (int i = 0; i < 3; ++i) {
    auto refused = sealer.encrypt({});
    ASSERT_FALSE(refused);
    EXPECT_EQ(to_string(refused.error()), "Encryption nonce sequence exhausted");
  }
}

// All threads call one sealer without a lock of their own, so taking a counter value must be a
// single atomic step.
TEST(PreparedEncryption, ConcurrentCallersNeverShareANonce) {
  auto sealer = *PreparedEncryption::random(AsymCrypt::generate_key_pair_signing().second);
  constexpr int THREADS = 8;
  constexpr int PER_THREAD = 500;
  // Sized before the threads start, so each thread appends only to its own list and the outer
  // vector never reallocates under them.
  std::vector<std::vector<std::uint64_t>> seen(THREADS);
  std::vector<std::thread> threads;
  for (int t = 0; t < THREADS; ++t) {
    // The index t is captured by value, because the loop changes it while earlier threads are
    // still running.
    threads.emplace_back([&, t] {
      for (int i = 0; i < PER_THREAD; ++i) seen[t].push_back(nonce_counter(*sealer.encrypt({})));
    });
  }
  for (auto& thread : threads) thread.join();
  std::set<std::uint64_t> all;
  for (const auto& list : seen) all.insert(list.begin(), list.end());
  // 8 threads of 500 calls give 4,000 distinct values. With the largest at 3,999, they are exactly
  // 0 to 3,999: no value was repeated and none was skipped.
  EXPECT_EQ(all.size(), std::size_t{THREADS * PER_THREAD});
  EXPECT_EQ(*all.rbegin(), std::uint64_t{THREADS * PER_THREAD - 1});
}

TEST(PreparedEncryption, RefusesLowOrderRecipients) {
  std::array<std::uint8_t, 32> neutral{};
  neutral[0] = 1;
  // The neutral element parses as a verifying key, so the refusal has to come from the key
  // agreement when the sealer is created.
  auto created = PreparedEncryption::random(*VerifyingKey::from_bytes(neutral));
  ASSERT_FALSE(created);
  EXPECT_EQ(to_string(created.error()), "Encryption key exchange is noncontributory");
}

// The order is minimum length, sender, maximum size, then authentication. Each input passes the
// checks ahead of the one it is meant to fail.
TEST(PreparedDecryption, ChecksInOrder) {
  Pair pair = fresh_pair();
  const PreparedDecryption opener = decryption_for(pair);
  auto sealer = *PreparedEncryption::create(pair.recipient.verifying_key(), std::move(pair.ephemeral),
                                            NonceMode::counter());
  const auto payload = *sealer.encrypt(platform::as_bytes("session record"));
  // Returns a changed copy, so the original stays valid for the final check.
  auto flipped = [&](std::size_t index) {
    auto altered = payload;
    altered[index] ^= 0x80;
    return altered;
  };
  const auto from_other_sender = *PreparedEncryption::random(pair.recipient.verifying_key())->encrypt({});
  auto short_payload = payload;
  // One byte below the 60 that an empty plaintext needs. The sender's key at the front is still
  // right, so only the length can be at fault.
  short_payload.resize(59);
  // The size bound comes after the sender check and before any decryption, so a view
  // that only claims the size is enough.
  const platform::ByteView oversized(payload.data(), MAX_PLAINTEXT + PAYLOAD_OVERHEAD + 1);

  struct Case {
    const char* name;
    // A view does not own its bytes, so the altered payloads are named variables that outlive the
    // table.
    platform::ByteView input;
    const char* error;
  };
  // The plaintext has 14 bytes, so the payload has 74: offset 40 lies in the nonce, 50 in the
  // ciphertext at 44 to 57, and the last byte in the tag. Authentication must notice a change in
  // any of the three.
  const auto nonce_flip = flipped(40), body_flip = flipped(50), tag_flip = flipped(payload.size() - 1);
  const Case cases[] = {
      {"empty", {}, "Malformed encrypted payload"},
      {"59 bytes, right sender", short_payload, "Malformed encrypted payload"},
      {"other sender", from_other_sender, "Encrypted payload does not match the prepared sender"},
      {"oversized", oversized, "Encrypted payload exceeds the supported size"},
      {"nonce bit", nonce_flip, "Encrypted payload authentication failed"},
      {"ciphertext bit", body_flip, "Encrypted payload authentication failed"},
      {"tag bit", tag_flip, "Encrypted payload authentication failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto opened = opener.decrypt(c.input);
    ASSERT_FALSE(opened);
    EXPECT_EQ(to_string(opened.error()), c.error);
  }
  // The same opener still works after all the refusals, and the untouched payload confirms that
  // the edits caused them.
  EXPECT_EQ(platform::as_text(*opener.decrypt(payload)), "session record");
}

TEST(PreparedCipherError, TextAndDebugForms) {
  // Some values have no producer in these ciphers (they are reported by callers, or only
  // on allocation and cipher failures); their texts are fixed all the same.
  struct Form {
    PreparedCipherError error;
    const char* text;
    const char* debug;
  };
  // The recipient text is shown as given in the display form, while the debug form puts it in
  // quotes and escapes the quotes inside it.
  const Form cases[] = {
      {PreparedCipherError::invalid_recipient("bad \"key\""), "Invalid encryption recipient: bad \"key\"",
       "InvalidRecipient(\"bad \\\"key\\\"\")"},
      {Kind::NonContributoryKey, "Encryption key exchange is noncontributory", "NonContributoryKey"},
      {Kind::KeyDerivationFailed, "Unable to derive encryption key", "KeyDerivationFailed"},
      {Kind::NonceExhausted, "Encryption nonce sequence exhausted", "NonceExhausted"},
      {Kind::PayloadTooLarge, "Encrypted payload exceeds the supported size", "PayloadTooLarge"},
      {Kind::AllocationFailed, "Unable to allocate encrypted payload", "AllocationFailed"},
      {Kind::MalformedPayload, "Malformed encrypted payload", "MalformedPayload"},
      {Kind::WrongSender, "Encrypted payload does not match the prepared sender", "WrongSender"},
      {Kind::EncryptionFailed, "Unable to encrypt payload", "EncryptionFailed"},
      {Kind::AuthenticationFailed, "Encrypted payload authentication failed", "AuthenticationFailed"},
  };
  for (const Form& c : cases) {
    EXPECT_EQ(to_string(c.error), c.text);
    EXPECT_EQ(debug_string(c.error), c.debug);
  }
}

// A chunk of the framing AESCipher reads: length || nonce || ciphertext || tag.
std::vector<std::uint8_t> chunk(const primitives::AesGcmKey& key, std::vector<std::uint8_t> plaintext,
                                std::uint8_t nonce_byte) {
  // Messages with several chunks pass a different byte for each, since two chunks under one key
  // must not share a nonce.
  GcmNonce nonce{};
  nonce[0] = nonce_byte;
  GcmTag tag;
  // Encrypts the by-value parameter in place, so from here on plaintext holds ciphertext while the
  // caller's data is unchanged.
  EXPECT_TRUE(key.seal_in_place(nonce, plaintext, tag));
  // The length counts ciphertext and tag but not the nonce, and is written most significant byte
  // first. Three bytes of plaintext give 19, stored as 00 00 00 13, and the whole chunk has 4 + 12
  // + 19 = 35 bytes.
  const auto length = static_cast<std::uint32_t>(plaintext.size() + GCM_TAG_LEN);
  std::vector<std::uint8_t> out = {static_cast<std::uint8_t>(length >> 24), static_cast<std::uint8_t>(length >> 16),
                                   static_cast<std::uint8_t>(length >> 8), static_cast<std::uint8_t>(length)};
  out.insert(out.end(), nonce.begin(), nonce.end());
  out.insert(out.end(), plaintext.begin(), plaintext.end());
  out.insert(out.end(), tag.begin(), tag.end());
  return out;
}

TEST(AESCipher, OpensIndependentSingleChunkMessages) {
  for (const auto& v : read_vectors("aes_chunked.txt")) {
    const AESCipher cipher(AesKey(v.array<32>("AES_KEY")));
    EXPECT_EQ(*cipher.decrypt(v.bytes("INPUT")), v.bytes("PLAINTEXT"));
  }
}

TEST(AESCipher, WalksChunksAboveTheSingleChunkSize) {
  AesKey raw;
  raw.expose_mut()[0] = 9;
  const AESCipher cipher(raw);
  const primitives::AesGcmKey key(raw);
  // The plaintext alone is as long as the single-chunk limit, so with headers and tags added the
  // input is certain to pass it.
  std::vector<std::uint8_t> plaintext(AES_SINGLE_CHUNK_INPUT_MAX, 0);
  for (std::size_t i = 0; i < plaintext.size(); ++i) plaintext[i] = static_cast<std::uint8_t>(i * 7);
  const std::size_t half = plaintext.size() / 2;

  // The message header is filled with an arbitrary byte here and with zeros in the single-chunk
  // test, and both open, so its content does not affect decryption.
  std::vector<std::uint8_t> input(AES_CIPHER_HEADER_LEN, 0xaa);
  for (auto part : {chunk(key, {plaintext.begin(), plaintext.begin() + half}, 1),
                    chunk(key, {plaintext.begin() + half, plaintext.end()}, 2)}) {
    input.insert(input.end(), part.begin(), part.end());
  }
  // Guards the point of the test: a shorter input would be read as one framed chunk and the chunk
  // walk would not run.
  ASSERT_GT(input.size(), AES_SINGLE_CHUNK_INPUT_MAX);
  EXPECT_EQ(*cipher.decrypt(input), plaintext);

  auto with = [&](auto edit) {
    auto copy = input;
    edit(copy);
    return copy;
  };
  // Offset of the second chunk's length field: past the message header and the first chunk's
  // header, ciphertext and tag.
  const std::size_t second = AES_CIPHER_HEADER_LEN + AES_CHUNK_HEADER_LEN + half + GCM_TAG_LEN;
  struct Case {
    const char* name;
    std::vector<std::uint8_t> input;
    const char* error_prefix;
  };
  // The 15 extra bytes are one short of a chunk header's 16. Dropping the last byte makes the
  // second length reach one byte past the end, and flipping a bit there damages that chunk's tag
  // after the first chunk has already opened.
  const Case cases[] = {
      {"trailing partial header", with([](auto& in) { in.insert(in.end(), 15, 0); }), "Truncated chunk header"},
      {"zero length", with([&](auto& in) { std::fill_n(in.begin() + second, 4, 0); }), "Invalid ciphertext length"},
      {"overrunning chunk", with([](auto& in) { in.resize(in.size() - 1); }), "Truncated chunk data"},
      {"corrupt second chunk", with([](auto& in) { in.back() ^= 1; }), "Decryption failed: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = cipher.decrypt(c.input);
    ASSERT_FALSE(result);
    // Only the start is compared, because the decryption error adds details after its prefix.
    EXPECT_TRUE(to_string(result.error()).starts_with(c.error_prefix)) << to_string(result.error());
  }
}

TEST(AESCipher, RefusesBadSingleChunks) {
  AesKey raw;
  const AESCipher cipher(raw);
  const primitives::AesGcmKey key(raw);
  const std::vector<std::uint8_t> header(AES_CIPHER_HEADER_LEN, 0);
  auto message = [&](std::vector<std::uint8_t> body) {
    std::vector<std::uint8_t> out = header;
    out.insert(out.end(), body.begin(), body.end());
    return out;
  };
  auto good = chunk(key, {1, 2, 3}, 0);
  auto wrong_length = good;
  // Raises the announced length from 19 to 20 while the bytes present stay the same.
  wrong_length[3] += 1;
  auto zero_length = good;
  std::fill_n(zero_length.begin(), 4, 0);
  auto tampered = good;
  // In the chunk the ciphertext lies at offsets 16 to 18 and the tag from 19, so this changes the
  // tag's second byte.
  tampered[20] ^= 1;
  // The length field agrees with the three bytes that follow the nonce, and the message has 27
  // bytes in all, so it passes the size and framing checks and fails only when it is decrypted.
  std::vector<std::uint8_t> tiny_body(16 + 3, 0);  // L = 3: shorter than a tag
  tiny_body[3] = 3;

  struct Case {
    const char* name;
    std::vector<std::uint8_t> input;
    const char* error_prefix;
  };
  const Case cases[] = {
      {"7 bytes", std::vector<std::uint8_t>(7, 0), "Ciphertext too short"},
      {"8 bytes", header, "Ciphertext too short"},
      {"24 bytes", message(std::vector<std::uint8_t>(16, 0)), "Ciphertext too short"},
      {"length field too long", message(wrong_length), "Framed chunk length mismatch"},
      {"length field zero", message(zero_length), "Framed chunk length mismatch"},
      {"body shorter than a tag", message(tiny_body), "Decryption failed: "},
      {"tampered", message(tampered), "Decryption failed: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = cipher.decrypt(c.input);
    ASSERT_FALSE(result);
    EXPECT_TRUE(to_string(result.error()).starts_with(c.error_prefix)) << to_string(result.error());
  }
  // The unedited chunk opens through the same helper, so the refusals above come from the edits
  // and not from how the message was built.
  EXPECT_EQ(*cipher.decrypt(message(good)), (std::vector<std::uint8_t>{1, 2, 3}));
}

}  // namespace
}  // namespace relay_lib::crypto
