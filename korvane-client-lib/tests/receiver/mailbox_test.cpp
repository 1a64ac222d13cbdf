// Mailbox lanes and stored-message delivery: the lane table's bounds and generations, the
// checks of one delivery and when it is answered with a receipt, a lane writing its
// receipt, and the hand-off from a received stream.

#include <gtest/gtest.h>

#include <algorithm>

#include "korvane_client_lib/schema/data_packet_generated.h"
#include "network/receiver/mailbox/dispatch.hpp"
#include "network/receiver/mailbox/receipt.hpp"
#include "receive_host.hpp"
#include "relay_lib/api/packager.hpp"
#include "relay_lib/commands.hpp"
#include "relay_lib/mailbox/delivery.hpp"
#include "relay_lib/pow/verify.hpp"
#include "relay_lib/schema/mailbox_generated.h"
#include "test_support/co_assert.hpp"
#include "test_support/runtime.hpp"

namespace korvane_client_lib::network::receiver::testing {
namespace {

using Bytes = std::vector<std::uint8_t>;
using mailbox::MailboxDispatch;

// Puts stored messages through the mailbox code at three depths: handle_mailbox_delivery called
// directly, a lane fed through its sender, and raw envelopes pushed to the receive task. A
// delivery is nested: an inner envelope signed by the device is wrapped with a message id in a
// flatbuffer, which travels in an outer envelope signed by a key the test chooses. MailboxWorld
// gives the test relay a key the tests also hold, so they can sign as the connected relay. Results
// are judged by the receipt or refusal text and by the chats the application's listener saw.
Bytes delivery_attempt(const Bytes& id, const Bytes& payload) {
  flatbuffers::FlatBufferBuilder fbb;
  // Both vectors must be finished before the table that refers to them is started; a
  // FlatBufferBuilder cannot nest them.
  auto id_vector = fbb.CreateVector(id);
  auto body = fbb.CreateVector(payload);
  fbb.Finish(korvanemesh::mailbox::CreateDeliveryAttempt(fbb, id_vector, body));
  // Copied out because the builder owns the buffer and frees it on return.
  return Bytes(fbb.GetBufferPointer(), fbb.GetBufferPointer() + fbb.GetSize());
}

// Owns the relay's key, the message id and the receive world. All deliveries made here share one
// message id, so the tests tell messages apart by the chat ids inside them.
struct MailboxWorld {
  // The world is created first because the relay's options need its key. The result is null when
  // the receive world could not start, so callers check it before use.
  static rt::Task<std::unique_ptr<MailboxWorld>> start() {
    auto world = std::make_unique<MailboxWorld>();
    test_relay::TestRelayOptions options;
    options.config.emplace(world->relay_key);
    world->receive = co_await ReceiveWorld::start(std::move(options));
    co_return world->receive ? std::move(world) : nullptr;
  }

  // A stored message from the device to `recipient` carrying `data`, in a delivery the
  // `signer` hands over to `target`.
  rt::Task<relay_lib::api::UnpackedData> delivery(const relay_lib::crypto::SigningKey& signer,
                                                  std::optional<std::string> target, std::string recipient, Bytes data,
                                                  std::optional<std::uint16_t> stored_cmd = std::nullopt) {
    // The stored envelope is signed by the device whoever signs the delivery. `recipient` goes on
    // this inner envelope and `target` on the outer one, so a test can make them disagree;
    // `stored_cmd` puts a command on the inner one.
    auto pending_1 = plain_envelope(receive->device->signing_key(), std::move(recipient), std::move(data),
                                          stored_cmd, 60);
    auto made_1 = co_await std::move(pending_1);
    auto carrying = carry(signer, std::move(target), std::move(made_1));
    co_return co_await std::move(carrying);
  }

