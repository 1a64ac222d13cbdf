#include "service/inbound/pump.hpp"

#include <chrono>
#include <utility>
#include <variant>

#include "mesh_vpn/identity.hpp"
#include "mesh_vpn/pairing/host.hpp"
#include "platform/log.hpp"
#include "platform/runtime/select.hpp"
#include "service/classic/admission.hpp"
#include "service/lanes/admission_lanes.hpp"

namespace mesh_vpn::service::inbound {

namespace rt = platform::runtime;

namespace inbound_pump_detail {

// A peer sends what it likes: every line its payloads can cause is written at most once a
// second, with the count of those held back. Each pump (one per service run) keeps its own.
constexpr auto PEER_LINE_INTERVAL = std::chrono::seconds(1);

struct PeerLines {
  platform::log::RateLimit control_dropped{PEER_LINE_INTERVAL};
  platform::log::RateLimit unexpected_control{PEER_LINE_INTERVAL};
  platform::log::RateLimit unexpected_classic_control{PEER_LINE_INTERVAL};
  platform::log::RateLimit batch_dropped{PEER_LINE_INTERVAL};
  platform::log::RateLimit presence_dropped{PEER_LINE_INTERVAL};
  platform::log::RateLimit policy_drop{PEER_LINE_INTERVAL};
  platform::log::RateLimit without_device{PEER_LINE_INTERVAL};
};

using lanes::AdmissionLanes;
using Joined = std::optional<AdmissionLanes::Outcome>;

std::string join_error_text(const rt::JoinError& error) {
  if (error.is_cancelled()) return "admission task was aborted";
  return "admission task panicked: " + error.message;
}

class Pump {
 public:
  explicit Pump(InboundPump config) : config_(std::move(config)) {}

  rt::Task<VpnResult<void>> run(mesh::IncomingPayloads& incoming, rt::CancellationToken cancel) {
    auto looping = loop(incoming, std::move(cancel));
    auto result = co_await std::move(looping);
    auto draining = lanes_.abort_and_drain();
    co_await std::move(draining);
    co_return result;
  }

 private:
  bool gateway() const { return config_.role != ServiceRole::Client; }
  bool home_host() const { return config_.role == ServiceRole::HomeHost && config_.admission != nullptr; }
  // A refused batch counts each of its packets with one counter update.
  void drop(std::size_t count = 1) {
    config_.telemetry->dropped.fetch_add(count, std::memory_order_relaxed);
    config_.telemetry->notify_rate_limited();
  }
  bool endpoint_live(const mesh::ReceivedPayload& item) const {
    return config_.endpoints && config_.endpoints->bind_home_endpoint(item.sender, item.endpoint).has_value();
  }

  // Waits for the next finished lane task; never completes while the lanes are empty.
  rt::Task<Joined> lane_finished() {
    if (lanes_.empty()) {
      co_await idle_.cancelled();
      co_return std::nullopt;
    }
    auto joining = lanes_.join_next();
    co_return co_await std::move(joining);
  }

  rt::Task<VpnResult<void>> loop(mesh::IncomingPayloads& incoming, rt::CancellationToken cancel) {
    for (;;) {
      // A gateway whose lanes are all full leaves control payloads queued and keeps
      // forwarding packets.
      const bool control_allowed = !gateway() || lanes_.has_room();
      auto cancelled = cancel.cancelled();
      auto finished = lane_finished();
      auto receiving = incoming.recv_control_first(control_allowed);
      auto waiting = rt::select(std::move(cancelled), std::move(finished), std::move(receiving));
      auto event = co_await std::move(waiting);
      if (event.index() == 0) co_return VpnResult<void>();
      if (event.index() == 1) {
        const Joined& joined = std::get<1>(event);
        if (joined && !joined->has_value()) {
          VLOG_WARN(LOG_TARGET, "VPN admission worker failed", {"error", join_error_text(joined->error())});
        }
        continue;
      }
      auto& received = std::get<2>(event);
      if (!received) co_return std::unexpected(VpnError::state(std::string(QUEUE_CLOSED_TEXT)));
      auto dispatching = dispatch(std::move(*received));
      auto dispatched = co_await std::move(dispatching);
      if (!dispatched) co_return dispatched;
    }
  }

