#pragma once
// The outbound flow queue between the outbound pump and the two batch senders: a fair queue
// in the manner of FQ-CoDel (RFC 8290). Every flow has a bucket of its own, buckets are
// served by deficit round robin over new and old lists per traffic class, the queue is
// bounded in packets and bytes with overflow taken from the heaviest bucket, and every
// bucket runs CoDel at dequeue. A target has at most one unretired batch per class in
// flight; its buckets of that class are set aside until that batch is retired.
//
// Class 1 is DNS (UDP to or from port 53, as the producer decides), class 0 the rest; the
// classes never share a bucket, a list or a batch. All capacity is fixed at creation.

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <utility>
#include <string>
#include <vector>

#include "home_authorization/authorization.hpp"
#include "mesh_vpn/error.hpp"
#include "packet/queue_flow.hpp"
#include "platform/clock.hpp"
#include "platform/runtime/cancellation.hpp"
#include "platform/runtime/notify.hpp"
#include "platform/runtime/semaphore.hpp"
#include "platform/runtime/task.hpp"
#include "relay_lib/metrics/relay_metrics.hpp"
#include "service/sender/codel.hpp"
#include "service/sender/queue_index.hpp"
#include "service/sender/tables.hpp"
#include "telemetry/telemetry.hpp"

namespace mesh_vpn::service::sender {

using home_authorization::HomeAuthorizationHandle;

inline constexpr std::size_t BATCH_PACKET_LIMIT = 32;
inline constexpr std::uint64_t BATCH_BYTE_LIMIT = 49'152;
inline constexpr std::size_t MAX_BATCHES_PER_CLASS = TargetTable::MAX_BATCHES_PER_CLASS;
// Eviction takes at most this many packets from its victim per round.
inline constexpr std::uint64_t MAX_EVICTION = 64;

// One IP packet on its way to a paired device.
struct OutboundPacket {
  std::vector<std::uint8_t> data;
  platform::Instant enqueued_at{};  // when the producer took it from its source
  Target target;
  std::optional<HomeAuthorizationHandle> authorization = std::nullopt;  // Home session packets only
  packet::queue_flow::QueueFlow flow{};
  bool dns = false;  // class 1
  // The source's share for this packet, given back when the packet is selected or dropped.
  platform::runtime::SemaphorePermit credit{};
};

// Durations in nanoseconds: count, sum, maximum and a base-2 histogram (counter 0 for 0 ns,
// counter k for [2^(k-1), 2^k - 1]). Every update saturates.
struct ResidenceSnapshot {
  std::uint64_t count = 0;
  std::uint64_t nanoseconds = 0;
  std::uint64_t max_nanoseconds = 0;
  std::array<std::uint64_t, 65> logarithmic_nanoseconds{};

  void record(platform::Duration duration);
  std::string to_string() const;
};

struct QueueSnapshot {
  std::uint64_t queued_packets = 0;
  std::uint64_t queued_bytes = 0;
  std::uint64_t selected_packets = 0;
  std::uint64_t selected_bytes = 0;
  std::uint64_t active_buckets = 0;
  std::uint64_t peak_packets = 0;
  std::uint64_t peak_bytes = 0;
  std::uint64_t peak_active_buckets = 0;
  std::uint64_t peak_selected_packets = 0;
  std::uint64_t overlimit_drops = 0;
  std::uint64_t codel_drops = 0;
  std::uint64_t ecn_marks = 0;
  std::uint64_t selected_drops = 0;
  std::uint64_t cancelled_packets = 0;
  std::uint64_t notifications = 0;
  std::uint64_t batches = 0;
  ResidenceSnapshot queue_residence;
  ResidenceSnapshot selected_residence;
  ResidenceSnapshot offer_to_completion;

  std::string to_string() const;
};

struct Slot {
  Index next = NO_INDEX;
  std::optional<OutboundPacket> packet;
};

struct Bucket {
  Index head = NO_INDEX;  // oldest packet
  Index tail = NO_INDEX;  // newest
  codel::CoDel codel;
  std::optional<FlowKey> key;
  std::uint64_t key_hash = 0;
  std::uint64_t packets = 0;
  std::uint64_t bytes = 0;
  std::int64_t deficit = 0;  // byte credit of the round robin
};

// Everything behind the queue's lock. The lists that the senders serve are `active`; a
// bucket is active while it is linked in its target's lists (`targets`), and set aside when
// it is active but not in `active` because its target has a batch of its class in flight.
class QueueState {
 public:
  explicit QueueState(std::uint16_t mtu);

