// Stored messages a relay hands over from its mailbox, as the engine handles one delivery
// (mailbox::handle_mailbox_delivery over the engine): chats and data packets sealed for a
// registered identity, for another or for none, repeated, with the same message id and
// another content, to listeners that keep them or not, on a messaging engine or a live-only
// one (which takes no chat), inside deliveries signed by the connected relay or another,
// for a stranger or nobody, with broken attempts and stored envelopes (another command,
// another recipient, an altered signature), after their receipt deadline, while virtual
// time passes. A model of the duplicate ledger and the listeners says which deliveries are
// taken for good: exactly those are answered with a receipt, signed by the recipient,
// naming the delivered message; the listeners see exactly what the model lets through; and
// a fresh delivery is still receipted after everything else.

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "delivery/message_payload.hpp"
#include "korvane_client_lib/chat/chat_message.hpp"
#include "korvane_client_lib/delivery/seen_messages.hpp"
#include "korvane_client_lib/schema/data_packet_generated.h"
#include "network/receiver/mailbox/dispatch.hpp"
#include "network/receiver/mailbox/receipt.hpp"
#include "network/receiver/messages.hpp"
#include "receive_fixture.hpp"
#include "relay_lib/commands.hpp"
#include "relay_lib/mailbox/delivery.hpp"
#include "relay_lib/schema/mailbox_generated.h"
#include "test_support/runtime.hpp"

namespace mailbox_delivery_fuzz {

using namespace receive_fixture;
namespace chat = korvane_client_lib::chat;
namespace delivery = korvane_client_lib::delivery;
namespace mailbox = korvane_client_lib::network::receiver::mailbox;
using korvane_client_lib::client::RelayClient;
using korvane_client_lib::network::NetworkEngine;

constexpr std::uint8_t FIRST_LOCAL = 1;
constexpr std::uint8_t LOCALS = 2;
constexpr std::uint8_t STRANGER = 3;
constexpr std::uint8_t FIRST_SENDER = 10;
constexpr std::uint8_t SENDERS = 2;
constexpr std::uint8_t RELAY = 40;
constexpr std::uint8_t OTHER_RELAY = 41;

// What the stored message carries.
enum class Content : std::uint8_t { Chat, ForeignChat, Data, ForeignData, Chunk, Signal, Media, Garbage };

// One stored message as its sender wrote it, and where the model expects it to go.
struct Stored {
  std::uint8_t sender = FIRST_SENDER;
  std::uint8_t recipient = FIRST_LOCAL;
  Content content = Content::Chat;
  std::string id;          // Chat
  chat::Body body;         // Chat
  bool malformed = false;  // Chat: the record does not read
  Bytes payload;           // the block's data
};

// How the relay's delivery of it is broken, if at all.
enum class Fault : std::uint8_t {
  None,
  OtherRelay,
  NoRecipient,
  Stranger,
  BrokenAttempt,
  StoredCommand,
  StoredForAnother,
  AlteredSignature,
  Expired,
  Altered,
};

class Session {
 public:
  Session(std::shared_ptr<NetworkEngine> engine, RelayClient client,
          std::array<std::shared_ptr<RecordingListener>, LOCALS> listeners, bool live_only)
      : engine_(std::move(engine)), client_(std::move(client)), listeners_(std::move(listeners)), live_only_(live_only) {}

  rt::Task<void> run(Program& program) {
    while (!program.done()) {
      switch (program.u8() % 4) {
        case 0:
        case 1: {
          if (stored_.size() < 32) stored_.push_back(write(program));
          break;
        }
        case 2: {
          if (stored_.empty()) break;
          const std::size_t index = program.u8() % stored_.size();
          keep(program.u8());
          co_await deliver(index, fault_of(program.u8()), program);
          break;
        }
        default: co_await rt::sleep(std::chrono::seconds(program.u16() % 400)); break;
      }
    }
    // Whatever came before, a fresh chat is delivered and receipted.
    keep(0);
    Program none(nullptr, 0);
    Stored fresh{FIRST_SENDER, FIRST_LOCAL, Content::Chat, "fresh-after-garbage", std::string("still here"), false, {}};
    fresh.payload = chat_ciphertext(FIRST_LOCAL, fresh.id, fresh.body);
    stored_.push_back(std::move(fresh));
    const bool receipted = co_await deliver(stored_.size() - 1, Fault::None, none);
    expect(receipted, "a fresh stored chat is receipted after garbage");
  }

