#pragma once
// The stream cache: payloads of stream-tagged data kept per receiving identity, sending
// peer and stream alias, under fixed limits on identities, aliases and retained bytes.
//
// Each stream is a bounded first-in, first-out queue: when it holds its maximum number of
// payloads, a new one replaces the oldest. Every other limit refuses the new payload and
// leaves the cache as it was. Nothing takes payloads out: a payload stays until its stream
// drops it as the oldest, its identity is removed, or the cache is cleared.
//
// Memory is charged honestly: a push costs the payload's length, plus for a new alias its
// length + 40, plus 24 bytes for every ring slot the stream's queue grows by.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/bytes.hpp"

namespace korvane_client_lib::stream::cache {

enum class StreamCacheError : std::uint8_t {
  InvalidName = 0,
  RecipientNotRegistered = 1,
  IdentityCapacity = 2,
  AliasCapacity = 3,
  ByteCapacity = 4,
  AllocationFailed = 5,
  Unavailable = 6,
};

std::string_view to_string(StreamCacheError error);

// The limits of the cache; a push that would exceed one of the first seven fails.
struct StreamCacheLimits {
  std::uint64_t identities = 64;
  std::uint64_t total_aliases = 256;
  std::uint64_t aliases_per_identity = 64;
  std::uint64_t aliases_per_peer = 16;
  std::uint64_t total_bytes = 16'777'216;
  std::uint64_t bytes_per_identity = 8'388'608;
  std::uint64_t bytes_per_peer = 4'194'304;  // also the largest single payload
  std::uint64_t payloads_per_stream = 2'048;
};

// The alias an empty alias stands for.
inline constexpr std::string_view DEFAULT_ALIAS = "default";
// Longest identity, peer or alias text.
inline constexpr std::size_t MAX_NAME_BYTES = 255;
// Charged once per alias on top of its length, and per ring slot.
inline constexpr std::uint64_t ALIAS_OVERHEAD_BYTES = 40;
inline constexpr std::uint64_t SLOT_BYTES = 24;

struct StreamUsage {
  std::uint64_t aliases = 0;
  std::uint64_t bytes = 0;
  bool operator==(const StreamUsage&) const = default;
};

// What one stream holds now, for diagnostics and tests.
struct StreamContents {
  std::vector<std::vector<std::uint8_t>> payloads;  // oldest first
  std::uint64_t retained_bytes = 0;
  std::size_t ring_capacity = 0;
};

class StreamCache {
 public:
  StreamCache();
  StreamCache(const StreamCache&) = delete;
  StreamCache& operator=(const StreamCache&) = delete;
  ~StreamCache();

  static constexpr StreamCacheLimits LIMITS{};

  // Registering an identity that is already registered succeeds and changes nothing.
  std::expected<void, StreamCacheError> register_identity(std::string_view identity);
  void remove_identity(std::string_view identity);
  // An empty alias files the payload under "default".
  std::expected<void, StreamCacheError> push(std::string_view identity, std::string_view peer, std::string_view alias,
                                             platform::ByteView payload);
  void clear();

  // Read-only views of the accounting and of one stream.
  std::optional<StreamUsage> usage(std::string_view identity) const;
  StreamUsage totals() const;
  std::optional<std::uint64_t> peer_retained_bytes(std::string_view identity, std::string_view peer) const;
  std::optional<StreamContents> contents(std::string_view identity, std::string_view peer,
                                         std::string_view alias) const;

 private:
  struct State;

  std::unique_ptr<State> state_;
};

}  // namespace korvane_client_lib::stream::cache
