// Session envelopes at their endpoint (RelayClient::verify_session_envelope, then the
// receive commit), as a sequence: peers set up sessions with the host through its control
// handler, seal records under them in mined blocks (so that the fuzzer reaches past the
// tags and the AEAD), and the packets arrive reordered, repeated, altered, late, stale,
// for another identity, from a denied owner, held between verification and commit or
// dropped there, while sessions expire and sequence numbers jump ahead. A model of each
// session's replay window says which packets are taken; whatever verifies carries exactly
// the plaintext sealed under its session and sequence, each record is delivered at most
// once, a session replaced by its owner's next one takes nothing more (not even a packet
// verified before), and a fresh session's packet is still taken after everything else.

#include <algorithm>
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "korvane_client_lib/client/relay_client.hpp"
#include "receive_fixture.hpp"
#include "relay_lib/circuit/session_offer_guard.hpp"
#include "relay_lib/config/network_config.hpp"
#include "test_support/runtime.hpp"

namespace session_envelope_fuzz {

using namespace receive_fixture;
using korvane_client_lib::client::RelayClient;
using korvane_client_lib::client::session::VerifiedSessionPacket;
using relay_lib::access_control::AccessController;

constexpr std::uint8_t HOST = 1;
constexpr std::uint8_t OTHER_IDENTITY = 2;
constexpr std::uint8_t RELAY = 40;
constexpr std::uint8_t FIRST_OWNER = 10;
constexpr std::uint8_t OWNERS = 2;
constexpr std::uint8_t FRESH_OWNER = 12;
constexpr std::size_t SESSIONS_PER_INPUT = 12;
constexpr std::size_t SKIPPED_PER_INPUT = 20'000;
constexpr std::uint64_t WINDOW = session::ReplayWindow::WINDOW;
constexpr auto SIGNED_WINDOW = relay_lib::circuit::session_offer_guard::SIGNED_TIMESTAMP_WINDOW;

// One session's replay window as its header describes it.
struct Window {
  std::optional<std::uint64_t> highest;
  std::set<std::uint64_t> committed;

  bool acceptable(std::uint64_t sequence) const {
    if (!highest || sequence > *highest) return true;
    return *highest - sequence < WINDOW && !committed.contains(sequence);
  }
  void commit(std::uint64_t sequence) {
    committed.insert(sequence);
    highest = std::max(highest.value_or(0), sequence);
  }
};

struct OpenSession {
  std::uint8_t owner = 0;
  std::shared_ptr<session::SendSession> sender;
};

struct Built {
  std::uint8_t owner = 0;
  session::SessionId session{};
  SessionPacket packet;
  bool addressed = true;  // to the host at its endpoint stage, by its own owner
};

struct Held {
  VerifiedSessionPacket packet;
  platform::Instant signed_deadline;
};

class Session {
 public:
  Session(RelayClient client, std::shared_ptr<PeerSessionManager> host)
      : client_(std::move(client)), host_(std::move(host)) {
    relay_lib::config::AccessControlConfig denying;
    denying.pub_key_blacklist.push_back(identity_of(FIRST_OWNER + 1));
    access_[0] = std::make_shared<const AccessController>(AccessController::from_config({}));
    access_[1] = std::make_shared<const AccessController>(AccessController::from_config(denying));
  }

  rt::Task<void> run(Program& program) {
    while (!program.done()) {
      switch (program.u8() % 9) {
        case 0: {
          const auto owner = static_cast<std::uint8_t>(FIRST_OWNER + program.u8() % OWNERS);
          const std::uint8_t request = program.u8();
          if (sessions_.size() < SESSIONS_PER_INPUT) establish(owner, request);
          break;
        }
        case 1:
        case 2: seal(program); break;
        case 3: skip(program); break;
        case 4:
        case 5: co_await deliver(program); break;
        case 6: hold(program); break;
        case 7: co_await commit_held(program); break;
        default: {
          const std::uint8_t step = program.u8();
          co_await rt::sleep(std::chrono::seconds(step < 200 ? step % 12 : (step - 200) * 20));
          break;
        }
      }
    }
    held_.clear();
    // Whatever came before, a fresh session's packet is taken.
    expect(establish(FRESH_OWNER, 0xEE), "a fresh session is set up after garbage");
    Program fresh(nullptr, 0);
    seal_on(sessions_.size() - 1, Bytes{'f', 'r', 'e', 's', 'h'}, SessionPacketShape{});
    const auto taken = co_await deliver_built(built_.size() - 1, 0, fresh);
    expect(taken, "a fresh session's packet is taken after garbage");
  }

