/*
 * Starts the network engine of one mesh pool, waits for its first relay, sends and checks peers
 * through it, and takes it down again. Start wires the payload lanes, dialer, events and sink to
 * the engine before it is announced, and returns the pool only once a relay is connected. From
 * then on sends, endpoint checks and background work depend on one cancellation token. Shutdown
 * cancels that token, stops the engine, joins the tasks and logs how far the process metrics moved
 * since the pool was constructed.
 */
#include "mesh/pool.hpp"

#include <limits>
#include <variant>

#include "home_authorization/home_send.hpp"
#include "home_authorization/live_wait.hpp"
#include "korvane_client_lib/network/peer_sessions/live_send.hpp"
#include "mesh_vpn/peer_access.hpp"
#include "platform/log.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/runtime/select.hpp"
#include "platform/runtime/time.hpp"
#include "relay_lib/config/operator_data.hpp"

namespace mesh_vpn::mesh {

namespace rt = platform::runtime;
namespace peer_sessions = korvane_client_lib::network::peer_sessions;

namespace mesh_pool_detail {

constexpr std::string_view NO_LIVE_ENDPOINT = "Home payload has no matching live authenticated endpoint";
constexpr std::string_view NOT_REGISTERED = "VPN identity is not registered with the network engine";

// The comparison is made against the room left above b, so the test itself cannot overflow. With a
// at the maximum less 1 and b at 3, the result is the maximum; with 2 and 3 it is 5.
std::uint64_t saturating_sum(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

// Values 4 and 7 give "[4, 7]", and an empty list gives "[]".
std::string list_text(const auto& values) {
  std::string text = "[";
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i > 0) text += ", ";
    text += std::to_string(values[i]);
  }
  return text + "]";
}

// The order is a contract with log_phase_summaries, which labels the entries by index: 0 is
// frames, 10 is would_blocks. Moving a field here without changing the log would put numbers under
// the wrong names.
std::array<std::uint64_t, 11> counter_array(const relay_lib::metrics::receive_phases::ReceivePhaseCounters& c) {
  return {c.frames,  c.envelopes, c.encoded_bytes, c.rejected_messages, c.legacy_messages, c.data_queue_items,
          c.tun_writers, c.ip_packets, c.ip_bytes, c.write_attempts, c.would_blocks};
}

// The engine's two operations of the guarded Home send, named as the send expects them, and
// what tells a packet prepared on what was since replaced.
struct HomeSendEngine {
  // The methods pass the engine by reference into tasks that run after they return. The adapter's
  // share of the engine keeps it alive, so the adapter has to outlive those tasks.
  std::shared_ptr<NetworkEngine> engine;
  std::string identity;

  rt::Task<std::expected<peer_sessions::PreparedLiveSession, korvane_client_lib::network::EngineError>>
  prepare_live_session(std::string peer, std::vector<std::uint8_t> payload) {
    return peer_sessions::prepare_live_session(*engine, identity, std::move(peer), std::move(payload));
  }
  rt::Task<std::expected<CircuitId, korvane_client_lib::network::EngineError>> send_prepared_live_session_oneshot(
      peer_sessions::PreparedLiveSession prepared) {
    return peer_sessions::send_prepared_live_session_oneshot(*engine, std::move(prepared));
  }
  static bool superseded(const korvane_client_lib::network::EngineError& error) { return error.superseded(); }
};

// Keeps the engine alive while one of its coroutines runs.
rt::Task<std::expected<CircuitId, korvane_client_lib::network::EngineError>> send_on_engine(
    std::shared_ptr<NetworkEngine> engine, std::string identity, std::string target,
    std::vector<std::uint8_t> payload) {
  // The parameters are taken by value and so live in this coroutine's frame. The inner task, which
  // has only a reference to the engine, ends before they do.
  auto sending = peer_sessions::send_live_session(*engine, std::move(identity), std::move(target), std::move(payload));
  co_return co_await std::move(sending);
}

}  // namespace mesh_pool_detail

// A transport failure that carries text becomes a mesh error with that text. Every other kind, and
// a transport failure without text, becomes a security error.
VpnError peer_session_error(const PeerSessionError& error) {
  if (error.kind() == PeerSessionError::Kind::Transport && error.transport_text() != nullptr) {
    return VpnError::mesh(*error.transport_text());
  }
  return VpnError::security(relay_lib::transport::peer_authentication::to_string(error));
}

