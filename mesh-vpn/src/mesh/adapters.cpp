/*
 * Connects the network engine to the VPN: relay addresses are resolved and filtered, dialled once,
 * and the engine's events and payloads are passed on to telemetry, waiters and lanes. A relay must
 * be prepared before it is dialled, because the dial takes its addresses from what preparation
 * stored. The shared EngineHandle links the two sides: events signal relay_changed through it, and
 * a dial in progress listens there so that it can give up once another relay holds the attachment.
 */
#include "mesh/adapters.hpp"

#include <algorithm>
#include <variant>

#include "korvane_client_lib/network/pool/dial.hpp"
#include "platform/log.hpp"
#include "platform/runtime/select.hpp"

namespace mesh_vpn::mesh {

namespace rt = platform::runtime;
namespace status_kinds = korvane_client_lib::events::engine_status;

namespace engine_adapters_detail {

constexpr std::string_view ATTACHMENT_HELD = "relay attachment held until the mesh session settles";

}  // namespace engine_adapters_detail

void EngineHandle::bind(const std::shared_ptr<NetworkEngine>& engine) {
  std::lock_guard guard(lock_);
  // The flag, not the weak pointer, decides: after the first engine has been destroyed, a later
  // bind is still ignored.
  if (bound_) return;
  engine_ = engine;
  bound_ = true;
}

std::shared_ptr<NetworkEngine> EngineHandle::engine() const {
  std::lock_guard guard(lock_);
  return engine_.lock();
}

// Works on a strong reference taken under the lock, so the engine cannot vanish during the call
// and lock_ is not held while calling into it.
std::size_t EngineHandle::connected_relay_count() const {
  const auto bound = engine();
  return bound ? bound->connected_relay_count() : 0;
}

// Keeps just the sending half of the channel; receivers are made later through subscribe().
AttachmentGate::AttachmentGate() : stage_(rt::watch::channel(AttachmentStage::Pending).first) {}

VpnDialer::VpnDialer(std::vector<platform::net::IpNet> tunnel_routes, std::shared_ptr<AttachmentGate> gate,
                     std::shared_ptr<EngineHandle> handle)
    : tunnel_routes_(std::move(tunnel_routes)), gate_(std::move(gate)), handle_(std::move(handle)) {}

// While Pending, 0 connected relays gives false, so a first relay may attach, and 1 gives true.
// Once Settled the answer is false for any count.
bool VpnDialer::attachment_held() const {
  const auto engine = handle_->engine();
  return engine && engine->connected_relay_count() > 0 && gate_->stage() == AttachmentStage::Pending;
}

bool VpnDialer::inside_tunnel_route(const platform::net::IpAddr& address) const {
  // Default routes (prefix 0) exclude nothing: the relay is reached around them.
  return std::ranges::any_of(tunnel_routes_, [&](const platform::net::IpNet& route) {
    return route.prefix() > 0 && route.contains(address);
  });
}

// Stores the permitted addresses under the relay's text, replacing an earlier preparation;
// dial_relay must be given the same text to find them.
rt::Task<VpnResult<void>> VpnDialer::prepare_relay(std::string relay_address) {
  if (attachment_held()) co_return std::unexpected(VpnError::mesh(std::string(engine_adapters_detail::ATTACHMENT_HELD)));
  auto resolving = korvane_client_lib::network::pool::resolve_relay_address(relay_address);
  auto resolved = co_await std::move(resolving);
  if (!resolved) co_return std::unexpected(VpnError::mesh(korvane_client_lib::network::pool::to_string(resolved.error())));
  std::vector<veltra_proto::SocketAddress> permitted;
  for (const auto& address : *resolved) {
    // Overlapping addresses are dropped one by one, so a single address outside the routes is
    // enough to go on.
    if (!inside_tunnel_route(address.ip)) permitted.push_back(address);
  }
  if (permitted.empty()) {
    co_return std::unexpected(VpnError::mesh("no permitted underlay address for " + relay_address +
                                             "; resolved addresses overlap a requested tunnel route"));
  }
  (void)prepared_.insert_or_assign(std::move(relay_address), std::move(permitted));
  co_return VpnResult<void>();
}

rt::Task<void> VpnDialer::wait_for_hold() const {
  for (;;) {
    // Registering before the check closes a gap: notify_waiters keeps nothing for later, so a
    // change between the check and the await would otherwise be missed.
    rt::Notified changed = handle_->relay_changed().notified();
    changed.enable();
    if (attachment_held()) co_return;
    co_await changed;
  }
}

rt::Task<VpnResult<QuicClient>> VpnDialer::dial_relay(std::string relay_address, relay_lib::config::QuicConfig quic) {
  // Taking the addresses out makes each preparation good for one dial; another dial of the same
  // relay needs a new prepare_relay, even after a failure.
  auto addresses = prepared_.erase(relay_address);
  if (!addresses) {
    co_return std::unexpected(VpnError::state("relay underlay for " + relay_address + " was not prepared"));
  }
  auto made = QuicClient::new_with_quic_config(quic);
  if (!made) co_return std::unexpected(VpnError::mesh(to_string(made.error())));
  QuicClient client = std::move(*made);
  auto connecting = korvane_client_lib::network::pool::connect_resolved(client, std::move(*addresses));
  auto holding = wait_for_hold();
  // Races the connection against the hold: index 0 is the connect result, index 1 means another
  // relay became connected while the gate was Pending, and this dial is abandoned. A hold already
  // in force when the dial starts is noticed too, as wait_for_hold checks before it sleeps.
  auto raced = rt::select(std::move(connecting), std::move(holding));
  auto first = co_await std::move(raced);
  if (first.index() == 1) co_return std::unexpected(VpnError::mesh(std::string(engine_adapters_detail::ATTACHMENT_HELD)));
  auto& connected = std::get<0>(first);
  if (!connected) co_return std::unexpected(VpnError::mesh(korvane_client_lib::network::pool::to_string(connected.error())));
  if (!client.connection()) co_return std::unexpected(VpnError::mesh("relay connection disappeared"));
  // Checks the address actually in use, since the earlier filter saw only the resolved candidates.
  if (inside_tunnel_route(client.connection()->remote_address().ip)) {
    client.close();
    co_return std::unexpected(VpnError::mesh("resolved underlay overlaps a requested tunnel route"));
  }
  // A client is handed out only with pacing admission enabled; failure to enable it fails the
  // dial.
  if (auto pacing = client.connection()->enable_pacing_stream_admission(); !pacing) {
    co_return std::unexpected(VpnError::mesh(std::string(veltra_proto::connection::unsent_admission::to_string(pacing.error()))));
  }
  co_return std::move(client);
}

rt::Task<std::expected<void, korvane_client_lib::network::pool::DialError>> VpnDialer::prepare(std::string relay_address) {
  using korvane_client_lib::network::pool::DialError;
  auto preparing = prepare_relay(std::move(relay_address));
  auto prepared = co_await std::move(preparing);
  // The VPN error is flattened to text here, so the engine sees one kind, Dialer, whatever the
  // cause.
  if (!prepared) co_return std::unexpected(DialError{DialError::Kind::Dialer, to_string(prepared.error())});
  co_return std::expected<void, DialError>();
}

rt::Task<std::expected<QuicClient, korvane_client_lib::network::pool::DialError>> VpnDialer::dial(
    std::string relay_address, relay_lib::config::QuicConfig quic) {
  using korvane_client_lib::network::pool::DialError;
  auto dialling = dial_relay(std::move(relay_address), std::move(quic));
  auto dialled = co_await std::move(dialling);
  if (!dialled) co_return std::unexpected(DialError{DialError::Kind::Dialer, to_string(dialled.error())});
  co_return std::move(*dialled);
}

VpnEvents::VpnEvents(std::shared_ptr<telemetry::Telemetry> telemetry, std::shared_ptr<EngineHandle> handle)
    : telemetry_(std::move(telemetry)), handle_(std::move(handle)) {}

// Chat and data events are not used by the VPN; each is counted as a drop, and chat is answered
// with false.
bool VpnEvents::inbound_chat(const korvane_client_lib::events::InboundChat&) {
  telemetry_->record_drop();
  return false;
}

void VpnEvents::inbound_data(const korvane_client_lib::events::InboundData&) { telemetry_->record_drop(); }

// Keeps the latest failure per relay until that relay connects, so failure_summary covers relays
// whose last reported outcome was a failure. The count is refreshed for every status, including
// kinds not handled here.
void VpnEvents::status(const korvane_client_lib::events::EngineStatus& status) {
  if (const auto* assigned = std::get_if<status_kinds::BandwidthAssigned>(&status)) {
    const auto& assignment = assigned->assignment;
    VLOG_INFO(ENGINE_LOG_TARGET, "VPN bandwidth assignment changed",
              {"assigned_bytes_per_second", assignment.assigned_total_bytes_per_second},
              {"upload_bytes_per_second", assignment.assigned_upload_bytes_per_second},
              {"download_bytes_per_second", assignment.assigned_download_bytes_per_second},
              {"cooperative_pacing", assignment.cooperative_pacing}, {"assignment_generation", assignment.generation},
              {"work_quantum_bytes", static_cast<std::uint64_t>(assignment.work_quantum_bytes)},
              {"required_pow_work", assignment.difficulty.work()});
  } else if (const auto* connected = std::get_if<status_kinds::RelayConnected>(&status)) {
    (void)relay_failures_.erase(connected->relay);
  } else if (const auto* failed = std::get_if<status_kinds::ConnectFailed>(&status)) {
    (void)relay_failures_.insert_or_assign(failed->relay, failed->error);
  }
  refresh_relay_count();
}

void VpnEvents::log(const std::string& line) {
  VLOG_DEBUG(ENGINE_LOG_TARGET, "VPN network engine", {"message", line});
  // Engine log lines also serve as a prompt to recount the relays.
  refresh_relay_count();
}

void VpnEvents::delivery(const std::string&, korvane_client_lib::events::DeliveryState) {}

void VpnEvents::ready() { refresh_relay_count(); }

void VpnEvents::refresh_relay_count() {
  // The count is published before the wake-up, so a woken waiter that reads the telemetry finds
  // the new value.
  telemetry_->set_connected_relays(handle_->connected_relay_count());
  handle_->relay_changed().notify_waiters();
}

// Failures "timeout" for relay b and "refused" for relay a give "a (refused), b (timeout)".
std::string VpnEvents::failure_summary() const {
  std::vector<std::string> entries;
  relay_failures_.for_each([&](const std::string& relay, const std::string& failure) {
    entries.push_back(relay + " (" + failure + ")");
  });
  if (entries.empty()) return std::string(NO_RELAY_DIAGNOSTIC);
  // Map order is not a stable order; sorting gives the same text for the same failures.
  std::ranges::sort(entries);
  std::string summary;
  for (const std::string& entry : entries) {
    if (!summary.empty()) summary += ", ";
    summary += entry;
  }
  return summary;
}

void VpnSink::deliver(korvane_client_lib::live_payload::LivePayload payload) {
  // A false result is only logged: the payload has been moved away and is not retried.
  if (!dispatch_received_payload(std::move(payload.sender), std::move(payload.payload), payload.endpoint, lanes_,
                                 *telemetry_)) {
    VLOG_DEBUG(ENGINE_LOG_TARGET, "VPN incoming queue closed");
  }
}

}  // namespace mesh_vpn::mesh
