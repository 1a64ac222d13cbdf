// Classification of received messages whose proof of work is costly to check (Argon2), and
// the settlement of those proofs on the connections' proof-check lanes, as a stream's reader
// does it for each frame (prepare_messages, settle_costly_proofs, classify_prepared_messages,
// piece by piece, a piece ending with immediate control; here every piece of a frame is
// verified before any is classified):
// plain envelopes, relay commands and live-session packets built here with fixed keys, their
// proofs mined, claimed without the work, above the receive ceiling (up to 10,000 passes
// over 32 MiB) or cheap (express); forged, misaddressed, altered and repeated copies and
// garbage; frames settled one at a time or several at once over up to three connections,
// with lanes closed and frames dropped while their proofs wait.
//
// Every Argon2 hash of the process goes through this file's stand-in for libargon2's
// argon2_ctx, which counts it, can hold it, and fails at once, before hashing, on a receive
// hash costlier than the ceiling. Oracles: no claim above the ceiling is hashed; nothing is
// hashed on the runtime's thread; a frame's proofs are hashed exactly when their message
// passes every other check and its lane is open, each once, on at most
// PROOF_CHECK_THREADS threads at a time; the proofs that wait on a lane when it closes, or
// belong to a frame dropped, are answered unhashed; no lane holds more proofs than its limit
// (the queue, filled to what the lanes may leave of it, takes every proof); a message is
// classified at most once per copy received, only when its proof holds within the ceiling,
// and always when it is sound, its proof holds and its lane answered it; a fresh valid
// message is still classified after everything else.
//
// The proof-check pool runs on threads of its own. A step that closes lanes or drops frames
// first fills those threads with hashes held here, so that every proof of the step is still
// waiting when it acts: its outcome does not depend on thread timing.

#include <argon2.h>
#include <dlfcn.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "client/proof_checks.hpp"
#include "korvane_client_lib/client/received_work.hpp"
#include "network/receiver/messages.hpp"
#include "receive_fixture.hpp"
#include "relay_lib/circuit/session_offer_guard.hpp"
#include "relay_lib/commands.hpp"
#include "relay_lib/pow/argon2.hpp"
#include "relay_lib/pow/block_hash.hpp"
#include "test_support/runtime.hpp"

namespace costly_classification_fuzz {

using namespace receive_fixture;
namespace receiver = korvane_client_lib::network::receiver;
using korvane_client_lib::client::PROOF_CHECK_LANE_LIMIT;
using korvane_client_lib::client::PROOF_CHECK_QUEUE_LIMIT;
using korvane_client_lib::client::PROOF_CHECK_THREADS;
using korvane_client_lib::client::ProofCheckLane;
using korvane_client_lib::client::RelayClient;
using korvane_client_lib::network::NetworkEngine;
using relay_lib::pow::Difficulty;
using relay_lib::pow::PowMode;

constexpr std::uint8_t HOST = 1;
constexpr std::uint8_t OWNER = 10;  // the live-session peer; also signs plain envelopes
constexpr std::uint8_t OTHER_SENDER = 11;
constexpr std::uint8_t RELAY = 40;
constexpr std::size_t MAX_CONNECTIONS = 3;
constexpr std::size_t MAX_PENDING_FRAMES = 4;
// More than a lane holds, so that a frame's proofs go in two pieces.
constexpr std::size_t MAX_FRAME = PROOF_CHECK_LANE_LIMIT + 8;
constexpr std::size_t MESSAGES_PER_INPUT = 200;
constexpr std::size_t HISTORY = 48;
constexpr auto GATE_WAIT = std::chrono::seconds(60);

// ---- every Argon2 hash of the process -----------------------------------------------------

// What this file's argon2_ctx does with a hash that is not the target's own (mining, or its
// own check of a proof): counts it, fails on one above the ceiling or on the runtime's
// thread, and holds it while the gate is held. Idle between this target's inputs, so the
// other targets of a replay binary hash as usual.
class HashGate {
 public:
  static HashGate& shared() {
    static HashGate* const gate = new HashGate();  // pool threads may hash while the process exits
    return *gate;
  }

  void start(std::uint64_t ceiling) {
    std::lock_guard guard(lock_);
    active_ = true;
    held_ = false;
    ceiling_ = ceiling;
    runtime_thread_ = std::this_thread::get_id();
  }
  // Lets held hashes go and waits until none runs.
  void stop() {
    release();
    std::unique_lock guard(lock_);
    if (!changed_.wait_for(guard, GATE_WAIT, [&] { return running_ == 0; })) fault("receive hashes end");
    active_ = false;
  }

