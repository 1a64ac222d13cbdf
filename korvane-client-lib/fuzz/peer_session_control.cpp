// The peer-session control exchange as the host receives it (RelayClient's checks of a
// control block, then its peer-session manager), driven by two peers as a sequence: their
// requests, establishments (valid for a challenge the host issued, for another challenge,
// altered, for another recipient, from another owner) and arbitrary frames; the host's own
// setups towards them, whose frames a peer answers, drops or answers twice, late or with
// made-up values; the control blocks sometimes with the wrong command, target, time to
// live, route, key or age, or from a denied owner; the link failing and time passing.
// Every answer is the right phase for the frame's request; a pending request is answered
// with the same challenge; an establishment for a pending challenge is confirmed; every
// session either side sets up opens the other side's records; and once the garbage has
// expired, both peers and fresh ones still set up sessions in both directions.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "korvane_client_lib/client/relay_client.hpp"
#include "korvane_client_lib/network/peer_sessions/control.hpp"
#include "korvane_client_lib/network/peer_sessions/routes.hpp"
#include "receive_fixture.hpp"
#include "relay_lib/commands.hpp"
#include "test_support/runtime.hpp"

namespace peer_session_control_fuzz {

using namespace receive_fixture;
using korvane_client_lib::client::RelayClient;
using korvane_client_lib::network::NetworkEngine;
using relay_lib::access_control::AccessController;
using relay_lib::transport::peer_authentication::PeerSessionError;
using relay_lib::transport::peer_authentication::SetupResult;
namespace peer_auth = relay_lib::transport::peer_authentication;

constexpr std::uint8_t HOST = 1;
constexpr std::uint8_t RELAY = 40;
constexpr std::uint8_t FIRST_PEER = 10;
constexpr std::uint8_t PEERS = 2;
constexpr std::uint8_t FRESH_INITIATOR = 12;
constexpr std::uint8_t FRESH_RESPONDER = 13;
constexpr std::size_t SETUPS_PER_INPUT = 16;
constexpr auto CHALLENGE_LIFETIME = peer_auth::RECEIVER_LIMITS.challenge_lifetime;
constexpr auto SETTLED = std::chrono::seconds(11);
// Close to a lifetime's end the model does not say which side of it a request is on.
constexpr auto UNSURE = std::chrono::milliseconds(100);

const relay_lib::crypto::SigningKey& peer_key(std::size_t peer) {
  return key_of(static_cast<std::uint8_t>(FIRST_PEER + peer));
}
const std::string& peer_text(std::size_t peer) { return identity_of(static_cast<std::uint8_t>(FIRST_PEER + peer)); }

// Frames the host's setups send, in order, with whether the link takes them.
struct Outbox {
  std::deque<std::pair<std::string, Bytes>> frames;
  bool failing = false;
};

class FuzzTransport {
 public:
  explicit FuzzTransport(std::shared_ptr<Outbox> outbox) : outbox_(std::move(outbox)) {}
  rt::Task<std::expected<void, PeerSessionError>> send_peer_session_control(std::string peer, std::vector<std::uint8_t> frame) {
    if (outbox_->failing) co_return std::unexpected(PeerSessionError::transport("link down"));
    outbox_->frames.emplace_back(std::move(peer), std::move(frame));
    co_return std::expected<void, PeerSessionError>();
  }

