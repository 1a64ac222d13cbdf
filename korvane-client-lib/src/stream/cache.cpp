/*
 * Keeps the latest payloads of each stream in memory, nested by identity, peer and alias, within
 * limits on counts and bytes. A push copies the payload, prepares every allocation, checks the
 * peer's limits, charges the shared budget and only then changes the stream, so a refused push
 * leaves contents and counters as they were. When a stream holds its maximum number of payloads,
 * the oldest gives way; the byte limits evict nothing and refuse the push instead. Identities must
 * be registered before they can receive. Locks are taken in the order state mutex, map entry,
 * budget mutex, and no map entry is sought while the budget mutex is held.
 */
#include "korvane_client_lib/stream/cache.hpp"

#include <algorithm>
#include <mutex>
#include <new>
#include <unordered_map>

#include "platform/concurrent_map.hpp"
#include "platform/seeded_hash.hpp"

namespace korvane_client_lib::stream::cache {

std::string_view to_string(StreamCacheError error) {
  switch (error) {
    case StreamCacheError::InvalidName: return "Invalid stream identity or alias";
    case StreamCacheError::RecipientNotRegistered: return "Stream recipient is not registered";
    case StreamCacheError::IdentityCapacity: return "Stream identity capacity reached";
    case StreamCacheError::AliasCapacity: return "Stream alias capacity reached";
    case StreamCacheError::ByteCapacity: return "Stream retained byte capacity reached";
    case StreamCacheError::AllocationFailed: return "Stream allocation failed";
    case StreamCacheError::Unavailable: return "Stream state is unavailable";
  }
  return "Stream state is unavailable";
}

namespace stream_cache_detail {

using Payload = std::vector<std::uint8_t>;
constexpr StreamCacheLimits LIMITS{};

// A ring of payloads whose slot count doubles when it is full, up to the stream limit.
struct StreamQueue {
  // Empty until the first push; its size is the number of slots, not of payloads held.
  std::vector<Payload> ring;
  std::size_t head = 0;
  std::size_t count = 0;
  // Bytes charged for this stream: payloads, ring slots, and the alias name with its overhead.
  std::uint64_t retained = 0;

  std::size_t capacity() const { return ring.size(); }
  // Compares with the stream's payload limit, not the ring size. A ring with all slots taken may
  // still grow; a full queue may only evict.
  bool full() const { return count == LIMITS.payloads_per_stream; }
  const Payload& oldest() const { return ring[head]; }

  // Moves the payloads, oldest first, into `grown` (at least as large) and makes it the ring.
  void adopt(std::vector<Payload> grown) {
    // With 4 slots and head 2, the old slots 2, 3, 0, 1 land in 0, 1, 2, 3, so the order survives
    // and head can restart at 0.
    for (std::size_t i = 0; i < count; ++i) grown[i] = std::move(ring[(head + i) % ring.size()]);
    ring = std::move(grown);
    head = 0;
  }
  void drop_oldest() {
    // Assigning an empty payload frees the old one's memory now, not when the slot is next
    // written.
    ring[head] = Payload();
    head = (head + 1) % ring.size();
    --count;
  }
  void append(Payload payload) {
    // Needs a free slot: on a ring with none, this would overwrite the oldest payload, and on an
    // empty ring the modulo would divide by zero. The caller grows or evicts first.
    ring[(head + count) % ring.size()] = std::move(payload);
    ++count;
  }
};

using StreamMap = std::unordered_map<std::string, StreamQueue, platform::SeededHash, std::equal_to<>>;

struct PeerStreams {
  StreamMap streams;
  // Grows with each new alias and never shrinks, as aliases leave only together with their whole
  // peer.
  std::uint64_t alias_count = 0;
  std::uint64_t retained = 0;
};

// Each identity's peers get a few shards of their own: pushes from different peers of one
// identity do not wait for each other.
constexpr std::size_t PEER_SHARDS = 8;

struct IdentityStreams {
  platform::ConcurrentMap<std::string, PeerStreams, platform::SeededHash, std::equal_to<>> peers{PEER_SHARDS};
};

// base - evicted + cost, or nothing on underflow or overflow.
std::optional<std::uint64_t> net_bytes(std::uint64_t base, std::uint64_t evicted, std::uint64_t cost) {
  // For example, 100 held, 30 evicted and 50 added give 120; evicting 130 from 100 gives nothing
  // instead of wrapping round.
  if (base < evicted) return std::nullopt;
  const std::uint64_t kept = base - evicted;
  if (cost > UINT64_MAX - kept) return std::nullopt;
  return kept + cost;
}

bool valid_name(std::string_view text) { return !text.empty() && text.size() <= MAX_NAME_BYTES; }

// Everything a push needs that can fail to allocate, made before anything is charged.
struct PushPlan {
  Payload payload;
  // Payload bytes only: the slot of an evicted payload is reused and stays charged.
  std::uint64_t evicted = 0;
  std::uint64_t cost = 0;
  // Set only when the ring has to grow.
  std::optional<std::vector<Payload>> grown_ring;
  std::optional<StreamMap::node_type> new_alias;  // the alias with its empty queue
};

}  // namespace stream_cache_detail

using namespace stream_cache_detail;

struct StreamCache::State {
  platform::ConcurrentMap<std::string, std::shared_ptr<IdentityStreams>, platform::SeededHash, std::equal_to<>>
      identities;
  // Guards usage and totals, which change together so that the totals match the sum of the
  // records.
  std::mutex budget_mutex;
  std::unordered_map<std::string, StreamUsage, platform::SeededHash, std::equal_to<>> usage;  // budget
  StreamUsage totals;                                                                          // budget
  std::mutex state_mutex;  // serialises registration, removal and clearing

