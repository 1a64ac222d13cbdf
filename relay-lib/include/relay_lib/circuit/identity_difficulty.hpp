#pragma once
// Per-identity relay difficulties: what each local identity adopted from each relay's
// bandwidth assignments, and the one difficulty per relay (its fallback) that identities
// without their own use and that the relay's circuits carry. The circuit manager owns
// one of these and reads it for first-hop policies.

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/concurrent_map.hpp"
#include "platform/seeded_hash.hpp"
#include "relay_lib/bandwidth/assignment.hpp"
#include "relay_lib/circuit/error.hpp"
#include "relay_lib/pow/difficulty.hpp"

namespace relay_lib::circuit::identity_difficulty {

// At most this many local identities keep a difficulty per relay.
inline constexpr std::size_t MAX_IDENTITIES_PER_RELAY = 64;
// The work quantum of the default difficulty: no message is large enough to pay more.
inline constexpr std::uint32_t DEFAULT_WORK_QUANTUM = 4'294'967'295u;

struct IdentityDifficulty {
  std::uint64_t generation = 0;       // of the adopted assignment; 0 for the default
  std::uint64_t view_generation = 0;  // of the relay connection view that adopted it
  std::uint32_t work_quantum = DEFAULT_WORK_QUANTUM;
  pow::Difficulty difficulty = pow::MINIMUM_EXPRESS_DIFFICULTY;

  bool operator==(const IdentityDifficulty&) const = default;
};

struct RelayDifficultyPolicy {
  std::uint32_t work_quantum = DEFAULT_WORK_QUANTUM;
  pow::Difficulty difficulty = pow::MINIMUM_EXPRESS_DIFFICULTY;

  bool operator==(const RelayDifficultyPolicy&) const = default;
};

struct AssignmentRejection {
  enum class Kind : std::uint8_t { Stale, Superseded, OutOfBounds, Unavailable };
  Kind kind;
  std::uint64_t received = 0;  // Stale
  std::uint64_t adopted = 0;   // Stale
  std::optional<bandwidth::BandwidthError> bounds;  // OutOfBounds
  std::string detail;                               // Unavailable

  static AssignmentRejection stale(std::uint64_t received, std::uint64_t adopted) {
    return {Kind::Stale, received, adopted, std::nullopt, {}};
  }
  static AssignmentRejection superseded() { return {Kind::Superseded, 0, 0, std::nullopt, {}}; }
  static AssignmentRejection out_of_bounds(bandwidth::BandwidthError error) {
    return {Kind::OutOfBounds, 0, 0, std::move(error), {}};
  }
  static AssignmentRejection unavailable(std::string text) { return {Kind::Unavailable, 0, 0, std::nullopt, std::move(text)}; }

  bool operator==(const AssignmentRejection&) const = default;
};

std::string to_string(const AssignmentRejection& rejection);

// Local identity -> its difficulty at one relay.
using IdentityMap = std::unordered_map<std::string, IdentityDifficulty, platform::SeededHash, std::equal_to<>>;

class RelayDifficulties {
 public:
  // Told the new difficulty of a relay, so that every pooled circuit whose first relay it
  // is can take it; called after every accepted fallback, outside all locks here.
  using FirstHopUpdate = std::function<void(std::string_view relay, const pow::Difficulty& difficulty)>;

  // At most max(max_circuits, 1) relays keep a fallback. The quality generation is the
  // owner's counter when one is given (the circuit manager shares its own), else one of
  // this component's.
  explicit RelayDifficulties(std::uint64_t max_circuits, FirstHopUpdate update_first_hops = {},
                             std::atomic<std::uint64_t>* quality_generation = nullptr);
  RelayDifficulties(const RelayDifficulties&) = delete;
  RelayDifficulties& operator=(const RelayDifficulties&) = delete;

  // A relay's assignment for one identity, from the identity's connection view.
  std::expected<void, AssignmentRejection> adopt_bandwidth_assignment(std::string_view relay, std::string_view identity,
                                                                      std::uint64_t view_generation,
                                                                      const bandwidth::BandwidthAssignment& assignment);
  // The identity falls back to the minimum express difficulty at the relay.
  std::expected<void, AssignmentRejection> adopt_default_relay_difficulty(std::string_view relay,
                                                                          std::string_view identity,
                                                                          std::uint64_t view_generation);
  // Drops the identity's difficulty if that view adopted it; true when the relay has no
  // identity difficulty left and its fallback was dropped.
  bool revoke_identity_relay_difficulty(std::string_view relay, std::string_view identity,
                                        std::uint64_t view_generation);
  std::expected<void, CircuitError> observe_relay_difficulty(std::string_view relay,
                                                             const pow::Difficulty& difficulty,
                                                             std::uint32_t work_quantum);

  // The identity's own difficulty at the relay, else the relay's fallback, else nothing.
  std::optional<RelayDifficultyPolicy> first_hop_policy(std::string_view relay, std::string_view identity) const;
  std::optional<IdentityDifficulty> identity_difficulty(std::string_view relay, std::string_view identity) const;
  std::optional<RelayDifficultyPolicy> relay_fallback(std::string_view relay) const;
  // Whether the relay has a fallback: the relays a local identity can use as first hop.
  bool has_relay_fallback(std::string_view relay) const;
  // The relays with a fallback, in no particular order.
  std::vector<std::string> relays_with_fallback() const;

  // Raised on every change of an identity difficulty or a relay fallback; route leases
  // record it to notice that their prices moved.
  std::uint64_t quality_generation() const { return quality_generation_->load(std::memory_order_acquire); }

 private:
  void bump_quality() { quality_generation_->fetch_add(1, std::memory_order_acq_rel); }
  void drop_fallback(std::string_view relay);

  platform::ConcurrentMap<std::string, IdentityMap, platform::SeededHash, std::equal_to<>> identity_difficulties_;
  mutable std::shared_mutex fallbacks_lock_;
  std::unordered_map<std::string, RelayDifficultyPolicy, platform::SeededHash, std::equal_to<>> relay_fallbacks_;
  std::atomic<std::uint64_t> own_quality_generation_{0};
  std::atomic<std::uint64_t>* quality_generation_;
  std::uint64_t max_relays_;
  FirstHopUpdate update_first_hops_;
};

}  // namespace relay_lib::circuit::identity_difficulty
