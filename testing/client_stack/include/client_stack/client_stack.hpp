#pragma once
// A mesh member made of the relay client alone: one local identity, attached over loopback
// QUIC to a test relay, with what the network engine would give the peer-session
// operations (identity registry, relay connections, the relay graph, the attempt ledger and
// answer tasks) and a receive path that verifies and commits live packets, answers
// peer-session control, hands circuit verification answers to the circuit manager and
// applies signed bandwidth updates. Two stacks on one relay are a host and a device.
//
//   auto host = ClientStack::create();                       // inside a runtime
//   co_await host->attach(relay->address());
//   host->learn_peer(device->identity());
//   auto sent = co_await host->send_live(device->identity(), payload);
//   auto received = co_await device->delivered().recv();

#include <atomic>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "korvane_client_lib/client/relay_client.hpp"
#include "korvane_client_lib/network/engine_error.hpp"
#include "korvane_client_lib/network/peer_sessions/host.hpp"
#include "platform/runtime/join_set.hpp"
#include "platform/runtime/mpsc.hpp"
#include "platform/runtime/task.hpp"
#include "platform/runtime/watch.hpp"
#include "relay_lib/access_control/access_controller.hpp"
#include "relay_lib/config/network_config.hpp"
#include "test_relay/network_config.hpp"
#include "veltra_proto/token/socket_address.hpp"

namespace client_stack {

namespace peer_sessions = korvane_client_lib::network::peer_sessions;
namespace client = korvane_client_lib::client;
using korvane_client_lib::network::EngineError;

// What the receive path saw, for tests and benchmarks.
struct ReceiveCounters {
  std::atomic<std::uint64_t> delivered{0};
  std::atomic<std::uint64_t> delivered_bytes{0};
  std::atomic<std::uint64_t> refused{0};
  std::atomic<std::uint64_t> controls{0};
  std::atomic<std::uint64_t> verification_answers{0};
  std::atomic<std::uint64_t> verify_commit_ns{0};  // time spent verifying and committing
  // CPU time of the receiving thread in each step (the commit does not wait while the
  // download budget is unpaced).
  std::atomic<std::uint64_t> verify_cpu_ns{0};
  std::atomic<std::uint64_t> commit_cpu_ns{0};
};

class ClientStack final : public peer_sessions::PeerSessionHost, public std::enable_shared_from_this<ClientStack> {
 public:
  // Inside a runtime: a fresh identity whose budgets run on its clock.
  static std::shared_ptr<ClientStack> create(
      std::shared_ptr<const relay_lib::config::NetworkConfig> config = test_relay::test_network_config());
  ~ClientStack() override;

  const std::string& identity() const { return identity_; }
  const relay_lib::crypto::SigningKey& signing_key() const { return key_; }
  const client::SharedBandwidthState& bandwidth() const { return bandwidth_; }
  // The identity's current peer-session manager.
  std::shared_ptr<korvane_client_lib::client::PeerSessionManager> sessions() const;
  // The relay client of the current attachment; none before the first.
  std::optional<client::RelayClient> client() const;

  // Dials the relay, attaches the identity (replacing an earlier connection), records the
  // route in the relay graph and starts reading what the relay sends.
  platform::runtime::Task<std::expected<void, std::string>> attach(veltra_proto::SocketAddress relay);
  // Attachments made from now on leave the relay's streams unread, for a receive path the
  // caller runs on the stack's client.
  void leave_streams_to_caller() { read_streams_ = false; }
  // The peer as attached to the relay this stack is attached to.
  void learn_peer(const std::string& peer);
  // A new registration of the identity: a new peer-session manager, the old one's
  // liveness watch set to false. The connection's view keeps the old manager.
  void reregister();
  // Stops the receive path and closes the connection.
  void shutdown();

  platform::runtime::Task<std::expected<relay_lib::circuit::CircuitId, EngineError>> send_live(
      std::string peer, std::vector<std::uint8_t> payload);

  // Committed live payloads in arrival order (the oldest are dropped beyond 4,096).
  platform::runtime::mpsc::Receiver<korvane_client_lib::live_payload::LivePayload>& delivered() { return delivered_.second; }
  const ReceiveCounters& counters() const { return counters_; }
  // Why the receive path dropped what it dropped, and the engine's log lines.
  std::vector<std::string> refusals() const;
  std::vector<std::string> log_lines() const;
  // The access lists applied to the owners of live packets and control blocks.
  void set_live_sender_access(const relay_lib::config::AccessControlConfig& config);

  // ---- the engine's side of the peer-session operations ----
  std::optional<peer_sessions::RegisteredIdentity> registered_identity(std::string_view identity) const override;
  void for_each_registered_identity(
      const std::function<void(const std::string&, const std::shared_ptr<client::PeerSessionManager>&)>& f)
      const override;
  std::optional<peer_sessions::RelayConnectionView> relay_connection(std::string_view relay,
                                                                     std::string_view identity) const override;
  const std::shared_ptr<relay_lib::circuit::CircuitManager>& circuit_manager() const override { return circuits_; }
  void notify_log(std::string line) override;
  // Kept whole: tests read every line.
  void notify_peer_log(std::string line,
                       const std::source_location& = std::source_location::current()) override {
    notify_log(std::move(line));
  }
  void request_route_verifications(std::string_view identity) override;
  peer_sessions::PeerSessionState& peer_session_state() override { return state_; }
  std::weak_ptr<peer_sessions::PeerSessionHost> weak_host() override { return weak_from_this(); }

 private:
  struct Registration {
    std::shared_ptr<client::PeerSessionManager> sessions;
    platform::runtime::watch::Sender<bool> live;
  };
  struct Connection {
    std::string relay;
    std::shared_ptr<client::QuicClient> transport;
    client::RelayClient client;
    std::shared_ptr<client::PeerSessionManager> attached_with;
  };

  ClientStack(std::shared_ptr<const relay_lib::config::NetworkConfig> config, relay_lib::crypto::SigningKey key);

  static platform::runtime::Task<void> accept_streams(std::weak_ptr<ClientStack> self,
                                                      std::shared_ptr<client::QuicClient> transport);
  static platform::runtime::Task<void> read_stream(std::shared_ptr<ClientStack> self, veltra::RecvStream stream);
  platform::runtime::Task<void> receive_message(platform::ByteView message);
  platform::runtime::Task<void> receive_session_packet(const relay_lib::api::SessionEnvelopeRef& envelope,
                                                       std::uint64_t size);
  void receive_plain(platform::ByteView message);
  void refuse(std::string text);
  std::shared_ptr<const relay_lib::access_control::AccessController> access() const;

  std::shared_ptr<relay_lib::circuit::CircuitManager> circuits_;
  relay_lib::crypto::SigningKey key_;
  std::string identity_;
  client::SharedBandwidthState bandwidth_;
  peer_sessions::PeerSessionState state_;

  mutable std::mutex lock_;
  Registration registration_;            // under lock_
  std::optional<Connection> connection_;  // under lock_
  std::vector<std::string> refusals_;     // under lock_
  std::vector<std::string> log_lines_;    // under lock_
  std::shared_ptr<const relay_lib::access_control::AccessController> access_;  // under lock_

  std::pair<platform::runtime::mpsc::Sender<korvane_client_lib::live_payload::LivePayload>,
            platform::runtime::mpsc::Receiver<korvane_client_lib::live_payload::LivePayload>>
      delivered_;
  ReceiveCounters counters_;
  platform::runtime::JoinSet<void> loops_;
  bool read_streams_ = true;
};

}  // namespace client_stack
