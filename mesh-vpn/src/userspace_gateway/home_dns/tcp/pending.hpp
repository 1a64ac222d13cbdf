#pragma once
// The records of queries admitted on a device's DNS-over-TCP connection.

#include <cstdint>
#include <vector>

namespace mesh_vpn::userspace_gateway::home_dns::tcp::pending {

// One query read from the device, with the budget reservation taken before its first byte
// was read; the reservation goes back to the budget when the query's records are dropped.
// The reservation is the Home forwarder's budget permit; it is a parameter here so that the
// framing does not depend on the budget.
template <class Reservation>
struct BasicAdmittedQuery {
  Reservation reservation;
  std::vector<std::uint8_t> query;  // one DNS message of 1 to 65,535 bytes, not yet validated
};

}  // namespace mesh_vpn::userspace_gateway::home_dns::tcp::pending
