// A payload cipher on the receive path, end to end: the test relay seals every message it
// forwards with a key the two engines share, and a chat still reaches the recipient's
// application and its acknowledgement settles the sender's message.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>

#include "korvane_client_lib/network/engine.hpp"
#include "mesh.hpp"
#include "platform/random.hpp"
#include "platform/uuid.hpp"
#include "relay_lib/crypto/aes_cipher.hpp"
#include "relay_lib/crypto/primitives.hpp"
#include "test_support/private_network.hpp"

namespace korvane_client_lib::network::mesh_testing {
namespace {

using Bytes = std::vector<std::uint8_t>;
using relay_lib::crypto::AesKey;

AesKey payload_cipher_key() {
  const auto bytes = platform::random_array<AesKey::SIZE>();
  return AesKey(std::span<const std::uint8_t, AesKey::SIZE>(bytes));
}

// The framing the payload cipher reads: an 8-byte header, then one chunk of length (4 bytes
// big-endian), nonce, ciphertext and tag.
Bytes seal_as_payload(const relay_lib::crypto::primitives::AesGcmKey& key, platform::ByteView plaintext) {
  const auto nonce = platform::random_array<relay_lib::crypto::GCM_NONCE_LEN>();
  const std::size_t sealed = plaintext.size() + relay_lib::crypto::GCM_TAG_LEN;
  Bytes out(relay_lib::crypto::AES_CIPHER_HEADER_LEN, 0x5a);
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(sealed >> shift));
  out.insert(out.end(), nonce.begin(), nonce.end());
  const std::size_t body = out.size();
  out.resize(body + sealed);
  relay_lib::crypto::GcmTag tag;
  auto done = key.seal(nonce, plaintext, platform::MutableByteView(out.data() + body, plaintext.size()), tag);
  EXPECT_TRUE(done);
  std::copy(tag.begin(), tag.end(), out.begin() + static_cast<std::ptrdiff_t>(body + plaintext.size()));
  return out;
}

// The engines' payload cipher, counting the messages it opened.
struct OpeningCipher final : relay_lib::crypto::SymmetricCipher {
  explicit OpeningCipher(const AesKey& key) : inner(key) {}
  std::expected<Bytes, relay_lib::crypto::CryptoError> decrypt(platform::ByteView input) const override {
    auto opened = inner.decrypt(input);
    if (opened) this->opened.fetch_add(1);
    return opened;
  }
  relay_lib::crypto::AESCipher inner;
  mutable std::atomic<std::uint64_t> opened{0};
};

bool sealed_chat_acknowledged(const RecordingEvents& events, const std::string& message_id) {
  std::lock_guard guard(events.lock);
  return std::find(events.deliveries.begin(), events.deliveries.end(),
                   std::pair(message_id, events::DeliveryState::Acknowledged)) != events.deliveries.end();
}

TEST(EnginePayloadCipherTest, AChatSealedByTheRelayIsOpenedByTheRecipientAndItsAcknowledgementByTheSender) {
  if (!test_support::PrivateNetwork::ready()) GTEST_SKIP() << "no private network namespace";
  in_runtime([]() -> rt::Task<void> {
    auto started = test_relay::TestRelay::start({});
    CO_ASSERT_TRUE(started, started.error());
    auto relay = std::move(*started);
    const AesKey key = payload_cipher_key();
    auto sealing = std::make_shared<relay_lib::crypto::primitives::AesGcmKey>(key);
    relay->with_core([&](test_relay::RelayCore& core) {
      core.faults().seal_forwarded = [sealing](platform::ByteView message) { return seal_as_payload(*sealing, message); };
    });
    const std::string address = address_text(relay->address());
    auto host_cipher = std::make_shared<OpeningCipher>(key);
    auto device_cipher = std::make_shared<OpeningCipher>(key);
    MemberOptions host_options;
    host_options.profile = EngineProfile::Messaging;
    host_options.payload_cipher = host_cipher;
    MemberOptions device_options = host_options;
    device_options.payload_cipher = device_cipher;
    MeshMember host = MeshMember::start({address}, nullptr, 1, host_options);
    MeshMember device = MeshMember::start({address}, nullptr, 1, device_options);
    CO_ASSERT_TRUE(co_await eventually([&] { return host.connected() && device.connected(); }));

    delivery::PendingMessage message;
    message.body = std::string("sealed on the last hop");
    message.target = host.identity;
    message.sender = device.identity;
    message.created_at = rt::now();
    message.requires_ack = true;
    message.ack_token = platform::uuid::random_v4();
    device.engine->pending_delivery().table().insert("sealed-1", message);

    CO_ASSERT_TRUE(co_await eventually([&] { return sealed_chat_acknowledged(*device.events, "sealed-1"); }));
    {
      std::lock_guard guard(host.events->lock);
      CO_ASSERT_EQ(host.events->chats.size(), 1u);
      EXPECT_EQ(host.events->chats.front().message_id, "sealed-1");
      EXPECT_EQ(host.events->chats.front().sender, device.identity);
      EXPECT_EQ(host.events->chats.front().body, chat::Body(std::string("sealed on the last hop")));
    }
    EXPECT_GT(host_cipher->opened.load(), 0u);
    EXPECT_GT(device_cipher->opened.load(), 0u);

    co_await host.engine->shutdown();
    co_await device.engine->shutdown();
  });
}

}  // namespace
}  // namespace korvane_client_lib::network::mesh_testing