VpnResult<relay_lib::config::NetworkConfig> embedded_network_config() {
  auto read = relay_lib::config::read_network_config(relay_lib::config::operator_data::builtin_network_document());
  if (!read) return std::unexpected(VpnError::config("embedded circuit configuration is invalid: " + to_string(read.error())));
  relay_lib::config::NetworkConfig config = std::move(*read);
  // Validation sees the document as it was read, before the client settings below are changed. A
  // parse failure and a validation failure both surface as configuration errors.
  if (auto valid = config.validate(); !valid) return std::unexpected(VpnError::config(to_string(valid.error())));
  // A client of the relays manages no bandwidth; it may use the whole capacity.
  config.bandwidth.enabled = false;
  config.scaling.target_bps = static_cast<double>(config.bandwidth.capacity_bytes_per_second);
  return config;
}

// Returns at once if a relay is already connected. It has no time limit of its own: start wraps it
// in a timeout, while refresh_relay_topology waits until a relay connects or the pool is
// cancelled.
rt::Task<VpnResult<void>> wait_for_relay(std::shared_ptr<EngineHandle> handle, rt::CancellationToken cancel,
                                         std::string cancelled_text) {
  for (;;) {
    rt::Notified changed = handle->relay_changed().notified();
    changed.enable();  // before the count, so a relay that connects in between is not missed
    if (handle->connected_relay_count() > 0) co_return VpnResult<void>();
    auto waiting = rt::select(cancel.cancelled(), std::move(changed));
    // A wake-up only says that something changed, so the loop registers a new notification and
    // counts again before it reports success.
    auto first = co_await std::move(waiting);
    if (first.index() == 0) co_return std::unexpected(VpnError::state(std::move(cancelled_text)));
  }
}

// The metrics are shared by the whole process and do not start at zero for a new pool. The two
// snapshots taken here are what log_phase_summaries subtracts at shutdown.
MeshPool::MeshPool(Private, std::string identity, std::shared_ptr<NetworkEngine> engine,
                   std::shared_ptr<VpnEvents> events, std::shared_ptr<VpnDialer> dialer,
                   std::shared_ptr<AttachmentGate> attachment, std::shared_ptr<AdmissionEvidence> evidence,
                   std::shared_ptr<SharingGateway> sharing_gateway, rt::CancellationToken cancellation,
                   std::shared_ptr<telemetry::Telemetry> telemetry)
    : identity_(std::move(identity)),
      send_phase_baseline_(relay_lib::metrics::METRICS->send_phase_snapshot()),
      receive_phase_baseline_(relay_lib::metrics::METRICS->receive_phase_snapshot()),
      engine_(std::move(engine)),
      events_(std::move(events)),
      dialer_(std::move(dialer)),
      attachment_(std::move(attachment)),
      evidence_(std::move(evidence)),
      sharing_gateway_(std::move(sharing_gateway)),
      cancellation_(std::move(cancellation)),
      telemetry_(std::move(telemetry)) {}

