// Lease arithmetic, the lease table and the address pool: the table's operations run here
// directly, at lease-clock times the tests choose.

#include <gtest/gtest.h>

#include "admission/leases.hpp"
#include "admission_fixtures.hpp"

namespace mesh_vpn::admission {
namespace {

using fixtures::classic_lease;
using fixtures::client_ipv4;
using fixtures::client_ipv6;
using fixtures::home_lease;
using fixtures::identity;

TEST(AddressPoolTest, HandsOutTheLowestFreeAddressAndNeverTheGateway) {
  const auto pool = std::make_shared<AddressPool>();
  EXPECT_EQ(pool->free_count(), CLIENT_ADDRESS_COUNT);
  std::vector<AddressReservation> held;
  for (std::size_t i = 0; i < CLIENT_ADDRESS_COUNT; ++i) {
    auto reservation = AddressReservation::allocate(pool);
    ASSERT_TRUE(reservation);
    EXPECT_EQ(reservation->address(), client_ipv4(static_cast<std::uint8_t>(2 + i)));
    held.push_back(std::move(*reservation));
  }
  EXPECT_FALSE(AddressReservation::allocate(pool));

  // 10.77.0.9 and 10.77.0.200 go back; the lower one comes out first.
  held.erase(held.begin() + 198);
  held.erase(held.begin() + 7);
  EXPECT_EQ(AddressReservation::allocate(pool)->address(), client_ipv4(9));
  auto again = AddressReservation::allocate(pool);
  EXPECT_EQ(again->address(), client_ipv4(9));  // the first went back when it was dropped
  auto next = AddressReservation::allocate(pool);
  EXPECT_EQ(next->address(), client_ipv4(200));

  // An address given to the lease table stays out of the pool; foreign addresses are ignored.
  const platform::net::IpAddr kept = again->transfer_to_lease_maps();
  again.reset();
  EXPECT_EQ(pool->free_count(), 0u);
  release_address(*pool, GATEWAY_TUNNEL_IPV4);
  release_address(*pool, platform::net::IpAddr::v4(10, 77, 1, 9));
  release_address(*pool, client_ipv6(9));
  EXPECT_EQ(pool->free_count(), 0u);
  release_address(*pool, kept);
  EXPECT_EQ(AddressReservation::allocate(pool)->address(), client_ipv4(9));
}

TEST(LeaseEntryTest, LivesBelowItsLimitSinceTheLastRenewal) {
  const auto pool = std::make_shared<AddressPool>();
  const auto home = home_lease(identity(1), pool, 0, 1000)->entry;
  const auto classic = classic_lease(identity(2), 3, 1, 1000);
  struct Case {
    const ClientLeaseHandle* lease;
    std::uint64_t at;
    bool alive;
  };
  const Case cases[] = {
      {&home, 1000, true},       {&home, 60'999, true},          {&home, 61'000, false},
      {&home, 0, true},          {&home, UINT64_MAX - 1, false}, {&classic, 30'999, true},
      {&classic, 31'000, false}, {&classic, 500, true},
  };
  for (const Case& c : cases)
    EXPECT_EQ((*c.lease)->is_active_at(c.at), c.alive) << c.at << " " << (*c.lease)->is_home();
  EXPECT_EQ(home->limit_ms(), HOME_LEASE_LIMIT_MS);
  EXPECT_EQ(classic->limit_ms(), CLASSIC_LEASE_LIMIT_MS);
}

TEST(LeaseEntryTest, RenewalAndRevocation) {
  const auto lease = classic_lease(identity(1), 2, 0, 10'000);
  EXPECT_TRUE(lease->renew_at(5'000));  // an older reading leaves the renewal where it is
  EXPECT_EQ(lease->last_renewal_ms(), 10'000u);
  EXPECT_TRUE(lease->renew_at(39'999));
  EXPECT_EQ(lease->last_renewal_ms(), 39'999u);
  EXPECT_FALSE(lease->renew_at(69'999));  // expired: no renewal brings it back
  EXPECT_EQ(lease->last_renewal_ms(), 39'999u);

  EXPECT_FALSE(lease->remove_if_expired_at(69'998));
  EXPECT_TRUE(lease->remove_if_expired_at(69'999));
  EXPECT_EQ(lease->last_renewal_ms(), REVOKED_MS);
  EXPECT_TRUE(lease->remove_if_expired_at(0));  // revoked is final

  const auto pool = std::make_shared<AddressPool>();
  const auto home = home_lease(identity(2), pool, 1, 20'000).value();
  home.entry->revoke();
  EXPECT_TRUE(home.authorization.is_cancelled());
  EXPECT_FALSE(home.entry->is_active_at(20'000));  // not even at its last renewal
  EXPECT_FALSE(home.entry->renew_at(20'000));

  // A commit's renewal never takes the revoked value.
  const auto fresh = classic_lease(identity(3), 4, 2, 0);
  fresh->set_last_renewal_ms(UINT64_MAX);
  EXPECT_EQ(fresh->last_renewal_ms(), LEASE_CLOCK_MAX_MS);
  EXPECT_TRUE(fresh->is_active_at(LEASE_CLOCK_MAX_MS));
}

TEST(LeaseMapsTest, InsertionIndexesTheLeaseByIdentityAddressAndKind) {
  const auto pool = std::make_shared<AddressPool>();
  LeaseMaps maps(pool);
  PasswordCredential credential;
  credential.generation = 3;
  const auto listed =
      home_lease(identity(1), pool, 0, 0, {.mode = home::HomeConnectionMode::HomeInternet})->entry;
  const auto by_password = home_lease(identity(2), pool, 1, 0, {.credential = credential})->entry;
  const auto classic = classic_lease(identity(3), 100, 2, 0);
  for (const auto& lease : {listed, by_password, classic}) maps.insert_current(lease);

  EXPECT_EQ(maps.by_identity().size(), 3u);
  EXPECT_EQ(maps.by_address().size(), 6u);
  EXPECT_EQ(*maps.owner(client_ipv4(2)), listed);
  EXPECT_EQ(*maps.owner(client_ipv6(100)), classic);
  EXPECT_EQ(maps.owner(platform::net::IpAddr::v6_groups({0, 0, 0, 0, 0, 0xffff, 0x0a4d, 0x0002})), nullptr);
  EXPECT_EQ(maps.home_identities(), (LeaseMaps::IdentitySet{identity(1), identity(2)}));
  EXPECT_EQ(maps.internet_identities(), (LeaseMaps::IdentitySet{identity(1)}));
  EXPECT_EQ(maps.password_identities(), (LeaseMaps::IdentitySet{identity(2)}));
  EXPECT_EQ(maps.next_expiry_milliseconds(), std::optional<std::uint64_t>(CLASSIC_LEASE_LIMIT_MS));
  EXPECT_EQ(classic->expiry_key_ms(), CLASSIC_LEASE_LIMIT_MS);
  EXPECT_EQ(listed->expiry_key_ms(), HOME_LEASE_LIMIT_MS);
}

TEST(LeaseMapsTest, PrunesDueLeasesInAdmissionOrderAndRequeuesRenewedOnes) {
  const auto pool = std::make_shared<AddressPool>();
  LeaseMaps maps(pool);
  // Admitted in the order 7, 8, 9 (by sequence); all share one deadline.
  const auto late = home_lease(identity(3), pool, 9, 0)->entry;
  const auto first = home_lease(identity(1), pool, 7, 0)->entry;
  const auto second = home_lease(identity(2), pool, 8, 0)->entry;
  for (const auto& lease : {late, first, second}) maps.insert_current(lease);
  const auto renewed = classic_lease(identity(4), 50, 10, 0);
  maps.insert_current(renewed);
  ASSERT_TRUE(renewed->renew_at(20'000));  // renewals leave the queue alone
  std::vector<std::uint64_t> order;
  for (const auto& [key, lease] : maps.expiry_queue()) order.push_back(lease->sequence());
  EXPECT_EQ(order, (std::vector<std::uint64_t>{10, 7, 8, 9}));

  EXPECT_FALSE(maps.prune_expired(29'999));
  EXPECT_FALSE(maps.prune_expired(30'000));  // the classic lease was renewed: requeued
  EXPECT_EQ(renewed->expiry_key_ms(), 50'000u);
  EXPECT_EQ(maps.next_expiry_milliseconds(), std::optional<std::uint64_t>(50'000));

  EXPECT_TRUE(maps.prune_expired(60'000));
  for (const auto& lease : {first, second, late}) EXPECT_TRUE(lease->authorization()->is_cancelled());
  EXPECT_EQ(maps.by_identity().size(), 0u);
  EXPECT_TRUE(maps.home_identities().empty());
  EXPECT_EQ(maps.retired_sessions().size(), 3u);
  EXPECT_EQ(maps.expiry_queue().size(), 0u);
  EXPECT_EQ(maps.next_expiry_milliseconds(), std::nullopt);
  EXPECT_EQ(renewed->last_renewal_ms(), REVOKED_MS);
  // Home addresses return when the Home part goes, not when the lease leaves the table.
  EXPECT_EQ(pool->free_count(), CLIENT_ADDRESS_COUNT - 3);
}

TEST(LeaseMapsTest, AReplacedLeaseIsRemovedWithoutTouchingItsSuccessor) {
  const auto pool = std::make_shared<AddressPool>();
  LeaseMaps maps(pool);
  auto first_address = AddressReservation::allocate(pool);
  const auto first = classic_lease(identity(1), first_address->transfer_to_lease_maps().v4_octets()[3], 0, 0);
  maps.insert_current(first);
  // The identity's next lease and another identity's lease that took over its address.
  const auto second = classic_lease(identity(1), 40, 1, 10);
  const auto squatter = classic_lease(identity(2), 2, 2, 10);
  maps.insert_current(second);
  maps.insert_current(squatter);
  EXPECT_FALSE(maps.is_current(*first));
  EXPECT_TRUE(maps.is_current(*second));

  maps.remove_entry(first);
  EXPECT_EQ(*maps.current(identity(1)), second);
  EXPECT_EQ(*maps.owner(client_ipv4(2)), squatter);
  EXPECT_EQ(*maps.owner(client_ipv4(40)), second);
  EXPECT_EQ(pool->free_count(), CLIENT_ADDRESS_COUNT - 1);  // 10.77.0.2 is the squatter's now
  EXPECT_EQ(first->expiry_key_ms(), NOT_SCHEDULED_MS);

  maps.remove_entry(squatter);  // its IPv4 entry was its own: the address goes back
  EXPECT_EQ(pool->free_count(), CLIENT_ADDRESS_COUNT);
  EXPECT_EQ(maps.expiry_queue().size(), 1u);
}

TEST(LeaseMapsTest, RetiringAllHomeLeavesClassicLeases) {
  const auto pool = std::make_shared<AddressPool>();
  LeaseMaps maps(pool);
  auto home_one = home_lease(identity(1), pool, 0, 0);  // reset below
  auto home_two = home_lease(identity(2), pool, 1, 0, {.mode = home::HomeConnectionMode::HomeInternet});
  ASSERT_TRUE(home_one && home_two);
  const auto classic = classic_lease(identity(3), 90, 2, 0);
  for (const auto& lease : {home_one->entry, home_two->entry, classic}) maps.insert_current(lease);

  maps.retire_all_home();
  EXPECT_TRUE(maps.home_identities().empty());
  EXPECT_TRUE(maps.internet_identities().empty());
  EXPECT_EQ(maps.by_identity().size(), 1u);
  EXPECT_EQ(*maps.current(identity(3)), classic);
  EXPECT_TRUE(home_one->authorization.is_cancelled());
  EXPECT_TRUE(home_two->authorization.is_cancelled());
  ASSERT_EQ(maps.retired_sessions().size(), 2u);
  EXPECT_EQ(maps.retired_sessions().at(home_one->authorization.admission().session_id), home_one->entry);

  // Once nothing holds a retired Home part, its address is free again.
  maps.retired_sessions().clear();
  home_one.reset();
  home_two.reset();
  EXPECT_EQ(pool->free_count(), CLIENT_ADDRESS_COUNT);
}

}  // namespace
}  // namespace mesh_vpn::admission
