#pragma once
// The file-transfer engine's shared vocabulary: timings, errors, the peer set, the views
// the application reads, and the step every transfer handler returns to the engine task.

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "platform/clock.hpp"
#include "relay_lib/file_transfer/types.hpp"

namespace korvane_client_lib::file_transfer {

using platform::Duration;
using platform::Instant;
using relay_lib::file_transfer::TransferId;
using relay_lib::file_transfer::TransferStop;
namespace wire = relay_lib::file_transfer;

inline constexpr std::uint32_t CHUNK_BYTES = wire::CHUNK_BYTES;
// A reason byte that names no TransferStop; on a Verdict it means "committed".
inline constexpr std::uint8_t NO_REASON = 255;

// Stop reasons the engine gives.
namespace stop_reason {
inline constexpr std::uint8_t CANCELLED = 0;           // cancelled locally
inline constexpr std::uint8_t AT_CAPACITY = 1;         // the receiver holds too many offers
inline constexpr std::uint8_t RECEIVER_CANCELLED = 1;  // the receiver cancelled while receiving
inline constexpr std::uint8_t TOO_LARGE = 2;           // an offered file over the size limit
inline constexpr std::uint8_t PEER_LEFT = 2;           // the default reason of a peer-set change
inline constexpr std::uint8_t TIMED_OUT = 4;           // timed out, or out of retransmissions
inline constexpr std::uint8_t NOT_ACCEPTING = 4;       // offers are not being accepted
inline constexpr std::uint8_t SOURCE_FAILED = 5;       // the sender's file could not be read
inline constexpr std::uint8_t NOT_STORED = 6;          // storage failed, or decision or commit came too late
inline constexpr std::uint8_t DIGEST_MISMATCH = 7;     // also: an offer that cannot be decoded
inline constexpr std::uint8_t SHUTDOWN = 8;            // the engine stopped; an unsupported version
}  // namespace stop_reason

struct TransferTimings {
  Duration offer_ack_timeout = std::chrono::seconds(30);
  Duration decision_timeout = std::chrono::seconds(300);
  Duration commit_timeout = std::chrono::seconds(30);
  Duration idle_timeout = std::chrono::seconds(60);
  Duration initial_rto = std::chrono::seconds(2);
  Duration min_rto = std::chrono::seconds(1);
  Duration max_rto = std::chrono::seconds(20);
  Duration ack_delay = std::chrono::milliseconds(40);
  Duration tombstone_ttl = std::chrono::seconds(120);
  Duration publish_interval = std::chrono::milliseconds(250);

  // min_rto > 0, min_rto <= initial_rto <= max_rto, and none above 86,400 s.
  bool valid() const;
};

struct TransferError {
  enum class Kind : std::uint8_t {
    UnknownPeer,
    PeerBusy,
    Capacity,
    TooLarge,
    InvalidName,
    NotSeekable,
    UnknownTransfer,
    InvalidState,
    Stopped,
    InvalidTimings,
    Io,
  };
  Kind kind = Kind::Io;
  int io_errno = 0;  // for Io: the failed operation's error number

  friend bool operator==(const TransferError&, const TransferError&) = default;
};
// The fixed text; Io's is "file access failed: " and the system's text for the error.
std::string to_string(const TransferError& error);
// The variant's name; Io's is followed by the error's name in parentheses.
std::string debug_name(const TransferError& error);

// An immutable set of peer identity texts, shared.
class PeerSet {
 public:
  PeerSet() : peers_(std::make_shared<const Set>()) {}
  explicit PeerSet(std::set<std::string, std::less<>> peers)
      : peers_(std::make_shared<const Set>(std::move(peers))) {}
  template <class Range>
  static PeerSet from_iter(const Range& identities) {
    Set peers;
    for (const auto& identity : identities) peers.emplace(identity);
    return PeerSet(std::move(peers));
  }

  bool contains(std::string_view peer) const { return peers_->contains(peer); }
  std::size_t size() const { return peers_->size(); }

 private:
  using Set = std::set<std::string, std::less<>>;
  std::shared_ptr<const Set> peers_;
};

// The phase a view shows: 0 to 2 are final, 3 to 7 in progress.
enum class Phase : std::uint8_t {
  Completed = 0,
  Refused = 1,
  Failed = 2,
  Offering = 3,          // sender: the Offer is not yet acknowledged
  AwaitingDecision = 4,  // both: the receiver has the offer, undecided
  Transferring = 5,
  Verifying = 6,       // sender: Finish sent; receiver: every chunk written, digest under way
  AwaitingCommit = 7,  // receiver: verified, waiting for the application's commit
};

struct TransferView {
  std::string peer;
  std::string name;  // as offered, not yet made safe for local storage
  std::optional<std::string> media_type;
  TransferId id;
  std::uint64_t size = 0;
  std::uint64_t bytes = 0;  // acknowledged by the receiver (sending), written (receiving)
  std::uint64_t rate = 0;   // smoothed bytes per second; 0 once ended
  Phase phase = Phase::Offering;
  std::uint8_t reason = NO_REASON;  // the TransferStop of a refused or failed transfer
  bool incoming = false;

  bool active() const { return static_cast<std::uint8_t>(phase) > 2; }
  friend bool operator==(const TransferView&, const TransferView&) = default;
};

struct IncomingOfferView {
  std::string peer;
  std::string name;
  std::optional<std::string> media_type;
  TransferId id;
  std::uint64_t size = 0;
};

// How a transfer ends, and what its peer is told.
enum class Outcome : std::uint8_t { Completed = 0, Refused = 1, Failed = 2 };
enum class ReplyKind : std::uint8_t { Refuse, Stop, Verdict };
struct Reply {
  ReplyKind kind = ReplyKind::Stop;
  std::uint8_t reason = NO_REASON;  // NO_REASON only on a committed Verdict
  friend bool operator==(const Reply&, const Reply&) = default;
};
struct Ending {
  std::optional<Duration> repeat_interval;  // with a reply: repeat it twice more at this interval
  Outcome outcome = Outcome::Failed;
  std::uint8_t reason = NO_REASON;
  std::optional<Reply> reply;  // none when the peer ended the transfer itself
  friend bool operator==(const Ending&, const Ending&) = default;
};

// What a transfer handler asks of the engine task.
struct Step {
  enum class Kind : std::uint8_t { Continue, Progress, Changed, Verified, End };
  Kind kind = Kind::Continue;
  Ending ending;  // with End

  static Step continue_() { return {}; }
  static Step progress() { return {Kind::Progress, {}}; }
  static Step changed() { return {Kind::Changed, {}}; }
  static Step verified() { return {Kind::Verified, {}}; }
  static Step end(Ending ending) { return {Kind::End, std::move(ending)}; }
  // An end the transfer itself decides: a failure with a reply carrying the same reason.
  static Step fail(Duration repeat, std::uint8_t reason, ReplyKind reply) {
    return end({repeat, Outcome::Failed, reason, Reply{reply, reason}});
  }

  bool is(Kind other) const { return kind == other; }
  friend bool operator==(const Step&, const Step&) = default;
};

// The smoothed throughput of one transfer, sampled by the engine.
struct ProgressRecord {
  std::uint64_t bytes_done = 0;
  std::uint64_t bytes_at_sample = 0;
  std::uint64_t rate = 0;
  Instant sampled_at{};

  // A sample at `now`: the rate moves a quarter of the way to the bytes per second since
  // the last sample (the first sample sets it).
  void sample(Instant now);
};

}  // namespace korvane_client_lib::file_transfer