struct MeshPoolStarter {
  static rt::Task<VpnResult<MeshPool::Started>> start(MeshPoolStart start) {
    using namespace mesh_pool_detail;
    // Checked before anything is created, so there is nothing to take down on this path.
    if (start.seed_relays.empty()) {
      co_return std::unexpected(VpnError::config("VPN requires at least one configured seed relay"));
    }
    const platform::Instant started = rt::now();
    auto network = embedded_network_config();
    if (!network) co_return std::unexpected(std::move(network.error()));
    // Read before the test hook can alter the configuration, so the startup log shows the embedded
    // capacity and not an adjusted one.
    const std::uint64_t client_max_bytes_per_second = network->bandwidth.capacity_bytes_per_second;
    if (start.adjust_network_for_tests) start.adjust_network_for_tests(*network);
    auto shared_network = std::make_shared<const relay_lib::config::NetworkConfig>(std::move(*network));

    auto [senders, payloads] = payload_lanes();
    // The senders are moved into the sink further down, so the gateway pointer is copied first.
    // The pool needs it later in set_sharing_access.
    auto sharing_gateway = senders.sharing.gateway;
    // The dialer and the events need a way to the engine, and the engine needs the dialer in its
    // configuration. The empty handle breaks that circle: it is given out now and bound once the
    // engine exists, before the identity is registered and maintenance starts.
    auto handle = std::make_shared<EngineHandle>();
    auto attachment = std::make_shared<AttachmentGate>();
    auto dialer = std::make_shared<VpnDialer>(start.routes, attachment, handle);
    auto events = std::make_shared<VpnEvents>(start.telemetry, handle);

    korvane_client_lib::network::EngineConfig config;
    config.relays = start.seed_relays;
    config.maintenance_interval = std::chrono::seconds(shared_network->routing.maintenance_interval_seconds);
    config.network = shared_network;
    // The target equals the number of seed relays, so three seeds give a target of three.
    config.target_relays = start.seed_relays.size();
    config.dialer = dialer;
    config.profile = korvane_client_lib::network::EngineProfile::LiveOnly;
    auto engine = NetworkEngine::create(std::move(config), rt::current());
    engine->set_hop_range(1, 1);  // every circuit of the VPN has exactly one relay hop
    handle->bind(engine);
    std::string identity = engine->register_identity(start.identity_key, events);
    auto sink = std::make_shared<VpnSink>(std::move(senders), start.telemetry);
    // The sink is registered before maintenance and the announcement, so a payload for the
    // announced identity has somewhere to go.
    if (!engine->register_live_sink(identity, sink, start.access)) {
      co_return std::unexpected(VpnError::state(std::string(NOT_REGISTERED)));
    }
    NetworkEngine::start_maintenance(engine);
    NetworkEngine::announce_identity(engine, identity);

    // This token belongs to the pool and is cancelled by its shutdown. The service's own token is
    // used only to cut short the wait for the first relay.
    rt::CancellationToken cancellation;
    auto evidence = std::make_shared<AdmissionEvidence>(engine->circuit_manager(), identity);
    auto expiry = rt::spawn(AdmissionEvidence::expire_stale(evidence, cancellation));
    auto pool = std::make_shared<MeshPool>(MeshPool::Private{}, identity, engine, events, dialer, attachment, evidence,
                                           sharing_gateway, cancellation, start.telemetry);
    // Handing the expiry task to the pool makes shutdown join it with the other tasks.
    pool->add_task(std::move(expiry));

    auto waiting = rt::timeout(RELAY_READINESS_LIMIT,
                               wait_for_relay(handle, start.service_cancellation, "startup cancelled"));
    // The result has two layers. The outer one says whether the wait ended in time, the inner one
    // whether it ended with a relay or by cancellation; only success in both starts the pool.
    auto ready = co_await std::move(waiting);
    if (ready && *ready) {
      VLOG_INFO(LOG_TARGET, "first relay ready",
                {"elapsed_ms", static_cast<std::uint64_t>(
                                   std::chrono::duration_cast<std::chrono::milliseconds>(rt::now() - started).count())},
                {"connected_relays", static_cast<std::uint64_t>(engine->connected_relay_count())},
                {"client_max_bytes_per_second", client_max_bytes_per_second});
      co_return MeshPool::Started{std::move(pool), std::move(payloads)};
    }
    // The wait ended in time but was cancelled. The engine and the expiry task are already
    // running, so the pool is shut down before the error is returned.
    if (ready) {
      auto stopping = pool->shutdown();
      co_await std::move(stopping);
      co_return std::unexpected(std::move(ready->error()));
    }
    // The summary is taken before shutdown so that it describes the failures of the wait and not
    // effects of the teardown.
    const std::string summary = events->failure_summary();
    auto stopping = pool->shutdown();
    co_await std::move(stopping);
    VpnError timed_out = VpnError::relay_readiness_timeout(
        "no relay became ready within " + std::to_string(RELAY_READINESS_LIMIT / std::chrono::seconds(1)) +
        " seconds: " + summary + "; startup timer: " + std::string(rt::to_string(ready.error())));
    VLOG_WARN(LOG_TARGET, "VPN relay readiness deadline elapsed", {"error", to_string(timed_out)});
    co_return std::unexpected(std::move(timed_out));
  }
};

rt::Task<VpnResult<MeshPool::Started>> MeshPool::start(MeshPoolStart start) {
  return MeshPoolStarter::start(std::move(start));
}

// The lock is shared with shutdown, which takes the whole list once. A task has to be added before
// that moment to be joined by it.
void MeshPool::add_task(rt::JoinHandle<void> task) {
  std::lock_guard guard(tasks_lock_);
  tasks_.push_back(std::move(task));
}

