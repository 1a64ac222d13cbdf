/*
 * Sorts an upstream datagram into one of four classes by a chain of tests whose order matters, as
 * each relies on the earlier ones having passed.
 */
#include "userspace_gateway/dns_classification.hpp"

namespace mesh_vpn::userspace_gateway {

namespace dm = userspace_stack::dns_message;

std::uint8_t classify_dns_response(const dm::ParsedDnsMessage& query, platform::ByteView datagram) {
  const auto response = dm::parse_dns_message(datagram);
  if (!response || !dm::answers_query(query, *response)) return DNS_RESPONSE_NOT_MATCHING;
  if ((response->flags & dm::DNS_FLAG_TC) != 0) return DNS_RESPONSE_UNUSABLE;
  const std::uint16_t code = response->response_code();
  if (code == 3) return DNS_RESPONSE_NEGATIVE;
  if (code != 0) return DNS_RESPONSE_UNUSABLE;
  if (response->answer_count != 0) return DNS_RESPONSE_ANSWER;
  // RD is read from the query and RA from the response: an empty reply counts as recursed only if
  // recursion was both requested and offered.
  const bool recursed = (query.flags & dm::DNS_FLAG_RD) != 0 && (response->flags & dm::DNS_FLAG_RA) != 0;
  if ((response->flags & dm::DNS_FLAG_AA) != 0 || response->authority_has_soa || recursed) {
    return DNS_RESPONSE_NEGATIVE;
  }
  return DNS_RESPONSE_UNUSABLE;
}

}  // namespace mesh_vpn::userspace_gateway
