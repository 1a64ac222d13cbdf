/*
 * Checks how a fixed number of sockets is divided between leases. Each lease has a protected share
 * set aside for it, and what is left over forms an elastic part that leases compete for once their
 * own share is used up. Permits are taken through a lease and give their socket back on
 * destruction. A lease slot stays taken until both the handle and its permits are gone.
 */
#include "netstack_brastack/tcp/socket_pool.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "test_support/captured_log.hpp"

namespace netstack_brastack::tcp::socket_pool {
namespace socket_pool_test {

TEST(TcpSocketPool, PolicyChecks) {
  struct Case {
    std::uint64_t total, leases, protected_share, maximum;
    const char* error;  // nullptr: accepted
  };
  // Leases times protected share must fit the total: 2 * 9 = 18 exceeds 16, while 16 * 4 = 64 just
  // fits 64. The lease maximum must lie between the protected share and the total, so 3 and 17
  // both fail. In the last case the product wraps in 64 bits to a value below the total, so a
  // plain multiplication would accept it.
  const Case cases[] = {
      {16, 1, 4, 16, nullptr},
      {16, 2, 9, 16, "TCP protected capacity exceeds pool"},
      {16, 4, 4, 3, "TCP lease capacity exceeds pool policy"},
      {16, 4, 4, 17, "TCP lease capacity exceeds pool policy"},
      {64, 16, 4, 64, nullptr},
      {~std::uint64_t{0}, 3, ~std::uint64_t{0} / 2, 16, "TCP protected capacity exceeds pool"},
  };
  for (const Case& c : cases) {
    auto pool = TcpSocketPool::create(c.total, c.leases, c.protected_share, c.maximum);
    if (c.error == nullptr) {
      EXPECT_TRUE(pool) << c.total;
      continue;
    }
    ASSERT_FALSE(pool);
    EXPECT_EQ(pool.error().kind, IoErrorKind::InvalidInput);
    EXPECT_EQ(pool.error().message, c.error);
  }
  EXPECT_EQ(TcpSocketPool::create(16, 1, 4, 16)->elastic_total(), 12u);
}

TEST(TcpSocketPool, ProtectedAndElasticShares) {
  auto pool = *TcpSocketPool::create(16, 2, 4, 16);
  auto a = *pool.try_lease();
  auto b = *pool.try_lease();
  std::vector<TcpSocketPermit> a_permits, b_permits;
  // Elastic room is 16 - 2 * 4 = 8, so 12 permits are A's 4 protected ones plus all 8 elastic
  // ones.
  for (int i = 0; i < 12; ++i) a_permits.push_back(*a.try_reserve());
  EXPECT_EQ(pool.elastic_in_use(), 8u);
  // B still gets its 4 protected sockets although A has drained the elastic part.
  for (int i = 0; i < 4; ++i) b_permits.push_back(*b.try_reserve());
  auto refused = b.try_reserve();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, LeaseRefusal::Kind::SharedElasticCapacity);
  EXPECT_EQ(refused.error().limit, 8u);
  // A returns one: it held more than its protected share, so an elastic socket comes back.
  a_permits.pop_back();
  EXPECT_EQ(pool.elastic_in_use(), 7u);
  EXPECT_TRUE(b.try_reserve());
}

TEST(TcpSocketPool, TheLeaseMaximumHoldsEvenWithElasticRoom) {
  auto pool = *TcpSocketPool::create(64, 2, 4, 16);
  auto lease = *pool.try_lease();
  std::vector<TcpSocketPermit> permits;
  // Of these 16 permits 12 are elastic, out of 64 - 2 * 4 = 56, so the refusal below can come from
  // the lease maximum alone.
  for (int i = 0; i < 16; ++i) permits.push_back(*lease.try_reserve());
  auto refused = lease.try_reserve();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, LeaseRefusal::Kind::LeaseCapacity);
  EXPECT_EQ(refused.error().limit, 16u);
  EXPECT_LT(pool.elastic_in_use(), pool.elastic_total());
}

TEST(TcpSocketPool, LeasesComeBackWithTheirLastPermit) {
  auto pool = *TcpSocketPool::create(16, 1, 4, 16);
  // Declared outside the block so that it outlives the lease it is taken from.
  std::optional<TcpSocketPermit> permit;
  {
    auto lease = *pool.try_lease();
    auto second = pool.try_lease();
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().kind, IoErrorKind::WouldBlock);
    EXPECT_EQ(second.error().message, "TCP pool lease capacity exhausted");
    permit.emplace(*lease.try_reserve());
  }
  // The lease handle is gone, its permit still holds it.
  EXPECT_EQ(pool.leases_out(), 1u);
  permit.reset();
  EXPECT_EQ(pool.leases_out(), 0u);
  EXPECT_TRUE(pool.try_lease());
}

}  // namespace socket_pool_test
}  // namespace netstack_brastack::tcp::socket_pool
