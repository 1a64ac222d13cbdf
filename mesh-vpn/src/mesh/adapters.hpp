#pragma once
// The VPN's side of the network engine's three interfaces, which the mesh pool builds before
// the engine: VpnDialer reaches relays (never through an address inside a tunnel route the
// service requests, and no further relay while the attachment gate holds), VpnEvents follows
// the engine's status (relay failures for the readiness message, the relay count in the
// telemetry, wake-ups for the readiness waits), and VpnSink sorts received payloads onto the
// lanes. EngineHandle is the adapters' late-bound, non-owning way to the engine.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "korvane_client_lib/events/identity_events.hpp"
#include "korvane_client_lib/live_payload.hpp"
#include "korvane_client_lib/network/engine.hpp"
#include "mesh/payloads.hpp"
#include "mesh_vpn/error.hpp"
#include "platform/concurrent_map.hpp"
#include "platform/net/ip.hpp"
#include "platform/runtime/notify.hpp"
#include "platform/runtime/watch.hpp"
#include "platform/seeded_hash.hpp"
#include "telemetry/telemetry.hpp"

namespace mesh_vpn::mesh {

using korvane_client_lib::network::NetworkEngine;
using relay_lib::transport::quic_client::QuicClient;

inline constexpr std::string_view ENGINE_LOG_TARGET = "mesh_vpn::mesh::engine";

// The engine as the adapters see it: set once after it exists, never kept alive by them.
class EngineHandle {
 public:
  // The first engine stays.
  void bind(const std::shared_ptr<NetworkEngine>& engine);
  // The engine while it exists and is bound, else null.
  std::shared_ptr<NetworkEngine> engine() const;
  // Relays connected now; 0 while unbound or once the engine is gone.
  std::size_t connected_relay_count() const;
  // Woken whenever the relay count may have changed; keeps nothing for later waits.
  const platform::runtime::Notify& relay_changed() const { return relay_changed_; }

 private:
  mutable std::mutex lock_;
  std::weak_ptr<NetworkEngine> engine_;  // under lock_
  bool bound_ = false;                   // under lock_
  platform::runtime::Notify relay_changed_;
};

enum class AttachmentStage : std::uint8_t { Pending = 0, Settled = 1 };

// Whether the mesh session has settled. While Pending, one relay may attach and no further
// one is dialled while it is connected.
class AttachmentGate {
 public:
  AttachmentGate();
  AttachmentStage stage() const { return stage_.borrow(); }
  void set(AttachmentStage stage) { (void)stage_.send_replace(stage); }
  // Settled; a new version (and wake-up) only when it was not settled. Whether it changed.
  bool settle() {
    return stage_.send_if_modified([](AttachmentStage& stage) {
      return std::exchange(stage, AttachmentStage::Settled) != AttachmentStage::Settled;
    });
  }
  // Pending again for a relay-topology recovery; always a new version.
  void hold() { set(AttachmentStage::Pending); }
  platform::runtime::watch::Receiver<AttachmentStage> subscribe() const { return stage_.subscribe(); }

 private:
  platform::runtime::watch::Sender<AttachmentStage> stage_;
};

using TextMap = platform::ConcurrentMap<std::string, std::string, platform::SeededHash, std::equal_to<>>;

class VpnDialer final : public korvane_client_lib::network::Dialer {
 public:
  VpnDialer(std::vector<platform::net::IpNet> tunnel_routes, std::shared_ptr<AttachmentGate> gate,
            std::shared_ptr<EngineHandle> handle);

  platform::runtime::Task<std::expected<void, korvane_client_lib::network::pool::DialError>> prepare(
      std::string relay_address) override;
  platform::runtime::Task<std::expected<QuicClient, korvane_client_lib::network::pool::DialError>> dial(
      std::string relay_address, relay_lib::config::QuicConfig quic) override;
  // The same two with the VPN's own errors.
  platform::runtime::Task<VpnResult<void>> prepare_relay(std::string relay_address);
  platform::runtime::Task<VpnResult<QuicClient>> dial_relay(std::string relay_address,
                                                            relay_lib::config::QuicConfig quic);

  // Bound engine, a relay connected and the stage Pending.
  bool attachment_held() const;

 private:
  // Whether a route of nonzero prefix length holds the address.
  bool inside_tunnel_route(const platform::net::IpAddr& address) const;
  platform::runtime::Task<void> wait_for_hold() const;

  std::vector<platform::net::IpNet> tunnel_routes_;
  std::shared_ptr<AttachmentGate> gate_;
  std::shared_ptr<EngineHandle> handle_;
  platform::ConcurrentMap<std::string, std::vector<veltra_proto::SocketAddress>, platform::SeededHash,
                          std::equal_to<>>
      prepared_;
};

class VpnEvents final : public korvane_client_lib::events::IdentityEvents {
 public:
  VpnEvents(std::shared_ptr<telemetry::Telemetry> telemetry, std::shared_ptr<EngineHandle> handle);

  bool inbound_chat(const korvane_client_lib::events::InboundChat& chat) override;
  void inbound_data(const korvane_client_lib::events::InboundData& data) override;
  void status(const korvane_client_lib::events::EngineStatus& status) override;
  void log(const std::string& line) override;
  void delivery(const std::string& message_id, korvane_client_lib::events::DeliveryState state) override;
  void ready() override;

  // "relay (failure)" per relay, sorted and joined with ", "; or a fixed text without any.
  std::string failure_summary() const;
  // Publishes the relay count and wakes the readiness waits.
  void refresh_relay_count();

  const std::shared_ptr<EngineHandle>& handle() const { return handle_; }

 private:
  std::shared_ptr<telemetry::Telemetry> telemetry_;
  std::shared_ptr<EngineHandle> handle_;
  TextMap relay_failures_;
};

inline constexpr std::string_view NO_RELAY_DIAGNOSTIC = "relay attempts produced no diagnostic";

class VpnSink final : public korvane_client_lib::live_payload::LivePayloadSink {
 public:
  VpnSink(IncomingSenders lanes, std::shared_ptr<telemetry::Telemetry> telemetry)
      : lanes_(std::move(lanes)), telemetry_(std::move(telemetry)) {}
  void deliver(korvane_client_lib::live_payload::LivePayload payload) override;

 private:
  IncomingSenders lanes_;
  std::shared_ptr<telemetry::Telemetry> telemetry_;
};

}  // namespace mesh_vpn::mesh