  rt::Task<VpnResult<void>> dispatch(mesh::ReceivedPayload item) {
    const platform::ByteView bytes(item.payload.data(), item.payload.size());
    Dispatch kind = classify(bytes, config_.role);
    if (std::holds_alternative<PairingFrame>(kind)) {
      co_return pairing_frame(std::move(item));
    }
    if (auto* home = std::get_if<HomeControl>(&kind)) {
      if (!endpoint_live(item)) {
        drop();
        co_return VpnResult<void>();
      }
      auto handling = home_control(std::move(item), std::move(home->message));
      co_return co_await std::move(handling);
    }
    if (auto* classic = std::get_if<ClassicControl>(&kind)) {
      auto handling = classic_control(std::move(item), std::move(classic->message));
      co_return co_await std::move(handling);
    }
    if (const auto* refused = std::get_if<ControlDropped>(&kind)) {
      drop();
      VLOG_LIMITED_BY(lines_.control_dropped, platform::log::Level::Warn,
                      refused->classic ? CLASSIC_LOG_TARGET : LOG_TARGET, "VPN control message dropped",
                      {"sender", identity::identity_label(item.sender)},
                      {"error", to_string(refused->error)});
      co_return VpnResult<void>();
    }
    if (std::holds_alternative<ConnectionRequest>(kind) && gateway()) {
      auto refusal = refuse_classic_admission(config_.mesh, std::move(item.sender), config_.telemetry);
      if (!lanes_.try_spawn(lanes::REFUSAL_LANE, std::move(refusal))) drop();
      co_return VpnResult<void>();
    }
    if (std::holds_alternative<ConnectionRequest>(kind) || std::holds_alternative<ConnectionResponse>(kind)) {
      drop();
      VLOG_LIMITED_BY(lines_.unexpected_control, platform::log::Level::Warn, LOG_TARGET,
                      "unexpected VPN control message", {"sender", identity::identity_label(item.sender)});
      co_return VpnResult<void>();
    }
    if (const auto* refused = std::get_if<BatchDropped>(&kind)) {
      drop();
      VLOG_LIMITED_BY(lines_.batch_dropped, platform::log::Level::Warn, LOG_TARGET, "VPN batch dropped",
                      {"error", to_string(refused->error)});
      co_return VpnResult<void>();
    }
    auto routing = route_batch(std::move(item), std::get<PacketBatch>(kind).packets);
    co_await std::move(routing);
    co_return VpnResult<void>();
  }

  VpnResult<void> pairing_frame(mesh::ReceivedPayload item) {
    if (config_.role != ServiceRole::HomeHost) {
      drop();
      return {};
    }
    if (!config_.admission) return std::unexpected(VpnError::state(std::string(NO_ADMISSION_TEXT)));
    const auto& pairing = config_.admission->pairing();
    if (pairing) pairing->record_activity(item.sender, pairing::activity::Arrived{});
    const auto dropped = [&](std::string reason) {
      if (pairing) pairing->record_activity(item.sender, pairing::activity::Dropped{std::move(reason)});
      drop();
    };
    if (!endpoint_live(item)) {
      dropped("secure session ended");
      return {};
    }
    auto answer = config_.handlers->pairing_task(item.sender, std::move(item.payload), item.endpoint);
    if (!lanes_.try_spawn(lanes::ALLOWED_LANE, std::move(answer))) dropped("admission lane busy");
    return {};
  }

  rt::Task<VpnResult<void>> home_control(mesh::ReceivedPayload item, control::home::HomeMessage message) {
    namespace values = mesh_vpn::home;
    if (auto* request = std::get_if<values::HomeConnectRequest>(&message)) {
      if (config_.role == ServiceRole::ClassicGateway) {
        classic::refuse_home_admission(config_.mesh, std::move(item.sender), request->attempt_id, lanes_,
                                       config_.telemetry);
        co_return VpnResult<void>();
      }
      if (!gateway()) {
        drop();
        co_return VpnResult<void>();
      }
      if (!config_.admission) co_return std::unexpected(VpnError::state(std::string(NO_ADMISSION_TEXT)));
      auto choosing = lanes::home_admission_lane(*config_.admission, item.sender, *request);
      const std::size_t lane = co_await std::move(choosing);
      if (!config_.home_services.device) {
        co_return std::unexpected(VpnError::state(std::string(NO_PACKET_DEVICE_TEXT)));
      }
      // A request refused here is destroyed with its access password, which wipes itself.
      auto task = lanes::home_admission_task(config_.home_services, std::move(item.sender), std::move(*request),
                                             item.endpoint);
      if (!lanes_.try_spawn(lane, std::move(task))) drop();
      co_return VpnResult<void>();
    }
    if (auto* probe = std::get_if<control::home::HomePresenceProbe>(&message)) {
      if (config_.role == ServiceRole::HomeHost && !config_.admission) {
        co_return std::unexpected(VpnError::state(std::string(NO_ADMISSION_TEXT)));
      }
      if (!home_host()) {
        drop();
        co_return VpnResult<void>();
      }
      auto probing = config_.handlers->presence_probe(std::move(item.sender), *probe, item.endpoint);
      auto probed = co_await std::move(probing);
      if (!probed) {
        drop();
        VLOG_LIMITED_BY(lines_.presence_dropped, platform::log::Level::Debug, LOG_TARGET,
                        "Home presence probe dropped", {"error", to_string(probed.error())});
      }
      co_return VpnResult<void>();
    }
    // An acceptance or a rejection: only the client takes them, and only from its gateway.
    if (gateway() || item.sender != config_.gateway_identity) {
      drop();
      co_return VpnResult<void>();
    }
    auto answering = config_.handlers->client_answer(std::move(item.sender), std::move(message), item.endpoint);
    co_return co_await std::move(answering);
  }