  void hold() {
    std::lock_guard guard(lock_);
    held_ = true;
  }
  void release() {
    std::lock_guard guard(lock_);
    held_ = false;
    changed_.notify_all();
  }
  // Receive hashes begun so far.
  std::uint64_t entered() const {
    std::lock_guard guard(lock_);
    return entered_;
  }
  std::size_t running() const {
    std::lock_guard guard(lock_);
    return running_;
  }
  // Waits (in real time, a little) until `count` receive hashes have begun.
  bool wait_entered(std::uint64_t count, std::chrono::milliseconds patience) const {
    std::unique_lock guard(lock_);
    return changed_.wait_for(guard, patience, [&] { return entered_ >= count; });
  }

  template <class Hash>
  int pass(const argon2_context& context, bool own, Hash&& hash) {
    {
      std::unique_lock guard(lock_);
      if (!active_ || own) {
        guard.unlock();
        return hash();
      }
      if (std::this_thread::get_id() == runtime_thread_) fault("no Argon2 hash runs on the runtime's thread");
      if (std::uint64_t{context.t_cost} * context.m_cost > ceiling_) fault("no claim above the ceiling is hashed");
      ++entered_;
      ++running_;
      if (running_ > PROOF_CHECK_THREADS) fault("receive hashes run on at most the proof-check threads");
      changed_.notify_all();
      changed_.wait(guard, [&] { return !held_; });
    }
    const int result = hash();
    std::lock_guard guard(lock_);
    --running_;
    changed_.notify_all();
    return result;
  }

 private:
  mutable std::mutex lock_;
  mutable std::condition_variable changed_;
  bool active_ = false;
  bool held_ = false;
  std::uint64_t ceiling_ = 0;
  std::uint64_t entered_ = 0;
  std::size_t running_ = 0;
  std::thread::id runtime_thread_;
};

// Set while the target itself hashes (mining, or checking a proof for its model).
thread_local bool own_hashing = false;
class OwnHashing {
 public:
  OwnHashing() { own_hashing = true; }
  ~OwnHashing() { own_hashing = false; }
  OwnHashing(const OwnHashing&) = delete;
  OwnHashing& operator=(const OwnHashing&) = delete;
};

// A proof that holds, at the smallest Argon2 difficulty (mined once).
const relay_lib::pow::CheckedProof& proven() {
  static const relay_lib::pow::CheckedProof proof = [] {
    const relay_lib::pow::Blake3Hash hash({}, relay_lib::pow::MINIMUM_NORMAL_DIFFICULTY);
    const relay_lib::pow::AbandonFlag running{false};
    std::uint64_t nonce = 0;
    OwnHashing own;
    if (!relay_lib::pow::try_compute_argon2_pow(hash, running, nonce)) fault("mining the smallest Argon2 proof");
    return relay_lib::pow::CheckedProof{hash, nonce, false};
  }();
  return proof;
}

}  // namespace costly_classification_fuzz

// Stands in for libargon2's own, which it calls.
extern "C" int argon2_ctx(argon2_context* context, argon2_type type) {
  using Real = int (*)(argon2_context*, argon2_type);
  static const Real real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "argon2_ctx"));
  if (real == nullptr) receive_fixture::fault("libargon2's argon2_ctx is found");
  return costly_classification_fuzz::HashGate::shared().pass(*context, costly_classification_fuzz::own_hashing,
                                                             [&] { return real(context, type); });
}

namespace costly_classification_fuzz {

// How a message's block proves its work.
enum class ProofKind : std::uint8_t {
  Express,          // mined at the smallest express difficulty
  ExpressClaimed,   // express bits claimed, nonce from the input
  Mined,            // Argon2, mined, within the ceiling
  Claimed,          // Argon2 within the ceiling, nonce from the input
  AboveCeiling,     // Argon2 just above the ceiling
  Absurd,           // 10,000 passes over 32 MiB: minutes to check
};
constexpr std::uint8_t PROOF_KINDS = 6;

// One message as sent in a frame, with what the model knows of it.
struct Sent {
  Bytes bytes;
  std::uint64_t serial = 0;  // the first 8 bytes of its payload (plain) or plaintext (live)
  bool live = false;
  bool known = true;    // sent as built; otherwise altered and the model only bounds it
  bool control = false;  // a relay command: applied at once, or not, by the engine
  bool sound = false;   // passes every check of its verification but its proof's
  bool costly = false;  // an Argon2 claim
  bool within = false;  // its claim is within the ceiling
  bool holds = false;   // its proof holds
  std::uint64_t timestamp = 0;  // live: its block's signed time
};

struct Frame {
  std::vector<Sent> sent;  // what the views point into: never changed once prepared
  std::vector<platform::ByteView> views;
  std::size_t connection = 0;
  std::vector<receiver::PreparedFrame> pieces;  // in frame order
};

struct Connection {
  std::shared_ptr<ProofCheckLane> lane;  // none: every frame gets a lane of its own
  bool closed = false;
};

class Session {
 public:
  Session(std::shared_ptr<NetworkEngine> engine, RelayClient client, std::shared_ptr<receiver::IdentityViews> views,
          std::shared_ptr<PeerSessionManager> host_sessions, std::uint64_t ceiling, std::size_t connections,
          bool laneless_first)
      : engine_(std::move(engine)),
        client_(std::move(client)),
        views_(std::move(views)),
        host_sessions_(std::move(host_sessions)),
        ceiling_(ceiling) {
    for (std::size_t c = 0; c < connections; ++c) {
      connections_.push_back(Connection{c == 0 && laneless_first ? nullptr : ProofCheckLane::open(), false});
    }
  }

