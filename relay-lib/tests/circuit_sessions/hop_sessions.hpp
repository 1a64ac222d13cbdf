/*
 * Builds both ends of the sessions that a session route needs, without a network, so that a test
 * can seal a block as the owner and open it as the relays. HopWorld runs one handshake per relay
 * and one with the target, keeps the sending halves in the set that a prepared route uses, and
 * keeps the receiving halves for itself. A test takes a route, has a block finished with it
 * elsewhere, and passes the result to peel. The relays' order ties everything together: relay i
 * owns session i, receiver i and proof i.
 */
#pragma once
// Hop sessions opened in memory between an owner and its relays, a set of them as the
// manager keeps it, and a relay-side peeler that opens a session-routed block hop by hop
// with the relays' receive sessions, checking every hop's tag.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/blake3.hpp"
#include "relay_lib/circuit/session_route.hpp"
#include "relay_lib/crypto/asym_crypt.hpp"
#include "relay_lib/crypto/session/establishment.hpp"
#include "relay_lib/transport/peer_authentication.hpp"
#include "test_relay/circuit_setup.hpp"

namespace relay_lib::circuit::testing {

using namespace std::chrono_literals;

// The text is derived from the key in a member initializer, so key has to stay declared first.
struct Peer {
  crypto::SigningKey key = crypto::AsymCrypt::generate_key_pair_signing().first;
  std::string text = crypto::AsymCrypt::verifying_key_to_string(key.verifying_key());
};

struct SessionPair {
  std::shared_ptr<crypto::session::SendSession> sender;
  std::shared_ptr<crypto::session::ReceiveSession> receiver;
};

// Runs the whole handshake in one call: the recipient issues a challenge, the owner answers with
// an establishment, the recipient accepts it and the owner checks the confirmation. Both halves
// use the same binding, lifetime and clock.
inline SessionPair open_session(const Peer& owner, const Peer& recipient, const crypto::session::SessionBinding& binding,
                                const platform::Clock& clock, Duration lifetime = 1h) {
  auto pending_receive = crypto::session::PendingReceiveSession::create(owner.key.verifying_key(),
                                                                        recipient.key.verifying_key(), binding, lifetime,
                                                                        clock);
  // The receiving side has to come first, because its challenge is an input here.
  auto pending_send = crypto::session::PendingSendSession::create(owner.key, recipient.key.verifying_key(), binding,
                                                                  pending_receive->challenge(), lifetime, clock);
  auto accepted = pending_receive->accept(recipient.key, pending_send->establishment());
  // Confirming consumes the pending sender, hence the move.
  auto confirmed = std::move(*pending_send).confirm(accepted->receiver_confirmation);
  return {std::move(*confirmed), std::move(accepted->session)};
}

// Fills the whole context with the hop's index, so each hop's session is bound to a different
// context; for hop 2 every byte is 2.
inline crypto::session::SessionBinding hop_binding(std::uint8_t hop) {
  crypto::session::SessionBinding binding;
  binding.role = crypto::session::SessionRole::Hop;
  binding.context.fill(hop);
  return binding;
}

// The owner, its relays and the target of one session route.
struct HopWorld {
  explicit HopWorld(std::size_t relay_count, const platform::Clock& clock = platform::system_clock(),
                    std::vector<Duration> lifetimes = {}) {
    set = std::make_shared<session_route::ActiveHopSessionSet>();
    // The owner takes place 0, so relay i stands at place i + 1 of the path but at i among the
    // sessions. The target is not part of the path.
    set->path.push_back(Node::create(owner.text, "", 0, dht::routing::CLIENT_NODE));
    relays.resize(relay_count);
    for (std::size_t i = 0; i < relay_count; ++i) {
      set->path.push_back(Node::create(relays[i].text, "127.0.0.1", 443, dht::routing::RELAY_NODE));
      // Relays beyond the end of the list get one hour, so a test can give a short lifetime to the
      // first hops only.
      const Duration lifetime = i < lifetimes.size() ? lifetimes[i] : 1h;
      SessionPair pair = open_session(owner, relays[i], hop_binding(static_cast<std::uint8_t>(i)), clock, lifetime);
      set->sessions.push_back(pair.sender);
      receivers.push_back(pair.receiver);
    }
    end_to_end = open_session(owner, target, transport::peer_authentication::peer_session_binding(), clock);
  }

  // Needs at least one relay, as the first one is named as the entry. Each call generates a new
  // circuit id, while the hop sessions are shared with this world.
  std::shared_ptr<session_route::PreparedSessionRoute> route(
      const pow::Difficulty& minimum = pow::MINIMUM_EXPRESS_DIFFICULTY) const {
    return std::make_shared<session_route::PreparedSessionRoute>(CircuitId::generate(), relays.front().text, target.text,
                                                                 minimum, set, 16'384, pow::MINIMUM_EXPRESS_DIFFICULTY);
  }

  // Opens the block's onion with the relays' sessions; each layer must name the next node
  // and each hop's tag must verify over the block digest and the hop's bytes.
  void peel(const mining::FinishedSessionBlock& finished) const {
    // A failed ASSERT only leaves this function; the calling test goes on.
    auto block = block::BlockRef::from_bytes(finished.block);
    ASSERT_TRUE(block);
    ASSERT_EQ(finished.hop_proofs.size(), relays.size());
    std::vector<std::uint8_t> hop(block->outer_route()->begin(), block->outer_route()->end());
    for (std::size_t i = 0; i < relays.size(); ++i) {
      auto layer = test_relay::read_hop(hop);
      ASSERT_TRUE(layer) << layer.error();
      EXPECT_EQ(layer->hop_index, i);
      // The hash covers this hop's bytes as received, so it must be taken before hop is replaced
      // by the inner layer below.
      const auto context = crypto::session::SessionRecordContext::hop(finished.block_digest,
                                                                      platform::blake3::hash(hop), layer->hop_index);
      auto record = receivers[i]->authenticate(finished.hop_proofs[i], context);
      ASSERT_TRUE(record) << crypto::session::to_string(record.error());
      // Decryption is reached through the authenticated record, so a hop's tag is checked before
      // its layer is opened.
      auto plaintext = record->decrypt(layer->encrypted_layer);
      ASSERT_TRUE(plaintext);
      ASSERT_TRUE(test_relay::read_layer(plaintext->plaintext(), *layer));
      // With two relays, the first layer must name the second relay and the second layer the
      // target.
      EXPECT_EQ(layer->next_hop, i + 1 < relays.size() ? relays[i + 1].text : target.text);
      hop = layer->inner;
    }
    // The innermost layer carries nothing further, so leftover bytes would mean more layers than
    // relays.
    EXPECT_TRUE(hop.empty());
  }

  Peer owner;
  Peer target;
  std::vector<Peer> relays;
  std::shared_ptr<session_route::ActiveHopSessionSet> set;
  // Parallel to the sessions in set: the receiver at i opens what the sender at i sealed.
  std::vector<std::shared_ptr<crypto::session::ReceiveSession>> receivers;
  SessionPair end_to_end;
};

}  // namespace relay_lib::circuit::testing
