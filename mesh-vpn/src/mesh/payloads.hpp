#pragma once
// The lanes on which payloads received from the mesh wait for the service: the live sink
// sorts each payload by its FlatBuffers file identifier onto a bounded lane without ever
// waiting (what does not fit is dropped and counted), and the inbound pump takes control
// and packet data with recv_control_first, which serves control first without letting it
// starve older packet data for long.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "korvane_client_lib/file_transfer/engine.hpp"
#include "korvane_client_lib/live_payload.hpp"
#include "platform/runtime/mpsc.hpp"
#include "platform/runtime/task.hpp"
#include "relay_lib/metrics/receive_phases.hpp"
#include "telemetry/telemetry.hpp"

namespace mesh_vpn::mesh {

using AuthenticatedEndpoint = korvane_client_lib::live_payload::AuthenticatedEndpoint;
using InboundFrame = korvane_client_lib::file_transfer::InboundFrame;

inline constexpr std::size_t CONTROL_LANE_CAPACITY = 256;
inline constexpr std::size_t DATA_LANE_CAPACITY = 256;
inline constexpr std::size_t MANAGEMENT_LANE_CAPACITY = 8;
inline constexpr std::size_t DIRECTORY_LANE_CAPACITY = 16;
inline constexpr std::size_t FRAME_LANE_CAPACITY = 128;
// Control payloads handed out in a row ahead of older packet data.
inline constexpr std::uint64_t CONTROL_STREAK_LIMIT = 8;

struct ReceivedPayload {
  std::string sender{};
  std::vector<std::uint8_t> payload{};
  AuthenticatedEndpoint endpoint{};
  // Packet data only: the time from dispatch to hand-out.
  std::optional<relay_lib::metrics::receive_phases::ReceivePhaseGuard> receive_phase{};
  std::uint64_t sequence = 0;  // arrival number across all lanes
};

// The Home gateway the sharing lanes accept directory payloads from: set once, then fixed.
class SharingGateway {
 public:
  // False (and the first identity stays) when it was already set.
  bool set(std::string identity);
  // The bound identity, or null while unset; stable once set.
  const std::string* get() const;

 private:
  std::mutex lock_;
  std::optional<std::string> identity_;  // written once under lock_, before bound_
  std::atomic<bool> bound_{false};
};

struct SharingLaneSenders {
  std::shared_ptr<SharingGateway> gateway;
  platform::runtime::mpsc::Sender<ReceivedPayload> directory;
  platform::runtime::mpsc::Sender<InboundFrame> frames;
};

struct SharingLaneReceivers {
  std::shared_ptr<SharingGateway> gateway;
  platform::runtime::mpsc::Receiver<ReceivedPayload> directory;
  platform::runtime::mpsc::Receiver<InboundFrame> frames;
};

struct SharingLanes {
  SharingLaneSenders senders;
  SharingLaneReceivers receivers;
};

// The directory lane (16) and the frame lane (128), with an unset gateway.
SharingLanes sharing_lanes();

// The sending side, held by the live sink.
struct IncomingSenders {
  platform::runtime::mpsc::Sender<ReceivedPayload> management;
  platform::runtime::mpsc::Sender<ReceivedPayload> control;
  platform::runtime::mpsc::Sender<ReceivedPayload> data;
  std::shared_ptr<std::atomic<std::uint64_t>> arrivals;
  SharingLaneSenders sharing;
};

class IncomingPayloads;

// The lanes of one mesh pool: the senders for the sink, the receivers for the service.
std::pair<IncomingSenders, IncomingPayloads> payload_lanes();

// Sorts one payload onto its lane without waiting. False only when the control or the
// data lane is closed.
bool dispatch_received_payload(std::string sender, std::vector<std::uint8_t> payload,
                               const AuthenticatedEndpoint& endpoint, const IncomingSenders& lanes,
                               telemetry::Telemetry& telemetry);

// The receiving side, owned by the inbound pump.
class IncomingPayloads {
 public:
  IncomingPayloads(platform::runtime::mpsc::Receiver<ReceivedPayload> control,
                   platform::runtime::mpsc::Receiver<ReceivedPayload> data,
                   platform::runtime::mpsc::Receiver<ReceivedPayload> management, SharingLaneReceivers sharing);
  IncomingPayloads(IncomingPayloads&&) noexcept = default;
  IncomingPayloads& operator=(IncomingPayloads&&) noexcept = default;

  // The next control or packet-data payload, or none once a lane it waits on is closed.
  // With `control_allowed` false the control lane is left alone. Cancel-safe: a payload
  // taken from its lane waits in its slot for the next call.
  platform::runtime::Task<std::optional<ReceivedPayload>> recv_control_first(bool control_allowed);

  // The directory and frame receivers the first time; none afterwards. A given gateway
  // binds the sharing lanes to it unless they are bound already.
  std::optional<std::pair<platform::runtime::mpsc::Receiver<ReceivedPayload>,
                          platform::runtime::mpsc::Receiver<InboundFrame>>>
  take_sharing(std::optional<std::string> gateway);

  platform::runtime::mpsc::Receiver<ReceivedPayload>& management() { return management_; }
  // Payloads waiting in each lane, not yet taken into a slot.
  std::size_t control_queued() const { return control_.size(); }
  std::size_t data_queued() const { return data_.size(); }

 private:
  // Chooses from the slots; none when both are empty (or control is not allowed).
  std::optional<ReceivedPayload> choose(bool control_allowed);

  std::optional<ReceivedPayload> control_slot_;
  std::optional<ReceivedPayload> data_slot_;
  std::uint64_t control_streak_ = 0;
  platform::runtime::mpsc::Receiver<ReceivedPayload> control_;
  platform::runtime::mpsc::Receiver<ReceivedPayload> data_;
  platform::runtime::mpsc::Receiver<ReceivedPayload> management_;
  std::optional<SharingLaneReceivers> sharing_;
};

}  // namespace mesh_vpn::mesh
