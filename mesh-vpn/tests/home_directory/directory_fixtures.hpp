/*
 * Turns small device numbers into registry entries, leases and decoded frames for the directory
 * tests. A test confirms or pends devices first, then builds leases, hands them to round and
 * passes the resulting frames to seen, which maps identities back to numbers. The registry, the
 * address pool and the publication last for one whole test, so revisions and introductions carry
 * over from one round to the next. The free functions at the end build the expected member lists.
 */
#pragma once
// A device registry on real files and Home leases holding real Home authorizations, for the
// directory's tests: device n is identity_of(n) named "Device n".

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "../admission/admission_fixtures.hpp"
#include "../device_registry/registry_fixtures.hpp"
#include "home_runtime/directory/publication.hpp"
#include "test_support/temporary_folder.hpp"

namespace mesh_vpn::home_runtime::directory::testing {

using device_registry::testing::host_identity;
using device_registry::testing::identity_of;
using ::mesh_vpn::directory::Directory;
using ::mesh_vpn::directory::SharingState;

struct LeaseOptions {
  bool hidden = false;
  bool capable = true;    // the session understands directory frames
  bool password = false;  // admitted with the access password
  // Added to device * 64 for home_lease, so another value gives the same device another session:
  // device 2 yields 129 with session 1 and 130 with session 2. Keep it below 64, or it runs into
  // the next device's numbers.
  std::uint16_t session = 1;
};

// What one frame says, decoded as its recipient decodes it.
struct Seen {
  std::uint64_t revision = 0;
  SharingState sharing = SharingState::Available;
  // Kept in frame order, so comparing two Seen values also checks the order of the listing.
  std::vector<std::pair<std::uint32_t, std::uint8_t>> members;  // (device, role)
  friend bool operator==(const Seen&, const Seen&) = default;
};

class DirectoryFixture : public ::testing::Test {
 protected:
  // folder_ must stay declared ahead of registry_: members are initialized in declaration order,
  // and load needs the folder's path.
  DirectoryFixture() : registry_(DeviceRegistry::load(folder_.path(), host_identity()).value()) {}

  // One registration value serves both calls, because the confirmation has to quote the ids of the
  // pending entry. A failed ASSERT leaves only this helper; the test itself goes on.
  void confirm(std::uint32_t device) {
    const auto registration = device_registry::testing::registration_of(device);
    ASSERT_TRUE(registry_->insert_pending(registration));
    ASSERT_TRUE(registry_->confirm(registration.client_identity, registration.pairing_id,
                                   registration.confirmation_request_id));
  }
  void pend(std::uint32_t device) {
    ASSERT_TRUE(registry_->insert_pending(device_registry::testing::registration_of(device)));
  }

  // Device n's lease entry; the endpoint its authorization is bound to is kept.
  admission::ClientLeaseHandle entry(std::uint32_t device, LeaseOptions options = {}) {
    admission::fixtures::HomeLeaseOptions home_options;
    if (options.password) home_options.credential = admission::PasswordCredential{};
    // The two masks differ only in bit 0x20, which is the one that capable switches.
    home_options.supported_capabilities = options.capable ? 0x3F : 0x1F;
    auto built = admission::fixtures::home_lease(identity_of(device), pool_, device * 64 + options.session, 0,
                                                 std::move(home_options));
    const auto& home = built->entry->lease().home;
    // The latest request is a renewal's: it carries only the base capabilities.
    auto request = home->request();
    request.supported_capabilities = 0x1F;
    request.sharing_hidden = options.hidden;
    home->set_request(request);
    // A later lease for the same device replaces the stored endpoint, so read it after the last
    // entry call that matters.
    endpoints_[device] = built->endpoint;
    return built->entry;
  }

  // Builds a new entry on each call. The result of current is dereferenced unchecked, so the
  // options must describe an entry that yields a lease.
  SharingLease lease(std::uint32_t device, LeaseOptions options = {}) {
    return *SharingLease::current(*entry(device, options));
  }

  // The publication remembers earlier rounds, so what comes back depends on the rounds and
  // decisions before it, not just on the arguments.
  RoundFrames round(const std::vector<SharingLease>& leases, bool sharing = true) {
    return publication_.round(leases, *registry_, sharing);
  }

  // Searches devices 0 to 63, so tests must stay within those numbers. An unknown identity fails
  // the test but still returns 999, which lets the caller finish its comparison.
  std::uint32_t device_of(std::string_view identity) {
    for (std::uint32_t n = 0; n < 64; ++n) {
      if (identity_of(n) == identity) return n;
    }
    ADD_FAILURE() << "unknown identity " << identity;
    return 999;
  }

  // Frames by recipient device.
  std::map<std::uint32_t, Seen> seen(const std::vector<Outgoing>& frames) {
    std::map<std::uint32_t, Seen> out;
    for (const auto& frame : frames) {
      auto decoded = ::mesh_vpn::directory::decode_for_client(frame.frame, frame.recipient, host_identity());
      EXPECT_TRUE(decoded) << (decoded ? "" : ::mesh_vpn::directory::to_string(decoded.error()));
      if (!decoded || !std::holds_alternative<Directory>(*decoded)) continue;
      const auto& directory = std::get<Directory>(*decoded);
      // The revision is carried twice, inside the encoded bytes and beside them, and the two must
      // agree.
      EXPECT_EQ(directory.revision, frame.revision);
      Seen entry{directory.revision, directory.sharing, {}};
      for (const auto& m : directory.members) entry.members.emplace_back(device_of(m.identity), m.role.value);
      EXPECT_TRUE(out.emplace(device_of(frame.recipient), std::move(entry)).second) << "two frames for one recipient";
    }
    return out;
  }

  test_support::TemporaryFolder folder_{"directory-"};
  std::shared_ptr<DeviceRegistry> registry_;
  admission::SharedAddressPool pool_ = std::make_shared<admission::AddressPool>();
  std::map<std::uint32_t, home_authorization::AuthenticatedEndpoint> endpoints_;
  Publication publication_;
};

}  // namespace mesh_vpn::home_runtime::directory::testing

namespace mesh_vpn::home_runtime::directory::testing {

// (device, role) pairs in the order a directory lists them: by identity bytes.
inline std::vector<std::pair<std::uint32_t, std::uint8_t>> listing(std::vector<std::uint32_t> devices,
                                                                   std::uint8_t role = 0) {
  std::ranges::sort(devices, [](std::uint32_t a, std::uint32_t b) { return identity_of(a) < identity_of(b); });
  std::vector<std::pair<std::uint32_t, std::uint8_t>> out;
  for (auto d : devices) out.emplace_back(d, role);
  return out;
}

// The (device, role) pairs ordered by identity bytes.
inline std::vector<std::pair<std::uint32_t, std::uint8_t>> ordered(std::vector<std::pair<std::uint32_t, std::uint8_t>> pairs) {
  std::ranges::sort(pairs, [](const auto& a, const auto& b) { return identity_of(a.first) < identity_of(b.first); });
  return pairs;
}

// Appends without sorting again, so the caller decides the order of the parts. Both operands are
// standard types, so argument-dependent lookup will not find this operator; code outside this
// namespace has to bring it in by name.
inline std::vector<std::pair<std::uint32_t, std::uint8_t>> operator+(std::vector<std::pair<std::uint32_t, std::uint8_t>> a,
                                                                     const std::vector<std::pair<std::uint32_t, std::uint8_t>>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

}  // namespace mesh_vpn::home_runtime::directory::testing