  rt::Task<VpnResult<void>> classic_control(mesh::ReceivedPayload item, control::classic::Message message) {
    auto* request = std::get_if<control::classic::ConnectRequest>(&message);
    if (request == nullptr) {
      drop();
      VLOG_LIMITED_BY(lines_.unexpected_classic_control, platform::log::Level::Warn, CLASSIC_LOG_TARGET,
                      "unexpected VPN control message", {"sender", identity::identity_label(item.sender)});
      co_return VpnResult<void>();
    }
    auto choosing = lanes::classic_admission_lane(*config_.admission, item.sender);
    const std::size_t lane = co_await std::move(choosing);
    auto task = classic::process_admission_request(config_.mesh, std::move(item.sender), std::move(*request),
                                                   config_.admission, config_.telemetry);
    if (!lanes_.try_spawn(lane, std::move(task))) drop();
    co_return VpnResult<void>();
  }

  rt::Task<void> route_batch(mesh::ReceivedPayload item, protocol::PacketViews packets) {
    const std::size_t count = packets.size();
    const auto refuse = [&](std::string_view text, bool security) {
      drop(count);
      const VpnError error = security ? VpnError::security(std::string(text)) : VpnError::state(std::string(text));
      VLOG_LIMITED_BY(lines_.policy_drop, platform::log::Level::Warn, LOG_TARGET, "remote tunnel policy drop",
                      {"error", to_string(error)});
    };
    admission::ClientLeaseHandle lease;
    if (!gateway()) {
      if (item.sender != config_.gateway_identity) {
        refuse(NOT_THE_GATEWAY_TEXT, true);
        co_return;
      }
    } else {
      if (!config_.admission) {
        refuse(NO_ADMISSION_TEXT, false);
        co_return;
      }
      auto looking = config_.admission->by_identity(item.sender);
      lease = co_await std::move(looking);
      if (!lease) {
        refuse(NOT_CONNECTED_TEXT, true);
        co_return;
      }
    }
    if (!config_.packet_device) {
      drop(count);
      VLOG_LIMITED_BY(lines_.without_device, platform::log::Level::Debug, LOG_TARGET,
                      "Home packets dropped while the service runs without a packet device");
      co_return;
    }
    auto delivering = config_.handlers->deliver_batch(item, packets, std::move(lease));
    co_await std::move(delivering);
  }

  InboundPump config_;
  AdmissionLanes lanes_;
  PeerLines lines_;
  rt::CancellationToken idle_;  // never cancelled
};

}  // namespace inbound_pump_detail

rt::Task<VpnResult<void>> mesh_to_device(InboundPump pump, mesh::IncomingPayloads incoming, rt::CancellationToken cancel) {
  inbound_pump_detail::Pump running(std::move(pump));
  auto run = running.run(incoming, std::move(cancel));
  co_return co_await std::move(run);
}

rt::Task<void> refuse_classic_admission(std::shared_ptr<const ControlSender> mesh, std::string sender,
                                        std::shared_ptr<telemetry::Telemetry> telemetry) {
  using inbound_pump_detail::PEER_LINE_INTERVAL;
  telemetry->record_drop();
  // A peer asks as often as it likes.
  VLOG_RATE_LIMITED(platform::log::Level::Warn, PEER_LINE_INTERVAL, LOG_TARGET,
                    "classic VPN admission refused", {"sender", identity::identity_label(sender)});
  auto encoded = control::encode_rejected(CLASSIC_REFUSAL_TEXT);
  if (!encoded) {
    VLOG_WARN(LOG_TARGET, "VPN admission refusal encoding failed",
              {"sender", identity::identity_label(sender)}, {"error", to_string(encoded.error())});
    co_return;
  }
  const std::string label = identity::identity_label(sender);
  auto sending = mesh->send_control(std::move(sender), std::move(*encoded));
  auto sent = co_await std::move(sending);
  if (!sent) {
    VLOG_RATE_LIMITED(platform::log::Level::Warn, PEER_LINE_INTERVAL, LOG_TARGET,
                      "VPN admission refusal failed", {"sender", label}, {"error", to_string(sent.error())});
  }
}

}  // namespace mesh_vpn::service::inbound
