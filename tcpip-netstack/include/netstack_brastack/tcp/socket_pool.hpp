#pragma once
// The TCP sockets that several stacks may hold together. Each stack holds a lease; each of
// its connections holds a permit of that lease. A lease has a protected share no other
// lease can take and may grow into a shared elastic share up to a per-lease maximum.
// Leases and permits give their capacity back when dropped; every return checks the
// accounting and logs an inconsistency instead of repairing it.

#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>

#include "netstack_brastack/io_error.hpp"

namespace netstack_brastack::tcp::socket_pool {

struct PoolInner;
struct LeaseInner;

// Why a lease refused a socket, with the limit that refused it.
struct LeaseRefusal {
  enum class Kind : unsigned char { LeaseCapacity, SharedElasticCapacity } kind = Kind::LeaseCapacity;
  std::uint64_t limit = 0;
};

class TcpSocketPermit {
 public:
  explicit TcpSocketPermit(std::shared_ptr<LeaseInner> lease) noexcept : lease_(std::move(lease)) {}
  TcpSocketPermit(TcpSocketPermit&&) noexcept = default;
  TcpSocketPermit& operator=(TcpSocketPermit&& other) noexcept;
  ~TcpSocketPermit();

 private:
  void refund() noexcept;
  std::shared_ptr<LeaseInner> lease_;
};

class TcpSocketLease {
 public:
  explicit TcpSocketLease(std::shared_ptr<LeaseInner> inner) noexcept : inner_(std::move(inner)) {}

  std::expected<TcpSocketPermit, LeaseRefusal> try_reserve() const;
  std::uint64_t max_per_lease() const noexcept;
  // Permits currently out on this lease.
  std::uint64_t sockets_held() const;

 private:
  std::shared_ptr<LeaseInner> inner_;
};

class TcpSocketPool {
 public:
  // "TCP protected capacity exceeds pool" or "TCP lease capacity exceeds pool policy"
  // (invalid input) for a policy that does not add up.
  static std::expected<TcpSocketPool, IoError> create(std::uint64_t total, std::uint64_t max_leases,
                                                      std::uint64_t protected_per_lease,
                                                      std::uint64_t max_per_lease);

  // "TCP pool lease capacity exhausted" (would block) when every lease is out.
  std::expected<TcpSocketLease, IoError> try_lease() const;

  std::uint64_t elastic_total() const noexcept;
  std::uint64_t elastic_in_use() const;
  std::uint64_t leases_out() const;

 private:
  explicit TcpSocketPool(std::shared_ptr<PoolInner> inner) noexcept : inner_(std::move(inner)) {}
  std::shared_ptr<PoolInner> inner_;
};

}  // namespace netstack_brastack::tcp::socket_pool
