// Inbound chat as the engine receives it (handle_chat_message over the engine's delivery
// host), as a sequence: messages sealed for a registered identity, for another or for none,
// altered in flight, with or without a record, an acknowledgement request and a token,
// repeated with the same or another body, delivered twice at once, with and without the
// duplicate ledger, to a listener that keeps them or not, on a messaging engine or a
// live-only one (which takes no chat), while virtual time passes. A model of the ledger says
// what each call answers and which calls reach the listener; the listener must see exactly
// those messages, and a fresh message is still delivered after everything else.

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>

#include "delivery/inbound.hpp"
#include "delivery/message_payload.hpp"
#include "korvane_client_lib/chat/chat_message.hpp"
#include "korvane_client_lib/delivery/seen_messages.hpp"
#include "platform/uuid.hpp"
#include "receive_fixture.hpp"
#include "test_support/runtime.hpp"

namespace chat_inbound_fuzz {

using namespace receive_fixture;
namespace delivery = korvane_client_lib::delivery;
namespace chat = korvane_client_lib::chat;
using korvane_client_lib::network::EngineProfile;
using korvane_client_lib::network::NetworkEngine;

// Keys 1 and 2 are registered; 3 is an identity of nobody here; 10 to 13 are peers.
constexpr std::uint8_t FIRST_LOCAL = 1;
constexpr std::uint8_t LOCALS = 2;
constexpr std::uint8_t STRANGER = 3;
constexpr std::uint8_t FIRST_PEER = 10;
constexpr std::uint8_t PEERS = 3;

// One message as a sender built it, and what the receiving side is expected to make of it.
struct Built {
  std::string sender;
  std::string recipient;
  Bytes ciphertext;
  std::optional<chat::ChatMessage> record;  // the record it carries, when that decodes
  bool dedup = false;
};

// What the model expects of one call.
struct Expected {
  bool answer = false;
  bool reaches_listener = false;
};

class Model {
 public:
  struct Seen {
    chat::Body body;
    platform::Instant completed;
  };

  // The ledger's answer for the message now: nothing when it is admitted.
  std::optional<delivery::AdmitKind> lookup(const std::string& sender, const std::string& id, const chat::Body& body,
                                            platform::Instant now) const {
    const auto found = seen_.find({sender, id});
    if (found == seen_.end()) return std::nullopt;
    const auto age = std::chrono::duration_cast<std::chrono::seconds>(now - found->second.completed);
    if (age >= delivery::seen_messages::SEEN_WINDOW) return std::nullopt;
    return found->second.body == body ? delivery::AdmitKind::Duplicate : delivery::AdmitKind::Conflict;
  }
  void complete(const std::string& sender, const std::string& id, const chat::Body& body, platform::Instant now) {
    seen_.insert_or_assign({sender, id}, Seen{body, now});
  }

 private:
  std::map<std::pair<std::string, std::string>, Seen> seen_;
};

class Session {
 public:
  Session(std::shared_ptr<NetworkEngine> engine, std::array<std::shared_ptr<RecordingListener>, LOCALS> listeners,
          bool live_only)
      : engine_(std::move(engine)), listeners_(std::move(listeners)), live_only_(live_only) {}