 private:
  bool establish(std::uint8_t owner, std::uint8_t request) {
    auto sender = establish_session(*host_, key_of(HOST).verifying_key(), key_of(owner), request);
    if (!sender) return false;
    // An owner's new session replaces its earlier ones: they take nothing more.
    for (const OpenSession& earlier : sessions_) {
      if (earlier.owner != owner) continue;
      retired_.insert(earlier.sender->state().session_id());
      expect(!host_->receiver(earlier.sender->state().session_id()), "a replaced session is no longer found");
    }
    sessions_.push_back({owner, std::move(*sender)});
    return true;
  }

  void seal_on(std::size_t index, Bytes plaintext, SessionPacketShape shape) {
    const OpenSession& open = sessions_[index];
    if (shape.target.empty()) shape.target = identity_of(HOST);
    const bool addressed = shape.author.empty() && shape.target == identity_of(HOST) && !shape.circuit_hop &&
                           shape.relay_hops >= 1 && shape.relay_hops < relay_lib::api::MAX_SESSION_PROOFS &&
                           !shape.route.empty();
    if (shape.author.empty()) shape.author = identity_of(open.owner);
    auto packet = session_packet(*open.sender, plaintext, shape);
    if (!packet) return;
    const session::SessionId id = open.sender->state().session_id();
    sealed_[{id, packet->sequence}] = std::move(plaintext);
    built_.push_back({open.owner, id, std::move(*packet), addressed});
  }

