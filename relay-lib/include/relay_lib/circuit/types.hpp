#pragma once
// The records of the circuit pool: the circuit identifier (the text of a random version-4
// UUID, kept inline so that copying an id or a lease never allocates), the shared set of
// identities a circuit is verified for, and the pooled circuit itself.

#include <array>
#include <compare>
#include <cstring>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/clock.hpp"
#include "relay_lib/dht/routing.hpp"
#include "relay_lib/pow/difficulty.hpp"
#include "relay_lib/routing/flow_net.hpp"

namespace relay_lib::circuit {

using dht::routing::Node;
using platform::Duration;
using platform::Instant;
using NodePath = std::vector<Node>;
// Round-trip latencies in whole microseconds.
__extension__ typedef unsigned __int128 LatencyMicros;

class CircuitId {
 public:
  static constexpr std::size_t TEXT_LEN = 36;

  // A fresh random version-4 UUID in hyphenated lower-case form.
  static CircuitId generate();
  // Any 36-character text names at most one pooled circuit; other lengths name none.
  static std::optional<CircuitId> from_text(std::string_view text);

  std::string_view view() const { return {text_.data(), TEXT_LEN}; }
  // The 36 bytes folded into one word, for hash tables of pooled circuits.
  std::size_t spread() const noexcept {
    std::uint64_t words[4];
    std::uint32_t last;
    static_assert(sizeof words + sizeof last == TEXT_LEN);
    std::memcpy(words, text_.data(), sizeof words);
    std::memcpy(&last, text_.data() + sizeof words, sizeof last);
    std::uint64_t folded = last;
    for (const std::uint64_t word : words) folded = (folded ^ word) * 0x9e3779b97f4a7c15ull;
    return static_cast<std::size_t>(folded ^ (folded >> 32));
  }
  std::string to_string() const { return std::string(view()); }

  friend bool operator==(const CircuitId& a, const CircuitId& b) { return a.text_ == b.text_; }
  // Byte order of the text.
  friend std::strong_ordering operator<=>(const CircuitId& a, const CircuitId& b) { return a.view() <=> b.view(); }

 private:
  CircuitId() = default;
  std::array<char, TEXT_LEN> text_{};
};

// Only ids drawn locally at random are ever stored (a peer's id is at most looked up), so
// folding the words of the text spreads them; no keyed hash is needed.
struct CircuitIdHash {
  std::size_t operator()(const CircuitId& id) const noexcept { return id.spread(); }
};

// A set of identity texts shared between the pool record and its readers.
class SharedIdentitySet {
 public:
  bool insert(std::string_view identity);
  bool contains(std::string_view identity) const;
  bool erase(std::string_view identity);
  void clear();
  bool empty() const;
  std::vector<std::string> snapshot() const;

 private:
  mutable std::shared_mutex lock_;
  routing::flow_net::IdentitySet identities_;
};

struct Circuit {
  // A new active circuit: never used, nothing emitted or verified yet.
  Circuit(const CircuitId& circuit_id, NodePath circuit_path, Instant created, std::uint64_t budget,
          std::uint32_t slot)
      : id(circuit_id), path(std::move(circuit_path)), created_at(created), block_budget(budget),
        hop_session_slot(slot) {}

  CircuitId id;
  NodePath path;  // [0] the owner, then the relays; the last is the terminal relay
  Instant created_at;
  std::optional<Instant> last_used;
  std::optional<std::uint64_t> retiring_since;  // maintenance tick that marked it for removal
  std::uint64_t emitted_blocks = 0;
  std::uint64_t confirmed_deliveries = 0;
  std::uint64_t block_budget = 0;
  std::uint32_t hop_session_slot = 0;
  std::shared_ptr<SharedIdentitySet> verified_targets = std::make_shared<SharedIdentitySet>();
  std::optional<LatencyMicros> latency_us;
  std::optional<pow::Difficulty> routed_difficulty;

  bool retiring() const { return retiring_since.has_value(); }
  bool verified() const { return !verified_targets->empty(); }
  std::string_view owner() const { return path.empty() ? std::string_view() : std::string_view(path.front().id); }
  std::string_view terminal() const { return path.empty() ? std::string_view() : std::string_view(path.back().id); }
  // The relay at path position 1, when the path has one.
  std::optional<std::string_view> first_relay() const {
    if (path.size() < 2) return std::nullopt;
    return std::string_view(path[1].id);
  }
};

// The identity texts of a path, in order.
std::vector<std::string> path_identities(const NodePath& path);

}  // namespace relay_lib::circuit
