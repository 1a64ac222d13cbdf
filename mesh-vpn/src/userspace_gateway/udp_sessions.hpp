#pragma once
// The one path of every device UDP flow that the gateway carries through a host socket, for
// the shared gateway's egress and each Home lease's forwarder alike: the dispatcher's table of
// sessions, one per (source, destination) pair, each fed by a bounded queue the dispatcher
// never waits on; and the session itself, which owns one connected host socket and carries
// datagrams both ways until the flow falls idle, sending everything its queue holds with one
// sendmmsg. A session holds its places on the host side (the fair-share permits of its
// descriptor and, on the shared gateway, of its table place) and ends when one is asked back.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <system_error>
#include <unordered_map>
#include <vector>

#include "mesh_vpn/error.hpp"
#include "platform/clock.hpp"
#include "platform/net/ip.hpp"
#include "platform/runtime/async_fd.hpp"
#include "platform/runtime/cancellation.hpp"
#include "platform/runtime/mpsc.hpp"
#include "platform/runtime/task.hpp"
#include "platform/seeded_hash.hpp"
#include "userspace_gateway/fair_share.hpp"

namespace mesh_vpn::userspace_gateway {

struct UdpFlow {
  platform::net::SocketAddr source;       // the device's address and port
  platform::net::SocketAddr destination;  // where the device sent to
  friend bool operator==(const UdpFlow&, const UdpFlow&) = default;
};

// Keyed: the device picks both addresses.
struct UdpFlowHash {
  std::size_t operator()(const UdpFlow& flow) const noexcept;
  platform::SeededHash hash;
};

namespace udp_sessions {

using Payload = std::vector<std::uint8_t>;

// Datagrams waiting for their session.
inline constexpr std::size_t QUEUE = 64;
// A session with no datagram either way for this long ends.
inline constexpr platform::Duration IDLE = std::chrono::seconds(60);
// How long a new session waits for a place on the host side that other devices hold: its
// datagrams wait in its queue meanwhile.
inline constexpr platform::Duration PLACE_WAIT = std::chrono::seconds(15);

// The dispatcher's sessions by flow. Owned by the dispatcher alone.
class Table {
 public:
  enum class Queued : std::uint8_t {
    Taken,    // the session has it
    Behind,   // the session has it, with half its queue or more still to send
    Dropped,  // the session's queue is full, or the session has ended
    Missing,  // no session for the flow: the payload stays with the caller
  };
  // Hands the payload to the flow's session without waiting.
  Queued queue(const UdpFlow& flow, Payload& payload);

  struct Opened {
    std::uint64_t generation = 0;
    platform::runtime::mpsc::Receiver<Payload> queue;
  };
  // A new session's entry for the flow, its queue holding `first`.
  Opened open(const UdpFlow& flow, Payload first);
  // Drops the flow's entry if it is still the session of `generation` (a newer session of the
  // same flow keeps its entry). Dropping an entry closes its queue.
  void remove(const UdpFlow& flow, std::uint64_t generation);
  void clear() noexcept { entries_.clear(); }
  std::size_t size() const noexcept { return entries_.size(); }

 private:
  struct Entry {
    platform::runtime::mpsc::Sender<Payload> sender;
    std::uint64_t generation = 0;
  };
  std::unordered_map<UdpFlow, Entry, UdpFlowHash> entries_;
  std::uint64_t generation_ = 0;  // of the last session opened; the first has 1
};

// The places a new session takes before its socket: each claimed by the dispatcher, each
// waited for by the session within PLACE_WAIT. Nothing when one is refused or not found in
// time, when one already held (by an earlier claim, or taken at once by a later one) is asked
// back meanwhile, or when the token ends the wait. Only once it has them all do the device's
// holders whose places the claims took give way (Permit::served).
platform::runtime::Task<std::optional<std::vector<fair_share::Permit>>> take_places(
    std::vector<fair_share::Claim> claims, platform::runtime::CancellationToken cancel);

// Completes once any of the places is asked back.
platform::runtime::Task<void> any_recalled(const std::vector<fair_share::Permit>& places);

// Runs a task of the session for as long as the session may go on (a Home lease's
// authorization); the task's own outcome, else why it had to stop.
using Guard = std::function<platform::runtime::Task<VpnResult<void>>(platform::runtime::Task<VpnResult<void>>)>;
// A datagram from the destination on its way to the device; a failure ends the session.
using ToDevice = std::function<platform::runtime::Task<VpnResult<void>>(Payload)>;

// How one session runs besides its socket and queue.
struct Path {
  platform::runtime::CancellationToken cancel;   // ends the session
  platform::runtime::CancellationToken revoked;  // ends it too (a Home lease's authorization)
  Guard guard;                                   // empty: every wait as it is
  ToDevice to_device;
  std::size_t buffer_bytes = 0;  // the receive buffer, allocated once
};

enum class End : std::uint8_t {
  Stopped,        // cancelled, revoked, a place asked back, the guard, the queue closed, idle
  SendFailed,     // a send to the destination failed
  ReceiveFailed,  // the host socket reported an error (a refused port, for one)
  Undelivered,    // a datagram could not go on towards the device
};
struct Ended {
  End end = End::Stopped;
  std::error_code error;  // of a failed send or receive
};

// One session to its end: what the queue holds goes to the destination, what the socket
// receives goes on towards the device, each within IDLE of the last; every datagram marks the
// places as used, and which way it went, so that a busy session is asked back after idle ones
// and a live two-way exchange never gives way to its device's new session or flow.
platform::runtime::Task<Ended> run(platform::runtime::AsyncFd socket, platform::runtime::mpsc::Receiver<Payload> queue,
                                   std::vector<fair_share::Permit> places, Path path);

}  // namespace udp_sessions
}  // namespace mesh_vpn::userspace_gateway