  void seal(Program& program) {
    if (sessions_.empty()) return;
    const std::size_t index = program.u8() % sessions_.size();
    Bytes plaintext = program.bytes(program.u16() % 1'500);
    SessionPacketShape shape;
    const std::uint8_t form = program.u8();
    switch (form % 8) {
      case 1: shape.target = identity_of(OTHER_IDENTITY); break;
      case 2: shape.circuit_hop = true; break;
      case 3: shape.author = identity_of(static_cast<std::uint8_t>(FIRST_OWNER + (sessions_[index].owner + 1) % OWNERS)); break;
      case 4: shape.relay_hops = program.u8() % 14; break;
      case 5: shape.route = program.counted(); break;
      default: break;
    }
    shape.age = std::chrono::seconds(static_cast<std::int8_t>(program.u8()) / 4);
    seal_on(index, std::move(plaintext), shape);
  }

  // Sequence numbers taken and never sent: the next packet jumps ahead of the window.
  void skip(Program& program) {
    if (sessions_.empty()) return;
    const OpenSession& open = sessions_[program.u8() % sessions_.size()];
    // A few mostly; now and then about a window's worth, around its edge.
    const std::uint16_t raw = program.u16();
    const std::size_t wanted = raw < 0xC000 ? raw % 64 : (raw & 0x3FFFu) % 64 + WINDOW - 32;
    const std::size_t count = std::min<std::size_t>(wanted, SKIPPED_PER_INPUT - skipped_);
    skipped_ += count;
    for (std::size_t i = 0; i < count; ++i) (void)open.sender->encrypt({});
  }

  // Whether the packet must verify now, as far as the model can tell.
  bool verifies(const Built& built, std::size_t access) const {
    if (!built.addressed) return false;
    if (access == 1 && built.owner == FIRST_OWNER + 1) return false;
    if (!relay_lib::circuit::session_offer_guard::signed_timestamp_is_fresh_now(built.packet.timestamp, rt::clock())) {
      return false;
    }
    if (retired_.contains(built.session)) return false;
    auto receiver = host_->receiver(built.session);
    if (!receiver || !(rt::now() < (*receiver)->state().expires())) return false;
    const auto window = windows_.find(built.session);
    return window == windows_.end() || window->second.acceptable(built.packet.sequence);
  }

  // What verified carries what was sealed under its session and sequence.
  void check_opened(const VerifiedSessionPacket& packet) const {
    const auto sealed = sealed_.find({packet.endpoint().session_id, packet.endpoint().proof_field});
    expect(sealed != sealed_.end() && sealed->second == packet.plaintext(),
           "a verified packet carries the plaintext sealed under its session and sequence");
  }

  std::expected<VerifiedSessionPacket, korvane_client_lib::client::ClientError> verify(const Bytes& envelope,
                                                                                       std::size_t access) const {
    auto parsed = relay_lib::api::SessionEnvelopeRef::from_bytes(envelope);
    if (!parsed || !*parsed) return std::unexpected(korvane_client_lib::client::ClientError::message("not a session envelope"));
    auto verified = client_.verify_session_envelope(**parsed, *access_[access], envelope.size());
    if (verified) {
      expect(verified->sender() == (**parsed).owner_text(), "a verified packet names its owner");
      check_opened(*verified);
    }
    return verified;
  }

  rt::Task<bool> commit(VerifiedSessionPacket packet, bool predicted) {
    const session::SessionId id = packet.endpoint().session_id;
    const std::uint64_t sequence = packet.endpoint().proof_field;
    const Bytes plaintext = packet.plaintext();
    auto committing = VerifiedSessionPacket::commit_with_deadline(std::move(packet));
    auto committed = co_await std::move(committing);
    if (predicted) expect(committed.has_value(), "a packet the model takes is committed");
    if (!committed) co_return false;
    Window& window = windows_[id];
    expect(window.acceptable(sequence), "a record is delivered at most once within its window");
    window.commit(sequence);
    expect(committed->first.payload == plaintext, "a committed packet delivers what was verified");
    co_return true;
  }

  rt::Task<bool> deliver_built(std::size_t index, std::size_t access, Program& program) {
    const Built& built = built_[index];
    Bytes envelope = built.packet.envelope;
    mutate(envelope, program);
    const bool altered = envelope != built.packet.envelope;
    const bool predicted = !altered && verifies(built, access);
    auto verified = verify(envelope, access);
    if (predicted) expect(verified.has_value(), "a packet the model takes verifies");
    if (!altered && !predicted) expect(!verified, "a packet the model refuses does not verify");
    if (!verified) co_return false;
    co_return co_await commit(std::move(*verified), predicted);
  }

  rt::Task<void> deliver(Program& program) {
    if (built_.empty()) co_return;
    const std::size_t index = program.u8() % built_.size();
    const std::size_t access = program.u8() % 2;
    (void)co_await deliver_built(index, access, program);
  }

  void hold(Program& program) {
    if (built_.empty()) return;
    const Built& built = built_[program.u8() % built_.size()];
    const bool predicted = verifies(built, 0);
    auto verified = verify(built.packet.envelope, 0);
    expect(verified.has_value() == predicted, "a held packet verifies exactly when the model takes it");
    if (!verified) return;
    auto deadline = relay_lib::circuit::session_offer_guard::signed_timestamp_deadline_now(
        static_cast<std::int64_t>(built.packet.timestamp), rt::clock());
    expect(deadline.has_value(), "a verified packet's signed deadline");
    held_.push_back(Held{std::move(*verified), *deadline});
  }

  // A held packet committed later, or dropped (which must leave its window alone).
  rt::Task<void> commit_held(Program& program) {
    if (held_.empty()) co_return;
    const std::size_t index = program.u8() % held_.size();
    Held held = std::move(held_[index]);
    held_.erase(held_.begin() + static_cast<std::ptrdiff_t>(index));
    if (program.u8() % 4 == 0) co_return;
    const auto window = windows_.find(held.packet.endpoint().session_id);
    const bool acceptable = window == windows_.end() || window->second.acceptable(held.packet.endpoint().proof_field);
    const platform::Instant deadline = std::min(held.signed_deadline, held.packet.endpoint().expires_at);
    const bool predicted = acceptable && rt::now() < deadline && !retired_.contains(held.packet.endpoint().session_id);
    const bool committed = co_await commit(std::move(held.packet), predicted);
    if (!predicted) expect(!committed, "a held packet that is late or replayed is not committed");
  }

  RelayClient client_;
  std::shared_ptr<PeerSessionManager> host_;
  std::array<std::shared_ptr<const AccessController>, 2> access_;
  std::vector<OpenSession> sessions_;
  std::vector<Built> built_;
  std::vector<Held> held_;
  std::map<std::pair<session::SessionId, std::uint64_t>, Bytes> sealed_;
  std::map<session::SessionId, Window> windows_;
  std::set<session::SessionId> retired_;
  std::size_t skipped_ = 0;
};

// One input, as a task on its own runtime. (A named coroutine: g++ 12 emits a coroutine
// lambda inside an extern "C" function twice.)
rt::Task<void> one_input(const std::uint8_t* data, std::size_t size) {
  auto circuits = relay_lib::circuit::CircuitManager::create(network_config(), rt::clock());
  auto host = PeerSessionManager::create(key_of(HOST), rt::clock());
  expect(host.has_value(), "the host's peer-session manager");
  korvane_client_lib::client::SharedBandwidthState bandwidth{
      std::make_shared<korvane_client_lib::download_pacing::DownloadPacingBudget>(rt::clock()),
      korvane_client_lib::client::upload_pacing::UploadPacingBudget::create(rt::current())};
  auto client = RelayClient::without_connection(key_of(HOST), identity_of(RELAY), circuits, *host, bandwidth);
  expect(client.has_value(), "a client of no connection");
  Program program(data, size);
  Session session(std::move(*client), *host);
  co_await session.run(program);
}

}  // namespace session_envelope_fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  test_support::run_on_virtual_clock([data, size] { return session_envelope_fuzz::one_input(data, size); });
  return 0;
}