 private:
  static Fault fault_of(std::uint8_t pick) {
    return pick < 128 ? Fault::None : static_cast<Fault>(pick % 10);
  }

  static Bytes chat_record(const std::string& id, const chat::Body& body) {
    chat::ChatMessage record;
    record.id = id;
    record.body = body;
    return record.to_fb_bytes();
  }
  static Bytes chat_ciphertext(std::uint8_t for_key, const std::string& id, const chat::Body& body) {
    const Bytes plaintext =
        delivery::encode_message_payload(delivery::MessagePayloadRecord{chat_record(id, body), false, std::nullopt});
    auto sealed = relay_lib::crypto::AsymCrypt::encrypt_e2e(key_of(for_key).verifying_key(), plaintext);
    expect(sealed.has_value(), "a stored chat is sealed");
    return std::move(*sealed);
  }
  static Bytes data_packet(std::uint8_t type, const Bytes& data, std::uint8_t signal = 0) {
    flatbuffers::FlatBufferBuilder builder;
    const auto vector = builder.CreateVector(data);
    korvanemesh::packet::DataPacketBuilder table(builder);
    table.add_packet_type(type);
    table.add_data(vector);
    table.add_signal_type(static_cast<korvanemesh::packet::SignalType>(signal));
    builder.Finish(table.Finish());
    return Bytes(builder.GetBufferPointer(), builder.GetBufferPointer() + builder.GetSize());
  }

  Stored write(Program& program) {
    Stored stored;
    stored.sender = static_cast<std::uint8_t>(FIRST_SENDER + program.u8() % SENDERS);
    stored.recipient = static_cast<std::uint8_t>(FIRST_LOCAL + program.u8() % LOCALS);
    stored.content = static_cast<Content>(program.u8() % 8);
    const std::uint8_t other = stored.recipient == FIRST_LOCAL ? STRANGER : FIRST_LOCAL;
    switch (stored.content) {
      case Content::Chat:
      case Content::ForeignChat: {
        stored.id = "s" + std::to_string(program.u8() % 6);
        stored.body = program.text(program.u8() % 64);
        stored.malformed = !chat::ChatMessage::from_fb_bytes(chat_record(stored.id, stored.body));
        stored.payload =
            chat_ciphertext(stored.content == Content::Chat ? stored.recipient : other, stored.id, stored.body);
        break;
      }
      case Content::Data:
      case Content::ForeignData:
      case Content::Chunk: {
        Bytes data = program.counted();
        if (stored.content == Content::Chunk) data.insert(data.begin(), std::uint8_t{0});  // default media type
        auto sealed = relay_lib::crypto::AsymCrypt::encrypt_e2e(
            key_of(stored.content == Content::ForeignData ? other : stored.recipient).verifying_key(), data);
        expect(sealed.has_value(), "a stored data packet is sealed");
        stored.payload = data_packet(stored.content == Content::Chunk ? 3 : 0, *sealed);
        break;
      }
      case Content::Signal: stored.payload = data_packet(2, {}, program.u8() % 4); break;
      case Content::Media: stored.payload = data_packet(1, program.counted()); break;
      case Content::Garbage: stored.payload = program.counted(); break;
    }
    return stored;
  }

  // Listener flags: bit n clear, the n-th identity's listener keeps what it is given.
  void keep(std::uint8_t flags) {
    for (std::size_t i = 0; i < LOCALS; ++i) {
      keeps_[i] = (flags >> i & 1) == 0;
      listeners_[i]->keep(keeps_[i]);
    }
  }

  // Whether the stored message is taken for good, and what its listener then sees; updates
  // the model when `apply`.
  struct Expected {
    bool taken = false;
    std::size_t chats = 0;
    std::size_t data = 0;
  };
  Expected expected_for(const Stored& stored, bool apply) {
    const bool keeps = keeps_[stored.recipient - FIRST_LOCAL];
    const std::string sender = identity_of(stored.sender);
    // A live-only engine never takes a chat: dealt with for good, unseen by the listener.
    const bool is_chat = stored.content == Content::Chat || stored.content == Content::ForeignChat ||
                      (stored.content == Content::Garbage &&
                       !korvane_client_lib::packet::DataPacket::from_fb_bytes(stored.payload));
    if (live_only_ && is_chat) return {true, 0, 0};
    switch (stored.content) {
      case Content::Chat: {
        if (stored.malformed) return {true, 0, 0};
        const auto found = seen_.find({sender, stored.id});
        if (found != seen_.end() && rt::now() - found->second.second < delivery::seen_messages::SEEN_WINDOW) {
          return {found->second.first == stored.body, 0, 0};
        }
        if (keeps && apply) seen_.insert_or_assign({sender, stored.id}, std::pair(stored.body, rt::now()));
        return {keeps, 1, 0};
      }
      case Content::ForeignChat: return {true, 0, 0};  // undecryptable: dealt with for good
      case Content::Data: return {true, 0, 1};
      case Content::Chunk: return {true, 0, 0};
      case Content::Signal: return {keeps, 1, 0};
      case Content::Garbage: {
        // No data packet: undecryptable chat. A data packet: nothing it carries opens,
        // but a call signal needs no key.
        const auto packet = korvane_client_lib::packet::DataPacket::from_fb_bytes(stored.payload);
        if (!packet) return {true, 0, 0};
        if (packet->kind == korvane_client_lib::packet::DataPacket::Kind::CallSignal) return {keeps, 1, 0};
        return {false, 0, 0};
      }
      default: return {false, 0, 0};
    }
  }