rt::Task<VpnResult<CircuitId>> MeshPool::send_routed(std::string target, std::vector<std::uint8_t> payload) {
  // A pool already cancelled starts nothing: the race below may otherwise let a send that
  // fails at once (the identity is gone) win over the cancellation.
  if (cancellation_.is_cancelled()) co_return std::unexpected(VpnError::state("VPN send cancelled"));
  auto sending = mesh_pool_detail::send_on_engine(engine_, identity_, std::move(target), std::move(payload));
  // Index 0 is the cancellation and index 1 the send. A send that loses the race is abandoned and
  // its outcome is not reported.
  auto raced = rt::select(cancellation_.cancelled(), std::move(sending));
  auto first = co_await std::move(raced);
  if (first.index() == 0) co_return std::unexpected(VpnError::state("VPN send cancelled"));
  auto& sent = std::get<1>(first);
  if (!sent) co_return std::unexpected(VpnError::mesh("circuit-only delivery failed closed: " + sent.error().message()));
  co_return std::move(*sent);
}

// Callers of this method need only success or failure, so the circuit id is dropped.
rt::Task<VpnResult<void>> MeshPool::send_control(std::string target, std::vector<std::uint8_t> payload) {
  auto sending = send_routed(std::move(target), std::move(payload));
  auto sent = co_await std::move(sending);
  if (!sent) co_return std::unexpected(std::move(sent.error()));
  co_return VpnResult<void>();
}

rt::Task<VpnResult<CircuitId>> MeshPool::send_admission_request(std::string target, std::vector<std::uint8_t> payload,
                                                                std::uint8_t kind) {
  // The time is taken before the send, so the evidence also covers the time spent sending.
  const platform::Instant started = rt::now();
  // The target is copied here because it is needed again for the evidence. Only a successful send
  // begins an evidence entry, tied to the circuit that carried the request.
  auto sending = send_routed(target, std::move(payload));
  auto sent = co_await std::move(sending);
  if (sent) evidence_->begin(std::move(target), *sent, started, kind);
  co_return sent;
}

rt::Task<VpnResult<CircuitId>> MeshPool::send_home_data(std::string peer, home_authorization::HomeSendGuard guard,
                                                        std::vector<std::uint8_t> payload) {
  mesh_pool_detail::HomeSendEngine engine{engine_, identity_};
  // There is no race here as in send_routed. The token goes into the guarded send, which receives
  // the engine's prepare and send steps as separate operations.
  auto sending = home_authorization::send_home_data(std::move(engine), cancellation_, std::move(peer),
                                                    std::move(guard), std::move(payload));
  co_return co_await std::move(sending);
}

// This starts no connection itself. It succeeds immediately while at least one relay is connected.
rt::Task<VpnResult<void>> MeshPool::refresh_relay_topology() {
  auto waiting = wait_for_relay(events_->handle(), cancellation_, "relay refresh cancelled");
  co_return co_await std::move(waiting);
}

VpnResult<BoundAuthenticatedEndpoint> MeshPool::bind_home_endpoint(std::string_view peer,
                                                                   const AuthenticatedEndpoint& endpoint) const {
  const auto refused = [] { return VpnError::security(std::string(mesh_pool_detail::NO_LIVE_ENDPOINT)); };
  // A cancelled pool refuses even though the engine object still exists. The error is the same as
  // for an endpoint that does not match, so callers cannot tell the two apart.
  if (cancellation_.is_cancelled()) return std::unexpected(refused());
  auto bound = peer_sessions::bind_authenticated_endpoint(*engine_, identity_, peer, endpoint);
  if (!bound) return std::unexpected(refused());
  return std::move(*bound);
}

VpnResult<void> MeshPool::validate_home_endpoint(std::string_view peer, const AuthenticatedEndpoint& endpoint) const {
  // Runs the full binding and discards the result, for callers that need only the check.
  auto bound = bind_home_endpoint(peer, endpoint);
  if (!bound) return std::unexpected(std::move(bound.error()));
  return {};
}

VpnResult<void> MeshPool::validate_bound_home_endpoint(const BoundAuthenticatedEndpoint& bound) const {
  // Checks a binding made earlier by bind_home_endpoint. Cancellation is tested first, so a
  // stopped pool does not consult the engine.
  if (cancellation_.is_cancelled() || !peer_sessions::validate_bound_endpoint(*engine_, identity_, bound)) {
    return std::unexpected(VpnError::security(std::string(mesh_pool_detail::NO_LIVE_ENDPOINT)));
  }
  return {};
}

