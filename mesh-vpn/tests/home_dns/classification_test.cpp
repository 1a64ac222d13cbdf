// How the gateway reads a datagram that claims to answer a device's query.

#include "userspace_gateway/dns_classification.hpp"

#include <gtest/gtest.h>

#include "home_lan/dns_wire.hpp"

namespace mesh_vpn::userspace_gateway {
namespace {

using home_lan::DnsWriter;
using home_lan::wire_name;
using home_lan::WireBytes;

// Each case gives a parsed query and a raw datagram. The datagrams keep ID 7 and the same question
// unless the mismatch is the point of the case.
TEST(GatewayDnsClassification, CodesOfMatchingAndOtherDatagrams) {
  namespace dm = userspace_stack::dns_message;
  const WireBytes name = wire_name("nas.home.arpa");
  const auto recursive_query = dm::parse_dns_message(DnsWriter(7, home_lan::WIRE_RD).question(name, 1).bytes());
  const auto plain_query = dm::parse_dns_message(DnsWriter(7, 0).question(name, 1).bytes());
  // Parsing accepts a message with QR set, so the refusal of such a query has to come from the
  // classification.
  const auto response_query = dm::parse_dns_message(DnsWriter(7, home_lan::WIRE_QR).question(name, 1).bytes());
  ASSERT_TRUE(recursive_query && plain_query && response_query);
  // The low four bits of the flags are the RCODE, so reply(3) is NXDOMAIN and reply(2) is
  // SERVFAIL.
  const auto reply = [&](std::uint16_t flags) { return DnsWriter(7, home_lan::WIRE_QR | flags).question(name, 1); };
  // SOA data is two names followed by five 32-bit numbers, hence the 20 bytes.
  const WireBytes soa = home_lan::concat({wire_name("ns"), wire_name("admin"), WireBytes(20, 0)});
  struct Case {
    const char* what;
    // A reference into the optionals above, which must outlive the table.
    const dm::ParsedDnsMessage& query;
    WireBytes datagram;
    std::uint8_t code;
  };
  // An empty reply without an error counts as negative if it is authoritative, carries an SOA, or
  // has RA set for a query with RD. Either of RD and RA alone leaves it unusable. An extended
  // error or truncation makes a reply unusable even with RCODE 0, and truncation does so even when
  // an answer is present. One extra byte at the end is enough for no match.
  const Case cases[] = {
      {"an answer", *recursive_query, reply(0).answer(name, 1, 60, WireBytes{192, 168, 1, 2}).bytes(),
       DNS_RESPONSE_ANSWER},
      {"NXDOMAIN", *recursive_query, reply(3).bytes(), DNS_RESPONSE_NEGATIVE},
      {"SERVFAIL", *recursive_query, reply(2).bytes(), DNS_RESPONSE_UNUSABLE},
      {"an extended error code", *recursive_query, reply(0).opt(1232, 1).bytes(), DNS_RESPONSE_UNUSABLE},
      {"truncated", *recursive_query, reply(home_lan::WIRE_TC).answer(name, 1, 60, WireBytes{1, 2, 3, 4}).bytes(),
       DNS_RESPONSE_UNUSABLE},
      {"no data, authoritative", *plain_query, reply(home_lan::WIRE_AA).bytes(), DNS_RESPONSE_NEGATIVE},
      {"no data with an SOA", *plain_query,
       reply(0).record(DnsWriter::Section::Authority, wire_name("home.arpa"), 6, 1, 60, soa).bytes(),
       DNS_RESPONSE_NEGATIVE},
      {"no data, recursion asked and available", *recursive_query, reply(home_lan::WIRE_RA).bytes(),
       DNS_RESPONSE_NEGATIVE},
      {"no data, recursion available but not asked", *plain_query, reply(home_lan::WIRE_RA).bytes(),
       DNS_RESPONSE_UNUSABLE},
      {"no data, recursion asked but not available", *recursive_query, reply(0).bytes(), DNS_RESPONSE_UNUSABLE},
      {"another ID", *recursive_query, DnsWriter(8, home_lan::WIRE_QR).question(name, 1).bytes(),
       DNS_RESPONSE_NOT_MATCHING},
      {"QR clear", *recursive_query, DnsWriter(7, 0).question(name, 1).bytes(), DNS_RESPONSE_NOT_MATCHING},
      {"not strict", *recursive_query, home_lan::concat({reply(0).bytes(), WireBytes{0}}), DNS_RESPONSE_NOT_MATCHING},
      {"a query that is a response", *response_query, reply(0).bytes(), DNS_RESPONSE_NOT_MATCHING},
  };
  for (const auto& c : cases) EXPECT_EQ(classify_dns_response(c.query, c.datagram), c.code) << c.what;
}

}  // namespace
}  // namespace mesh_vpn::userspace_gateway