  rt::Task<void> run(Program& program) {
    while (!program.done()) {
      switch (program.u8() % 10) {
        case 0:
        case 1:
        case 2: build(program); break;
        case 3: add_garbage(program); break;
        case 4: add_copy(program, true); break;
        case 5: add_copy(program, false); break;
        case 6: {
          const std::size_t connection = program.u8() % connections_.size();
          if (staged_.empty()) break;
          std::vector<std::unique_ptr<Frame>> one;
          one.push_back(take_staged(connection));
          co_await settle_at_once(std::move(one));
          break;
        }
        case 7: {
          const std::size_t connection = program.u8() % connections_.size();
          if (staged_.empty()) break;
          if (pending_.size() == MAX_PENDING_FRAMES) co_await settle_at_once(std::exchange(pending_, {}));
          pending_.push_back(take_staged(connection));
          break;
        }
        case 8: {
          const std::uint8_t how = program.u8();
          const std::uint8_t closing = program.u8();
          const std::uint8_t dropping = program.u8();
          if (pending_.empty()) break;
          if (how & 1) {
            co_await settle_held(std::exchange(pending_, {}), closing, dropping, (how & 2) != 0);
          } else {
            co_await settle_at_once(std::exchange(pending_, {}));
          }
          break;
        }
        default: lane_step(program.u8(), program.u8()); break;
      }
    }
    if (!pending_.empty()) co_await settle_at_once(std::exchange(pending_, {}));

    // Whatever came before, a fresh message of each kind with a mined Argon2 proof is
    // classified on a connection whose lane is open.
    staged_.clear();
    sent_total_ = 0;
    Program fresh(nullptr, 0);
    const Difficulty smallest = relay_lib::pow::MINIMUM_NORMAL_DIFFICULTY;
    add(plain_message(OWNER, ProofKind::Mined, smallest, 0, false, fresh));
    if (auto packet = live_message(ProofKind::Mined, smallest, 0, false, fresh)) add(std::move(*packet));
    expect(staged_.size() == 2, "a fresh message of each kind is built");
    connections_[0] = Connection{ProofCheckLane::open(), false};
    std::vector<std::unique_ptr<Frame>> last;
    last.push_back(take_staged(0));
    const std::size_t before = classified_;
    co_await settle_at_once(std::move(last));
    expect(classified_ == before + 2, "fresh messages are classified after garbage");
  }

  void close_lanes() {
    for (const Connection& connection : connections_) {
      if (connection.lane) connection.lane->close();
    }
  }

 private:
  // ---- building --------------------------------------------------------------------------

  static std::uint64_t serial_of(platform::ByteView bytes) {
    std::uint64_t serial = 0;
    for (std::size_t i = 0; i < 8 && i < bytes.size(); ++i) serial |= std::uint64_t{bytes[i]} << (8 * i);
    return serial;
  }
  Bytes payload(Program& program) {
    Bytes bytes(8);
    const std::uint64_t serial = ++serials_;
    for (std::size_t i = 0; i < 8; ++i) bytes[i] = static_cast<std::uint8_t>(serial >> (8 * i));
    const Bytes filler = program.bytes(program.u8() % 48);
    bytes.insert(bytes.end(), filler.begin(), filler.end());
    return bytes;
  }