  // The stored envelope `stored` in a delivery the `signer` hands over to `target`.
  rt::Task<relay_lib::api::UnpackedData> carry(const relay_lib::crypto::SigningKey& signer,
                                               std::optional<std::string> target, Bytes stored) {
    // Only the outer envelope is made and verified here. `stored` goes in as plain bytes, so a
    // damaged inner envelope gets through and is left for the delivery handler to refuse.
    auto pending_2 = plain_envelope(signer, std::move(target), delivery_attempt(message_id, stored),
                                    relay_lib::commands::STORED_MESSAGE, std::nullopt);
    auto made_2 = co_await std::move(pending_2);
    auto carrier = std::move(made_2);
    auto unpacked = relay_lib::api::Packager::unpack_verified(carrier);
    EXPECT_TRUE(unpacked);
    // into_owned() runs while `carrier` still exists, so the result does not depend on a local
    // that ends here. If unpacking fails the test is marked failed and continues with empty data.
    co_return unpacked ? unpacked->into_owned() : relay_lib::api::UnpackedData{};
  }

  // Gives the packed receipt or the refusal text straight to the caller; nothing is written to a
  // stream. `unpacked` is held by reference across suspensions, so the caller must keep it alive
  // until the await has finished.
  rt::Task<std::expected<Bytes, std::string>> handle(
      const relay_lib::api::UnpackedData& unpacked,
      std::shared_ptr<client::ProofCheckLane> proof_checks = nullptr) {
    auto handling = mailbox::handle_mailbox_delivery(rt::now() + 30s, unpacked, *receive->host->client(), 500,
                                                     receive->engine, std::move(proof_checks));
    co_return co_await std::move(handling);
  }

  Bytes chat(const std::string& id) {
    // The `delivery` before `::` is the namespace: such a lookup ignores functions, so the member
    // function of the same name does not get in the way.
    return delivery::testing::sealed_for(receive->delivery->local, delivery::testing::chat_record(id, "hello"), false,
                                         std::nullopt);
  }
  const std::string& host() const { return receive->host->identity(); }