  // The relay's delivery of the stored message, with its fault.
  Bytes delivery_bytes(const Stored& stored, Fault& fault, Program& program, relay_lib::mailbox::MailboxMessageId& id) {
    const std::string recipient = identity_of(stored.recipient);
    const std::string stored_target = fault == Fault::StoredForAnother ? identity_of(STRANGER) : recipient;
    const auto stored_block = mined_block(identity_of(stored.sender), stored.payload, {}, std::chrono::seconds(-120));
    Bytes envelope_bytes = envelope(key_of(stored.sender), stored_block, stored_target,
                                    fault == Fault::StoredCommand ? std::optional<std::uint16_t>(1) : std::nullopt, 3'600);
    if (fault == Fault::AlteredSignature) {
      auto fields = relay_lib::api::SerializedDataRef::from_bytes(envelope_bytes);
      expect(fields && !fields->sig.empty(), "a stored envelope reads");
      envelope_bytes[static_cast<std::size_t>(fields->sig.data() - envelope_bytes.data())] ^= 0x01;
    }

    std::array<std::uint8_t, relay_lib::mailbox::MailboxMessageId::SIZE> raw{};
    raw.fill(static_cast<std::uint8_t>(stored.id.empty() ? 0x55 : stored.id.back()));
    raw[0] = stored.sender;
    id = relay_lib::mailbox::MailboxMessageId(raw);
    flatbuffers::FlatBufferBuilder builder;
    const auto id_vector = builder.CreateVector(raw.data(), fault == Fault::BrokenAttempt ? 7 : raw.size());
    const auto body = builder.CreateVector(envelope_bytes);
    builder.Finish(korvanemesh::mailbox::CreateDeliveryAttempt(builder, id_vector, body));
    Bytes attempt(builder.GetBufferPointer(), builder.GetBufferPointer() + builder.GetSize());
    if (fault == Fault::Altered) {
      const Bytes original = attempt;
      mutate(attempt, program);
      if (attempt == original) fault = Fault::None;
      // A receipt names the message the attempt names, altered or not.
      if (auto altered = relay_lib::mailbox::decode_delivery_attempt(attempt)) id = altered->message_id;
    }

    const std::uint8_t signer = fault == Fault::OtherRelay ? OTHER_RELAY : RELAY;
    const std::uint8_t target = fault == Fault::Stranger ? STRANGER : stored.recipient;
    const auto relay_block = mined_block(identity_of(signer), std::move(attempt));
    return envelope(
        key_of(signer), relay_block,
        fault == Fault::NoRecipient ? std::nullopt : std::optional<std::string_view>(identity_of(target)),
        relay_lib::commands::STORED_MESSAGE, std::nullopt);
  }

  // A receipt names the message, is signed by the recipient and carries command 35.
  static void check_receipt(const Bytes& receipt, const Stored& stored, const relay_lib::mailbox::MailboxMessageId& id) {
    auto unpacked = relay_lib::api::Packager::unpack_verified(receipt);
    expect(unpacked.has_value(), "a receipt is a valid envelope");
    expect(unpacked->fields.pub_key == identity_of(stored.recipient), "a receipt is signed by the recipient");
    expect(unpacked->fields.cmd == relay_lib::commands::STORED_MESSAGE_RECEIPT && !unpacked->fields.target,
           "a receipt goes to the relay");
    const auto data = unpacked->block.payload();
    expect(data.has_value(), "a receipt carries its record");
    const auto* record = flatbuffers::GetRoot<korvanemesh::mailbox::DeliveryReceipt>(data->data());
    expect(record->message_id() != nullptr && std::ranges::equal(*record->message_id(), id.bytes()),
           "a receipt names the delivered message");
  }

  rt::Task<bool> deliver(std::size_t index, Fault fault, Program& program) {
    if (live_only_ && fault == Fault::Altered) fault = Fault::None;
    const Stored& stored = stored_[index];
    relay_lib::mailbox::MailboxMessageId id;
    const Bytes bytes = delivery_bytes(stored, fault, program, id);
    auto verified = relay_lib::api::Packager::unpack_verified(bytes);
    expect(verified.has_value(), "a relay's delivery verifies");
    const relay_lib::api::UnpackedData unpacked = verified->into_owned();
    const bool expired = fault == Fault::Expired;
    const platform::Instant deadline = expired ? rt::now() : rt::now() + mailbox::RECEIPT_LIMIT;

    const bool faultless = fault == Fault::None;
    const bool sound = faultless;
    const Expected expected = sound ? expected_for(stored, false) : Expected{};
    const std::array<std::size_t, LOCALS> chats_before{listeners_[0]->chats().size(), listeners_[1]->chats().size()};
    const std::array<std::size_t, LOCALS> data_before{listeners_[0]->data().size(), listeners_[1]->data().size()};

    auto handling = mailbox::handle_mailbox_delivery(deadline, unpacked, client_, bytes.size(), engine_);
    auto receipt = co_await std::move(handling);
    co_await settle(*engine_);
    if (receipt) check_receipt(*receipt, stored, id);

    if (fault == Fault::Altered) {
      // Whatever an altered attempt still delivered, the model no longer follows.
      model_lost_ = true;
      co_return receipt.has_value();
    }
    if (!faultless) expect(!receipt, "a delivery with a fault is not receipted");
    const std::size_t slot = stored.recipient - FIRST_LOCAL;
    for (std::size_t i = 0; i < LOCALS; ++i) {
      const std::size_t chats = listeners_[i]->chats().size() - chats_before[i];
      const std::size_t data = listeners_[i]->data().size() - data_before[i];
      if (model_lost_) continue;
      expect(chats == (i == slot ? expected.chats : 0), "a delivery reaches exactly the listeners the model says");
      expect(data == (i == slot ? expected.data : 0), "a data delivery reaches exactly the listener the model says");
    }
    if (sound && !model_lost_) {
      expect(receipt.has_value() == expected.taken, "a delivery is receipted exactly when it is taken for good");
      (void)expected_for(stored, true);
    }
    co_return receipt.has_value();
  }

  std::shared_ptr<NetworkEngine> engine_;
  RelayClient client_;
  std::array<std::shared_ptr<RecordingListener>, LOCALS> listeners_;
  std::array<bool, LOCALS> keeps_{true, true};
  bool live_only_;
  bool model_lost_ = false;
  std::vector<Stored> stored_;
  std::map<std::pair<std::string, std::string>, std::pair<chat::Body, platform::Instant>> seen_;
};

// One input, as a task on its own runtime. (A named coroutine: g++ 12 emits a coroutine
// lambda inside an extern "C" function twice.)
rt::Task<void> one_input(const std::uint8_t* data, std::size_t size) {
  Program program(data, size);
  const bool live_only = program.u8() == 0xFF;
  auto engine = make_engine(live_only ? korvane_client_lib::network::EngineProfile::LiveOnly
                                      : korvane_client_lib::network::EngineProfile::Messaging);
  std::array<std::shared_ptr<RecordingListener>, LOCALS> listeners;
  for (std::uint8_t n = 0; n < LOCALS; ++n) {
    listeners[n] = std::make_shared<RecordingListener>();
    register_with(*engine, static_cast<std::uint8_t>(FIRST_LOCAL + n), listeners[n]);
  }
  auto slot = engine->identity_slot(identity_of(FIRST_LOCAL));
  expect(slot != nullptr, "the first identity is registered");
  auto client = RelayClient::without_connection(key_of(FIRST_LOCAL), identity_of(RELAY), engine->circuit_manager(),
                                                slot->peer_sessions, slot->bandwidth());
  expect(client.has_value(), "a client of no connection");
  {
    Session session(engine, std::move(*client), listeners, live_only);
    co_await session.run(program);
  }
  co_await engine->shutdown();
}

}  // namespace mailbox_delivery_fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  test_support::run_on_virtual_clock([data, size] { return mailbox_delivery_fuzz::one_input(data, size); });
  return 0;
}