  // An Argon2 difficulty of at most the ceiling's cost per hash; half of them over the
  // smallest memory, whose check is cheapest.
  Difficulty within_ceiling(Program& program, std::uint8_t n_bits) const {
    const std::uint32_t most = static_cast<std::uint32_t>(ceiling_);
    const std::uint8_t memory = program.u8();
    const std::uint32_t m_cost = memory & 1 ? 8 : 8 + (memory >> 1) % (most - 7);
    const std::uint32_t t_cost = 1 + program.u8() % (most / m_cost);
    return Difficulty{t_cost, m_cost, 1, n_bits, 32, 0, 0, PowMode::Normal};
  }

  // The proof of the kind, and the difficulty it claims.
  BlockProof proof_of(ProofKind kind, Program& program) const {
    switch (kind) {
      case ProofKind::Express: return BlockProof{};
      case ProofKind::ExpressClaimed: {
        const auto n_bits = static_cast<std::uint8_t>(8 + program.u8() % 25);
        return BlockProof{Difficulty{1, 8, 1, n_bits, 32, 0, 0, PowMode::Express}, false, program.u16()};
      }
      case ProofKind::Mined: return BlockProof{within_ceiling(program, 1), true, 0};
      case ProofKind::Claimed: {
        const auto n_bits = static_cast<std::uint8_t>(1 + program.u8() % 16);
        return BlockProof{within_ceiling(program, n_bits), false, program.u16()};
      }
      case ProofKind::AboveCeiling: {
        // Just above: one pass more, or one KiB more.
        const bool passes = program.u8() & 1;
        const auto cost = static_cast<std::uint32_t>(ceiling_);
        const Difficulty claim = passes ? Difficulty{cost / 8 + 1, 8, 1, 1, 32, 0, 0, PowMode::Normal}
                                        : Difficulty{1, cost + 1, 1, 1, 32, 0, 0, PowMode::Normal};
        return BlockProof{claim, false, program.u16()};
      }
      case ProofKind::Absurd:
        return BlockProof{Difficulty{10'000, 32'768, 1, 13, 32, 0, 0, PowMode::Normal}, false, program.u16()};
    }
    return BlockProof{};
  }

  // Fills in what the model knows of the block's proof, and remembers whether it holds.
  void judge(Sent& sent, const relay_lib::pow::Blake3Hash& hash, std::uint64_t nonce) {
    const Difficulty& difficulty = hash.diff();
    sent.costly = !difficulty.is_express();
    sent.within = difficulty.hash_cost() <= ceiling_;
    if (sent.within) {
      OwnHashing own;
      sent.holds = relay_lib::pow::verify_pow(hash, nonce);
    }
    proof_holds_[sent.serial] = sent.within && sent.holds;
  }

  Sent plain_message(std::uint8_t signer, ProofKind kind, std::optional<Difficulty> difficulty, std::uint64_t nonce,
                     bool forged, Program& program, std::optional<std::uint16_t> command = std::nullopt) {
    BlockProof proof = difficulty ? BlockProof{*difficulty, kind == ProofKind::Mined, nonce} : proof_of(kind, program);
    Sent sent;
    Bytes data = payload(program);
    sent.serial = serial_of(data);
    relay_lib::block::MinedBlock block = [&] {
      OwnHashing own;
      return mined_block(identity_of(signer), std::move(data), {}, std::chrono::seconds(0), proof);
    }();
    judge(sent, block.hash, block.nonce);
    // Relay commands come straight from the relay, without a time to live.
    sent.bytes = envelope(key_of(signer), block, identity_of(HOST), command,
                          command ? std::nullopt : std::optional<std::uint32_t>(60));
    sent.control = command.has_value();
    if (forged) {
      auto fields = relay_lib::api::SerializedDataRef::from_bytes(sent.bytes);
      expect(fields && !fields->sig.empty(), "a plain envelope reads");
      sent.bytes[static_cast<std::size_t>(fields->sig.data() - sent.bytes.data())] ^= 0x01;
    }
    sent.sound = !forged;
    return sent;
  }

