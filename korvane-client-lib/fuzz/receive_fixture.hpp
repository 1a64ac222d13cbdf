#pragma once
// What the receive-path fuzz targets share. Their input is a program: a sequence of
// operations, each read from the input's next bytes, that a target builds into the
// messages a peer or relay would send (signed, mined and encrypted here with fixed keys, so
// that the fuzzer reaches past signatures, proofs and tags) and hands to the stateful code
// that receives them. Everything runs in one current-thread runtime with virtual time per
// input: no sockets, no worker threads, timers that fire at once.

#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "korvane_client_lib/events/identity_events.hpp"
#include "korvane_client_lib/network/engine.hpp"
#include "platform/blake3.hpp"
#include "platform/bytes.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/runtime/time.hpp"
#include "relay_lib/api/packager.hpp"
#include "relay_lib/api/session_envelope.hpp"
#include "relay_lib/block/block.hpp"
#include "relay_lib/crypto/asym_crypt.hpp"
#include "relay_lib/crypto/keys.hpp"
#include "relay_lib/crypto/session/establishment.hpp"
#include "relay_lib/transport/peer_authentication.hpp"
#include "test_relay/network_config.hpp"
#include "test_support/runtime.hpp"

namespace receive_fixture {

namespace rt = platform::runtime;
using Bytes = std::vector<std::uint8_t>;

// A failed oracle: says which, then aborts, so that libFuzzer keeps the input.
[[noreturn]] inline void fault(const char* what) {
  std::fprintf(stderr, "receive fuzz oracle failed: %s\n", what);
  std::abort();
}
inline void expect(bool holds, const char* what) {
  if (!holds) fault(what);
}

// The input read front to back; past its end every read gives zeros, so a program never
// fails to parse.
class Program {
 public:
  Program(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}

  bool done() const { return at_ >= size_; }
  std::uint8_t u8() { return at_ < size_ ? data_[at_++] : 0; }
  std::uint16_t u16() { return static_cast<std::uint16_t>(u8() << 8 | u8()); }
  std::uint32_t u32() { return static_cast<std::uint32_t>(u16()) << 16 | u16(); }
  // Up to `count` bytes, fewer at the end of the input.
  Bytes bytes(std::size_t count) {
    const std::size_t taken = std::min(count, size_ - std::min(at_, size_));
    Bytes out(data_ + at_, data_ + at_ + taken);
    at_ += taken;
    return out;
  }
  // A length byte, then that many bytes.
  Bytes counted() { return bytes(u8()); }
  std::string text(std::size_t count) {
    const Bytes raw = bytes(count);
    return std::string(raw.begin(), raw.end());
  }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t at_ = 0;
};

// Fixed identities: key_of(n) is the same key in every run.
inline const relay_lib::crypto::SigningKey& key_of(std::uint8_t number) {
  static std::array<std::optional<relay_lib::crypto::SigningKey>, 256> keys;
  static std::mutex lock;
  std::lock_guard guard(lock);
  auto& key = keys[number];
  if (!key) {
    std::array<std::uint8_t, 32> seed{};
    seed.fill(number);
    seed[31] = 0xC3;
    key = relay_lib::crypto::SigningKey::from_bytes(seed);
  }
  return *key;
}
inline const std::string& identity_of(std::uint8_t number) {
  static std::array<std::string, 256> texts;
  static std::mutex lock;
  const auto& key = key_of(number);
  std::lock_guard guard(lock);
  std::string& text = texts[number];
  if (text.empty()) text = relay_lib::crypto::AsymCrypt::verifying_key_to_string(key.verifying_key());
  return text;
}

// Flips, truncates or extends a message by what the program says: 0 leaves it alone.
inline void mutate(Bytes& message, Program& program) {
  const std::uint8_t how = program.u8() % 8;
  if (how < 5 || message.empty()) return;
  const std::size_t at = program.u16() % message.size();
  switch (how) {
    case 5: message[at] ^= static_cast<std::uint8_t>(program.u8() | 1); break;
    case 6: message.resize(at); break;
    default: {
      const Bytes tail = program.counted();
      message.insert(message.end(), tail.begin(), tail.end());
      break;
    }
  }
}

// The application's listener of one identity: keeps chats while `keeps` says so, and
// records everything it is given.
class RecordingListener final : public korvane_client_lib::events::IdentityEvents {
 public:
  bool inbound_chat(const korvane_client_lib::events::InboundChat& chat) override {
    std::lock_guard guard(lock_);
    chats_.push_back(chat);
    return keeps_;
  }
  void inbound_data(const korvane_client_lib::events::InboundData& data) override {
    std::lock_guard guard(lock_);
    data_.push_back(data);
  }
  void status(const korvane_client_lib::events::EngineStatus&) override {}
  void log(const std::string& line) override {
    std::lock_guard guard(lock_);
    ++lines_;
    last_line_ = line;
  }
  void delivery(const std::string&, korvane_client_lib::events::DeliveryState) override {}
  void ready() override {}

