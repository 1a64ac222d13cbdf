// Messages between network engines on one test relay, through each engine's own delivery
// host: a chat queued for a peer nobody has seen yet is retried by maintenance until it
// reaches the peer's application and the peer's acknowledgement settles it; a data packet
// mined and sent over a chosen circuit reaches the peer's application; a stored chat and a
// stored data packet handed over from the relay's mailbox reach the application and are
// answered with signed receipts; and managed mining is bounded by the process-wide budget
// and stops when its waiter goes.

#include <gtest/gtest.h>

#include <atomic>

#include "korvane_client_lib/schema/data_packet_generated.h"
#include "mesh.hpp"
#include "network/routing.hpp"
#include "platform/random.hpp"
#include "platform/uuid.hpp"
#include "relay_lib/commands.hpp"
#include "relay_lib/crypto/aes_cipher.hpp"
#include "relay_lib/mailbox/delivery.hpp"
#include "relay_lib/mining/producer.hpp"
#include "test_relay/relay_messages.hpp"
#include "test_support/co_assert.hpp"
#include "test_support/private_network.hpp"

namespace korvane_client_lib::network::mesh_testing {
namespace {

using relay_lib::block::Block;
using relay_lib::circuit::CircuitId;
using relay_lib::crypto::AsymCrypt;
using relay_lib::crypto::SigningKey;
using Bytes = std::vector<std::uint8_t>;

std::shared_ptr<const SigningKey> new_key() {
  return std::make_shared<const SigningKey>(AsymCrypt::generate_key_pair_signing().first);
}

// A real AES payload cipher that counts how often the receive path tried it.
struct CountingCipher final : relay_lib::crypto::SymmetricCipher {
  CountingCipher() : inner(random_key()) {}
  std::expected<Bytes, relay_lib::crypto::CryptoError> decrypt(platform::ByteView input) const override {
    tries.fetch_add(1);
    return inner.decrypt(input);
  }
  static relay_lib::crypto::AesKey random_key() {
    const auto bytes = platform::random_array<relay_lib::crypto::AesKey::SIZE>();
    return relay_lib::crypto::AesKey(std::span<const std::uint8_t, relay_lib::crypto::AesKey::SIZE>(bytes));
  }
  relay_lib::crypto::AESCipher inner;
  mutable std::atomic<std::uint64_t> tries{0};
};

bool delivered_as(const RecordingEvents& events, const std::string& message_id, events::DeliveryState state) {
  std::lock_guard guard(events.lock);
  return std::find(events.deliveries.begin(), events.deliveries.end(), std::pair(message_id, state)) !=
         events.deliveries.end();
}

// `payload` end-to-end encrypted for `recipient`, in a data-packet record.
std::expected<Bytes, std::string> data_packet_record(const relay_lib::crypto::VerifyingKey& recipient,
                                                    const Bytes& payload) {
  auto sealed = AsymCrypt::encrypt_e2e(recipient, payload);
  if (!sealed) return std::unexpected(relay_lib::crypto::to_string(sealed.error()));
  flatbuffers::FlatBufferBuilder fbb;
  const auto sealed_vector = fbb.CreateVector(*sealed);
  fbb.Finish(korvanemesh::packet::CreateDataPacket(fbb, 0, sealed_vector));
  return Bytes(fbb.GetBufferPointer(), fbb.GetBufferPointer() + fbb.GetSize());
}

// A routed block from `from` to `to` carrying `payload` on a circuit the manager picks, as
// soon as `from` can route to `to`.
rt::Task<std::optional<std::pair<Block, CircuitId>>> routed_block(const MeshMember& from, const MeshMember& to,
                                                                  Bytes payload,
                                                                  relay_lib::pow::Difficulty difficulty) {
  auto key = from.engine->get_identity_sk(from.identity);
  const platform::Instant end = rt::now() + EVENT_LIMIT;
  for (;;) {
    auto built = client::RelayClient::prepare_routed_block_with_manager(*from.engine->circuit_manager(), to.identity,
                                                                        payload, difficulty, *key, std::nullopt);
    if (built) co_return std::move(*built);
    if (rt::now() >= end) co_return std::nullopt;
    co_await rt::sleep(20ms);
  }
}

rt::Task<bool> mine_for(std::shared_ptr<NetworkEngine> engine, CircuitId circuit, SigningKey key, Block block,
                        std::string target) {
  auto mining = routing::mine_managed_block(*engine, std::move(circuit), std::move(key), std::move(block),
                                            std::move(target));
  auto mined = co_await std::move(mining);
  co_return mined.has_value();
}

TEST(EngineDeliveryMeshTest, QueuedChatIsRetriedUntilThePeerArrivesAndItsAcknowledgementSettlesIt) {
  if (!test_support::PrivateNetwork::ready()) GTEST_SKIP() << "no private network namespace";
  with_mesh_relay([](MeshWorld& world, test_relay::TestRelay& relay) -> rt::Task<void> {
    MeshMember& host = world.join(relay, {EngineProfile::Messaging, nullptr, nullptr});
    CO_ASSERT_TRUE(co_await eventually([&] { return host.connected(); }));

    // Queued for an identity no relay has announced yet: the attempt cannot be routed and
    // backs off.
    const auto device_key = new_key();
    const std::string device_identity = AsymCrypt::verifying_key_to_string(device_key->verifying_key());
    delivery::PendingMessage message;
    message.body = std::string("hello device");
    message.target = device_identity;
    message.sender = host.identity;
    message.created_at = rt::now();
    message.requires_ack = true;
    message.ack_token = platform::uuid::random_v4();
    host.engine->pending_delivery().table().insert("chat-1", message);
    CO_ASSERT_TRUE(co_await eventually([&] { return host.events->logged("[SEND] [chat-1] route build deferred: "); }));

    // The device arrives, with a payload cipher on its receive path that the host's
    // envelopes do not decrypt under: they are classified as they came.
    auto cipher = std::make_shared<CountingCipher>();
    MeshMember& device = world.join(relay, {EngineProfile::Messaging, device_key, cipher});
    CO_ASSERT_EQ(device.identity, device_identity);

    // A later attempt reaches the device's application, and the device's acknowledgement
    // settles the host's message.
    CO_ASSERT_TRUE(co_await eventually(
        [&] { return delivered_as(*host.events, "chat-1", events::DeliveryState::Acknowledged); }));
    {
      std::lock_guard guard(device.events->lock);
      CO_ASSERT_EQ(device.events->chats.size(), 1u);
      const events::InboundChat& chat = device.events->chats.front();
      EXPECT_EQ(chat.message_id, "chat-1");
      EXPECT_EQ(chat.sender, host.identity);
      EXPECT_EQ(chat.recipient, device.identity);
      EXPECT_EQ(chat.body, chat::Body(std::string("hello device")));
    }
    const bool ack_requested =
        co_await eventually([&] { return device.events->logged("RX: ACK requested for msg chat-1 from "); });
    EXPECT_TRUE(ack_requested);
    EXPECT_EQ(host.engine->pending_delivery().table().size(), 0u);
    EXPECT_GT(cipher->tries.load(), 0u);
    EXPECT_FALSE(delivered_as(*host.events, "chat-1", events::DeliveryState::TimedOut));
  });
}

TEST(EngineDeliveryMeshTest, ManagedDataPacketReachesThePeersApplication) {
  if (!test_support::PrivateNetwork::ready()) GTEST_SKIP() << "no private network namespace";
  with_two_members([](MeshWorld&, MeshMember& host, MeshMember& device) -> rt::Task<void> {

    // Application data, end-to-end encrypted for the device, in a data-packet record.
    const Bytes payload(300, 0x5a);
    auto device_key = AsymCrypt::verifying_key_from_string(device.identity);
    CO_ASSERT_TRUE(device_key);
    auto record = data_packet_record(*device_key, payload);
    CO_ASSERT_TRUE(record, record.error());

    auto building = routed_block(host, device, std::move(*record), client::DEFAULT_EXPRESS_DIFFICULTY);
    auto built = co_await std::move(building);
    CO_ASSERT_TRUE(built);
    Block block = std::move(built->first);
    const CircuitId circuit = built->second;
    const auto key = host.engine->get_identity_sk(host.identity);
    auto mining = routing::mine_managed_block(*host.engine, circuit, *key, std::move(block), device.identity);
    auto mined = co_await std::move(mining);
    CO_ASSERT_TRUE(mined, mined.error());
    EXPECT_TRUE(mined->first.nonce.has_value());
    auto sending = routing::send_block_via_specific_circuit(*host.engine, nullptr, circuit, std::move(mined->first),
                                                            *key, device.identity, std::move(mined->second));
    const bool sent = co_await std::move(sending);
    CO_ASSERT_TRUE(sent);

    CO_ASSERT_TRUE(co_await eventually([&] {
      std::lock_guard guard(device.events->lock);
      return !device.events->data.empty();
    }));
    {
      std::lock_guard guard(device.events->lock);
      CO_ASSERT_EQ(device.events->data.size(), 1u);
      EXPECT_EQ(device.events->data.front().sender, host.identity);
      EXPECT_EQ(device.events->data.front().payload, payload);
    }
    // The emission is counted on the circuit it went over.
    std::uint64_t emitted = 0;
    for (const auto& snapshot : host.engine->circuits()) {
      if (snapshot.circuit_id == circuit.to_string()) emitted = snapshot.emitted_blocks;
    }
    EXPECT_EQ(emitted, 1u);
  });
}

// A stored envelope as the relay keeps it: `data` in a block the sender authored, mined,
// signed and addressed to the recipient, without a command.
rt::Task<std::expected<Bytes, std::string>> stored_envelope(const SigningKey& sender, std::string recipient,
                                                           Bytes data) {
  auto block = Block::create(0, Bytes(32, 0), relay_lib::pow::MINIMUM_EXPRESS_DIFFICULTY, {}, std::move(data),
                             AsymCrypt::verifying_key_to_string(sender.verifying_key()));
  auto packing = relay_lib::mining::producer::mine_and_pack(sender, std::move(block), std::move(recipient),
                                                            std::nullopt, std::nullopt);
  auto packed = co_await std::move(packing);
  if (!packed) co_return std::unexpected(relay_lib::mining::producer::to_string(packed.error()));
  co_return std::move(*packed);
}

TEST(EngineDeliveryMeshTest, StoredChatAndDataFromTheMailboxReachTheApplicationAndAreReceipted) {
  if (!test_support::PrivateNetwork::ready()) GTEST_SKIP() << "no private network namespace";
  with_mesh_relay([](MeshWorld& world, test_relay::TestRelay& relay) -> rt::Task<void> {
    MeshMember& device = world.join(relay, {EngineProfile::Messaging, nullptr, nullptr});
    CO_ASSERT_TRUE(co_await eventually([&] { return device.connected(); }));
    const SigningKey sender = AsymCrypt::generate_key_pair_signing().first;
    const std::string sender_identity = AsymCrypt::verifying_key_to_string(sender.verifying_key());
    auto device_key = AsymCrypt::verifying_key_from_string(device.identity);
    CO_ASSERT_TRUE(device_key);

    // Hands one stored envelope over and waits for the device's answer on its stream.
    auto hand_over = [&](std::array<std::uint8_t, 32> message_id, Bytes stored) -> rt::Task<Bytes> {
      const std::size_t answered = [&] {
        std::size_t count = 0;
        relay.with_core([&](test_relay::RelayCore& core) { count = core.stored_answers().size(); });
        return count;
      }();
      relay.perform([&](test_relay::RelayCore& core) {
        auto delivering = core.deliver_stored(device.identity, message_id, stored);
        EXPECT_TRUE(delivering.has_value());
        return delivering ? std::move(*delivering) : test_relay::Actions{};
      });
      auto waiting = relay.wait_for(
          [answered](const test_relay::RelayCore& core) { return core.stored_answers().size() > answered; },
          EVENT_LIMIT);
      const bool came = co_await std::move(waiting);
      EXPECT_TRUE(came);
      Bytes answer;
      relay.with_core([&](test_relay::RelayCore& core) {
        if (core.stored_answers().size() > answered) answer = core.stored_answers()[answered].bytes;
      });
      co_return answer;
    };
    // The answer is the device's signed receipt (command 35) naming the message.
    auto expect_receipt = [&](const Bytes& answer, const std::array<std::uint8_t, 32>& message_id) {
      auto receipt = test_relay::read_relay_message(answer);
      ASSERT_TRUE(receipt.has_value()) << receipt.error();
      EXPECT_EQ(receipt->signer, device.identity);
      EXPECT_EQ(receipt->command, std::optional<std::uint16_t>(relay_lib::commands::STORED_MESSAGE_RECEIPT));
      EXPECT_EQ(receipt->block_data,
                relay_lib::mailbox::encode_delivery_receipt(relay_lib::mailbox::MailboxMessageId(message_id)));
    };

    // A stored chat.
    chat::ChatMessage message;
    message.id = "stored-1";
    message.sender = sender_identity;
    message.body = std::string("kept for you");
    const Bytes chat_record = message.to_fb_bytes();
    auto sealed_chat = AsymCrypt::encrypt_e2e(
        *device_key, client::RelayClient::build_message_payload(platform::ByteView(chat_record), false, std::nullopt));
    CO_ASSERT_TRUE(sealed_chat, relay_lib::crypto::to_string(sealed_chat.error()));
    auto storing_chat = stored_envelope(sender, device.identity, std::move(*sealed_chat));
    auto stored_chat = co_await std::move(storing_chat);
    CO_ASSERT_TRUE(stored_chat, stored_chat.error());
    std::array<std::uint8_t, 32> chat_id{};
    chat_id.fill(0x01);
    auto chat_handing = hand_over(chat_id, *stored_chat);
    const Bytes chat_answer = co_await std::move(chat_handing);
    expect_receipt(chat_answer, chat_id);
    {
      std::lock_guard guard(device.events->lock);
      CO_ASSERT_EQ(device.events->chats.size(), 1u);
      EXPECT_EQ(device.events->chats.front().message_id, "stored-1");
      EXPECT_EQ(device.events->chats.front().sender, sender_identity);
    }

    // Delivered again, as after a lost receipt: answered again, not handed over twice.
    auto again_handing = hand_over(chat_id, *stored_chat);
    const Bytes again_answer = co_await std::move(again_handing);
    expect_receipt(again_answer, chat_id);
    // Listener calls run on the dispatcher's worker, after the answer may have been read.
    const bool deduplicated =
        co_await eventually([&] { return device.events->logged("RX DEDUP: already seen msg stored-1 from "); });
    EXPECT_TRUE(deduplicated);
    {
      std::lock_guard guard(device.events->lock);
      EXPECT_EQ(device.events->chats.size(), 1u);
    }

    // A stored data packet.
    const Bytes payload(200, 0x3c);
    auto data_record = data_packet_record(*device_key, payload);
    CO_ASSERT_TRUE(data_record, data_record.error());
    auto storing_data = stored_envelope(sender, device.identity, std::move(*data_record));
    auto stored_data = co_await std::move(storing_data);
    CO_ASSERT_TRUE(stored_data, stored_data.error());
    std::array<std::uint8_t, 32> data_id{};
    data_id.fill(0x02);
    auto data_handing = hand_over(data_id, *stored_data);
    const Bytes data_answer = co_await std::move(data_handing);
    expect_receipt(data_answer, data_id);
    CO_ASSERT_TRUE(co_await eventually([&] {
      std::lock_guard guard(device.events->lock);
      return !device.events->data.empty();
    }));
    {
      std::lock_guard guard(device.events->lock);
      CO_ASSERT_EQ(device.events->data.size(), 1u);
      EXPECT_EQ(device.events->data.front().sender, sender_identity);
      EXPECT_EQ(device.events->data.front().payload, payload);
    }
    const bool receipts_logged =
        co_await eventually([&] { return device.events->count("MAILBOX: signed delivery receipt sent") == 3; });
    EXPECT_TRUE(receipts_logged);
  });
}

TEST(EngineDeliveryMeshTest, ManagedMiningIsBoundedByTheBudgetAndStopsWhenAbandoned) {
  if (!test_support::PrivateNetwork::ready()) GTEST_SKIP() << "no private network namespace";
  with_two_members([](MeshWorld&, MeshMember& host, MeshMember& device) -> rt::Task<void> {

    // The engines mine too (handshakes, circuit verification): once both are ready they
    // leave the budget alone but for short jobs, which every wait below outlasts.
    CO_ASSERT_TRUE(co_await eventually(
        [&] { return host.events->ready_count() == 1 && device.events->ready_count() == 1; }));
    const rt::Semaphore& budget = relay_lib::mining::producer::pow_producer_budget();
    CO_ASSERT_TRUE(co_await eventually([&] { return budget.available_permits() == 4; }));
    // Work no miner finishes while the test runs.
    const relay_lib::pow::Difficulty endless{1, 8, 1, relay_lib::pow::MAX_EXPRESS_N_BITS, 32, 0, 0,
                                            relay_lib::pow::PowMode::Express};
    const SigningKey key = *host.engine->get_identity_sk(host.identity);
    auto spawn_mining = [&](relay_lib::pow::Difficulty difficulty) -> rt::Task<std::optional<rt::JoinHandle<bool>>> {
      auto building = routed_block(host, device, Bytes(64, 0x11), difficulty);
      auto built = co_await std::move(building);
      if (!built) co_return std::nullopt;
      auto mining = mine_for(host.engine, built->second, key, std::move(built->first), device.identity);
      co_return rt::spawn(std::move(mining));
    };

    // A mining whose waiter goes: its job stops and its slot comes back.
    {
      auto spawning = spawn_mining(endless);
      auto abandoned = co_await std::move(spawning);
      CO_ASSERT_TRUE(abandoned);
      CO_ASSERT_TRUE(co_await eventually([&] { return budget.available_permits() == 3; }));
      abandoned->abort();
      CO_ASSERT_TRUE(co_await eventually([&] { return budget.available_permits() == 4; }));
      auto outcome = co_await std::move(*abandoned);
      EXPECT_FALSE(outcome.has_value());  // cancelled
    }

    // Five at once: four jobs hold the budget, the fifth waits for a slot.
    std::vector<rt::JoinHandle<bool>> endless_minings;
    for (int i = 0; i < 4; ++i) {
      auto spawning = spawn_mining(endless);
      auto handle = co_await std::move(spawning);
      CO_ASSERT_TRUE(handle);
      endless_minings.push_back(std::move(*handle));
    }
    CO_ASSERT_TRUE(co_await eventually([&] { return budget.available_permits() == 0; }));
    auto spawning_fifth = spawn_mining(client::DEFAULT_EXPRESS_DIFFICULTY);
    auto fifth = co_await std::move(spawning_fifth);
    CO_ASSERT_TRUE(fifth);
    co_await rt::sleep(200ms);
    EXPECT_FALSE(fifth->is_finished());
    endless_minings.front().abort();
    CO_ASSERT_TRUE(co_await eventually([&] { return fifth->is_finished(); }));
    auto fifth_outcome = co_await std::move(*fifth);
    CO_ASSERT_TRUE(fifth_outcome.has_value());
    EXPECT_TRUE(*fifth_outcome);  // mined once it had the slot
    const bool one_free = co_await eventually([&] { return budget.available_permits() == 1; });
    EXPECT_TRUE(one_free);  // the three left still hold theirs
    for (auto& handle : endless_minings) handle.abort();
    CO_ASSERT_TRUE(co_await eventually([&] { return budget.available_permits() == 4; }));
  });
}

}  // namespace
}  // namespace korvane_client_lib::network::mesh_testing
