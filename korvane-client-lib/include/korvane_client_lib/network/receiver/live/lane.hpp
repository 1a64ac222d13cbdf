#pragma once
// The pieces the live dispatcher of a relay connection and its workers share: the limits,
// a lane's readiness report, the frames classification hands over and the deliveries a
// worker takes. The dispatcher and the workers are templates over the engine they serve
// (the network engine; a fake one in tests), which provides:
//
//   typename E::Packet         a classified live packet, movable, with
//       const std::string& identity() const           the receiving local identity
//       const SessionId& session_id() const
//       std::uint64_t signed_timestamp_ns() const
//       platform::Instant receive_deadline() const     the packet's own deadline
//       std::uint32_t bytes() const                    charged to the worker's byte budget
//       const E::PeerSessions& peer_sessions() const   the registration it was classified for
//       const std::shared_ptr<LivePayloadSink>& live_sink() const
//       void finish_admission_phase()
//   typename E::PeerSessions   a shared handle; registrations are compared by .get()
//   std::optional<LiveRegistration<PeerSessions>> live_registration(std::string_view identity) const
//   std::expected<WaitForCancellation, LiveReceiveError> receive_session_retired(const Packet&) const
//   std::expected<platform::Instant, LiveReceiveError> signed_deadline(std::uint64_t timestamp_ns) const
//   const TaskTracker& task_tracker() const
//   watch::Receiver<bool> subscribe_shutdown() const
//   void track_receiver_task(Task<void>)
//   Task<std::expected<std::pair<LivePayload, platform::Instant>, LiveReceiveError>> commit_live(Packet&)
//       the committed payload and the deadline the commit used
//   std::expected<void, LiveReceiveError> validate_authenticated_endpoint(std::string_view identity,
//       const std::string& sender, const AuthenticatedEndpoint&) const
//   Task<bool> handle_authenticated_data_packet(std::string identity, std::string sender,
//       packet::DataPacket, std::uint64_t signed_timestamp_ns)

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "korvane_client_lib/live_payload.hpp"
#include "platform/clock.hpp"
#include "platform/runtime/semaphore.hpp"
#include "platform/runtime/watch.hpp"

namespace korvane_client_lib::network::receiver::live {

using live_payload::AuthenticatedEndpoint;
using live_payload::LivePayload;
using live_payload::LivePayloadSink;

// Why the engine refused a step of a live delivery.
struct LiveReceiveError {
  enum class Kind : std::uint8_t {
    ReceiveSession = 0,   // no current receive session for the packet
    SignedTimestamp = 1,  // the signed timestamp is outside its window
    Commit = 2,           // the packet could not be committed
    Endpoint = 3,         // the authenticated endpoint no longer binds to the sender
  };
  Kind kind = Kind::Commit;
  std::string text{};  // the refusing layer's text, shown as it is
  bool operator==(const LiveReceiveError&) const = default;
};

inline const std::string& to_string(const LiveReceiveError& error) { return error.text; }

inline constexpr std::size_t FRAME_CAPACITY = 16;      // frames in the channel to the dispatcher
inline constexpr std::size_t READINESS_CAPACITY = 16;  // readiness reports in flight
inline constexpr std::size_t MAX_WORKERS = 16;         // workers per dispatcher
inline constexpr std::size_t WORKER_QUEUE_CAPACITY = 64;
inline constexpr std::size_t WORKER_BYTE_BUDGET = 1'049'088;  // payload bytes a worker may hold
// How long a payload that overtook others of its sender waits for them: the wait starts at
// the floor and follows the reordering seen, up to the limit.
inline constexpr platform::Duration ORDER_HOLD_FLOOR = std::chrono::milliseconds(10);
inline constexpr platform::Duration ORDER_HOLD_LIMIT = std::chrono::milliseconds(100);
struct OrderHold {
  platform::Duration floor = ORDER_HOLD_FLOOR;
  platform::Duration limit = ORDER_HOLD_LIMIT;  // raised to the floor when below it
};

inline constexpr std::string_view STAGING_TARGET = "korvane_client_lib::network::receiver::live::staging";
inline constexpr std::string_view ENDPOINTS_TARGET = "korvane_client_lib::network::receiver::live::endpoints";
inline constexpr std::string_view WORKER_TARGET = "korvane_client_lib::network::receiver::live";

// The stream's reader permit: every staged packet keeps a share, so the stream's reader slot
// is free again only when the frame and all of its staged packets are gone.
using PermitHolder = std::shared_ptr<platform::runtime::SemaphorePermit>;

// A watch that is never sent on, only dropped: its receivers see it close.
using RetireWatch = platform::runtime::watch::Sender<std::monostate>;
using RetireSignal = platform::runtime::watch::Receiver<std::monostate>;

template <class PeerSessions>
struct LiveRegistration {
  PeerSessions peer_sessions;
  platform::runtime::watch::Receiver<bool> live;  // true while the identity stays registered
};

// Shared by a lane and its worker. The dispatcher counts a hand-over into in_flight and the
// worker counts it out; wanted asks the worker to report once it has room; queued keeps each
// lane to one report in the readiness channel.
struct LaneReadiness {
  LaneReadiness(std::shared_ptr<const std::string> lane_identity, std::uint64_t lane_generation)
      : identity(std::move(lane_identity)), generation(lane_generation) {}

  const std::shared_ptr<const std::string> identity;
  const std::uint64_t generation;
  std::atomic<std::uint64_t> in_flight{0};
  std::atomic<bool> wanted{false};
  std::atomic<bool> queued{false};
};

template <class Packet>
struct LiveFrame {
  std::vector<Packet> packets;  // in stream order
  PermitHolder permit;
};

template <class Packet>
struct Delivery {
  Packet packet;
  std::optional<platform::Instant> deadline;  // set for packets that were staged
  platform::runtime::SemaphorePermit byte_permit;
};

// Counters a dispatcher keeps for diagnostics, benchmarks and tests; read at any time.
struct LiveDispatchStats {
  std::atomic<std::uint64_t> handed_directly{0};  // from a frame to a worker, never staged
  std::atomic<std::uint64_t> handed_from_staging{0};
  std::atomic<std::uint64_t> staged{0};
  std::atomic<std::uint64_t> expired{0};
  std::atomic<std::uint64_t> refused{0};
  std::atomic<std::uint64_t> workers_started{0};
  std::atomic<std::uint64_t> lanes_created{0};
  std::atomic<std::uint64_t> lanes_removed{0};
  std::atomic<bool> ended{false};
};

}  // namespace korvane_client_lib::network::receiver::live