  void keep(bool keeps) {
    std::lock_guard guard(lock_);
    keeps_ = keeps;
  }
  std::vector<korvane_client_lib::events::InboundChat> chats() const {
    std::lock_guard guard(lock_);
    return chats_;
  }
  std::vector<korvane_client_lib::events::InboundData> data() const {
    std::lock_guard guard(lock_);
    return data_;
  }
  std::size_t lines() const {
    std::lock_guard guard(lock_);
    return lines_;
  }

 private:
  mutable std::mutex lock_;
  bool keeps_ = true;
  std::vector<korvane_client_lib::events::InboundChat> chats_;
  std::vector<korvane_client_lib::events::InboundData> data_;
  std::size_t lines_ = 0;
  std::string last_line_;
};

// The network configuration of the engines and clients here: the smallest express
// difficulty for both handshakes, so that the command policy is valid.
inline std::shared_ptr<relay_lib::config::NetworkConfig> network_config() {
  auto config = std::make_shared<relay_lib::config::NetworkConfig>();
  config->difficulty.relay_handshake = test_relay::HANDSHAKE_DIFFICULTY;
  config->difficulty.client_handshake = test_relay::HANDSHAKE_DIFFICULTY;
  return config;
}

// An engine of no relay, made inside the running runtime.
inline std::shared_ptr<korvane_client_lib::network::NetworkEngine> make_engine(
    korvane_client_lib::network::EngineProfile profile) {
  korvane_client_lib::network::EngineConfig config;
  config.network = network_config();
  config.profile = profile;
  return korvane_client_lib::network::NetworkEngine::create(std::move(config), rt::current());
}

// Registers key_of(number) with the engine under `listener`; its identity text.
inline std::string register_with(korvane_client_lib::network::NetworkEngine& engine, std::uint8_t number,
                                 std::shared_ptr<korvane_client_lib::events::IdentityEvents> listener) {
  return engine.register_identity(std::make_shared<const relay_lib::crypto::SigningKey>(key_of(number)),
                                  std::move(listener));
}

// Lets the engine's event dispatcher run every callback queued so far.
inline rt::Task<void> settle(const korvane_client_lib::network::NetworkEngine& engine) {
  auto done = std::make_shared<std::atomic<bool>>(false);
  if (!engine.event_dispatcher().dispatch([done] { done->store(true); })) co_return;
  for (int i = 0; i < 100'000 && !done->load(); ++i) co_await rt::sleep(std::chrono::milliseconds(1));
}

// How a block's proof of work is made: mined at `difficulty`, or only claimed at it, with
// `nonce` and no work done.
struct BlockProof {
  relay_lib::pow::Difficulty difficulty = relay_lib::pow::MINIMUM_EXPRESS_DIFFICULTY;
  bool mined = true;
  std::uint64_t nonce = 0;
};

// A block by `author` carrying `data`, with its proof (by default mined here at the smallest
// express difficulty) and stamped on the runtime's clock moved by `age` (negative: from the
// past).
inline relay_lib::block::MinedBlock mined_block(const std::string& author, Bytes data, std::vector<Bytes> route = {},
                                                std::chrono::seconds age = std::chrono::seconds(0),
                                                const BlockProof& proof = {}) {
  auto block = relay_lib::block::Block::create(0, Bytes(32, 0), proof.difficulty, std::move(route), std::move(data),
                                               author, rt::clock());
  block.timestamp += std::chrono::duration_cast<std::chrono::nanoseconds>(age).count();
  if (!proof.mined) {
    block.nonce = proof.nonce;
    const auto hash = block.compute_hash();
    return relay_lib::block::MinedBlock{std::move(block), proof.nonce, hash, std::nullopt};
  }
  const relay_lib::pow::AbandonFlag never{false};
  auto mined = relay_lib::block::MinedBlock::mine_until_abandoned(std::move(block), never);
  if (!mined) fault("mining a block failed");
  return std::move(*mined);
}

// A signed envelope of that block.
inline Bytes envelope(const relay_lib::crypto::SigningKey& signer, const relay_lib::block::MinedBlock& block,
                      std::optional<std::string_view> target, std::optional<std::uint16_t> command,
                      std::optional<std::uint32_t> ttl) {
  auto packed = relay_lib::api::Packager::pack_block(signer, true, block, target, command, false, ttl);
  if (!packed) fault("packing a mined block failed");
  return std::move(*packed);
}

// A routed envelope as the circuit's last relay delivers it: addressed to `target`, its
// hop taken off, its signed fields as they were.
inline Bytes delivered_at_endpoint(const Bytes& sent, std::string_view target, std::optional<std::int32_t> ttl) {
  auto fields = relay_lib::api::SerializedDataRef::from_bytes(sent);
  if (!fields) fault("a packed envelope reads");
  return relay_lib::api::Serializer::serialize_data_with_pk_str_and_circuit_owned(
             fields->pub_key, fields->sig, fields->data, target,
             relay_lib::api::CommandPart{fields->csig, fields->cpub, fields->cmd}, ttl,
             relay_lib::api::CircuitPart{std::nullopt, std::nullopt})
      .into_vec();
}

namespace session = relay_lib::crypto::session;
namespace peer_control = relay_lib::transport::peer_authentication::control;
using relay_lib::transport::peer_authentication::PeerSessionManager;

// The initiator's end of a session with the responder's identity, set up through the
// responder's control handler with the four frames the mesh would carry; a text says
// which step failed.
inline std::expected<std::shared_ptr<session::SendSession>, std::string> establish_session(
    PeerSessionManager& responder, const relay_lib::crypto::VerifyingKey& responder_key,
    const relay_lib::crypto::SigningKey& initiator, std::uint8_t request) {
  peer_control::RequestId request_id{};
  request_id.fill(request);
  const auto& initiator_key = initiator.verifying_key().as_bytes();
  auto challenge = responder.handle_control(initiator_key, peer_control::encode(request_id, peer_control::Request{}));
  if (!challenge || !*challenge) return std::unexpected(std::string("no challenge"));
  auto challenge_frame = peer_control::decode(**challenge);
  if (!challenge_frame || challenge_frame->body.index() != 1) return std::unexpected(std::string("not a challenge"));
  auto pending = session::PendingSendSession::create(
      initiator, responder_key, relay_lib::transport::peer_authentication::peer_session_binding(),
      std::get<peer_control::Challenge>(challenge_frame->body).challenge,
      relay_lib::transport::peer_authentication::SEND_LIFETIME, rt::clock());
  if (!pending) return std::unexpected(std::string("no pending session"));
  auto confirmation = responder.handle_control(
      initiator_key, peer_control::encode(request_id, peer_control::Establishment{pending->establishment()}));
  if (!confirmation || !*confirmation) return std::unexpected(std::string("no confirmation"));
  auto confirmation_frame = peer_control::decode(**confirmation);
  if (!confirmation_frame || confirmation_frame->body.index() != 3) {
    return std::unexpected(std::string("not a confirmation"));
  }
  auto confirmed =
      std::move(*pending).confirm(std::get<peer_control::Confirmation>(confirmation_frame->body).confirmation);
  if (!confirmed) return std::unexpected(std::string("confirmation refused"));
  return std::move(*confirmed);
}

// A session packet as it reaches its endpoint: the owner's record sealed under the session
// in a mined block, with the proofs of `relay_hops` relay hops before the endpoint's.
struct SessionPacket {
  Bytes envelope;
  std::uint64_t sequence = 0;
  std::uint64_t timestamp = 0;
};
struct SessionPacketShape {
  std::string target;                // the endpoint's identity
  std::string author;                // the block's author and the envelope's owner
  Bytes route = Bytes(32, 0x5A);     // the block's one route entry
  std::size_t relay_hops = 1;
  bool circuit_hop = false;          // still addressed to a relay
  std::chrono::seconds age{0};
  BlockProof proof;
};
inline std::optional<SessionPacket> session_packet(const session::SendSession& sender, const Bytes& plaintext,
                                                   const SessionPacketShape& shape) {
  auto sealed = sender.encrypt(plaintext);
  if (!sealed) return std::nullopt;
  std::vector<Bytes> route;
  route.push_back(shape.route);
  const relay_lib::block::MinedBlock mined =
      mined_block(shape.author, std::move(sealed->payload), std::move(route), shape.age, shape.proof);
  auto serialized = mined.block.serialized_buffer();
  if (!serialized) fault("a session block serializes");
  Bytes block(serialized->GetBufferPointer(), serialized->GetBufferPointer() + serialized->GetSize());
  auto proof = sealed->signer.finish(session::SessionRecordContext::endpoint(platform::blake3::hash(block)));
  if (!proof) fault("an endpoint proof is made");
  std::vector<session::SessionProof> proofs;
  for (std::size_t hop = 0; hop < shape.relay_hops; ++hop) {
    session::SessionProof relay_proof;
    relay_proof.session_id.fill(static_cast<std::uint8_t>(0xA0 + hop));
    relay_proof.tag.fill(static_cast<std::uint8_t>(hop));
    proofs.push_back(relay_proof);
  }
  proofs.push_back(*proof);
  relay_lib::api::SessionEnvelope envelope{shape.author, std::move(block), std::move(proofs), std::nullopt,
                                           std::nullopt};
  if (shape.circuit_hop) {
    envelope.circuit_hop = shape.route;
  } else {
    envelope.target = shape.target;
  }
  auto written = envelope.serialize();
  if (!written) return std::nullopt;
  return SessionPacket{std::move(*written).into_vec(), sealed->signer.sequence(),
                       static_cast<std::uint64_t>(mined.block.timestamp)};
}

}  // namespace receive_fixture
