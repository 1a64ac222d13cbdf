#pragma once
// The event trace of a run: every datagram sent, delivered or dropped and every timeout,
// folded into a digest (so two runs can be compared without storing them) and, when asked,
// kept in full for a readable diff.

#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "platform/bytes.hpp"
#include "platform/clock.hpp"
#include "veltra_proto/ecn_codepoint.hpp"

namespace quic_sim {

enum class TraceKind : std::uint8_t {
  Sent,  // a datagram entered the link (payload digested)
  Delivered,
  Lost,
  DroppedMtu,
  DroppedQueue,
  DroppedDown,
  Unroutable,  // no link leads from the sender to the destination address
  Timeout,  // a node's timer fired (from = to = the node)
};

std::string_view to_string(TraceKind kind);

inline constexpr std::size_t NO_NODE = std::numeric_limits<std::size_t>::max();

struct TraceEvent {
  platform::Instant at{};
  TraceKind kind = TraceKind::Sent;
  std::size_t from = NO_NODE;  // node indices
  std::size_t to = NO_NODE;
  std::size_t size = 0;
  std::optional<veltra_proto::EcnCodepoint> ecn;

  friend bool operator==(const TraceEvent&, const TraceEvent&) = default;
};

// "1000.000250000 deliver 0->1 1200 B CE"
std::string to_string(const TraceEvent& event);

class Trace {
 public:
  void record(const TraceEvent& event, platform::ByteView payload = {});

  // A 64-bit FNV-style digest of every event recorded so far.
  std::uint64_t digest() const { return digest_; }
  std::uint64_t count() const { return count_; }
  void keep_events(bool keep) { keep_ = keep; }
  const std::vector<TraceEvent>& events() const { return events_; }

 private:
  std::uint64_t digest_ = 0xcbf29ce484222325ULL;
  std::uint64_t count_ = 0;
  bool keep_ = false;
  std::vector<TraceEvent> events_;
};

}  // namespace quic_sim
