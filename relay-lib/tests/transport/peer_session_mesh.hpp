#pragma once
// A test counterpart of the relay mesh for peer-session control: every identity has its own
// PeerSessionManager, and a frame sent to a peer reaches that peer's handle_control after
// the link's delay, attributed to the sender's key; a reply goes back the same way. Knobs
// per direction drop, delay, duplicate or alter frames; sends can be slow or fail. Runs on
// the calling runtime (virtual time in most tests; its logs may be written from several
// threads).

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/runtime/runtime.hpp"
#include "platform/runtime/time.hpp"
#include "relay_lib/crypto/asym_crypt.hpp"
#include "relay_lib/transport/peer_authentication.hpp"

namespace relay_lib::transport::peer_authentication::test {

using Frame = std::vector<std::uint8_t>;

inline crypto::SigningKey identity_from(std::uint32_t number) {
  std::array<std::uint8_t, crypto::SEED_LEN> seed{};
  for (std::size_t i = 0; i < 4; ++i) seed[i] = static_cast<std::uint8_t>(number >> (8 * i));
  seed[31] = 0x5A;
  return crypto::SigningKey::from_bytes(seed);
}

inline std::size_t phase_of(const Frame& frame) {
  auto decoded = control::decode(frame);
  return decoded ? decoded->body.index() : 99;
}

// What one direction does to the frames it carries.
struct LinkBehaviour {
  platform::Duration delay{};
  std::function<bool(const Frame&)> drop;        // true: lost
  std::function<void(Frame&)> alter;             // changes the frame on the way
  int copies = 1;                                // 2: duplicated
};

class PeerSessionMesh {
 public:
  struct Node {
    crypto::SigningKey key;
    std::string text;
    std::shared_ptr<PeerSessionManager> manager;
  };

  // What a node's transport does with a send before the frame travels.
  struct SendBehaviour {
    platform::Duration takes{};  // how long the send itself takes
    std::optional<PeerSessionError> fails;
  };

  class Transport {
   public:
    Transport(PeerSessionMesh& mesh, std::string from) : mesh_(&mesh), from_(std::move(from)) {}
    platform::runtime::Task<std::expected<void, PeerSessionError>> send_peer_session_control(std::string peer,
                                                                                          Frame frame) {
      PeerSessionMesh& mesh = *mesh_;
      mesh.log_sent({from_, peer, phase_of(frame), platform::runtime::now()});
      if (mesh.send.takes > platform::Duration::zero()) co_await platform::runtime::sleep(mesh.send.takes);
      if (mesh.send.fails) co_return std::unexpected(*mesh.send.fails);
      mesh.carry(from_, std::move(peer), std::move(frame));
      co_return std::expected<void, PeerSessionError>();
    }

   private:
    PeerSessionMesh* mesh_;
    std::string from_;
  };

  struct SentFrame {
    std::string from;
    std::string to;
    std::size_t phase;
    platform::Instant at;
  };
  struct Handled {
    std::string by;
    std::size_t phase;
    std::optional<PeerSessionError> error;
  };

  Node& add(std::uint32_t number) {
    auto key = identity_from(number);
    auto manager = PeerSessionManager::create(key, platform::runtime::clock());
    EXPECT_TRUE(manager.has_value());
    std::string text = crypto::AsymCrypt::verifying_key_to_string(key.verifying_key());
    auto [it, inserted] = nodes_.emplace(text, Node{key, text, std::move(*manager)});
    return it->second;
  }
  Transport transport(const Node& node) { return Transport(*this, node.text); }

  // Frames towards a node (requests and establishments) and back from it (replies).
  LinkBehaviour to_responder;
  LinkBehaviour to_initiator;
  SendBehaviour send;
  std::vector<SentFrame> sent;
  std::vector<Handled> handled;

  std::size_t sent_of_phase(std::size_t phase) const {
    std::lock_guard lock(log_mutex_);
    std::size_t count = 0;
    for (const auto& s : sent) count += s.phase == phase ? 1 : 0;
    return count;
  }
  // Frames still travelling (a reply leaves before the frame it answers arrives), so zero
  // means nothing is left in the mesh and it may go.
  std::size_t in_flight() const { return in_flight_.load(); }
  std::vector<Handled> handled_of_phase(std::size_t phase) const {
    std::lock_guard lock(log_mutex_);
    std::vector<Handled> out;
    for (const auto& h : handled)
      if (h.phase == phase) out.push_back(h);
    return out;
  }

 private:
  // Frames towards the initiator are the replies (phases 1 and 3).
  const LinkBehaviour& link_for(const Frame& frame) const {
    const std::size_t phase = phase_of(frame);
    return phase == 1 || phase == 3 ? to_initiator : to_responder;
  }

  void carry(std::string from, std::string to, Frame frame) {
    const LinkBehaviour& link = link_for(frame);
    if (link.drop && link.drop(frame)) return;
    if (link.alter) link.alter(frame);
    for (int copy = 0; copy < link.copies; ++copy) {
      in_flight_.fetch_add(1);
      platform::runtime::spawn(deliver(this, from, to, frame, link.delay)).detach();
    }
  }

  static platform::runtime::Task<void> deliver(PeerSessionMesh* mesh, std::string from, std::string to, Frame frame,
                                               platform::Duration delay) {
    // Counted off last of all, also when the task is dropped: afterwards it never touches
    // the mesh again.
    struct Arrived {
      PeerSessionMesh* mesh;
      ~Arrived() { mesh->in_flight_.fetch_sub(1); }
    } arrived{mesh};
    if (delay > platform::Duration::zero()) co_await platform::runtime::sleep(delay);
    auto receiver = mesh->nodes_.find(to);
    auto sender = mesh->nodes_.find(from);
    if (receiver == mesh->nodes_.end() || sender == mesh->nodes_.end()) co_return;
    auto reply = receiver->second.manager->handle_control(sender->second.key.verifying_key().as_bytes(), frame);
    {
      std::lock_guard lock(mesh->log_mutex_);
      mesh->handled.push_back({to, phase_of(frame), reply ? std::nullopt : std::optional(reply.error())});
    }
    // A reply travels back as its own send, outside the manager's transport.
    if (reply && *reply) mesh->carry(to, from, std::move(**reply));
  }

  void log_sent(SentFrame frame) {
    std::lock_guard lock(log_mutex_);
    sent.push_back(std::move(frame));
  }

  mutable std::mutex log_mutex_;
  std::atomic<std::size_t> in_flight_{0};
  std::map<std::string, Node> nodes_;  // filled before any frame travels
};

}  // namespace relay_lib::transport::peer_authentication::test
