#pragma once
// The passive observer of one device's DNS over TCP to the virtual resolver: it sees a copy of
// the framed bytes the proxy forwards upstream and of those it delivers back, pairs every
// query with its response by correlation key, and records each query's outcome on the
// device's Home authorization. It never changes, delays or drops the traffic it watches: the
// proxy's side only parses and queues without waiting, and when the queue is full the
// observer gives up. One observer task keeps the pending queries and their deadlines.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <variant>
#include <vector>

#include "home_authorization/authorization.hpp"
#include "platform/bytes.hpp"
#include "platform/clock.hpp"
#include "platform/runtime/cancellation.hpp"
#include "platform/runtime/join_handle.hpp"
#include "platform/runtime/mpsc.hpp"
#include "platform/runtime/task.hpp"
#include "userspace_gateway/home_budget.hpp"
#include "userspace_gateway/home_dns/correlation.hpp"
#include "userspace_gateway/home_dns/tcp/connection.hpp"

namespace mesh_vpn::userspace_gateway::home_forwarder::dns_observer {

inline constexpr std::size_t EVENT_QUEUE = 32;
inline constexpr std::size_t FRAME_BUFFER_BYTES = 65'537;
// Pending and quarantined keys together must be fewer than this for a new query to count.
inline constexpr std::size_t PENDING_KEYS_MAX = 16;
inline constexpr std::size_t QUARANTINE_MAX = 16;
inline constexpr std::size_t DEADLINE_QUEUE_CAPACITY = 32;
inline constexpr platform::Duration QUERY_DEADLINE = std::chrono::seconds(5);

// Turns a byte stream in arbitrary pieces into DNS-over-TCP frames (a 2-byte big-endian
// length, then that many bytes).
class FrameDecoder {
 public:
  FrameDecoder() { buffer_.reserve(FRAME_BUFFER_BYTES); }

  // Calls `on_frame` with the message of every frame the piece completes (frames of length 0
  // are skipped); stops consuming the piece when it returns false.
  template <class OnFrame>
  void feed(platform::ByteView piece, OnFrame&& on_frame) {
    while (!piece.empty()) {
      if (!has_length_) {
        buffer_.push_back(piece.front());
        piece = piece.subspan(1);
        if (buffer_.size() < 2) continue;
        has_length_ = true;
        expected_ = ((std::size_t{buffer_[0]} << 8) | buffer_[1]) + 2;
        if (expected_ == 2) {
          reset();
          continue;
        }
      }
      const std::size_t take = std::min(expected_ - buffer_.size(), piece.size());
      buffer_.insert(buffer_.end(), piece.begin(), piece.begin() + static_cast<std::ptrdiff_t>(take));
      piece = piece.subspan(take);
      if (buffer_.size() == expected_) {
        const bool go_on = on_frame(platform::ByteView(buffer_.data() + 2, buffer_.size() - 2));
        reset();
        if (!go_on) return;
      }
    }
  }

 private:
  void reset() {
    buffer_.clear();
    has_length_ = false;
    expected_ = 0;
  }

  std::vector<std::uint8_t> buffer_;
  bool has_length_ = false;
  std::size_t expected_ = 0;
};

struct QueryEvent {
  home_dns::DnsCorrelationKey key;
  home_budget::FlowReservation reservation;
  home_authorization::HomeDnsQueryObservation observation;
  platform::Instant deadline;
};
struct ResponseEvent {
  home_dns::DnsCorrelationKey key;
  home::HomeDnsObservedResult result;
};
using ObserverEvent = std::variant<QueryEvent, ResponseEvent>;

// The observer task's table of queries waiting for their responses, with their deadlines in
// scheduling order (every deadline is its scheduling time plus 5 s, so the queue is ordered).
class PendingQueries {
 public:
  PendingQueries();

  // False when a repeated key finds the quarantine full: observation must end.
  bool admit(QueryEvent query, platform::Instant now);
  // Finishes the key's pending query with the result; a quarantined or unknown key is ignored.
  void respond(const ResponseEvent& response);
  // Ends every deadline not later than `now`: pending queries finish as failed (kind 0).
  void expire(platform::Instant now);
  // The earliest deadline still scheduled.
  std::optional<platform::Instant> earliest();
  // Drops every pending query unfinished.
  void clear();

  std::size_t pending_count() const { return pending_.size(); }
  std::size_t quarantined_count() const { return quarantined_.size(); }
  std::size_t queue_length() const { return deadlines_.size(); }

 private:
  struct PendingQuery {
    home_budget::FlowReservation reservation;
    home_authorization::HomeDnsQueryObservation observation;
  };
  struct PendingEntry {
    PendingQuery query;
    std::uint64_t slot = 0;
  };
  struct ScheduledDeadline {
    platform::Instant at;
    home_dns::DnsCorrelationKey key;
    bool quarantine = false;
  };

  std::uint64_t schedule(platform::Instant at, const home_dns::DnsCorrelationKey& key, bool quarantine);
  void empty_slot(std::uint64_t slot);

  std::unordered_map<home_dns::DnsCorrelationKey, PendingEntry> pending_;
  std::unordered_map<home_dns::DnsCorrelationKey, std::uint64_t> quarantined_;
  std::deque<std::optional<ScheduledDeadline>> deadlines_;
  std::uint64_t base_ = 0;
};

class PassiveDnsObserver final : public home_dns::tcp::PassiveObserver {
 public:
  // None, silently, when the budget refuses the observer.
  static std::shared_ptr<PassiveDnsObserver> start(home_authorization::HomeAuthorizationHandle authorization,
                                                   home_budget::GatewayResourceBudget budget,
                                                   std::shared_ptr<const home_budget::StackResourceLease> resources,
                                                   const platform::runtime::CancellationToken& connection);
  PassiveDnsObserver(home_authorization::HomeAuthorizationHandle authorization,
                     home_budget::GatewayResourceBudget budget, platform::runtime::CancellationToken cancel,
                     platform::runtime::mpsc::Sender<ObserverEvent> sender, platform::runtime::JoinHandle<void> task);
  ~PassiveDnsObserver() override;

  bool is_cancelled() const override { return cancel_.is_cancelled(); }
  void observe_queries(platform::ByteView bytes) override;
  void observe_responses(platform::ByteView bytes) override;
  void report_failed(const home_dns::DnsCorrelationKey& key, const home::HomeDnsObservedResult& result) override;
  platform::runtime::Task<void> stop() override;

  // Queues without waiting; a full or closed queue makes the observer give up.
  bool send(ObserverEvent event);

 private:
  bool query_frame(platform::ByteView message);
  bool response_frame(platform::ByteView message);
  void give_up();

  home_authorization::HomeAuthorizationHandle authorization_;
  home_budget::GatewayResourceBudget budget_;
  platform::runtime::CancellationToken cancel_;
  std::mutex queries_lock_;
  FrameDecoder queries_;
  std::mutex responses_lock_;
  FrameDecoder responses_;
  std::mutex sender_lock_;
  std::optional<platform::runtime::mpsc::Sender<ObserverEvent>> sender_;
  std::mutex task_lock_;
  std::optional<platform::runtime::JoinHandle<void>> task_;
  std::optional<platform::runtime::JoinHandle<void>> abandon_;
};

// The proxy's way to start the observer of a connection.
home_dns::tcp::PassiveObserverStart observer_start(home_authorization::HomeAuthorizationHandle authorization,
                                                   home_budget::GatewayResourceBudget budget,
                                                   std::shared_ptr<const home_budget::StackResourceLease> resources);

}  // namespace mesh_vpn::userspace_gateway::home_forwarder::dns_observer