  std::optional<Sent> live_message(ProofKind kind, std::optional<Difficulty> difficulty, std::uint64_t nonce,
                                   bool misaddressed, Program& program) {
    if (!live_session_) {
      auto established = establish_session(*host_sessions_, key_of(HOST).verifying_key(), key_of(OWNER), 1);
      expect(established.has_value(), "a live session with the host is set up");
      live_session_ = std::move(*established);
    }
    SessionPacketShape shape;
    shape.target = identity_of(HOST);
    shape.author = identity_of(OWNER);
    shape.circuit_hop = misaddressed;
    shape.proof = difficulty ? BlockProof{*difficulty, kind == ProofKind::Mined, nonce} : proof_of(kind, program);
    Bytes plaintext = payload(program);
    Sent sent;
    sent.serial = serial_of(plaintext);
    sent.live = true;
    std::optional<SessionPacket> packet = [&] {
      OwnHashing own;
      return session_packet(*live_session_, plaintext, shape);
    }();
    if (!packet) return std::nullopt;
    // The model's view of the proof, from the block as sent.
    auto parsed = relay_lib::api::SessionEnvelopeRef::from_bytes(packet->envelope);
    expect(parsed && *parsed, "a session packet reads");
    auto block = relay_lib::block::BlockRef::from_bytes((*parsed)->block());
    expect(block.has_value(), "a session packet's block reads");
    auto proof = block->pow_hash_and_nonce();
    expect(proof.has_value(), "a session packet's proof reads");
    judge(sent, proof->first, proof->second);
    sent.timestamp = packet->timestamp;
    sent.bytes = std::move(packet->envelope);
    sent.sound = !misaddressed;
    return sent;
  }

  void add(Sent sent) {
    if (sent_total_ >= MESSAGES_PER_INPUT || staged_.size() >= MAX_FRAME) return;
    ++sent_total_;
    if (sent.known && history_.size() < HISTORY) history_.push_back(sent);
    staged_.push_back(std::move(sent));
  }

  void build(Program& program) {
    if (sent_total_ >= MESSAGES_PER_INPUT || staged_.size() >= MAX_FRAME) return;
    const std::uint8_t form = program.u8();
    const auto kind = static_cast<ProofKind>(program.u8() % PROOF_KINDS);
    if (form & 1) {
      if (auto sent = live_message(kind, std::nullopt, 0, (form & 6) == 6, program)) add(std::move(*sent));
      return;
    }
    // Now and then a relay command whose block carries a costly proof as well: a bandwidth
    // update from the connection's relay (whose check takes the settled answer), a peer
    // notice, or peer-session control.
    constexpr std::array<std::uint16_t, 3> COMMANDS{relay_lib::commands::BANDWIDTH_UPDATE, relay_lib::commands::PEER_JOINED,
                                                   relay_lib::commands::PEER_SESSION_CONTROL};
    const std::size_t command = form >> 4 & 3;
    if (command != 0) {
      const std::uint8_t signer = COMMANDS[command - 1] == relay_lib::commands::BANDWIDTH_UPDATE ? RELAY : OWNER;
      add(plain_message(signer, kind, std::nullopt, 0, (form & 12) == 12, program, COMMANDS[command - 1]));
      return;
    }
    add(plain_message(form & 2 ? OTHER_SENDER : OWNER, kind, std::nullopt, 0, (form & 12) == 12, program));
  }

  void add_garbage(Program& program) {
    Sent sent;
    sent.bytes = program.counted();
    sent.known = false;
    sent.serial = 0;
    if (sent_total_ >= MESSAGES_PER_INPUT || staged_.size() >= MAX_FRAME) return;
    ++sent_total_;
    staged_.push_back(std::move(sent));
  }

  // A repeat of an earlier message, or an altered copy of it.
  void add_copy(Program& program, bool altered) {
    if (history_.empty()) return;
    Sent sent = history_[program.u8() % history_.size()];
    if (altered) {
      const Bytes original = sent.bytes;
      mutate(sent.bytes, program);
      sent.known = sent.bytes == original;
    }
    if (sent_total_ >= MESSAGES_PER_INPUT || staged_.size() >= MAX_FRAME) return;
    ++sent_total_;
    staged_.push_back(std::move(sent));
  }

  std::unique_ptr<Frame> take_staged(std::size_t connection) {
    auto frame = std::make_unique<Frame>();
    frame->sent = std::exchange(staged_, {});
    frame->connection = connection;
    for (const Sent& sent : frame->sent) frame->views.emplace_back(sent.bytes);
    return frame;
  }

  // Closes, reopens or takes away a connection's lane, between settlements.
  void lane_step(std::uint8_t pick, std::uint8_t how) {
    Connection& connection = connections_[pick % connections_.size()];
    switch (how % 3) {
      case 0:
        if (connection.lane) connection.lane->close();
        connection.closed = connection.lane != nullptr;
        break;
      case 1: connection = Connection{ProofCheckLane::open(), false}; break;
      default: connection = Connection{nullptr, false}; break;
    }
  }

  // ---- settling and classifying ------------------------------------------------------------

  receiver::ReceiveConnection receive_connection(std::size_t index) const {
    return receiver::ReceiveConnection{client_, views_, nullptr, connections_[index].lane};
  }