  rt::Task<void> run(Program& program) {
    while (!program.done()) {
      switch (program.u8() % 5) {
        case 0:
        case 1: {
          const Built built = build(program);
          keep(program.u8());
          co_await deliver_one(built);
          break;
        }
        case 2: {
          const Built built = build(program);
          keep(program.u8());
          co_await deliver_twice_at_once(built);
          break;
        }
        case 3: {
          // Any bytes at all as the ciphertext.
          Built built{peer(program.u8()), recipient(program.u8()), program.bytes(program.u16() % 2'048), std::nullopt,
                      program.u8() % 2 == 1};
          co_await deliver_one(built);
          break;
        }
        default: co_await rt::sleep(std::chrono::seconds(program.u16() % 400)); break;
      }
      check_listeners();
    }
    // Whatever came before, a fresh message to a keeping listener is delivered.
    if (!live_only_) {
      chat::ChatMessage fresh;
      fresh.id = "fresh-after-garbage";
      fresh.body = std::string("still here");
      Built built{identity_of(FIRST_PEER + PEERS), identity_of(FIRST_LOCAL),
                  sealed(FIRST_LOCAL, payload(fresh, true, "6ba7b810-9dad-41d1-80b4-00c04fd430c8")), fresh, true};
      keep(0);
      co_await deliver_one(built);
      check_listeners();
      expect(!listeners_[0]->chats().empty() && listeners_[0]->chats().back().message_id == fresh.id,
             "a fresh message after garbage reaches the listener");
    }
  }

 private:
  std::string peer(std::uint8_t pick) const {
    if (pick % 8 < PEERS) return identity_of(static_cast<std::uint8_t>(FIRST_PEER + pick % 8));
    if (pick % 8 == 7) return "";
    return "peer-" + std::to_string(pick % 8);
  }
  std::string recipient(std::uint8_t pick) const {
    switch (pick % 4) {
      case 0: return identity_of(FIRST_LOCAL);
      case 1: return identity_of(FIRST_LOCAL + 1);
      case 2: return identity_of(STRANGER);
      default: return "";
    }
  }

  static Bytes payload(const chat::ChatMessage& record, bool rack, std::optional<std::string> ack) {
    return delivery::encode_message_payload(delivery::MessagePayloadRecord{record.to_fb_bytes(), rack, std::move(ack)});
  }
  static Bytes sealed(std::uint8_t for_key, const Bytes& plaintext) {
    auto sealed = relay_lib::crypto::AsymCrypt::encrypt_e2e(key_of(for_key).verifying_key(), plaintext);
    expect(sealed.has_value(), "end-to-end encryption of a payload");
    return std::move(*sealed);
  }

  Built build(Program& program) {
    Built built;
    built.sender = peer(program.u8());
    built.recipient = recipient(program.u8());
    const std::uint8_t shape = program.u8();
    built.dedup = (shape & 0x80) != 0;

    std::optional<Bytes> msg;
    switch (shape % 4) {
      case 0:
      case 3: {
        chat::ChatMessage record;
        const std::uint8_t id = program.u8();
        record.id = id < 200 ? "m" + std::to_string(id % 6) : program.text(program.u8());
        if (program.u8() % 2 == 0) {
          record.body = program.text(program.u8());
        } else {
          record.body = program.bytes(program.u8());
        }
        record.timestamp = chat::Timestamp{static_cast<std::int64_t>(program.u32()), program.u8() * 1'000'000u};
        Bytes encoded = record.to_fb_bytes();
        if (shape % 4 == 3) mutate(encoded, program);
        msg = std::move(encoded);
        break;
      }
      case 1: msg = program.counted(); break;
      default: break;  // an acknowledgement
    }
    const bool rack = (shape & 0x40) != 0;
    std::optional<std::string> ack;
    switch ((shape >> 2) % 4) {
      case 1: ack = platform::uuid::to_string(platform::uuid::random_v4()); break;
      case 2: ack = program.text(program.u8() % 48); break;
      case 3: ack = "6ba7b810-9dad-41d1-80b4-00c04fd430c8"; break;
      default: break;
    }
    const Bytes plaintext = delivery::encode_message_payload(delivery::MessagePayloadRecord{msg, rack, ack});
    // Sealed for the recipient mostly; now and then for another identity.
    const std::uint8_t for_key = (shape & 0x20) != 0 ? STRANGER : key_number(built.recipient);
    built.ciphertext = sealed(for_key, plaintext);
    mutate(built.ciphertext, program);
    return built;
  }

  static std::uint8_t key_number(const std::string& identity) {
    for (std::uint8_t n = FIRST_LOCAL; n < FIRST_LOCAL + LOCALS; ++n) {
      if (identity == identity_of(n)) return n;
    }
    return STRANGER;
  }

  // Which listeners keep what they are given from now on: bit n clear, the n-th.
  void keep(std::uint8_t flags) {
    for (std::size_t i = 0; i < LOCALS; ++i) {
      keeps_[i] = (flags >> i & 1) == 0;
      listeners_[i]->keep(keeps_[i]);
    }
  }
  RecordingListener* listener_of(const std::string& identity) const {
    for (std::uint8_t n = 0; n < LOCALS; ++n) {
      if (identity == identity_of(static_cast<std::uint8_t>(FIRST_LOCAL + n))) return listeners_[n].get();
    }
    return nullptr;
  }

  // What the receiving side makes of the message, read with the decoders the code uses;
  // `record` is set when the message reaches the ledger or the listener.
  Expected predict(const Built& built, std::optional<chat::ChatMessage>& record, bool& rack,
                   std::optional<delivery::AdmitKind>& ledger) {
    // Never accepted by this profile: dealt with for good, and no listener is asked.
    if (live_only_) return {true, false};
    RecordingListener* listener = listener_of(built.recipient);
    if (listener == nullptr) return {false, false};
    auto plaintext = relay_lib::crypto::AsymCrypt::decrypt_e2e(key_of(key_number(built.recipient)), built.ciphertext);
    if (!plaintext) return {true, false};
    auto payload = delivery::decode_message_payload(*plaintext);
    if (!payload) return {true, false};
    const std::optional<platform::uuid::Uuid> token =
        payload->ack ? platform::uuid::parse(*payload->ack) : std::nullopt;
    if (!payload->msg) return {true, false};
    if (payload->rack && !token) return {false, false};
    if (!payload->rack && payload->ack) return {false, false};
    auto decoded = chat::ChatMessage::from_fb_bytes(*payload->msg);
    if (!decoded) return {true, false};
    record = std::move(*decoded);
    rack = payload->rack;
    if (rack || built.dedup) {
      ledger = model_.lookup(built.sender, record->id, record->body, rt::now());
      if (ledger == delivery::AdmitKind::Duplicate) return {true, false};
      if (ledger == delivery::AdmitKind::Conflict) return {false, false};
    }
    return {listener_keeps(built.recipient), true};
  }

  bool listener_keeps(const std::string& recipient) const {
    // The listener's flag as keep() set it.
    for (std::size_t i = 0; i < LOCALS; ++i) {
      if (recipient == identity_of(static_cast<std::uint8_t>(FIRST_LOCAL + i))) return keeps_[i];
    }
    return false;
  }

  rt::Task<bool> handle(const Built& built) {
    auto handling = delivery::inbound::handle_chat_message(engine_->delivery_host(), built.sender, built.recipient,
                                                           built.ciphertext, 1, built.dedup);
    co_return co_await std::move(handling);
  }

  void remember(const Built& built, const chat::ChatMessage& record, bool rack, bool answer) {
    if (answer && (rack || built.dedup)) model_.complete(built.sender, record.id, record.body, rt::now());
    if (RecordingListener* listener = listener_of(built.recipient)) {
      expected_chats_[listener].push_back({built.sender, record.id, record.body});
    }
  }

  rt::Task<void> deliver_one(const Built& built) {
    std::optional<chat::ChatMessage> record;
    bool rack = false;
    std::optional<delivery::AdmitKind> ledger;
    const Expected expected = predict(built, record, rack, ledger);
    const bool answer = co_await handle(built);
    expect(answer == expected.answer, "a chat is answered as the model says");
    if (expected.reaches_listener) remember(built, *record, rack, answer);
  }

  // The same message twice at once: the second finds the first in flight when the ledger
  // is consulted, and reaches the listener only when it is not.
  rt::Task<void> deliver_twice_at_once(const Built& built) {
    std::optional<chat::ChatMessage> record;
    bool rack = false;
    std::optional<delivery::AdmitKind> ledger;
    const Expected expected = predict(built, record, rack, ledger);
    auto first = rt::spawn(handle(built));
    auto second = rt::spawn(handle(built));
    auto first_answer = co_await std::move(first);
    auto second_answer = co_await std::move(second);
    expect(first_answer.has_value() && second_answer.has_value(), "a chat task ends by itself");
    expect(*first_answer == expected.answer, "the first of two at once is answered as the model says");
    const bool consulted = expected.reaches_listener && (rack || built.dedup);
    if (consulted) {
      expect(!*second_answer, "the second of two at once is left for redelivery while the first is in flight");
    } else {
      expect(*second_answer == expected.answer, "the second of two at once is answered as the first");
    }
    if (expected.reaches_listener) {
      remember(built, *record, rack, *first_answer);
      if (!consulted) remember(built, *record, rack, *second_answer);
    }
  }

  void check_listeners() const {
    for (const auto& listener : listeners_) {
      const auto chats = listener->chats();
      const auto found = expected_chats_.find(listener.get());
      const std::size_t expected = found == expected_chats_.end() ? 0 : found->second.size();
      expect(chats.size() == expected, "the listener is asked exactly for the messages the model lets through");
      for (std::size_t i = 0; i < chats.size(); ++i) {
        const auto& [sender, id, body] = found->second[i];
        expect(chats[i].sender == sender && chats[i].message_id == id && chats[i].body == body,
               "the listener is given the message as it was sent");
      }
    }
  }

  struct ExpectedChat {
    std::string sender;
    std::string id;
    chat::Body body;
  };

  std::shared_ptr<NetworkEngine> engine_;
  std::array<std::shared_ptr<RecordingListener>, LOCALS> listeners_;
  std::array<bool, LOCALS> keeps_{true, true};
  bool live_only_;
  Model model_;
  std::map<const RecordingListener*, std::vector<ExpectedChat>> expected_chats_;
};

// One input, as a task on its own runtime. (A named coroutine: g++ 12 emits a coroutine
// lambda inside an extern "C" function twice.)
rt::Task<void> one_input(const std::uint8_t* data, std::size_t size) {
  Program program(data, size);
  const bool live_only = program.u8() == 0xFF;
  auto engine = make_engine(live_only ? EngineProfile::LiveOnly : EngineProfile::Messaging);
  std::array<std::shared_ptr<RecordingListener>, LOCALS> listeners;
  for (std::uint8_t n = 0; n < LOCALS; ++n) {
    listeners[n] = std::make_shared<RecordingListener>();
    register_with(*engine, static_cast<std::uint8_t>(FIRST_LOCAL + n), listeners[n]);
  }
  Session session(engine, listeners, live_only);
  co_await session.run(program);
  co_await engine->shutdown();
}

}  // namespace chat_inbound_fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  test_support::run_on_virtual_clock([data, size] { return chat_inbound_fuzz::one_input(data, size); });
  return 0;
}
