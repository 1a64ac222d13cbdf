#pragma once
// What the DNS-over-TCP tests share: queries and answers written with the test home
// network's DNS writer, and resolvers of the test's own.

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "../home_dns/fake_authorization.hpp"
#include "home_lan/dns_wire.hpp"
#include "home_lan/scripted_tcp_resolver.hpp"
#include "platform/runtime/runtime.hpp"
#include "test_support/runtime.hpp"
#include "userspace_gateway/home_dns/framing.hpp"

namespace mesh_vpn::userspace_gateway::home_dns::tcp::testing {

using home_dns::testing::FakeAuthorization;
using home_lan::DnsWriter;
using home_lan::WireBytes;

// Generous: only a lost segment or a loaded machine takes this long.
inline constexpr std::chrono::seconds EVENT_BOUND{20};

// Where the tests' own resolvers listen.
inline const platform::net::SocketAddr LOOPBACK_ANY_PORT{platform::net::IpAddr::v4(127, 0, 0, 1), 0};

inline std::unique_ptr<home_lan::ScriptedTcpResolver> tcp_resolver(home_lan::TcpResolverScript script) {
  const int fd = home_lan::listen_tcp(LOOPBACK_ANY_PORT);
  EXPECT_GE(fd, 0);
  return std::make_unique<home_lan::ScriptedTcpResolver>(fd, std::move(script));
}

inline WireBytes query_for(std::uint16_t id, std::string_view name, std::uint16_t qtype = 1) {
  return DnsWriter(id, home_lan::WIRE_RD).question(home_lan::wire_name(name), qtype).bytes();
}

inline std::uint16_t id_of(const WireBytes& message) {
  return message.size() < 2 ? 0 : static_cast<std::uint16_t>(message[0] << 8 | message[1]);
}
inline std::uint16_t rcode_of(const WireBytes& message) {
  return message.size() < 4 ? 0xffff : message[3] & 0x0f;
}

// The answer to a query: its header and question with QR, RA and `flags`, and one A record.
inline WireBytes answer_for(const WireBytes& query, std::uint16_t flags = 0, std::uint8_t last = 10) {
  WireBytes answer = home_lan::reply_to(query, static_cast<std::uint16_t>(home_lan::WIRE_RA | flags));
  if ((flags & 0x0f) != 0) return answer;
  const WireBytes record = home_lan::concat(
      {home_lan::wire_pointer(12), WireBytes{0, 1, 0, 1, 0, 0, 0, 60, 0, 4, 192, 168, 77, last}});
  answer.insert(answer.end(), record.begin(), record.end());
  answer[7] = 1;  // ANCOUNT
  return answer;
}

inline std::shared_ptr<FakeAuthorization> live_authorization() {
  return std::make_shared<FakeAuthorization>(platform::Instant::max());
}

}  // namespace mesh_vpn::userspace_gateway::home_dns::tcp::testing