  void prepare(Frame& frame) {
    frame.pieces.clear();
    const std::span<const platform::ByteView> views(frame.views);
    std::size_t prepared = 0;
    while (prepared < views.size()) {
      frame.pieces.push_back(receiver::prepare_messages(views.subspan(prepared), *engine_,
                                                        receive_connection(frame.connection),
                                                        receiver::CostlyProofs::Pending, {}, prepared));
      prepared += frame.pieces.back().messages.size();
    }
    expect(prepared == frame.sent.size(), "every message is prepared");
  }

  // A frame's pieces settled in order, as its reader settles them.
  static rt::Task<void> settle(std::vector<receiver::PreparedFrame>& pieces, receiver::ReceiveConnection connection) {
    for (receiver::PreparedFrame& piece : pieces) {
      auto settling = receiver::settle_costly_proofs(piece, connection);
      co_await std::move(settling);
    }
  }

  static const receiver::PreparedMessage& message_at(const Frame& frame, std::size_t index) {
    for (const receiver::PreparedFrame& piece : frame.pieces) {
      if (index < piece.messages.size()) return piece.messages[index];
      index -= piece.messages.size();
    }
    fault("a sent message has its prepared message");
  }

  // Frames whose proofs were all answered by their lanes, settled together.
  rt::Task<void> settle_at_once(std::vector<std::unique_ptr<Frame>> frames) {
    const std::uint64_t before = HashGate::shared().entered();
    std::vector<rt::JoinHandle<void>> settling;
    std::vector<bool> answering;
    for (const auto& frame : frames) {
      prepare(*frame);
      answering.push_back(!connections_[frame->connection].closed);
      settling.push_back(rt::spawn(settle(frame->pieces, receive_connection(frame->connection))));
    }
    for (auto& handle : settling) {
      auto joined = co_await std::move(handle);
      expect(joined.has_value(), "a settlement ends");
    }
    std::uint64_t expected = 0;
    for (std::size_t i = 0; i < frames.size(); ++i) {
      for (const receiver::PreparedFrame& piece : frames[i]->pieces) {
        expect(!piece.has_pending_proofs(), "a settled frame has no proof pending");
      }
      if (answering[i]) expected += checked(*frames[i]);
    }
    expect(HashGate::shared().entered() - before == expected,
           "a frame's picked proofs are hashed, each once, when its lane is open");
    for (std::size_t i = 0; i < frames.size(); ++i) classify(*frames[i], answering[i]);
  }