  std::expected<void, StreamCacheError> push_peer(const std::string& identity, PeerStreams& peer,
                                                  std::string_view alias, Payload payload);
  std::expected<void, StreamCacheError> charge(const std::string& identity, bool new_alias, std::uint64_t evicted,
                                               std::uint64_t cost);
};

StreamCache::StreamCache() : state_(std::make_unique<State>()) {}
StreamCache::~StreamCache() = default;

std::expected<void, StreamCacheError> StreamCache::register_identity(std::string_view identity) {
  if (!valid_name(identity)) return std::unexpected(StreamCacheError::InvalidName);
  std::lock_guard state_lock(state_->state_mutex);
  // Registering again succeeds and keeps the streams already held.
  if (state_->identities.contains(identity)) return {};
  auto streams = std::make_shared<IdentityStreams>();
  {
    std::lock_guard budget_lock(state_->budget_mutex);
    // Counted before the identity is looked up: a stale record still takes its place.
    if (state_->usage.size() >= LIMITS.identities) return std::unexpected(StreamCacheError::IdentityCapacity);
    // The budget record comes before the identity is visible; in the other order a push could find
    // the identity and then fail for want of a record.
    state_->usage.insert_or_assign(std::string(identity), StreamUsage{});
  }
  state_->identities.insert(std::string(identity), std::move(streams));
  return {};
}

void StreamCache::remove_identity(std::string_view identity) {
  std::lock_guard state_lock(state_->state_mutex);
  // Waits for the identity's pushes in progress: they hold its entry shared.
  std::optional<std::shared_ptr<IdentityStreams>> removed = state_->identities.erase(identity);
  if (!removed) return;
  {
    std::lock_guard budget_lock(state_->budget_mutex);
    if (auto usage = state_->usage.find(identity); usage != state_->usage.end()) {
      // The minimum keeps the unsigned totals from wrapping below zero.
      state_->totals.aliases -= std::min(state_->totals.aliases, usage->second.aliases);
      state_->totals.bytes -= std::min(state_->totals.bytes, usage->second.bytes);
      state_->usage.erase(usage);
    }
  }
  removed.reset();  // every retained payload of the identity goes here, outside the budget lock
}

void StreamCache::clear() {
  std::lock_guard state_lock(state_->state_mutex);
  state_->identities.clear();
  std::lock_guard budget_lock(state_->budget_mutex);
  state_->usage.clear();
  state_->totals = StreamUsage{};
}

std::expected<void, StreamCacheError> StreamCache::push(std::string_view identity, std::string_view peer,
                                                        std::string_view alias, platform::ByteView payload) {
  // The alias is checked for length only, since an empty one is allowed and means the default
  // alias.
  if (!valid_name(peer) || alias.size() > MAX_NAME_BYTES) return std::unexpected(StreamCacheError::InvalidName);
  if (alias.empty()) alias = DEFAULT_ALIAS;
  // Such a payload could not fit even with an empty peer, so it is refused before being copied.
  if (payload.size() > LIMITS.bytes_per_peer) return std::unexpected(StreamCacheError::ByteCapacity);

  // Copied before an entry is held, so a large copy does not hold up other pushes or a removal.
  Payload copy;
  try {
    copy.assign(payload.begin(), payload.end());  // exactly its length
  } catch (const std::bad_alloc&) {
    return std::unexpected(StreamCacheError::AllocationFailed);
  }

  // The identity's entry is held shared for the whole push, so its removal waits for it;
  // the peer's entry exclusively, so pushes to one peer are serialised. A new peer is kept
  // only when its first push succeeds.
  auto outcome = state_->identities.inspect(identity, [&](const std::shared_ptr<IdentityStreams>& streams) {
    return streams->peers.compute(std::string(peer), [&](std::optional<PeerStreams>& entry) {
      const bool fresh = !entry;
      if (fresh) entry.emplace();
      auto pushed = state_->push_peer(std::string(identity), *entry, alias, std::move(copy));
      // An emptied entry is not kept, so failed pushes from unknown peers leave no records behind.
      if (!pushed && fresh) entry.reset();
      return pushed;
    });
  });
  // An empty outcome means the identity was not found; a refusal by the push itself is inside the
  // outcome.
  if (!outcome) return std::unexpected(StreamCacheError::RecipientNotRegistered);
  return *outcome;
}

// Runs with the peer's entry held exclusively. The part up to the charge may fail and only
// prepares; the part after it only moves what was prepared.
std::expected<void, StreamCacheError> StreamCache::State::push_peer(const std::string& identity, PeerStreams& peer,
                                                                    std::string_view alias, Payload payload) {
  auto found = peer.streams.find(alias);
  const bool new_alias = found == peer.streams.end();
  if (new_alias && peer.alias_count >= LIMITS.aliases_per_peer) return std::unexpected(StreamCacheError::AliasCapacity);

  PushPlan plan;
  plan.payload = std::move(payload);
  StreamMap spare;  // holds the new alias's node until it is charged
  try {
    const StreamQueue* queue = nullptr;
    if (new_alias) {
      spare.try_emplace(std::string(alias));
      // The node is built in a map of its own and taken out, so inserting it later allocates no
      // node.
      plan.new_alias = spare.extract(spare.begin());
      // Makes room in the bucket table now, so the later insert does not have to rehash, which
      // could fail.
      peer.streams.reserve(peer.streams.size() + 1);
      queue = &plan.new_alias->mapped();
    } else {
      queue = &found->second;
    }
    if (queue->full()) {
      plan.evicted = queue->oldest().size();
    } else if (queue->count == queue->capacity()) {
      // Slots go 0, 1, 2, 4, 8 and so on, with the last step cut to the stream limit.
      const std::size_t grown = std::clamp<std::size_t>(queue->capacity() * 2, 1, LIMITS.payloads_per_stream);
      plan.grown_ring.emplace(grown);
      // Only the added slots are charged: growing from 4 to 8 costs 4 times SLOT_BYTES.
      plan.cost += SLOT_BYTES * (grown - queue->capacity());
    }
  } catch (const std::bad_alloc&) {
    return std::unexpected(StreamCacheError::AllocationFailed);
  }
  if (new_alias) plan.cost += alias.size() + ALIAS_OVERHEAD_BYTES;
  const auto cost = net_bytes(plan.cost, 0, plan.payload.size());
  if (!cost) return std::unexpected(StreamCacheError::ByteCapacity);
  plan.cost = *cost;

  // The peer's limit is checked before the charge, because a refusal after it would leave bytes on
  // the budget that no stream holds.
  const auto peer_bytes = net_bytes(peer.retained, plan.evicted, plan.cost);
  if (!peer_bytes || *peer_bytes > LIMITS.bytes_per_peer) return std::unexpected(StreamCacheError::ByteCapacity);
  if (auto charged = charge(identity, new_alias, plan.evicted, plan.cost); !charged) return charged;

  // Charged: from here on nothing can fail.
  peer.retained = *peer_bytes;
  StreamQueue* queue = nullptr;
  if (new_alias) {
    ++peer.alias_count;
    queue = &peer.streams.insert(std::move(*plan.new_alias)).position->second;
  } else {
    queue = &found->second;
  }
  // Growing comes first, so that the append finds a free slot. Growing and evicting exclude each
  // other: a ring grows only below the stream limit.
  if (plan.grown_ring) queue->adopt(std::move(*plan.grown_ring));
  if (queue->full()) queue->drop_oldest();
  queue->append(std::move(plan.payload));
  // In a full stream charged with 1000 bytes, replacing a 40-byte payload with one of 25 leaves
  // 985.
  queue->retained = queue->retained - plan.evicted + plan.cost;
  return {};
}

// Checks the identity's and the overall limits under one lock and writes both counters only when
// all four pass, so a refusal changes neither. The limits are inclusive: a total exactly at the
// limit is accepted.
std::expected<void, StreamCacheError> StreamCache::State::charge(const std::string& identity, bool new_alias,
                                                                 std::uint64_t evicted, std::uint64_t cost) {
  std::lock_guard budget_lock(budget_mutex);
  auto found = usage.find(identity);
  // An identity without a budget record counts as unregistered, even if its streams were found.
  if (found == usage.end()) return std::unexpected(StreamCacheError::RecipientNotRegistered);
  StreamUsage& mine = found->second;
  const std::uint64_t added_alias = new_alias ? 1 : 0;
  const auto identity_aliases = net_bytes(mine.aliases, 0, added_alias);
  if (!identity_aliases || *identity_aliases > LIMITS.aliases_per_identity) {
    return std::unexpected(StreamCacheError::AliasCapacity);
  }
  // Evicted bytes are taken off first, so a full stream can go on replacing payloads of equal size
  // when the budget is used up.
  const auto identity_bytes = net_bytes(mine.bytes, evicted, cost);
  if (!identity_bytes || *identity_bytes > LIMITS.bytes_per_identity) {
    return std::unexpected(StreamCacheError::ByteCapacity);
  }
  const auto total_aliases = net_bytes(totals.aliases, 0, added_alias);
  if (!total_aliases || *total_aliases > LIMITS.total_aliases) return std::unexpected(StreamCacheError::AliasCapacity);
  const auto total_bytes = net_bytes(totals.bytes, evicted, cost);
  if (!total_bytes || *total_bytes > LIMITS.total_bytes) return std::unexpected(StreamCacheError::ByteCapacity);
  mine = StreamUsage{*identity_aliases, *identity_bytes};
  totals = StreamUsage{*total_aliases, *total_bytes};
  return {};
}

std::optional<StreamUsage> StreamCache::usage(std::string_view identity) const {
  std::lock_guard budget_lock(state_->budget_mutex);
  auto found = state_->usage.find(identity);
  if (found == state_->usage.end()) return std::nullopt;
  return found->second;
}

StreamUsage StreamCache::totals() const {
  std::lock_guard budget_lock(state_->budget_mutex);
  return state_->totals;
}

// Empty when the identity or the peer is unknown; the two cases look the same to the caller.
std::optional<std::uint64_t> StreamCache::peer_retained_bytes(std::string_view identity, std::string_view peer) const {
  std::optional<std::uint64_t> retained;
  state_->identities.inspect(identity, [&](const std::shared_ptr<IdentityStreams>& streams) {
    streams->peers.inspect(peer, [&](const PeerStreams& found) { retained = found.retained; });
  });
  return retained;
}

// Copies the payloads, oldest first, while the entries are held, so the result stays valid after
// later pushes or a removal. The result is empty when the identity, peer or alias is not found.
std::optional<StreamContents> StreamCache::contents(std::string_view identity, std::string_view peer,
                                                    std::string_view alias) const {
  if (alias.empty()) alias = DEFAULT_ALIAS;
  std::optional<StreamContents> out;
  state_->identities.inspect(identity, [&](const std::shared_ptr<IdentityStreams>& streams) {
    streams->peers.inspect(peer, [&](const PeerStreams& found) {
      auto stream = found.streams.find(alias);
      if (stream == found.streams.end()) return;
      const StreamQueue& queue = stream->second;
      out.emplace();
      out->retained_bytes = queue.retained;
      out->ring_capacity = queue.capacity();
      for (std::size_t i = 0; i < queue.count; ++i) out->payloads.push_back(queue.ring[(queue.head + i) % queue.capacity()]);
    });
  });
  return out;
}

}  // namespace korvane_client_lib::stream::cache
