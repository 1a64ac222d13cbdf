/*
 * Supplies both ends that a pairing host needs in a test. A device encodes its message, hands it
 * to the host together with its pool, identity and session, and the answer comes back as encoded
 * bytes that the decoding helpers turn into a message, a state or a challenge. The device
 * registers its session in the pool on construction, and the pool later confirms that session when
 * it is asked to bind. The attached host keeps the receiving end of the commit channel, so a test
 * can play the service and decide when a queued pairing is taken up.
 */
#pragma once
// The pairing host's test counterparts: a mesh pool that knows which device sessions are
// live and keeps what was sent, and a device that pairs with nothing but the codec and the
// transcript (it checks the host's challenge by computing the comparison code itself).

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "mesh_vpn/pairing/codec.hpp"
#include "mesh_vpn/pairing/host.hpp"
#include "mesh_vpn/pairing/transcript.hpp"
#include "relay_lib/crypto/asym_crypt.hpp"
#include "relay_lib/crypto/keys.hpp"

namespace mesh_vpn::pairing::testing {

using Bytes = std::vector<std::uint8_t>;

// Every seed byte gets the same value, so equal seeds give equal identities and a test can tell
// devices apart by one small number. The result is the string form of the verifying key, not the
// seed.
inline std::string identity_from_seed(std::uint8_t seed) {
  std::array<std::uint8_t, relay_lib::crypto::SEED_LEN> bytes{};
  bytes.fill(seed);
  const auto key = relay_lib::crypto::SigningKey::from_bytes(bytes);
  return relay_lib::crypto::AsymCrypt::verifying_key_to_string(key.verifying_key());
}

// One mutex guards both containers, and sent() returns a copy, so a test can inspect the payloads
// while a background task is still sending.
class FakeMesh final : public PairingMesh {
 public:
  struct Sent {
    std::string identity;
    Bytes payload;
  };

  void set_live(const std::string& identity, const SessionDescriptor& session) {
    std::lock_guard guard(lock_);
    live_[identity] = session;
  }
  void end_session(const std::string& identity) {
    std::lock_guard guard(lock_);
    live_.erase(identity);
  }
  std::vector<Sent> sent() {
    std::lock_guard guard(lock_);
    return sent_;
  }

  // Binding needs both a known identity and a session equal to the registered one. Nothing is
  // recorded here, so repeated calls give the same result until the session is replaced or ended.
  VpnResult<void> bind_home_endpoint(std::string_view identity, const SessionDescriptor& session) override {
    std::lock_guard guard(lock_);
    const auto found = live_.find(std::string(identity));
    if (found == live_.end() || !(found->second == session)) {
      return std::unexpected(VpnError::security("Home payload has no matching live authenticated endpoint"));
    }
    return {};
  }
  platform::runtime::Task<VpnResult<void>> send_routed(std::string identity, Bytes payload) override {
    {
      // The inner scope releases the lock before the coroutine finishes.
      std::lock_guard guard(lock_);
      sent_.push_back({std::move(identity), std::move(payload)});
    }
    co_return VpnResult<void>();
  }

 private:
  std::mutex lock_;
  std::map<std::string, SessionDescriptor> live_;
  std::vector<Sent> sent_;
};

// Uses EXPECT because a fatal gtest assertion cannot return from a non-void function. On failure
// the caller gets a default Status and carries on, with the test already marked as failed.
inline Message decode_answer(const VpnResult<Bytes>& answer) {
  EXPECT_TRUE(answer.has_value()) << (answer ? "" : to_string(answer.error()));
  if (!answer) return message::Status{};
  auto decoded = codec::decode(*answer);
  EXPECT_TRUE(decoded.has_value());
  return decoded ? *decoded : Message{message::Status{}};
}

inline PairingSnapshot::State answered_state(const VpnResult<Bytes>& answer) {
  const Message message = decode_answer(answer);
  const auto* status = std::get_if<message::Status>(&message);
  EXPECT_NE(status, nullptr) << "answer is not a status";
  return status ? status->snapshot.state : PairingSnapshot::State{};
}

// A device: its identity, name, nonce and the live session it talks on.
struct TestDevice {
  std::string identity;
  std::string name = "Laptop7";
  // Drawn once per device: the Begin message and the device's own transcript must use the same
  // nonce, or the two codes would differ.
  PairNonce nonce = random_value<PairNonce>().value();
  SessionDescriptor session;
  std::shared_ptr<FakeMesh> mesh;

  // Seed 7 gives a session id filled with 7 and a binding filled with 8; seed 255 wraps the
  // binding to 0. The session is complete before it is registered, because the pool keeps its own
  // copy and later compares against that.
  TestDevice(std::uint8_t seed, std::shared_ptr<FakeMesh> pool, platform::Instant session_expiry)
      : identity(identity_from_seed(seed)), mesh(std::move(pool)) {
    session.expires_at = session_expiry;
    session.session_id.fill(seed);
    session.binding.fill(static_cast<std::uint8_t>(seed + 1));
    mesh->set_live(identity, session);
  }

  VpnResult<Bytes> send(PairingHost& host, const Message& message) const {
    return host.receive(mesh, identity, session, codec::encode(message).value());
  }
  VpnResult<Bytes> begin(PairingHost& host, const PairingInvitation& invitation) const {
    return send(host, message::Begin{invitation.host_identity, invitation.invitation_id, invitation.secret,
                                     nonce, name});
  }

  // The code and digest this device computes for a challenge: what its own screen shows.
  PairingTranscript own_transcript(const PairingInvitation& invitation,
                                   const message::Challenge& challenge) const {
    return transcript(invitation, identity, name, nonce, challenge.pair_id, challenge.host_nonce).value();
  }
};

// Throws instead of returning a fallback, since a made-up challenge would carry a pair id and
// digest that match nothing.
inline message::Challenge challenge_of(const VpnResult<Bytes>& answer) {
  const Message message = decode_answer(answer);
  const auto* challenge = std::get_if<message::Challenge>(&message);
  if (challenge == nullptr) throw std::runtime_error("answer is not a challenge");
  return *challenge;
}

// A host with an installed committer, as while a service is attached.
struct AttachedHost {
  std::shared_ptr<PairingHost> host;
  // Must stay alive as long as approvals are expected to queue: once the receiver is gone, an
  // approval fails the pairing. It is declared after the host because its initializer uses the
  // host.
  CommitReceiver commits;

  explicit AttachedHost(const platform::Clock& clock)
      : host(PairingHost::make(clock)), commits(attach(*host)) {}

  static CommitReceiver attach(PairingHost& host) {
    auto [sender, receiver] = platform::runtime::mpsc::channel<PairSessionId>(COMMIT_CHANNEL_CAPACITY);
    host.set_committer(std::move(sender));
    // The explicit move is needed: a structured binding is not moved implicitly on return.
    return std::move(receiver);
  }
  PairingInvitation invite(const std::string& host_identity) {
    return host->create(host_identity).value().invitation;
  }
};

}  // namespace mesh_vpn::pairing::testing