  // Frames settled while the proof-check threads are held busy: the chosen lanes close and
  // the chosen frames are dropped with every proof still waiting, then the threads go on.
  // With `filling`, proofs on lanes of their own then fill the queue up to what it holds
  // when every other lane holds no more than a lane may: they are all checked.
  rt::Task<void> settle_held(std::vector<std::unique_ptr<Frame>> frames, std::uint8_t closing, std::uint8_t dropping,
                             bool filling) {
    HashGate& gate = HashGate::shared();
    gate.hold();
    const std::uint64_t before = gate.entered();
    // Proofs that take every proof-check thread until the gate lets them go.
    const auto plug_lane = ProofCheckLane::open();
    auto plugging = rt::spawn(plug_lane->check(std::vector(PROOF_CHECK_THREADS, proven())));
    co_await until_entered(before + PROOF_CHECK_THREADS);

    std::vector<rt::JoinHandle<void>> settling;
    for (const auto& frame : frames) {
      prepare(*frame);
      settling.push_back(rt::spawn(settle(frame->pieces, receive_connection(frame->connection))));
    }
    for (int i = 0; i < 4; ++i) co_await rt::yield_now();

    std::vector<std::shared_ptr<ProofCheckLane>> filler_lanes;
    std::vector<rt::JoinHandle<std::vector<relay_lib::pow::CheckedProof>>> filling_checks;
    std::size_t filler = 0;
    if (filling) {
      // Every connection's lane (one may still hold a dropped frame's proofs, unhashed, from
      // an earlier step) and each frame's own on a connection without one.
      std::size_t lanes = 0;
      for (const Connection& connection : connections_) lanes += connection.lane ? 1 : 0;
      for (const auto& frame : frames) lanes += connections_[frame->connection].lane ? 0 : 1;
      filler = PROOF_CHECK_QUEUE_LIMIT - PROOF_CHECK_THREADS - lanes * PROOF_CHECK_LANE_LIMIT;
      for (std::size_t left = filler; left > 0;) {
        const std::size_t count = std::min(left, PROOF_CHECK_LANE_LIMIT);
        filler_lanes.push_back(ProofCheckLane::open());
        filling_checks.push_back(rt::spawn(filler_lanes.back()->check(std::vector(count, proven()))));
        left -= count;
      }
      for (int i = 0; i < 2; ++i) co_await rt::yield_now();
    }

    std::vector<bool> answering(frames.size());
    std::vector<bool> dropped(frames.size());
    for (std::size_t c = 0; c < connections_.size(); ++c) {
      if (!(closing >> c & 1) || !connections_[c].lane) continue;
      connections_[c].lane->close();
      connections_[c].closed = true;
    }
    for (std::size_t i = 0; i < frames.size(); ++i) {
      answering[i] = !connections_[frames[i]->connection].closed;
      dropped[i] = dropping >> i & 1;
      if (dropped[i]) settling[i].abort();
    }
    for (std::size_t i = 0; i < frames.size(); ++i) {
      while (dropped[i] && !settling[i].is_finished()) co_await rt::yield_now();
    }
    expect(gate.entered() == before + PROOF_CHECK_THREADS && gate.running() == PROOF_CHECK_THREADS,
           "no proof is hashed while the proof-check threads are busy");
    gate.release();

    auto plugged = co_await std::move(plugging);
    expect(plugged.has_value(), "the held proofs are answered");
    std::uint64_t expected = filler;
    for (auto& check : filling_checks) {
      auto answers = co_await std::move(check);
      expect(answers.has_value(), "a filling check ends");
      for (const auto& answer : *answers) {
        expect(answer.valid, "the queue takes what the lanes may hold: no lane holds more than its limit");
      }
    }
    for (std::size_t i = 0; i < frames.size(); ++i) {
      auto joined = co_await std::move(settling[i]);
      if (dropped[i]) continue;
      expect(joined.has_value(), "a settlement ends");
      if (answering[i]) expected += checked(*frames[i]);
    }
    // A dropped frame's proofs, and those that waited on a lane when it closed, cost nothing.
    expect(gate.entered() - before - PROOF_CHECK_THREADS == expected,
           "waiting proofs of a closed lane or a dropped frame are answered unhashed");
    for (std::size_t i = 0; i < frames.size(); ++i) {
      if (!dropped[i]) classify(*frames[i], answering[i]);
    }
  }

  // Gives the runtime's tasks their turn until the receive hashes begun reach `count`.
  rt::Task<void> until_entered(std::uint64_t count) {
    const auto limit = std::chrono::steady_clock::now() + GATE_WAIT;
    while (!HashGate::shared().wait_entered(count, std::chrono::milliseconds(1))) {
      if (std::chrono::steady_clock::now() > limit) fault("the held proofs reach the proof-check threads");
      co_await rt::yield_now();
    }
  }

  // The proofs the frame's settlement picked for checking, which the model bounds.
  std::uint64_t checked(const Frame& frame) const {
    std::uint64_t picked = 0;
    for (std::size_t i = 0; i < frame.sent.size(); ++i) {
      const Sent& sent = frame.sent[i];
      const receiver::PreparedMessage& message = message_at(frame, i);
      if (!message.proof_checked) {
        expect(!sent.known || !sent.sound || !sent.costly || !sent.within,
               "a sound message's costly proof within the ceiling is checked");
        continue;
      }
      ++picked;
      expect(message.costly_proof.has_value(), "only a costly proof is checked");
      expect(message.costly_proof->hash.diff().hash_cost() <= ceiling_, "no claim above the ceiling is checked");
      expect(!sent.known || (sent.sound && sent.costly && sent.within),
             "only a message that passes every other check has its proof checked");
    }
    return picked;
  }