 private:
  std::shared_ptr<Outbox> outbox_;
};
static_assert(peer_auth::PeerSessionTransport<FuzzTransport>);

// One request a peer made of the host, as the peer saw it answered.
struct Pending {
  session::Challenge challenge{};
  platform::Instant issued;
};

struct Setup {
  std::size_t peer = 0;  // PEERS and above: a peer text that is no peer
  rt::JoinHandle<SetupResult> task;
};

// Whether a sender's records open at the receiving manager.
void check_opens(const session::SendSession& sender, const PeerSessionManager& receiving, const char* what) {
  const Bytes plaintext{'p', 'i', 'n', 'g'};
  auto sealed = sender.encrypt(plaintext);
  expect(sealed.has_value(), what);
  session::Digest digest{};
  digest.fill(0x42);
  auto proof = sealed->signer.finish(session::SessionRecordContext::endpoint(digest));
  expect(proof.has_value(), what);
  auto receiver = receiving.receiver(proof->session_id);
  expect(receiver.has_value(), what);
  auto authenticated = (*receiver)->authenticate(*proof, session::SessionRecordContext::endpoint(digest));
  expect(authenticated.has_value(), what);
  auto opened = authenticated->decrypt(sealed->payload);
  expect(opened && opened->plaintext() == plaintext, what);
}

class Session {
 public:
  Session(std::shared_ptr<NetworkEngine> engine, RelayClient client, std::shared_ptr<PeerSessionManager> host)
      : engine_(std::move(engine)), client_(std::move(client)), host_(std::move(host)) {
    relay_lib::config::AccessControlConfig denying;
    denying.pub_key_blacklist.push_back(peer_text(1));
    access_[0] = std::make_shared<const AccessController>(AccessController::from_config({}));
    access_[1] = std::make_shared<const AccessController>(AccessController::from_config(denying));
    for (std::size_t peer = 0; peer < PEERS; ++peer) {
      auto manager = PeerSessionManager::create(peer_key(peer), rt::clock());
      expect(manager.has_value(), "a peer's peer-session manager");
      peers_.push_back(std::move(*manager));
    }
  }