  relay_lib::crypto::SigningKey relay_key = relay_lib::crypto::AsymCrypt::generate_key_pair_signing().first;
  // The receipt check copies all of this into an array of MailboxMessageId::SIZE bytes, so it must
  // not be longer than that.
  Bytes message_id = Bytes(32, 0x42);
  // Declared last and so destroyed first, while the relay key is still there.
  std::unique_ptr<ReceiveWorld> receive;
};

TEST(MailboxTest, LaneTableBoundsAndGenerations) {
  test_support::run_current_thread([]() -> rt::Task<void> {
    auto world = co_await ReceiveWorld::start();
    CO_ASSERT_TRUE(world);
    auto [stop, stop_signal] = rt::watch::channel(false);
    MailboxDispatch dispatch(stop_signal);
    std::vector<std::pair<std::string, std::shared_ptr<PeerSessionManager>>> identities;
    // One identity more than the sixteen lanes the table can hold.
    for (int i = 0; i < 17; ++i) {
      const auto key = relay_lib::crypto::AsymCrypt::generate_key_pair_signing().first;
      const std::string text = relay_lib::crypto::AsymCrypt::verifying_key_to_string(key.verifying_key());
      identities.emplace_back(text, world->engine->register_other(text, key));
    }
    std::shared_ptr<ReceiveHost> engine = world->engine;
    EXPECT_EQ(dispatch.sender_for_identity(engine, "unknown", identities[0].second).error(),
              "delivery targets unknown identity");
    for (int i = 0; i < 16; ++i) {
      CO_ASSERT_TRUE(dispatch.sender_for_identity(engine, identities[i].first, identities[i].second));
    }
    // One generation for each lane opened and none for the unknown identity refused before.
    EXPECT_EQ(dispatch.next_generation(), 16u);
    // The same identity and registration: the open lane again, no new generation.
    CO_ASSERT_TRUE(dispatch.sender_for_identity(engine, identities[3].first, identities[3].second));
    EXPECT_EQ(dispatch.next_generation(), 16u);
    auto seventeenth = dispatch.sender_for_identity(engine, identities[16].first, identities[16].second);
    CO_ASSERT_TRUE(!seventeenth);
    EXPECT_EQ(seventeenth.error(), "mailbox identity lane capacity exhausted");
    EXPECT_EQ(dispatch.next_generation(), 16u);  // a failed attempt uses none

    // The identity and the registration do not belong together, yet the full table is what gets
    // reported: for an identity without a lane, capacity is checked before the registration.
    EXPECT_EQ(dispatch.sender_for_identity(engine, identities[16].first, identities[0].second).error(),
              "mailbox identity lane capacity exhausted");

    // Registered again: the old lane ends and reports; a new lane with a higher generation
    // takes its place, and a call with the old registration is refused.
    auto renewed = world->engine->register_other(identities[0].first, relay_lib::crypto::AsymCrypt::generate_key_pair_signing().first);
    // Starts as an error, so running out of time without a success fails the assertion after the
    // loop.
    std::expected<mailbox::DeliverySender, std::string> replaced = std::unexpected(std::string());
    const auto limit = rt::now() + 120s;
    while (rt::now() < limit) {
      // Retried because the old lane has to end and report before its place can be taken; until
      // then the call is refused.
      replaced = dispatch.sender_for_identity(engine, identities[0].first, renewed);
      if (replaced) break;
      co_await rt::sleep(5ms);
    }
    CO_ASSERT_TRUE(replaced, replaced.error());
    // Exactly one more than before, however many attempts the loop needed, since refused attempts
    // use no generation.
    EXPECT_EQ(dispatch.next_generation(), 17u);
    EXPECT_EQ(dispatch.sender_for_identity(engine, identities[0].first, identities[0].second).error(),
              "delivery target identity changed before mailbox dispatch");

    // An unregistered identity's lane ends; once it has reported, the seventeenth fits.
    world->engine->unregister_other(identities[5].first);
    std::expected<mailbox::DeliverySender, std::string> admitted = std::unexpected(std::string());
    // Uses the same time limit as the loop above, so both waits together are bounded by 120
    // seconds.
    while (rt::now() < limit) {
      admitted = dispatch.sender_for_identity(engine, identities[16].first, identities[16].second);
      if (admitted) break;
      co_await rt::sleep(5ms);
    }
    CO_ASSERT_TRUE(admitted, admitted.error());
    EXPECT_EQ(dispatch.next_generation(), 18u);
    // Sixteen lanes, less the renewed one, less that of identity 5, plus the seventeenth
    // identity's: 16 - 1 - 1 + 1 = 15.
    EXPECT_EQ(dispatch.lane_count(), 15u);  // the renewed lane was dropped as stale by the refused call
    co_await world->stop();
  });
}

TEST(MailboxTest, EachDeliveryIsCheckedAndAnsweredOnlyWhenTaken) {
  test_support::run_current_thread([]() -> rt::Task<void> {
    auto world = co_await MailboxWorld::start();
    CO_ASSERT_TRUE(world);
    const std::string host = world->host();
    const auto& relay = world->relay_key;
    const auto& device = world->receive->device->signing_key();

    auto pending_4 = world->delivery(relay, host, host, world->chat("m1"));

    auto made_4 = co_await std::move(pending_4);

    // The std::move moves nothing, because handle() takes a const reference. `made_4` has to be a
    // named object that lives past the await below, or the coroutine would be left with a dangling
    // reference.
    auto pending_3 = world->handle(std::move(made_4));

    auto made_3 = co_await std::move(pending_3);

    // A chat the application keeps is answered with a receipt naming the message.
    auto answered = std::move(made_3);
    CO_ASSERT_TRUE(answered, answered.error());
    auto receipt = relay_lib::api::Packager::unpack_verified(*answered);
    CO_ASSERT_TRUE(receipt);
    EXPECT_EQ(receipt->fields.cmd, relay_lib::commands::STORED_MESSAGE_RECEIPT);
    // The receipt is signed by the identity that took the message, not by the relay that delivered
    // it.
    EXPECT_EQ(receipt->fields.pub_key, host);
    EXPECT_EQ(world->receive->delivery->listener->chats(), std::vector<std::string>{"m1"});
    // Same message id and same chat id as the first delivery, in newly made envelopes.
    auto pending_6 = world->delivery(relay, host, host, world->chat("m1"));
    auto made_6 = co_await std::move(pending_6);
    auto pending_5 = world->handle(std::move(made_6));
    auto made_5 = co_await std::move(pending_5);
    // Delivered again after a lost receipt: answered, not delivered twice.
    auto again = std::move(made_5);
    EXPECT_TRUE(again);
    EXPECT_EQ(world->receive->delivery->listener->chats(), std::vector<std::string>{"m1"});

    // One delivery with its expected outcome. The refused cases each depart from a good delivery
    // in one respect, so the error text shows which check stopped it.
    struct Case {
      const char* what;
      relay_lib::api::UnpackedData unpacked;
      std::string error;  // empty: answered
    };
    // Never registered with the engine, so it stands for an identity this client does not hold.
    const auto other = relay_lib::crypto::AsymCrypt::generate_key_pair_signing().first;
    const std::string other_text = relay_lib::crypto::AsymCrypt::verifying_key_to_string(other.verifying_key());
    std::vector<Case> cases;
    auto pending_7 = world->delivery(device, host, host, world->chat("m2"));
    auto made_7 = co_await std::move(pending_7);
    cases.push_back({"signed by the device", std::move(made_7),
                     "delivery signer is not connected relay"});
    auto pending_8 = world->delivery(relay, std::nullopt, host, world->chat("m2"));
    auto made_8 = co_await std::move(pending_8);
    cases.push_back({"no recipient", std::move(made_8),
                     "delivery missing recipient"});
    // The outer and the inner envelope name the same stranger, so it is not a mismatch between
    // them that causes the refusal.
    auto pending_9 = world->delivery(relay, other_text, other_text, world->chat("m2"));
    auto made_9 = co_await std::move(pending_9);
    cases.push_back({"unknown recipient", std::move(made_9),
                     "delivery targets unknown identity"});
    // The delivery itself is addressed correctly, but the message inside names someone else; the
    // two recipients have to agree.
    auto pending_10 = world->delivery(relay, host, other_text, world->chat("m2"));
    auto made_10 = co_await std::move(pending_10);
    cases.push_back({"stored for another identity", std::move(made_10),
                     "invalid stored message envelope"});
    // A stored message must carry no command of its own; any valid chat sent with one is refused.
    auto pending_11 = world->delivery(relay, host, host, world->chat("m2"), 7);
    auto made_11 = co_await std::move(pending_11);
    cases.push_back({"stored with a command", std::move(made_11),
                     "invalid stored message envelope"});
    // Forty bytes that cannot be decrypted still earn a receipt when they arrive as a chat. The
    // same bytes inside a data packet, in the next case, earn none and are left for redelivery.
    auto pending_12 = world->delivery(relay, host, host, Bytes(40, 9));
    auto made_12 = co_await std::move(pending_12);
    cases.push_back({"undecryptable chat", std::move(made_12), ""});
    auto pending_13 = world->delivery(relay, host, host, data_packet(0, Bytes(40, 9)));
    auto made_13 = co_await std::move(pending_13);
    cases.push_back({"undecryptable data packet", std::move(made_13),
                     "stored message was not persisted by application; left for redelivery"});
    for (const auto& c : cases) {
      auto handled = co_await world->handle(c.unpacked);
      if (c.error.empty()) {
        // The streamed operands are evaluated only when the expectation fails, so error() is not
        // called on a result that holds a value.
        EXPECT_TRUE(handled) << c.what << ": " << handled.error();
      } else {
        EXPECT_FALSE(handled) << c.what;
        // EXPECT_FALSE does not end the test, so this guard keeps error() from being read when the
        // delivery was wrongly answered.
        if (!handled) {
          EXPECT_EQ(handled.error(), c.error) << c.what;
        }
      }
    }
    co_await world->receive->stop();
  });
}

// A live-only engine takes no chat, so a stored chat would come again for ever: it is
// dealt with for good and answered with a receipt, and the application never sees it.
TEST(MailboxTest, AStoredChatALiveOnlyEngineNeverTakesIsReceipted) {
  test_support::run_current_thread([]() -> rt::Task<void> {
    auto world = co_await MailboxWorld::start();
    CO_ASSERT_TRUE(world);
    world->receive->delivery->live_only_flag = true;
    const std::string host = world->host();
    auto delivering = world->delivery(world->relay_key, host, host, world->chat("m1"));
    auto delivered = co_await std::move(delivering);
    auto handling = world->handle(delivered);
    auto answered = co_await std::move(handling);
    CO_ASSERT_TRUE(answered, answered.error());
    auto receipt = relay_lib::api::Packager::unpack_verified(*answered);
    CO_ASSERT_TRUE(receipt);
    EXPECT_EQ(receipt->fields.cmd, relay_lib::commands::STORED_MESSAGE_RECEIPT);
    EXPECT_EQ(receipt->fields.pub_key, host);
    // The receipt envelope carries a block, and the block's data is the encoded receipt. Comparing
    // all of it shows that it names this message id and holds nothing else.
    auto block = relay_lib::block::Block::from_bytes(receipt->fields.data);
    CO_ASSERT_TRUE(block);
    std::array<std::uint8_t, relay_lib::mailbox::MailboxMessageId::SIZE> id{};
    std::copy(world->message_id.begin(), world->message_id.end(), id.begin());
    EXPECT_EQ(block->data, relay_lib::mailbox::encode_delivery_receipt(relay_lib::mailbox::MailboxMessageId(id)));
    // Waits for outstanding delivery work first; otherwise an empty list might only mean that the
    // chat had not arrived yet.
    co_await world->receive->delivery->settle();
    EXPECT_TRUE(world->receive->delivery->listener->chats().empty());
    // Names the device, which wrote the stored message, and not the relay that signed the
    // delivery.
    const std::string dropped = "CHAT DROP: live-only engine does not accept chat from=" +
                                std::string(identity_preview(world->receive->device->identity()));
    EXPECT_EQ(world->receive->delivery->listener->lines(), std::vector<std::string>{dropped});
    co_await world->receive->stop();
  });
}

// A stored chat from the device to the host whose block carries an Argon2 proof; with
// `failing_nonce` the envelope is signed over a nonce that does not prove the work.
Bytes argon2_stored_chat(const relay_lib::crypto::SigningKey& device, const std::string& host, Bytes chat,
                         bool failing_nonce) {
  const std::string author = relay_lib::crypto::AsymCrypt::verifying_key_to_string(device.verifying_key());
  auto block = relay_lib::block::Block::create(0, relay_lib::block::Bytes(32, 0),
                                               relay_lib::pow::MINIMUM_NORMAL_DIFFICULTY, {}, std::move(chat), author);
  // Never set, so mining goes on until a nonce is found.
  const relay_lib::pow::AbandonFlag abandon{false};
  auto mined = relay_lib::block::MinedBlock::mine_until_abandoned(std::move(block), abandon);
  EXPECT_TRUE(mined);
  if (!mined) return {};
  if (failing_nonce) {
    // Starts just after the nonce that was found and skips any that happen to prove the work too,
    // so the result is certain to fail the check.
    std::uint64_t nonce = mined->nonce + 1;
    while (relay_lib::pow::verify_pow(mined->hash, nonce)) ++nonce;
    // The nonce is held twice, beside the hash and inside the block; both are changed so that they
    // still agree when packed.
    mined->nonce = nonce;
    mined->block.nonce = nonce;
  }
  // Signing comes after the nonce was replaced, so the signature holds and the proof is the only
  // thing wrong with the envelope.
  auto packed = relay_lib::api::Packager::pack_block(device, true, *mined, host, std::nullopt, false, 60);
  EXPECT_TRUE(packed) << relay_lib::api::to_string(packed.error());
  return packed ? std::move(*packed) : Bytes{};
}

// The runtime's one blocking thread, held until opened.
TEST(MailboxTest, AStoredArgon2ProofIsCheckedOnTheProofCheckLaneOnlyForAnOtherwiseValidMessage) {
  test_support::run_current_thread([]() -> rt::Task<void> {
    auto world = co_await MailboxWorld::start();
    CO_ASSERT_TRUE(world);
    const std::string host = world->host();
    const auto& device = world->receive->device->signing_key();
    Bytes valid = argon2_stored_chat(device, host, world->chat("p1"), false);
    Bytes failing = argon2_stored_chat(device, host, world->chat("p2"), true);
    // One byte of the chat changed after signing: the envelope's signature no longer holds.
    const Bytes chat = world->chat("p3");
    Bytes forged = argon2_stored_chat(device, host, chat, false);
    // The sealed chat appears unchanged inside the packed envelope, so it can be found by its
    // bytes.
    auto inside = std::search(forged.begin(), forged.end(), chat.begin(), chat.end());
    CO_ASSERT_TRUE(inside != forged.end());
    // Flipping one bit in the middle of the chat leaves the lengths and the structure around it
    // intact, so the envelope still parses and gets as far as the signature check.
    inside[chat.size() / 2] ^= 1;
    auto carrying_valid = world->carry(world->relay_key, host, std::move(valid));
    const auto valid_delivery = co_await std::move(carrying_valid);
    auto carrying_failing = world->carry(world->relay_key, host, std::move(failing));
    const auto failing_delivery = co_await std::move(carrying_failing);
    // The relay signs the outer envelope after the damage was done, so the delivery itself
    // verifies and only the message inside is bad.
    auto carrying_forged = world->carry(world->relay_key, host, std::move(forged));
    const auto forged_delivery = co_await std::move(carrying_forged);

    // On a closed lane no proof is checked: the forged message is still refused on its
    // signature, and the valid one counts as unproven, so its proof went to the lane.
    const auto closed = client::ProofCheckLane::open();
    closed->close();
    auto refusing = world->handle(forged_delivery, closed);
    auto refused = co_await std::move(refusing);
    CO_ASSERT_TRUE(!refused);
    EXPECT_EQ(refused.error(), "Invalid envelope signature");
    // The same delivery is refused here and taken further down, so a refusal must leave nothing
    // behind that would make the later attempt count as a repeat.
    auto unchecking = world->handle(valid_delivery, closed);
    auto unchecked = co_await std::move(unchecking);
    CO_ASSERT_TRUE(!unchecked);
    EXPECT_EQ(unchecked.error(), "signed block does not contain valid proof-of-work");
    EXPECT_TRUE(world->receive->delivery->listener->chats().empty());

    // On an open lane the valid message's proof is checked and the message taken.
    const auto lane = client::ProofCheckLane::open();
    auto handling = world->handle(valid_delivery, lane);
    auto answered = co_await std::move(handling);
    CO_ASSERT_TRUE(answered, answered.error());
    EXPECT_EQ(world->receive->delivery->listener->chats(), std::vector<std::string>{"p1"});

    // A signed message whose nonce does not prove the work is refused with the unpacker's text.
    auto handling_failing = world->handle(failing_delivery, lane);
    auto failed = co_await std::move(handling_failing);
    CO_ASSERT_TRUE(!failed);
    // The same text as on the closed lane: a proof that could not be checked and one that was
    // checked and failed are refused alike.
    EXPECT_EQ(failed.error(), "signed block does not contain valid proof-of-work");
    EXPECT_EQ(world->receive->delivery->listener->chats(), std::vector<std::string>{"p1"});
    co_await world->receive->stop();
  });
}

TEST(MailboxTest, ALaneWritesItsReceiptOnTheDeliverysStream) {
  test_support::run_current_thread([]() -> rt::Task<void> {
    auto world = co_await MailboxWorld::start();
    CO_ASSERT_TRUE(world);
    // A dispatch of the test's own; the receive task is not started here, so nothing else handles
    // the delivery.
    auto [stop, stop_signal] = rt::watch::channel(false);
    MailboxDispatch dispatch(stop_signal);
    const std::string host = world->host();
    auto client = *world->receive->host->client();
    std::shared_ptr<ReceiveHost> engine = world->receive->engine;
    // The registration passed has to be the one currently held for the identity, so it is taken
    // from the host's own client.
    auto lane = dispatch.sender_for_identity(engine, host, client.peer_sessions());
    CO_ASSERT_TRUE(lane, lane.error());
    // Any stream of ours will do to carry the receipt.
    auto opened = co_await client.transport()->open_bi();
    CO_ASSERT_TRUE(opened);
    auto pending_14 = world->delivery(world->relay_key, host, host, world->chat("m9"));
    auto made_14 = co_await std::move(pending_14);
    auto unpacked = std::move(made_14);
    // The delivery owns all it needs, including the sending half of the stream, because the lane
    // works on it after try_send has returned.
    CO_ASSERT_TRUE(lane->try_send(mailbox::MailboxDelivery{std::move(unpacked), client, rt::now() + 30s,
                                                           std::move(opened->first), 500, nullptr}));
    // The lane runs on its own, and this line is the sign that it has finished. The chat is handed
    // to the application before the receipt is sent, so the list can be checked right after.
    CO_ASSERT_TRUE(co_await world->receive->engine->wait_for_line("MAILBOX: signed delivery receipt sent"));
    EXPECT_EQ(world->receive->delivery->listener->chats(), std::vector<std::string>{"m9"});
    co_await world->receive->stop();
  });
}

TEST(MailboxTest, StoredMessagesOnAStreamAreHandedOffOnlyFromTheRelayOnABidirectionalStream) {
  test_support::run_current_thread([]() -> rt::Task<void> {
    auto world = co_await MailboxWorld::start();
    CO_ASSERT_TRUE(world);
    world->receive->start_receive_task();
    const std::string host = world->host();
    // Eight filler bytes do not form a delivery, but both refusals expected here concern the
    // signer and the kind of stream, so the body does not matter.
    auto pending_15 = plain_envelope(world->receive->device->signing_key(), host, Bytes(8, 1),
                                     relay_lib::commands::STORED_MESSAGE, std::nullopt);
    auto made_15 = co_await std::move(pending_15);
    world->receive->push(std::move(made_15));
    CO_ASSERT_TRUE(co_await world->receive->engine->wait_for_line("MAILBOX DROP: delivery signer is not connected relay"));
    // Pushed the same way as the message before, with only the signer changed. The first was
    // refused for its signer and this one for its stream, so the signer is checked first.
    auto pending_16 = plain_envelope(world->relay_key, host, Bytes(8, 1), relay_lib::commands::STORED_MESSAGE,
                                     std::nullopt);
    auto made_16 = co_await std::move(pending_16);
    world->receive->push(std::move(made_16));
    CO_ASSERT_TRUE(co_await world->receive->engine->wait_for_line("MAILBOX DROP: delivery requires bidirectional stream"));
    co_await world->receive->stop();
  });
}

}  // namespace
}  // namespace korvane_client_lib::network::receiver::testing
