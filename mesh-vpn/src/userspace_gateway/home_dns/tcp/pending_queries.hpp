#pragma once
// The queries of one DNS-over-TCP connection that wait for their answer, keyed by their
// correlation key: at most 16, each with its deadline, its budget reservation, the DNS
// observation begun for it and, on the datagram road, the abort of its exchange. Owned by
// the connection's exchange alone; nothing here is locked.

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <unordered_map>
#include <utility>
#include <vector>

#include "mesh_vpn/error.hpp"
#include "platform/clock.hpp"
#include "platform/runtime/join_handle.hpp"
#include "platform/seeded_hash.hpp"
#include "userspace_gateway/home_budget.hpp"
#include "userspace_gateway/home_dns/authorization.hpp"
#include "userspace_gateway/home_dns/correlation.hpp"
#include "userspace_gateway/home_dns/tcp/pending.hpp"

namespace mesh_vpn::userspace_gateway::home_dns::tcp::pending {

using AdmittedQuery = BasicAdmittedQuery<home_budget::FlowReservation>;

inline constexpr std::size_t PENDING_QUERIES_MAX = 16;
inline constexpr platform::Duration PENDING_QUERY_TIMEOUT = std::chrono::seconds(5);

// Aborts a datagram exchange when it goes (moved-from: nothing).
class DatagramAbort {
 public:
  explicit DatagramAbort(platform::runtime::AbortHandle handle) noexcept : handle_(std::move(handle)) {}
  DatagramAbort(DatagramAbort&& other) noexcept : handle_(std::exchange(other.handle_, std::nullopt)) {}
  DatagramAbort& operator=(DatagramAbort&& other) noexcept {
    if (this != &other) {
      abort();
      handle_ = std::exchange(other.handle_, std::nullopt);
    }
    return *this;
  }
  ~DatagramAbort() { abort(); }

 private:
  void abort() noexcept {
    if (handle_) handle_->abort();
  }
  std::optional<platform::runtime::AbortHandle> handle_;
};

struct PendingQuery {
  home_budget::FlowReservation reservation;
  platform::Instant deadline;
  std::unique_ptr<DnsQueryObservation> observation;  // none in observation mode
  std::shared_ptr<const std::vector<std::uint8_t>> query;
  std::uint64_t exchange_id = 0;
  std::optional<DatagramAbort> datagram_abort;
  // Written once more after the resolver closed the connection it waited on.
  bool resent = false;
};

struct Inserted {
  std::uint64_t exchange_id = 0;
  DnsCorrelationKey key;
  std::shared_ptr<const std::vector<std::uint8_t>> query;
};

// A hash seeded per table: the keys' IDs and questions come from the device.
class CorrelationKeyHash {
 public:
  std::size_t operator()(const DnsCorrelationKey& key) const noexcept;

 private:
  platform::SeededHash seeded_;
};

class PendingQueries {
 public:
  PendingQueries() { queries_.reserve(PENDING_QUERIES_MAX); }

  // Validates the query, keys it and keeps it with a deadline PENDING_QUERY_TIMEOUT from
  // `now`; begins its TCP observation unless in observation mode (a refusal leaves it
  // without one). Errors, which drop the query with its reservation: the strict query
  // texts, Protocol "Home DNS query correlation is invalid", "Home DNS pending query is
  // ambiguous or exceeds its bound", State "Home DNS query generation exhausted".
  VpnResult<Inserted> insert(AdmittedQuery admitted, bool passive_observation,
                             const DnsAuthorization& authorization, platform::Instant now);
  // Takes the entry with the key out of every index.
  std::optional<PendingQuery> remove(const DnsCorrelationKey& key);

  PendingQuery* find(const DnsCorrelationKey& key);
  bool empty() const { return queries_.empty(); }
  std::size_t size() const { return queries_.size(); }
  // The earliest deadline and its key.
  std::optional<std::pair<platform::Instant, DnsCorrelationKey>> earliest() const;

  // The keys whose queries were written upstream and wait there.
  void mark_upstream(const DnsCorrelationKey& key);
  const std::set<DnsCorrelationKey>& upstream() const { return upstream_; }

  // For the tests: where the generation counter stands.
  void set_generation_for_test(std::uint64_t generation) { next_generation_ = generation; }

 private:
  std::unordered_map<DnsCorrelationKey, PendingQuery, CorrelationKeyHash> queries_;
  std::set<std::pair<platform::Instant, DnsCorrelationKey>> deadlines_;
  std::set<DnsCorrelationKey> upstream_;
  std::uint64_t next_generation_ = 0;
};

}  // namespace mesh_vpn::userspace_gateway::home_dns::tcp::pending