  // --- admission and removal
  // The packets dropped by this call, the offered one included when it is refused.
  std::uint64_t enqueue(OutboundPacket packet, bool& wake);
  // Takes the head packet out of a non-empty bucket; the caller frees or keeps the slot.
  std::pair<Index, OutboundPacket> remove_head(Index bucket);
  // remove_head for a batch at `now`: charges the deficit, the selected counters and the
  // queue residence.
  std::pair<Index, OutboundPacket> select_head(Index bucket, platform::Instant now);
  void deactivate(Index bucket);
  Index vacant_bucket(unsigned cls);
  // The next bucket to serve for the class (deficit round robin), or NO_INDEX.
  Index serve(unsigned cls);
  // Puts the set-aside buckets of a target back into the served lists.
  void restore(Index entry, unsigned cls);
  // Drops everything queued; the number dropped.
  std::uint64_t close();

  // --- read access for selection and checks
  const Bucket& bucket(Index at) const { return buckets_[at]; }
  Bucket& bucket(Index at) { return buckets_[at]; }
  const Slot& slot(Index at) const { return slots_[at]; }
  Slot& slot(Index at) { return slots_[at]; }
  QueueSnapshot snapshot() const { return counters_; }
  std::uint64_t mtu() const { return mtu_; }
  bool closed() const { return closed_; }
  std::uint64_t class_packets(unsigned cls) const { return class_packets_[cls]; }
  std::uint64_t ready(unsigned cls) const { return ready_[cls]; }
  std::uint64_t in_flight(unsigned cls) const { return in_flight_[cls]; }
  std::uint64_t busy_count(unsigned cls) const { return busy_count_[cls]; }
  std::size_t free_slot_count() const { return free_slots_.size(); }
  Index next_free_slot() const { return free_slots_.empty() ? NO_INDEX : free_slots_.at(free_slots_.size() - 1); }
  Index flow_bucket(const FlowKey& key) const;
  bool is_set_aside(Index at) const { return targets_links_.linked(at) && !active_.contains(at); }
  bool is_active(Index at) const { return targets_links_.linked(at); }

  // A description of the first broken invariant, or empty. Walks every structure: for tests.
  std::string invariant_violation() const;

 private:
  friend class OutboundQueue;
  friend class SelectedBatch;

  void link_target(Index entry, Index bucket, std::uint8_t number);
  void unlink_target(Index bucket);
  void free_slot(Index slot) { free_slots_.push(slot); }

  std::uint64_t mtu_;
  std::uint64_t byte_limit_;
  bool closed_ = false;

  std::vector<Slot> slots_;
  FreeSlots free_slots_;
  std::vector<Bucket> buckets_;
  ActiveLists active_;
  BucketLinks targets_links_;
  std::array<Index, BUCKET_COUNT> bucket_entry_{};  // the target entry of each linked bucket
  TargetTable targets_;
  Heaviest heaviest_;
  ProbeIndex<2048> flows_;
  FlowKeyHash flow_hash_;
  std::array<ClassBucketSet, CLASS_COUNT> vacant_{ClassBucketSet::all(0), ClassBucketSet::all(1)};
  std::array<ClassBucketSet, CLASS_COUNT> idle_{ClassBucketSet::none(0), ClassBucketSet::none(1)};
  std::array<std::uint64_t, CLASS_COUNT> ready_{};
  std::array<std::uint64_t, CLASS_COUNT> class_packets_{};
  std::array<std::uint64_t, CLASS_COUNT> in_flight_{};
  std::array<std::uint64_t, CLASS_COUNT> busy_count_{};
  QueueSnapshot counters_;
};

class OutboundQueue;

// Up to 32 packets of one class for one target under one authorization, at most 49,152
// bytes in all. It holds its slots, bytes and in-flight charge in the queue, and blocks
// further batches of its target in its class, until it is destroyed (retired).
class SelectedBatch {
 public:
  SelectedBatch(SelectedBatch&& other) noexcept;
  // Retires the batch it held, then takes over the other one.
  SelectedBatch& operator=(SelectedBatch&& other) noexcept;
  SelectedBatch(const SelectedBatch&) = delete;
  ~SelectedBatch();