  rt::Task<void> run(Program& program) {
    while (!program.done()) {
      switch (program.u8() % 10) {
        case 0: request(program); break;
        case 1: establish(program); break;
        case 2: arbitrary(program); break;
        case 3: start_setup(program); break;
        case 4: forward(program); break;
        case 5: answer(program); break;
        case 6: made_up_answer(program); break;
        case 7: {
          const std::uint8_t step = program.u8();
          co_await rt::sleep(std::chrono::milliseconds(step < 200 ? step * 50 : (step - 200) * 1'000));
          break;
        }
        case 8: (void)host_->invalidate_sender(peer_text(program.u8() % PEERS)); break;
        default: outbox_->failing = !outbox_->failing; break;
      }
      for (int i = 0; i < 4; ++i) co_await rt::yield_now();
      check_setups();
    }
    co_await settle_and_check_liveness();
  }

 private:
  // ---- the control block around a frame, and its delivery ----------------------------------

  // The frame as a peer's control block reaches the host, checked by the client and
  // answered through the engine as the receive path does, or straight to the manager; the
  // manager's answer when the block was proper.
  std::optional<std::expected<std::optional<Bytes>, std::string>> deliver(std::size_t from, const Bytes& frame,
                                                                          Program& program) {
    const std::uint8_t form = program.u8();
    if (form < 128) {
      auto handled = host_->handle_control(peer_key(from).verifying_key().as_bytes(), frame);
      if (!handled) return std::unexpected(peer_auth::to_string(handled.error()));
      return std::move(*handled);
    }
    // Proper, or with one flaw the client must refuse before the manager sees the frame.
    const std::uint8_t flaw = form % 10;
    const std::size_t access = (form & 0x10) != 0 ? 1 : 0;
    const auto& recipient = flaw == 5 ? peer_key(0).verifying_key() : key_of(HOST).verifying_key();
    auto sealed = relay_lib::crypto::AsymCrypt::encrypt_e2e(recipient, frame);
    expect(sealed.has_value(), "a control frame is sealed");
    std::vector<Bytes> route;
    if (flaw != 6) route.push_back(Bytes(32, 0x11));
    const auto age = std::chrono::seconds(flaw == 7 ? -60 : 0);
    const auto block = mined_block(peer_text(from), std::move(*sealed), std::move(route), age);
    const std::string target = flaw == 4 ? identity_of(FRESH_RESPONDER) : identity_of(HOST);
    const std::uint16_t command =
        flaw == 3 ? relay_lib::commands::CIRCUIT_SETUP : relay_lib::commands::PEER_SESSION_CONTROL;
    Bytes bytes = envelope(peer_key(from), block, target, command, std::nullopt);
    if (flaw != 6) bytes = delivered_at_endpoint(bytes, target, flaw == 2 ? std::optional<std::int32_t>(60) : std::nullopt);
    auto verified = relay_lib::api::Packager::unpack_verified(bytes);
    expect(verified.has_value(), "a control block verifies");
    auto handled = client_.handle_peer_session_control(*verified, *access_[access]);
    const bool proper = (flaw < 2 || flaw > 7) && !(access == 1 && from == 1);
    if (!proper) {
      expect(!handled, "a control block with a flaw is refused");
      return std::nullopt;
    }
    if (!handled) return std::unexpected(handled.error().text());
    namespace peer_sessions = korvane_client_lib::network::peer_sessions;
    if (!*handled) {
      peer_sessions::settle_peer_session_attempt(*engine_, identity_of(HOST), peer_text(from));
    } else {
      // The engine sends the answer from a bounded task of its own; here it finds no route.
      (void)peer_sessions::spawn_peer_session_response(*engine_, identity_of(HOST), peer_text(from), host_, **handled);
    }
    return std::move(*handled);
  }

  // The answer to a frame names its request and has the phase that answers the frame's.
  static void check_answer(const Bytes& frame, const std::optional<Bytes>& answer) {
    auto asked = peer_control::decode(frame);
    expect(asked.has_value(), "a handled frame decodes");
    const std::size_t phase = asked->body.index();
    if (phase == 1 || phase == 3) {
      expect(!answer, "a reply to a setup is not answered");
      return;
    }
    expect(answer.has_value(), "a request or establishment is answered");
    auto answered = peer_control::decode(*answer);
    expect(answered && answered->request_id == asked->request_id && answered->body.index() == phase + 1,
           "an answer names the request and answers its phase");
  }

  // ---- a peer's requests to the host -----------------------------------------------------------

  static peer_control::RequestId request_id(std::uint8_t pick) {
    peer_control::RequestId id{};
    id.fill(static_cast<std::uint8_t>(pick % 4 + 1));
    return id;
  }

  // Pending, or not, as far as the model knows; nothing when it is too close to say.
  std::optional<bool> pending(std::size_t peer, std::uint8_t rid) const {
    const auto found = pending_.find({peer, rid});
    if (found == pending_.end()) return false;
    const auto age = rt::now() - found->second.issued;
    if (age > CHALLENGE_LIFETIME - UNSURE && age < CHALLENGE_LIFETIME + UNSURE) return std::nullopt;
    return age < CHALLENGE_LIFETIME;
  }

  // What the manager's answer to a peer's frame tells the model: a request's challenge (the
  // same again while it is pending), or the end of a request that an establishment names.
  void note(std::size_t peer, const Bytes& frame,
            const std::optional<std::expected<std::optional<Bytes>, std::string>>& handled) {
    if (!handled) return;  // refused before the manager
    if (*handled) check_answer(frame, **handled);
    auto asked = peer_control::decode(frame);
    if (!asked) return;
    std::optional<std::uint8_t> rid;
    for (std::uint8_t pick = 0; pick < 4; ++pick) {
      if (asked->request_id == request_id(pick)) rid = pick;
    }
    if (std::holds_alternative<peer_control::Establishment>(asked->body)) {
      // Another request id's establishment may still end a request the model does not know.
      if (rid) pending_.erase({peer, *rid});
      return;
    }
    if (!std::holds_alternative<peer_control::Request>(asked->body) || !*handled || !rid) return;
    auto challenge = peer_control::decode(***handled);
    const auto& value = std::get<peer_control::Challenge>(challenge->body).challenge;
    const std::optional<bool> known = pending(peer, *rid);
    if (known == true) {
      expect(pending_.at({peer, *rid}).challenge == value, "a pending request is answered with the same challenge");
      return;
    }
    // Close to its end, the same challenge means the request was still pending: it keeps
    // the instant it was issued.
    if (!known && pending_.at({peer, *rid}).challenge == value) return;
    pending_[{peer, *rid}] = Pending{value, rt::now()};
  }

  void request(Program& program) {
    const std::size_t peer = program.u8() % PEERS;
    const Bytes frame = peer_control::encode(request_id(program.u8()), peer_control::Request{});
    note(peer, frame, deliver(peer, frame, program));
  }

  void establish(Program& program) {
    const std::size_t peer = program.u8() % PEERS;
    const std::uint8_t rid = program.u8() % 4;
    const std::uint8_t variant = program.u8() % 6;
    const auto known = pending_.find({peer, rid});
    session::Challenge challenge{};
    if (known != pending_.end()) challenge = known->second.challenge;
    if (variant == 1) challenge = session::Challenge{static_cast<std::uint8_t>(program.u8() | 1)};
    const auto& owner = variant == 4 ? peer_key((peer + 1) % PEERS) : peer_key(peer);
    const auto& recipient = variant == 3 ? peer_key((peer + 1) % PEERS).verifying_key() : key_of(HOST).verifying_key();
    auto created = session::PendingSendSession::create(owner, recipient, peer_auth::peer_session_binding(), challenge,
                                                        peer_auth::SEND_LIFETIME, rt::clock());
    expect(created.has_value(), "an establishment is made");
    Bytes establishment(created->establishment().begin(), created->establishment().end());
    if (variant == 2) mutate(establishment, program);
    const bool valid = known != pending_.end() && (variant == 0 || variant == 5 ||
                                                   (variant == 2 && establishment == Bytes(created->establishment().begin(),
                                                                                           created->establishment().end())));
    const std::optional<bool> was_pending = pending(peer, rid);
    const Bytes frame = peer_control::encode(request_id(rid), peer_control::Establishment{establishment});
    auto handled = deliver(peer, frame, program);
    // Any establishment the manager sees ends the request, accepted or not.
    note(peer, frame, handled);
    if (!handled) return;
    if (valid && was_pending == true) expect(handled->has_value(), "an establishment for a pending challenge is confirmed");
    if (!*handled) return;
    // An altered establishment may still say what the owner signed (bytes after the record
    // are not part of it): then the owner's own confirmation below must match.
    expect((valid || variant == 2) && was_pending != false, "only an establishment for a pending challenge is confirmed");
    auto confirmation = peer_control::decode(***handled);
    auto confirmed = std::move(*created).confirm(std::get<peer_control::Confirmation>(confirmation->body).confirmation);
    expect(confirmed.has_value(), "the host's confirmation is the one the owner derives");
    check_opens(**confirmed, *host_, "a session a peer set up opens at the host");
    // The owner's earlier session gives way to this one.
    if (auto earlier = established_.find(peer); earlier != established_.end()) {
      expect(!host_->receiver(earlier->second), "a peer's replaced session is no longer found");
    }
    established_[peer] = (*confirmed)->state().session_id();
  }

  // Any frame at all from a peer; an answered one answers its phase.
  void arbitrary(Program& program) {
    const std::size_t peer = program.u8() % PEERS;
    const std::uint8_t shape = program.u8();
    Bytes frame;
    switch (shape % 4) {
      case 0: frame = program.bytes(program.u16() % 5'000); break;
      case 1:
      case 2: {
        peer_control::ControlBytes value{};
        const Bytes raw = program.bytes(32);
        std::copy(raw.begin(), raw.end(), value.begin());
        const auto id = request_id(program.u8());
        frame = shape % 4 == 1 ? peer_control::encode(id, peer_control::Challenge{value})
                               : peer_control::encode(id, peer_control::Confirmation{value});
        break;
      }
      default: {
        const Bytes body = program.bytes(program.u16() % 2'100);
        frame = peer_control::encode(request_id(program.u8()), peer_control::Establishment{body});
        break;
      }
    }
    note(peer, frame, deliver(peer, frame, program));
  }

  // ---- the host's setups towards a peer ---------------------------------------------------------

  void start_setup(Program& program) {
    if (setups_started_ >= SETUPS_PER_INPUT) return;
    ++setups_started_;
    const std::size_t pick = program.u8() % (PEERS + 2);
    std::string peer = pick < PEERS ? peer_text(pick) : pick == PEERS ? identity_of(HOST) : std::string("not-a-peer");
    setups_.push_back(Setup{pick, rt::spawn(host_->ensure_sender(transport_, std::move(peer)))});
  }

  // The host's next frame reaches its peer, who answers it; or it is lost.
  void forward(Program& program) {
    if (outbox_->frames.empty()) return;
    auto [to, frame] = std::move(outbox_->frames.front());
    outbox_->frames.pop_front();
    const std::uint8_t fate = program.u8() % 4;
    if (fate == 0) return;
    for (std::size_t peer = 0; peer < PEERS; ++peer) {
      if (to != peer_text(peer)) continue;
      auto answered = peers_[peer]->handle_control(key_of(HOST).verifying_key().as_bytes(), frame);
      if (answered && *answered) {
        check_answer(frame, *answered);
        inbox_.emplace_back(peer, std::move(**answered));
        if (fate == 3) inbox_.emplace_back(peer, inbox_.back().second);  // answered twice
      }
    }
  }

  void answer(Program& program) {
    if (inbox_.empty()) return;
    auto [peer, frame] = std::move(inbox_.front());
    inbox_.pop_front();
    mutate(frame, program);
    auto handled = deliver(peer, frame, program);
    if (handled && *handled) expect(peer_control::decode(frame).has_value(), "only a frame that decodes is taken");
    note(peer, frame, handled);
  }

  // A challenge or confirmation the peer never made, for the request the host last sent it.
  void made_up_answer(Program& program) {
    const std::size_t peer = program.u8() % PEERS;
    peer_control::RequestId id{};
    for (const auto& [to, frame] : outbox_->frames) {
      if (to != peer_text(peer)) continue;
      if (auto decoded = peer_control::decode(frame)) id = decoded->request_id;
    }
    const Bytes raw = program.bytes(32);
    peer_control::ControlBytes value{};
    std::copy(raw.begin(), raw.end(), value.begin());
    const Bytes frame = program.u8() % 2 == 0 ? peer_control::encode(id, peer_control::Challenge{value})
                                              : peer_control::encode(id, peer_control::Confirmation{value});
    note(peer, frame, deliver(peer, frame, program));
  }

  // A setup that ended with a session: its records open at the peer.
  void check_setups() {
    for (auto it = setups_.begin(); it != setups_.end();) {
      if (!it->task.is_finished()) {
        ++it;
        continue;
      }
      auto outcome = it->task.take_finished();
      expect(outcome.has_value(), "a setup ends by itself");
      if (*outcome) {
        expect(it->peer < PEERS, "a setup with no peer never succeeds");
        check_opens(***outcome, *peers_[it->peer], "a session the host set up opens at the peer");
      }
      it = setups_.erase(it);
    }
  }

  // ---- after the garbage -----------------------------------------------------------------------

  // Runs the host's setup towards a well-behaved peer to its end.
  rt::Task<SetupResult> setup_with(const std::string& peer, PeerSessionManager& responder) {
    outbox_->failing = false;
    auto task = rt::spawn(host_->ensure_sender(transport_, peer));
    for (int round = 0; round < 50 && !task.is_finished(); ++round) {
      co_await rt::yield_now();
      while (!outbox_->frames.empty()) {
        auto [to, frame] = std::move(outbox_->frames.front());
        outbox_->frames.pop_front();
        if (to != peer) continue;
        auto answered = responder.handle_control(key_of(HOST).verifying_key().as_bytes(), frame);
        if (answered && *answered) (void)host_->handle_control(responder_key(responder), **answered);
      }
      co_await rt::sleep(std::chrono::milliseconds(10));
    }
    expect(task.is_finished(), "a setup with a well-behaved peer ends");
    auto outcome = task.take_finished();
    expect(outcome.has_value(), "a setup ends by itself");
    co_return std::move(*outcome);
  }
  static const relay_lib::crypto::PublicKeyBytes& responder_key(const PeerSessionManager& responder) {
    for (std::uint8_t number : {FIRST_PEER, static_cast<std::uint8_t>(FIRST_PEER + 1), FRESH_RESPONDER}) {
      if (identity_of(number) == responder.local_identity()) return key_of(number).verifying_key().as_bytes();
    }
    fault("an unknown responder");
  }

  rt::Task<void> settle_and_check_liveness() {
    for (auto& setup : setups_) setup.task.abort();
    co_await rt::sleep(SETTLED);
    for (int i = 0; i < 4; ++i) co_await rt::yield_now();
    setups_.clear();
    outbox_->frames.clear();
    inbox_.clear();

    for (std::size_t peer = 0; peer < PEERS; ++peer) {
      auto towards_host = establish_session(*host_, key_of(HOST).verifying_key(), peer_key(peer), 0xEE);
      expect(towards_host.has_value(), "a peer that sent garbage sets up a session once it expired");
      check_opens(**towards_host, *host_, "a session a peer set up opens at the host");
      auto towards_peer = co_await setup_with(peer_text(peer), *peers_[peer]);
      expect(towards_peer.has_value(), "the host sets up a session with a peer once the garbage expired");
      check_opens(**towards_peer, *peers_[peer], "a session the host set up opens at the peer");
    }
    auto fresh = establish_session(*host_, key_of(HOST).verifying_key(), key_of(FRESH_INITIATOR), 0xEE);
    expect(fresh.has_value(), "a fresh peer sets up a session after garbage");
    auto responder = PeerSessionManager::create(key_of(FRESH_RESPONDER), rt::clock());
    expect(responder.has_value(), "a fresh responder");
    auto towards_fresh = co_await setup_with(identity_of(FRESH_RESPONDER), **responder);
    expect(towards_fresh.has_value(), "the host sets up a session with a fresh peer after garbage");
    check_opens(**towards_fresh, **responder, "a session the host set up opens at the fresh peer");
  }

  std::shared_ptr<NetworkEngine> engine_;
  RelayClient client_;
  std::shared_ptr<PeerSessionManager> host_;
  std::array<std::shared_ptr<const AccessController>, 2> access_;
  std::vector<std::shared_ptr<PeerSessionManager>> peers_;
  std::shared_ptr<Outbox> outbox_ = std::make_shared<Outbox>();
  FuzzTransport transport_{outbox_};
  std::deque<std::pair<std::size_t, Bytes>> inbox_;
  std::map<std::pair<std::size_t, std::uint8_t>, Pending> pending_;
  std::map<std::size_t, session::SessionId> established_;
  std::vector<Setup> setups_;
  std::size_t setups_started_ = 0;
};

// One input, as a task on its own runtime. (A named coroutine: g++ 12 emits a coroutine
// lambda inside an extern "C" function twice.)
rt::Task<void> one_input(const std::uint8_t* data, std::size_t size) {
  auto engine = make_engine(korvane_client_lib::network::EngineProfile::Messaging);
  const std::string host = register_with(*engine, HOST, std::make_shared<RecordingListener>());
  auto slot = engine->identity_slot(host);
  expect(slot != nullptr, "the host is registered");
  auto client = RelayClient::without_connection(key_of(HOST), identity_of(RELAY), engine->circuit_manager(),
                                                slot->peer_sessions, slot->bandwidth());
  expect(client.has_value(), "a client of no connection");
  Program program(data, size);
  {
    Session session(engine, std::move(*client), slot->peer_sessions);
    co_await session.run(program);
  }
  co_await engine->shutdown();
}

}  // namespace peer_session_control_fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  test_support::run_on_virtual_clock(
      [data, size] { return peer_session_control_fuzz::one_input(data, size); });
  return 0;
}