VpnResult<void> MeshPool::invalidate_peer_session(std::string_view peer) const {
  if (auto dropped = peer_sessions::invalidate_peer_session(*engine_, identity_, peer); !dropped) {
    return std::unexpected(peer_session_error(dropped.error()));
  }
  return {};
}

// An empty optional from the engine is passed on as a success, so callers must handle it
// separately from an error.
VpnResult<std::optional<platform::Instant>> MeshPool::peer_session_expires_at(std::string_view peer) const {
  auto expiry = peer_sessions::peer_session_expires_at(*engine_, identity_, peer);
  if (!expiry) return std::unexpected(peer_session_error(expiry.error()));
  return *expiry;
}

VpnResult<void> MeshPool::set_sharing_access(const std::vector<std::string>& members) const {
  // The gateway is known only after take_sharing has bound it, so calling this earlier fails with
  // a state error.
  const std::string* gateway = sharing_gateway_->get();
  if (gateway == nullptr) return std::unexpected(VpnError::state("Home sharing lanes are not bound to the gateway"));
  std::vector<std::string> allowed;
  allowed.reserve(members.size() + 1);
  // The gateway is added here, so members need not contain it. Members a and b with gateway g give
  // g, a, b; an empty list leaves the gateway alone. The list is built from scratch on each call,
  // so a member left out is not carried over.
  allowed.push_back(*gateway);
  allowed.insert(allowed.end(), members.begin(), members.end());
  if (!engine_->set_live_sender_access(identity_, peer_access::access_controller(true, std::move(allowed)))) {
    return std::unexpected(VpnError::state(std::string(mesh_pool_detail::NOT_REGISTERED)));
  }
  return {};
}

rt::Task<void> join_tasks_within(std::vector<rt::JoinHandle<void>> tasks, platform::Duration limit) {
  // One deadline serves the whole list, so the limit does not grow with the number of tasks. With
  // a limit of 5 seconds, a first task that takes 3 leaves 2 for the rest.
  const platform::Instant deadline = rt::now() + limit;
  for (rt::JoinHandle<void>& task : tasks) {
    auto joining = rt::timeout_at(deadline, task.operator co_await());
    auto joined = co_await std::move(joining);
    if (joined) continue;  // ended, however it ended
    // Aborting only requests the end. The second wait makes sure the task is really over before
    // the next one is handled, and it has no deadline of its own.
    task.abort();
    auto aborted = task.operator co_await();
    (void)co_await std::move(aborted);
  }
}

