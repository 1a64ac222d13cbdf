// The queue state's operations: admission with eviction, head removal, deactivation, the
// deficit round robin's service order, restoring set-aside buckets, close, and the
// invariant walk the tests run after every operation.

#include <limits>
#include <string>

#include "service/sender/queue.hpp"

namespace mesh_vpn::service::sender {

namespace queue_state_detail {

// Pins the counter at the largest 64-bit value instead of wrapping: the test subtracts `amount`
// from the maximum, so the comparison itself cannot overflow. With 3 left before the maximum,
// adding 5 stores the maximum.
void saturating_add(std::uint64_t& counter, std::uint64_t amount) {
  counter = counter > std::numeric_limits<std::uint64_t>::max() - amount ? std::numeric_limits<std::uint64_t>::max()
                                                                         : counter + amount;
}

}  // namespace queue_state_detail

using queue_state_detail::saturating_add;

// The byte bound is one full-size packet per slot, so an mtu of 1400 gives 1400 * 512 = 716800
// bytes. Slots and bytes are limited separately, and enqueue() evicts when either would be
// exceeded.
QueueState::QueueState(std::uint16_t mtu)
    : mtu_(mtu), byte_limit_(std::uint64_t{mtu} * SLOT_COUNT), slots_(SLOT_COUNT), buckets_(BUCKET_COUNT) {
  bucket_entry_.fill(NO_INDEX);
}

// Compares the stored hash first and the whole key only when it matches, so two flows with
// colliding hashes still resolve to different buckets.
Index QueueState::flow_bucket(const FlowKey& key) const {
  const std::uint64_t hash = flow_hash_(key);
  return flows_.find(hash, [&](Index at) { return buckets_[at].key_hash == hash && *buckets_[at].key == key; });
}

// Puts the bucket at the tail of list `number` of the target `entry`, taking it out of its present
// target list first. bucket_entry_ is trusted only while the bucket is linked, which is why an
// unlinked bucket counts as having no previous entry.
void QueueState::link_target(Index entry, Index bucket, std::uint8_t number) {
  // Moving within one target's lists must not free the entry on the way.
  const Index previous = targets_links_.linked(bucket) ? bucket_entry_[bucket] : NO_INDEX;
  if (previous != NO_INDEX) {
    targets_links_.unlink(targets_[previous].lists[class_of(bucket)][targets_links_.list_of(bucket)], bucket);
  }
  targets_links_.append(targets_[entry].lists[class_of(bucket)][number], bucket, number);
  bucket_entry_[bucket] = entry;
  // Runs after the append, and only for a different entry, because release_if_unused() frees an
  // entry whose lists are empty and whose flags are clear.
  if (previous != NO_INDEX && previous != entry) targets_.release_if_unused(previous);
}

// The entry index is saved before bucket_entry_ is cleared, and the release comes last: the target
// entry may go only once this bucket has left its list.
void QueueState::unlink_target(Index bucket) {
  if (!targets_links_.linked(bucket)) return;
  const Index entry = bucket_entry_[bucket];
  targets_links_.unlink(targets_[entry].lists[class_of(bucket)][targets_links_.list_of(bucket)], bucket);
  bucket_entry_[bucket] = NO_INDEX;
  targets_.release_if_unused(entry);
}

// Admits one packet and returns how many packets were dropped for it, counting the packet itself
// when it is refused. `wake` becomes true only when the class goes from no ready bucket to at
// least one, so a burst into a class that already has work raises a single notification.
std::uint64_t QueueState::enqueue(OutboundPacket packet, bool& wake) {
  wake = false;
  const unsigned cls = packet.dns ? 1 : 0;
  // Taken before any eviction: if making room empties the only ready bucket and this packet then
  // refills it, the count ends where it began and no wake is raised.
  const std::uint64_t ready_before = ready_[cls];
  if (closed_) {
    saturating_add(counters_.cancelled_packets, 1);
    return 1;
  }
  const std::uint64_t length = packet.data.size();
  if (length > mtu_) {
    saturating_add(counters_.overlimit_drops, 1);
    return 1;
  }

  FlowKey key{.target = packet.target,
              .session = packet.authorization ? std::optional(packet.authorization->admission().session_id)
                                              : std::nullopt,
              .flow = packet.flow,
              .dns = packet.dns};
  const std::uint64_t hash = flow_hash_(key);
  // NO_INDEX means the flow has no bucket yet. The result stays valid through the eviction loop,
  // because eviction may empty and vacate a bucket but leaves its key and its entry in flows_.
  const Index own = flows_.find(hash, [&](Index at) { return buckets_[at].key_hash == hash && *buckets_[at].key == key; });

  std::uint64_t dropped = 0;
  // Earlier evictions are not undone on refusal, so the result is those drops plus the arriving
  // packet.
  const auto refuse = [&] {
    saturating_add(counters_.overlimit_drops, 1);
    return dropped + 1;
  };
  // Selected packets count against the byte bound although they have left their buckets. Evicting
  // queued packets cannot free that part, so the loop also has to end by refusal when nothing is
  // left to evict.
  while (free_slots_.empty() ||
         counters_.queued_bytes + counters_.selected_bytes + length > byte_limit_) {
    Index victim = NO_INDEX;
    if (own != NO_INDEX) {
      // The flow's own bucket pays if this packet would make it the heaviest. With 3000 bytes of
      // its own, a 1200-byte packet and a top of 4000, 4200 > 4000 and the flow drops its own
      // oldest packets; with a top of 5000 the other bucket pays.
      victim = heaviest_.empty() || buckets_[own].bytes + length > heaviest_.top_bytes() ? own : heaviest_.top();
    } else {
      // A flow without a bucket is refused when even the heaviest bucket holds less than this
      // packet; equal sizes still evict.
      if (heaviest_.empty() || heaviest_.top_bytes() < length) return refuse();
      victim = heaviest_.top();
    }
    // Drops about half of the victim in one go, counting the arriving packet when the victim is
    // its own bucket, with at least 1 and at most MAX_EVICTION. An own bucket of 9 packets gives
    // (9 + 1) / 2 = 5; another flow's bucket with 1 packet gives 0, raised to 1.
    const std::uint64_t share = (buckets_[victim].packets + (victim == own ? 1 : 0)) / 2;
    const std::uint64_t count = share < 1 ? 1 : (share > MAX_EVICTION ? MAX_EVICTION : share);
    for (std::uint64_t i = 0; i < count; ++i) {
      // Reached with an empty victim only when the flow's own bucket was already empty on entry to
      // the round, since the share of a non-empty bucket never exceeds its packet count.
      if (buckets_[victim].packets == 0) return refuse();
      auto [slot, evicted] = remove_head(victim);
      free_slot(slot);
      saturating_add(counters_.overlimit_drops, 1);
      ++dropped;
      // remove_head() has just marked the bucket idle; deactivate() clears that before the bucket
      // becomes vacant, as a bucket must not be in both sets.
      if (buckets_[victim].packets == 0) {
        deactivate(victim);
        vacant_[class_of(victim)].insert(victim);
      }
    }
  }

  const Index slot = free_slots_.pop();
  Index at = own;
  if (at != NO_INDEX) {
    // An existing but empty bucket may sit in either set, depending on whether it was already
    // deactivated. It has to leave both before it holds a packet, or vacant_bucket() could hand it
    // to another flow.
    if (buckets_[at].packets == 0) {
      vacant_[cls].erase(at);
      idle_[cls].erase(at);
    }
  } else {
    at = vacant_bucket(cls);
    if (at == NO_INDEX) {
      // The slot was popped before a bucket was found, so it goes back on the stack here;
      // otherwise it would be lost for good.
      free_slot(slot);
      return refuse();
    }
    Bucket& taken = buckets_[at];
    // Vacant and idle buckets keep the key of their last flow. That mapping is erased while the
    // old hash is still in place, before the new key overwrites it.
    if (taken.key) {
      flows_.erase(taken.key_hash, at, [this](Index other) { return buckets_[other].key_hash; });
    }
    taken.head = NO_INDEX;
    taken.tail = NO_INDEX;
    taken.codel = codel::CoDel{};
    taken.packets = 0;
    taken.bytes = 0;
    taken.deficit = 0;
    taken.key = std::move(key);
    taken.key_hash = hash;
    flows_.insert(hash, at);
  }

  Bucket& bucket = buckets_[at];
  // Copied now because the packet is moved into its slot before the target is needed again.
  const Target target = packet.target;
  slots_[slot].next = NO_INDEX;
  slots_[slot].packet.emplace(std::move(packet));
  if (bucket.tail == NO_INDEX) {
    bucket.head = slot;
  } else {
    slots_[bucket.tail].next = slot;
  }
  bucket.tail = slot;
  ++bucket.packets;
  bucket.bytes += length;
  heaviest_.set(at, bucket.bytes);

  // A bucket not linked to a target starts afresh on the new-flow list with one mtu of deficit. A
  // bucket that is still linked keeps its list and its deficit, even if it had run empty.
  if (!targets_links_.linked(at)) {
    const Index entry = targets_.find_or_insert(target);
    link_target(entry, at, 0);
    // While the target is busy for this class the bucket stays on the target's list only, and
    // `waiting` tells restore() to bring it into service later.
    if (targets_[entry].busy[cls]) {
      targets_[entry].waiting[cls] = true;
    } else {
      active_.move_to(at, 0);
    }
    bucket.deficit = static_cast<std::int64_t>(mtu_);
    ++counters_.active_buckets;
  }
  // A count of 1 means the bucket was empty before this packet. Buckets set aside for a busy
  // target are not counted as ready; restore() counts them when they return.
  if (bucket.packets == 1 && active_.contains(at)) ++ready_[cls];

  ++class_packets_[cls];
  ++counters_.queued_packets;
  counters_.queued_bytes += length;
  counters_.peak_packets = std::max(counters_.peak_packets, counters_.queued_packets + counters_.selected_packets);
  counters_.peak_bytes = std::max(counters_.peak_bytes, counters_.queued_bytes + counters_.selected_bytes);
  counters_.peak_active_buckets = std::max(counters_.peak_active_buckets, counters_.active_buckets);
  if (ready_before == 0 && ready_[cls] > 0) {
    saturating_add(counters_.notifications, 1);
    wake = true;
  }
  return dropped;
}

// Unchains the oldest packet and settles the heap, the queued counters and the class counts. The
// slot is returned still taken: the caller either frees it or keeps it for a selected packet. The
// bucket must hold a packet.
std::pair<Index, OutboundPacket> QueueState::remove_head(Index at) {
  Bucket& bucket = buckets_[at];
  const Index slot = bucket.head;
  OutboundPacket packet = std::move(*slots_[slot].packet);
  slots_[slot].packet.reset();
  bucket.head = slots_[slot].next;
  slots_[slot].next = NO_INDEX;
  if (bucket.head == NO_INDEX) bucket.tail = NO_INDEX;
  const std::uint64_t length = packet.data.size();
  const unsigned cls = class_of(at);
  --bucket.packets;
  bucket.bytes -= length;
  heaviest_.set(at, bucket.bytes);
  --counters_.queued_packets;
  counters_.queued_bytes -= length;
  --class_packets_[cls];
  if (bucket.packets == 0) {
    // The emptied bucket stays on its service and target lists but becomes idle, so
    // vacant_bucket() may reclaim it if no vacant one is left.
    idle_[cls].insert(at);
    if (active_.contains(at)) --ready_[cls];
    bucket.codel.on_empty();
  }
  return {slot, std::move(packet)};
}

// Takes the head for sending and moves its bytes from queued to selected, so the total held
// against the byte bound stays the same. The slot is not freed here.
std::pair<Index, OutboundPacket> QueueState::select_head(Index at, platform::Instant now) {
  auto taken = remove_head(at);
  const std::uint64_t length = taken.second.data.size();
  // May go below zero: a deficit of 400 still allows a 1000-byte packet and leaves -600, which
  // serve() makes good with a later mtu before the bucket sends again.
  buckets_[at].deficit -= static_cast<std::int64_t>(length);
  ++counters_.selected_packets;
  counters_.selected_bytes += length;
  counters_.peak_selected_packets = std::max(counters_.peak_selected_packets, counters_.selected_packets);
  counters_.queue_residence.record(now > taken.second.enqueued_at ? now - taken.second.enqueued_at
                                                                  : platform::Duration::zero());
  return taken;
}

// Takes the bucket out of the idle set and both list structures but does not mark it vacant; that
// is left to the caller, since vacant_bucket() reuses it at once.
void QueueState::deactivate(Index at) {
  idle_[class_of(at)].erase(at);
  if (!targets_links_.linked(at)) return;
  active_.remove(at);
  unlink_target(at);
  --counters_.active_buckets;
}

// Prefers a bucket outside all lists, then takes an idle one away from its flow. The result is in
// neither set, and NO_INDEX means every bucket of the class holds packets.
Index QueueState::vacant_bucket(unsigned cls) {
  Index at = vacant_[cls].lowest();
  if (at != NO_INDEX) {
    vacant_[cls].erase(at);
    return at;
  }
  at = idle_[cls].lowest();
  if (at != NO_INDEX) deactivate(at);
  return at;
}

// Picks the next bucket to send from, new flows before old ones, and returns it without removing a
// packet. Each pass that returns nothing refills, moves, deactivates or sets aside the head, then
// starts again from the list heads.
Index QueueState::serve(unsigned cls) {
  for (;;) {
    Index at = active_.head(cls, 0);
    if (at == NO_INDEX) at = active_.head(cls, 1);
    if (at == NO_INDEX) return NO_INDEX;
    Bucket& bucket = buckets_[at];
    const Index entry = bucket_entry_[at];
    // A spent bucket earns one mtu and goes to the tail of the old flows. With an mtu of 1400,
    // -600 becomes 800, and the bucket can send on its next turn.
    if (bucket.deficit <= 0) {
      bucket.deficit += static_cast<std::int64_t>(mtu_);
      active_.move_to(at, 1);
      link_target(entry, at, 1);
      continue;
    }
    if (bucket.packets == 0) {
      bucket.codel.on_empty();
      // An empty new bucket first makes a pass through the old list. Deactivating it at once would
      // let a flow that sends single packets rejoin the new list each time and keep the old flows
      // waiting.
      if (active_.list_of(at) == 0) {
        active_.move_to(at, 1);
        link_target(entry, at, 1);
      } else {
        deactivate(at);
        vacant_[cls].insert(at);
      }
      continue;
    }
    // The bucket leaves only the service lists. It stays on the target's own list, where restore()
    // finds it, and its ready count is given back because it cannot be served meanwhile.
    if (targets_[entry].busy[cls]) {
      targets_[entry].waiting[cls] = true;
      --ready_[cls];
      active_.remove(at);
      continue;
    }
    return at;
  }
}

// Brings a target's set-aside buckets back into service for one class, each on the list number it
// had. They join at the tail in the target's order, and buckets of this target that were still in
// service move to the tail too.
void QueueState::restore(Index entry, unsigned cls) {
  TargetEntry& target = targets_[entry];
  if (!target.waiting[cls]) return;
  target.waiting[cls] = false;
  for (std::uint8_t number = 0; number < 2; ++number) {
    // Following targets_links_ is sound while buckets move, since active_ has links of its own and
    // move_to() changes only those.
    for (Index at = target.lists[cls][number].head; at != NO_INDEX; at = targets_links_.next(at)) {
      const bool was_active = active_.contains(at);
      active_.move_to(at, number);
      if (!was_active && buckets_[at].packets > 0) ++ready_[cls];
    }
  }
}

// Drops the queued packets and takes every active bucket out of service. Selected packets are left
// alone, and their counters stay as they are.
std::uint64_t QueueState::close() {
  closed_ = true;
  // Read before the loop, because remove_head() counts queued_packets down.
  const std::uint64_t dropped = counters_.queued_packets;
  while (!heaviest_.empty()) {
    auto [slot, packet] = remove_head(heaviest_.top());
    free_slot(slot);
  }
  // Walks the target links rather than the service lists, so buckets set aside for busy targets
  // are covered as well.
  for (Index at = 0; at < BUCKET_COUNT; ++at) {
    if (!targets_links_.linked(at)) continue;
    active_.remove(at);
    unlink_target(at);
    idle_[class_of(at)].erase(at);
    vacant_[class_of(at)].insert(at);
    --counters_.active_buckets;
  }
  saturating_add(counters_.cancelled_packets, dropped);
  return dropped;
}

// Recomputes the counts from the chains and compares them with the stored ones. Returns the first
// broken rule as text, or an empty string when all hold.
std::string QueueState::invariant_violation() const {
  const auto bucket_text = [](Index at) { return " (bucket " + std::to_string(at) + ")"; };
  std::uint64_t packets = 0;
  std::uint64_t bytes = 0;
  std::array<std::uint64_t, CLASS_COUNT> per_class{};
  std::array<std::uint64_t, CLASS_COUNT> ready{};
  std::uint64_t active_count = 0;
  // Shared by the bucket chains and the free stack, so a slot that appears twice in either, or
  // once in both, is caught.
  std::vector<int> slot_owner(SLOT_COUNT, 0);
  for (Index at = 0; at < BUCKET_COUNT; ++at) {
    const Bucket& bucket = buckets_[at];
    const unsigned cls = class_of(at);
    std::uint64_t chain_packets = 0;
    std::uint64_t chain_bytes = 0;
    Index last = NO_INDEX;
    for (Index slot = bucket.head; slot != NO_INDEX; slot = slots_[slot].next) {
      if (slot_owner[slot]++ != 0 || !slots_[slot].packet) return "slot chained twice or empty" + bucket_text(at);
      const OutboundPacket& packet = *slots_[slot].packet;
      if ((packet.dns ? 1u : 0u) != cls) return "packet in a bucket of the other class" + bucket_text(at);
      if (!bucket.key || !same_target(packet.target, bucket.key->target)) return "packet of another flow" + bucket_text(at);
      ++chain_packets;
      chain_bytes += packet.data.size();
      last = slot;
      if (chain_packets > SLOT_COUNT) return "slot chain loops" + bucket_text(at);
    }
    if (last != bucket.tail) return "tail is not the chain's end" + bucket_text(at);
    if (chain_packets != bucket.packets || chain_bytes != bucket.bytes) return "bucket counts differ from its chain" + bucket_text(at);
    packets += chain_packets;
    bytes += chain_bytes;
    per_class[cls] += chain_packets;

    const bool linked = targets_links_.linked(at);
    const bool in_active = active_.contains(at);
    if (in_active && !linked) return "served bucket is not active" + bucket_text(at);
    if (in_active && active_.list_of(at) != targets_links_.list_of(at)) return "list numbers differ" + bucket_text(at);
    if (linked) {
      ++active_count;
      const Index entry = bucket_entry_[at];
      if (entry == NO_INDEX || !targets_.in_use(entry) || !bucket.key ||
          !same_target(targets_[entry].text, bucket.key->target)) {
        return "active bucket under a foreign target" + bucket_text(at);
      }
      if (!in_active && !targets_[entry].busy[cls]) return "bucket set aside for a target that is not busy" + bucket_text(at);
      if (!in_active && !targets_[entry].waiting[cls]) return "set-aside bucket of a target not waiting" + bucket_text(at);
    }
    if (in_active && bucket.packets > 0) ++ready[cls];
    const bool vacant = vacant_[cls].contains(at);
    const bool idle = idle_[cls].contains(at);
    if (vacant && (linked || bucket.packets > 0)) return "vacant bucket is active or holds packets" + bucket_text(at);
    if (idle && (bucket.packets > 0 || !bucket.key || vacant)) return "idle bucket holds packets or no flow" + bucket_text(at);
    // Every bucket is in one of three states: linked to a target, vacant, or keyed, empty and
    // idle.
    if (!linked && !vacant && !(bucket.key && bucket.packets == 0 && idle)) return "inactive bucket neither vacant nor idle" + bucket_text(at);
    if (linked && bucket.packets == 0 && !idle) return "empty active bucket is not idle" + bucket_text(at);
    if ((heaviest_.position(at) != NO_INDEX) != (bucket.bytes > 0)) return "heap membership differs from bytes" + bucket_text(at);
    if (bucket.key && flow_bucket(*bucket.key) != at) return "flow key does not map to its bucket" + bucket_text(at);
  }
  if (packets != counters_.queued_packets || bytes != counters_.queued_bytes) return "queued counters differ from the buckets";
  if (per_class != class_packets_) return "class packets differ from the buckets";
  if (ready != ready_) return "ready counts differ from the served buckets";
  if (active_count != counters_.active_buckets) return "active bucket count differs";
  std::uint64_t free_count = 0;
  for (std::size_t i = 0; i < free_slots_.size(); ++i) {
    const Index slot = free_slots_.at(i);
    if (slot_owner[slot]++ != 0 || slots_[slot].packet) return "free slot is also in use";
    ++free_count;
  }
  // Selected packets still occupy their slots: 500 queued, 8 selected and 4 free make up the 512.
  if (packets + free_count + counters_.selected_packets != SLOT_COUNT) return "slots lost or counted twice";
  if (counters_.queued_bytes + counters_.selected_bytes > byte_limit_) return "byte bound exceeded";
  for (std::size_t i = 0; i < heaviest_.size(); ++i) {
    const auto [entry_bytes, at] = heaviest_.entry(i);
    if (heaviest_.position(at) != i || entry_bytes != buckets_[at].bytes) return "heap entry out of place";
    // Entries compare by bytes and then by index, the same order Heaviest uses, with the parent of
    // entry i at (i - 1) / 2.
    if (i > 0 && heaviest_.entry((i - 1) / 2) < heaviest_.entry(i)) return "heap order broken";
  }
  std::array<std::uint64_t, CLASS_COUNT> in_flight_targets{};
  for (Index entry = 0; entry < TargetTable::CAPACITY; ++entry) {
    if (!targets_.in_use(entry)) continue;
    const TargetEntry& target = targets_[entry];
    if (target.lists_empty() && !target.flagged()) return "target entry kept without buckets or batches";
    if (targets_.find(target.text) != entry) return "target entry not found by its text";
    for (unsigned cls = 0; cls < CLASS_COUNT; ++cls) {
      if (target.waiting[cls] && !target.busy[cls]) return "waiting target is not busy";
      if (target.busy[cls]) ++in_flight_targets[cls];
    }
  }
  if (in_flight_targets != busy_count_) return "busy target count differs";
  for (unsigned cls = 0; cls < CLASS_COUNT; ++cls) {
    // Each busy target must account for at least one packet in flight.
    if (in_flight_[cls] < busy_count_[cls]) return "a busy target without packets in flight";
  }
  if (in_flight_[0] + in_flight_[1] != counters_.selected_packets) return "in-flight packets differ from selected";
  return {};
}

void ResidenceSnapshot::record(platform::Duration duration) {
  const std::uint64_t nanoseconds_value =
      duration.count() < 0 ? 0 : static_cast<std::uint64_t>(duration.count());
  saturating_add(count, 1);
  saturating_add(nanoseconds, nanoseconds_value);
  max_nanoseconds = std::max(max_nanoseconds, nanoseconds_value);
  // The histogram index is the bit width of the value: 0 falls in 0, 1 in 1, and 1000 in 10, which
  // covers 512 to 1023.
  const auto bucket = static_cast<std::size_t>(std::bit_width(nanoseconds_value));
  saturating_add(logarithmic_nanoseconds[bucket], 1);
}

std::string ResidenceSnapshot::to_string() const {
  std::string text = "ResidenceSnapshot { count: " + std::to_string(count) +
                     ", nanoseconds: " + std::to_string(nanoseconds) +
                     ", max_nanoseconds: " + std::to_string(max_nanoseconds) + ", logarithmic_nanoseconds: [";
  for (std::size_t i = 0; i < logarithmic_nanoseconds.size(); ++i) {
    if (i > 0) text += ", ";
    text += std::to_string(logarithmic_nanoseconds[i]);
  }
  return text + "] }";
}

std::string QueueSnapshot::to_string() const {
  const std::pair<const char*, std::uint64_t> counters[] = {
      {"queued_packets", queued_packets},       {"queued_bytes", queued_bytes},
      {"selected_packets", selected_packets},   {"selected_bytes", selected_bytes},
      {"active_buckets", active_buckets},       {"peak_packets", peak_packets},
      {"peak_bytes", peak_bytes},               {"peak_active_buckets", peak_active_buckets},
      {"peak_selected_packets", peak_selected_packets}, {"overlimit_drops", overlimit_drops},
      {"codel_drops", codel_drops},             {"ecn_marks", ecn_marks},
      {"selected_drops", selected_drops},       {"cancelled_packets", cancelled_packets},
      {"notifications", notifications},         {"batches", batches},
  };
  std::string text = "QueueSnapshot { ";
  for (const auto& [name, value] : counters) text += std::string(name) + ": " + std::to_string(value) + ", ";
  return text + "queue_residence: " + queue_residence.to_string() +
         ", selected_residence: " + selected_residence.to_string() +
         ", offer_to_completion: " + offer_to_completion.to_string() + " }";
}

}  // namespace mesh_vpn::service::sender