  std::span<std::vector<std::uint8_t>> packets() { return {packets_.data(), count_}; }
  std::span<const std::vector<std::uint8_t>> packets() const { return {packets_.data(), count_}; }
  std::size_t packet_count() const { return count_; }
  const Target& target() const { return target_; }
  const std::optional<HomeAuthorizationHandle>& authorization() const { return authorization_; }
  std::optional<HomeAuthorizationHandle> take_authorization() { return std::exchange(authorization_, std::nullopt); }
  std::span<const Index> slots() const { return {slots_.data(), count_}; }
  platform::Instant oldest() const { return oldest_; }
  platform::Instant selected_at() const { return selected_at_; }
  unsigned traffic_class() const { return class_; }
  std::uint64_t bytes() const { return bytes_; }
  bool sent() const { return sent_; }
  void mark_sent() { sent_ = true; }
  // Frees the packet bytes; the bookkeeping stays until retirement.
  void release_packets();

 private:
  friend class OutboundQueue;
  SelectedBatch() = default;

  std::array<std::vector<std::uint8_t>, BATCH_PACKET_LIMIT> packets_{};
  std::array<Index, BATCH_PACKET_LIMIT> slots_{};
  std::size_t count_ = 0;
  Target target_;
  Index target_entry_ = NO_INDEX;
  std::optional<HomeAuthorizationHandle> authorization_;
  platform::Instant oldest_{};
  platform::Instant selected_at_{};
  std::shared_ptr<OutboundQueue> queue_;  // null once moved from
  std::shared_ptr<telemetry::Telemetry> telemetry_;
  unsigned class_ = 0;
  std::uint64_t bytes_ = 0;
  bool sent_ = false;
};

class OutboundQueue : public std::enable_shared_from_this<OutboundQueue> {
  struct Private {};

 public:
  // VpnError::Config "VPN queue MTU byte bound is invalid" for MTU 0. The clock times
  // residence and CoDel (the runtime's clock in the service); the metrics take the age of
  // each batch's oldest packet.
  static VpnResult<std::shared_ptr<OutboundQueue>> create(
      std::uint16_t mtu, const platform::Clock& clock,
      relay_lib::metrics::RelayMetrics& metrics = relay_lib::metrics::METRICS.get());
  OutboundQueue(Private, std::uint16_t mtu, const platform::Clock& clock, relay_lib::metrics::RelayMetrics& metrics);
  OutboundQueue(const OutboundQueue&) = delete;
  OutboundQueue& operator=(const OutboundQueue&) = delete;
  // Closes the queue and logs its snapshot.
  ~OutboundQueue();

  // The packets dropped by this call (the offered one included when refused); the producer
  // reports each to the telemetry.
  std::uint64_t enqueue(OutboundPacket packet);
  // Closes the queue: what is queued is dropped and reported, every waiting sender wakes.
  void close(const std::shared_ptr<telemetry::Telemetry>& telemetry);
  // One selection pass for the class: a batch, or nothing (CoDel may still have dropped).
  std::optional<SelectedBatch> select(unsigned cls, std::shared_ptr<telemetry::Telemetry> telemetry);
  // Waits until a batch of the class can be selected; nothing once the queue is closed or
  // the service is cancelled (which closes the queue first).
  platform::runtime::Task<std::optional<SelectedBatch>> next_batch(unsigned cls,
                                                                   std::shared_ptr<telemetry::Telemetry> telemetry,
                                                                   platform::runtime::CancellationToken cancellation);

  QueueSnapshot snapshot() const;
  bool is_closed() const;
  // Runs `visit` on the state under the lock (tests and checks).
  void inspect(const std::function<void(const QueueState&)>& visit) const;

 private:
  friend class SelectedBatch;
  static platform::runtime::Task<std::optional<SelectedBatch>> wait_for_batch(
      std::shared_ptr<OutboundQueue> queue, unsigned cls, std::shared_ptr<telemetry::Telemetry> telemetry,
      platform::runtime::CancellationToken cancellation);
  void retire(SelectedBatch& batch);

  const platform::Clock& clock_;
  relay_lib::metrics::RelayMetrics& metrics_;
  mutable std::mutex lock_;
  std::unique_ptr<QueueState> state_;
  std::array<platform::runtime::Notify, CLASS_COUNT> notifiers_;
};

}  // namespace mesh_vpn::service::sender
