#pragma once
// What the Home forwarder tests build on: a budget of an 8 GiB machine, a Home authorization
// on the runtime's clock, and framed DNS messages written with the test home network's writer.

#include <gtest/gtest.h>

#include <cstdint>
#include <string_view>
#include <vector>

#include "../home_authorization/authorization_fixtures.hpp"
#include "../home_budget/budget_fixtures.hpp"
#include "home_lan/dns_wire.hpp"
#include "platform/runtime/runtime.hpp"
#include "userspace_gateway/home_budget.hpp"

namespace mesh_vpn::userspace_gateway::home_forwarder::testing {

using home_budget::testing::GIB;
using home_lan::WireBytes;

inline constexpr std::uint16_t FLAGS_QUERY = 0x0100;
inline constexpr std::uint16_t FLAGS_NOERROR = 0x8180;
inline constexpr std::uint16_t FLAGS_NXDOMAIN = 0x8183;
inline constexpr std::uint16_t FLAGS_SERVFAIL = 0x8182;

// An active authorization of the granted test admission on the current runtime's clock.
inline home_authorization::HomeAuthorizationHandle live_authorization(
    home::HomeAdmission admission = home_authorization::testing::admission()) {
  const auto& clock = platform::runtime::clock();
  return home_authorization::HomeAuthorizationHandle::create(
      std::move(admission), home_authorization::testing::endpoint(clock.now() + std::chrono::hours(24), 1), true, clock);
}

// A message of one question for `name` (type A) with the given flags.
inline WireBytes dns_message(std::uint16_t id, std::string_view name, std::uint16_t flags) {
  home_lan::DnsWriter writer(id, flags);
  writer.question(home_lan::wire_name(name), 1);
  return writer.bytes();
}

// The message behind its 2-byte length, as DNS over TCP carries it.
inline WireBytes framed(const WireBytes& message) {
  WireBytes out{static_cast<std::uint8_t>(message.size() >> 8), static_cast<std::uint8_t>(message.size())};
  out.insert(out.end(), message.begin(), message.end());
  return out;
}

}  // namespace mesh_vpn::userspace_gateway::home_forwarder::testing