  // Classifies the settled frame and holds what came out against the model: `answered`,
  // whether its lane answered its costly proofs.
  void classify(Frame& frame, bool answered) {
    const std::uint64_t before = HashGate::shared().entered();
    std::vector<receiver::LegacyMessage> legacy;
    std::vector<receiver::ClassifiedPacket> live;
    for (receiver::PreparedFrame& piece : frame.pieces) {
      auto classified =
          receiver::classify_prepared_messages(piece, *engine_, receive_connection(frame.connection), nullptr);
      std::move(classified.legacy.begin(), classified.legacy.end(), std::back_inserter(legacy));
      std::move(classified.live.begin(), classified.live.end(), std::back_inserter(live));
    }
    expect(HashGate::shared().entered() == before, "classification hashes nothing");

    // Per serial: how often it must and may come out.
    std::map<std::uint64_t, std::pair<std::size_t, std::size_t>> bounds;
    for (const Sent& sent : frame.sent) {
      if (sent.serial == 0) continue;
      auto& [least, most] = bounds[sent.serial];
      ++most;
      const bool fresh = !sent.live || relay_lib::circuit::session_offer_guard::signed_timestamp_is_fresh_now(
                                           sent.timestamp, rt::clock());
      if (sent.known && !sent.control && sent.sound && fresh && sent.within && sent.holds &&
          (!sent.costly || answered)) {
        ++least;
      }
    }
    std::map<std::uint64_t, std::size_t> out;
    for (const receiver::LegacyMessage& message : legacy) {
      auto block = relay_lib::block::BlockRef::from_bytes(message.data.data);
      expect(block.has_value(), "a classified message's block reads");
      {
        OwnHashing own;
        expect(block->verify_pow_within(relay_lib::pow::CheckCeiling{relay_lib::pow::WORK_MAX, ceiling_}),
               "a classified message's proof holds within the ceiling");
      }
      const std::uint64_t serial = serial_of(block->payload().value_or(platform::ByteView()));
      expect(bounds.contains(serial), "a classified message was sent in its frame");
      ++out[serial];
    }
    for (auto& packet : live) {
      const std::uint64_t serial = serial_of(packet.packet().plaintext());
      expect(bounds.contains(serial), "a classified live packet was sent in its frame");
      // Its block is the one sent: the endpoint proof covers it.
      expect(proof_holds_.at(serial), "a classified live packet's proof holds within the ceiling");
      ++out[serial];
    }
    for (const auto& [serial, range] : bounds) {
      const std::size_t count = out.contains(serial) ? out.at(serial) : 0;
      expect(count >= range.first, "a sound message whose proof holds is classified");
      expect(count <= range.second, "a message is classified at most once per copy");
      classified_ += count;
    }
  }

  std::shared_ptr<NetworkEngine> engine_;
  RelayClient client_;
  std::shared_ptr<receiver::IdentityViews> views_;
  std::shared_ptr<PeerSessionManager> host_sessions_;
  std::uint64_t ceiling_;
  std::vector<Connection> connections_;
  std::shared_ptr<session::SendSession> live_session_;
  std::vector<Sent> staged_;
  std::vector<std::unique_ptr<Frame>> pending_;
  std::vector<Sent> history_;
  std::map<std::uint64_t, bool> proof_holds_;  // by serial: within the ceiling and holds
  std::uint64_t serials_ = 0;
  std::size_t sent_total_ = 0;
  std::size_t classified_ = 0;
};

// One input, as a task on its own runtime. (A named coroutine: g++ 12 emits a coroutine
// lambda inside an extern "C" function twice.)
rt::Task<void> one_input(const std::uint8_t* data, std::size_t size) {
  Program program(data, size);
  const std::uint8_t setup = program.u8();
  // The local policy names the most one received hash may cost: 8 to 64 (KiB x passes).
  const std::uint32_t ceiling = 8 * (1 + (setup >> 3) % 8);
  const std::size_t connections = 1 + (setup & 3) % MAX_CONNECTIONS;
  auto network = network_config();
  network->difficulty.client_handshake =
      relay_lib::config::DifficultyConfig{PowMode::Normal, 1, ceiling, 1, 1, 32, 0, 0};
  korvane_client_lib::network::EngineConfig config;
  config.network = network;
  config.profile = korvane_client_lib::network::EngineProfile::Messaging;
  auto engine = NetworkEngine::create(std::move(config), rt::current());
  register_with(*engine, HOST, std::make_shared<RecordingListener>());
  auto slot = engine->identity_slot(identity_of(HOST));
  expect(slot != nullptr, "the host is registered");
  auto client = RelayClient::without_connection(key_of(HOST), identity_of(RELAY), engine->circuit_manager(),
                                                slot->peer_sessions, slot->bandwidth());
  expect(client.has_value(), "a client of no connection");
  auto views = std::make_shared<receiver::IdentityViews>();
  views->insert(identity_of(HOST), receiver::RelayIdentityView{*client, slot->peer_sessions});
  expect(korvane_client_lib::client::received_pow_ceiling(*client).hash_cost == ceiling,
         "the receive ceiling is the policy's");

  HashGate::shared().start(ceiling);
  {
    Session session(engine, std::move(*client), views, slot->peer_sessions, ceiling,
                    connections, (setup & 4) != 0);
    co_await session.run(program);
    session.close_lanes();
  }
  HashGate::shared().stop();
  co_await engine->shutdown();
}

}  // namespace costly_classification_fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  test_support::run_on_virtual_clock([data, size] { return costly_classification_fuzz::one_input(data, size); });
  return 0;
}