void MeshPool::log_phase_summaries() const {
  using namespace mesh_pool_detail;
  for (const auto& current : relay_lib::metrics::METRICS->send_phase_snapshot()) {
    const relay_lib::metrics::SendPhaseSnapshot* baseline = nullptr;
    for (const auto& earlier : send_phase_baseline_) {
      if (earlier.scope == current.scope && earlier.phase == current.phase) baseline = &earlier;
    }
    // A scope and phase pair missing from the baseline first appeared after the pool was built, so
    // its current values are already the change.
    const auto change = baseline ? current.changes_since(*baseline) : current;
    const std::uint64_t observations = saturating_sum(saturating_sum(change.succeeded, change.failed), change.cancelled);
    // Phases with no finished observation in the interval are left out of the log.
    if (observations == 0) continue;
    VLOG_INFO(LOG_TARGET, "VPN process send phase approximate interval summary",
              {"scope", relay_lib::metrics::send_phases::to_string(change.scope)},
              {"phase", relay_lib::metrics::send_phases::to_string(change.phase)}, {"observations", observations},
              {"succeeded", change.succeeded}, {"failed", change.failed}, {"cancelled", change.cancelled},
              {"total_micros", change.total_micros}, {"lifetime_maximum_micros", change.lifetime_maximum_micros},
              {"log2_micros", list_text(change.log2_micros)}, {"overflowed", change.overflowed});
  }
  for (const auto& current : relay_lib::metrics::METRICS->receive_phase_snapshot()) {
    const relay_lib::metrics::ReceivePhaseSnapshot* baseline = nullptr;
    for (const auto& earlier : receive_phase_baseline_) {
      // Receive phases have no scope in this comparison, so the phase alone identifies the
      // baseline.
      if (earlier.phase == current.phase) baseline = &earlier;
    }
    const auto change = baseline ? current.changes_since(*baseline) : current;
    const std::uint64_t observations = saturating_sum(saturating_sum(change.succeeded, change.failed), change.cancelled);
    if (observations == 0) continue;
    const auto succeeded = counter_array(change.succeeded_counters);
    const auto failed = counter_array(change.failed_counters);
    const auto cancelled = counter_array(change.cancelled_counters);
    std::array<std::uint64_t, 11> totals{};
    // Each total joins the three outcomes of one counter: 10 succeeded, 2 failed and 1 cancelled
    // give 13. The sums saturate instead of wrapping round to a small number.
    for (std::size_t i = 0; i < totals.size(); ++i) {
      totals[i] = saturating_sum(saturating_sum(succeeded[i], failed[i]), cancelled[i]);
    }
    VLOG_INFO(LOG_TARGET, "VPN process receive phase approximate interval summary",
              {"phase", relay_lib::metrics::receive_phases::to_string(change.phase)}, {"observations", observations},
              {"succeeded", change.succeeded}, {"failed", change.failed}, {"cancelled", change.cancelled},
              {"total_micros", change.total_micros}, {"lifetime_maximum_micros", change.lifetime_maximum_micros},
              {"log2_micros", list_text(change.log2_micros)}, {"frames", totals[0]}, {"envelopes", totals[1]},
              {"encoded_bytes", totals[2]}, {"rejected_messages", totals[3]}, {"legacy_messages", totals[4]},
              {"data_queue_items", totals[5]}, {"tun_writers", totals[6]}, {"ip_packets", totals[7]},
              {"ip_bytes", totals[8]}, {"write_attempts", totals[9]}, {"would_blocks", totals[10]},
              {"succeeded_counters", list_text(succeeded)}, {"failed_counters", list_text(failed)},
              {"cancelled_counters", list_text(cancelled)}, {"overflowed", change.overflowed});
  }
}

rt::Task<void> MeshPool::shutdown() {
  // Traffic and circuits are logged first, while the engine still runs and can list its circuits.
  const telemetry::BackendSnapshot traffic = telemetry_->snapshot();
  VLOG_INFO(LOG_TARGET, "VPN transport stopping", {"packets_sent", traffic.packets_sent},
            {"packets_received", traffic.packets_received}, {"bytes_sent", traffic.bytes_sent},
            {"bytes_received", traffic.bytes_received}, {"dropped_packets", traffic.dropped});
  for (const auto& circuit : engine_->circuits()) {
    // A circuit without a latency value is logged without the round-trip field, so that a missing
    // value is not mistaken for zero.
    if (circuit.latency) {
      const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(*circuit.latency).count();
      VLOG_INFO(LOG_TARGET, "VPN circuit stopping", {"hops", static_cast<std::uint64_t>(circuit.relay_hops)},
                {"emitted_blocks", circuit.emitted_blocks}, {"round_trip_micros", static_cast<std::uint64_t>(micros)});
    } else {
      VLOG_INFO(LOG_TARGET, "VPN circuit stopping", {"hops", static_cast<std::uint64_t>(circuit.relay_hops)},
                {"emitted_blocks", circuit.emitted_blocks});
    }
  }
  // Cancelling comes before the engine is stopped, so that new sends are refused and waiting ones
  // give up. The identity is then unregistered while the engine is still up.
  cancellation_.cancel();
  (void)attachment_->settle();
  engine_->unregister_identity(identity_);
  auto engine_stopping = engine_->shutdown();
  co_await std::move(engine_stopping);
  // The list is swapped out under the lock and joined after the lock is released, so the mutex is
  // not held while this coroutine is suspended.
  std::vector<rt::JoinHandle<void>> tasks;
  {
    std::lock_guard guard(tasks_lock_);  // a concurrent shutdown finds the list empty
    tasks.swap(tasks_);
  }
  auto tasks_stopping = join_tasks_within(std::move(tasks), POOL_TASK_SHUTDOWN_WAIT);
  co_await std::move(tasks_stopping);
  telemetry_->notify_now();
  // The summaries come last so that the changes they report include the work done during shutdown.
  log_phase_summaries();
}

}  // namespace mesh_vpn::mesh
