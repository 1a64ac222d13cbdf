/*
 * Shares a fixed number of TCP sockets among leases: each lease has a protected share of its own
 * and competes for the elastic rest. A pool gives out leases, a lease gives out permits, and a
 * permit returns its socket when it is destroyed or assigned over. Permits hold the lease's record
 * and that record holds the pool's, so the counts outlive the handles that made them. One mutex in
 * the pool guards all the counts.
 */
#include "netstack_brastack/tcp/socket_pool.hpp"

#include "platform/log.hpp"

namespace netstack_brastack::tcp::socket_pool {

namespace socket_pool_detail {
constexpr std::string_view LOG_TARGET = "netstack_brastack::tcp::socket_pool";
}  // namespace socket_pool_detail

struct PoolUsage {
  std::uint64_t leases_out = 0;
  std::uint64_t elastic_in_use = 0;
};

struct PoolInner {
  // The four limits are set in create before the pool is handed out and do not change afterwards,
  // so they are read without the lock.
  std::uint64_t max_per_lease = 0;
  std::uint64_t max_leases = 0;
  std::uint64_t protected_per_lease = 0;
  std::uint64_t elastic_total = 0;
  std::mutex lock;
  PoolUsage usage;
};

// Counts as one lease out until the last holder lets go, so a dropped lease with live permits
// still occupies its place.
struct LeaseInner {
  explicit LeaseInner(std::shared_ptr<PoolInner> owner) noexcept : pool(std::move(owner)) {}
  LeaseInner(const LeaseInner&) = delete;
  LeaseInner& operator=(const LeaseInner&) = delete;
  ~LeaseInner() {
    std::lock_guard guard(pool->lock);
    if (pool->usage.leases_out == 0) {
      VLOG_ERROR(socket_pool_detail::LOG_TARGET, "TCP pool lease accounting underflow");
      return;
    }
    --pool->usage.leases_out;
  }

  std::shared_ptr<PoolInner> pool;
  std::uint64_t sockets_held = 0;  // under pool->lock
};

TcpSocketPermit& TcpSocketPermit::operator=(TcpSocketPermit&& other) noexcept {
  if (this != &other) {
    // Returns the socket held so far before taking the other's, whose emptied pointer then makes
    // its own refund do nothing.
    refund();
    lease_ = std::move(other.lease_);
  }
  return *this;
}

TcpSocketPermit::~TcpSocketPermit() {
  refund();
}

void TcpSocketPermit::refund() noexcept {
  if (!lease_) return;
  // Must be declared before the guard: if this is the last reference, the lease's destructor takes
  // the same mutex, which has to be unlocked by then.
  const std::shared_ptr<LeaseInner> lease = std::move(lease_);
  PoolInner& pool = *lease->pool;
  std::lock_guard guard(pool.lock);
  if (lease->sockets_held == 0) {
    VLOG_ERROR(socket_pool_detail::LOG_TARGET, "TCP pool socket accounting underflow");
    return;
  }
  // A lease above its protected share gives every socket back to the elastic share.
  if (lease->sockets_held > pool.protected_per_lease) {
    if (pool.usage.elastic_in_use == 0) {
      VLOG_ERROR(socket_pool_detail::LOG_TARGET, "TCP pool elastic accounting underflow");
      return;
    }
    --pool.usage.elastic_in_use;
  }
  --lease->sockets_held;
}

std::expected<TcpSocketPermit, LeaseRefusal> TcpSocketLease::try_reserve() const {
  PoolInner& pool = *inner_->pool;
  std::lock_guard guard(pool.lock);
  if (inner_->sockets_held >= pool.max_per_lease) {
    return std::unexpected(LeaseRefusal{LeaseRefusal::Kind::LeaseCapacity, pool.max_per_lease});
  }
  // Tested before the count rises, as refund tests before it falls. With a protected share of 10,
  // the 11th socket takes an elastic place, and going from 11 back to 10 returns it.
  if (inner_->sockets_held >= pool.protected_per_lease) {
    if (pool.usage.elastic_in_use >= pool.elastic_total) {
      return std::unexpected(LeaseRefusal{LeaseRefusal::Kind::SharedElasticCapacity, pool.elastic_total});
    }
    ++pool.usage.elastic_in_use;
  }
  ++inner_->sockets_held;
  return TcpSocketPermit(inner_);
}

std::uint64_t TcpSocketLease::max_per_lease() const noexcept {
  return inner_->pool->max_per_lease;
}

std::uint64_t TcpSocketLease::sockets_held() const {
  std::lock_guard guard(inner_->pool->lock);
  return inner_->sockets_held;
}

std::expected<TcpSocketPool, IoError> TcpSocketPool::create(std::uint64_t total, std::uint64_t max_leases,
                                                            std::uint64_t protected_per_lease,
                                                            std::uint64_t max_per_lease) {
  std::uint64_t protected_total = 0;
  // Keeps the subtraction for the elastic share from wrapping: a total of 100 with 4 leases of 10
  // protected leaves 60 elastic.
  if (__builtin_mul_overflow(max_leases, protected_per_lease, &protected_total) || protected_total > total) {
    return std::unexpected(IoError::invalid_input("TCP protected capacity exceeds pool"));
  }
  if (max_per_lease < protected_per_lease || max_per_lease > total) {
    return std::unexpected(IoError::invalid_input("TCP lease capacity exceeds pool policy"));
  }
  auto inner = std::make_shared<PoolInner>();
  inner->max_per_lease = max_per_lease;
  inner->max_leases = max_leases;
  inner->protected_per_lease = protected_per_lease;
  inner->elastic_total = total - protected_total;
  return TcpSocketPool(std::move(inner));
}

std::expected<TcpSocketLease, IoError> TcpSocketPool::try_lease() const {
  {
    std::lock_guard guard(inner_->lock);
    if (inner_->usage.leases_out >= inner_->max_leases) {
      return std::unexpected(IoError::would_block("TCP pool lease capacity exhausted"));
    }
    // Counted under the same lock as the check, so concurrent callers cannot exceed the limit; the
    // lease record's destructor takes it back.
    ++inner_->usage.leases_out;
  }
  return TcpSocketLease(std::make_shared<LeaseInner>(inner_));
}

std::uint64_t TcpSocketPool::elastic_total() const noexcept {
  return inner_->elastic_total;
}

std::uint64_t TcpSocketPool::elastic_in_use() const {
  std::lock_guard guard(inner_->lock);
  return inner_->usage.elastic_in_use;
}

std::uint64_t TcpSocketPool::leases_out() const {
  std::lock_guard guard(inner_->lock);
  return inner_->usage.leases_out;
}

}  // namespace netstack_brastack::tcp::socket_pool
