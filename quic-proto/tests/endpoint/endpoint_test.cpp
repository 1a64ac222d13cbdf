// The endpoint as a client sees it: outgoing connections and their checks, routing by
// identifier, address and reset token, stateless resets, unknown versions, and the events
// connections send it.

#include <gtest/gtest.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>

#include "../log_capture.hpp"
#include "endpoint_fixture.hpp"

namespace veltra_proto::endpoint {
namespace {

using namespace testing;
namespace ev = connection::endpoint_event;
using log_capture::LogCapture;

struct ClientEndpoint : ::testing::Test {
  Endpoint endpoint{endpoint_config(), nullptr, true, seed(7)};
  ClientConfig client{tls_client()};
  std::vector<std::uint8_t> buf;

  NewConnectionResult connect(const SocketAddress& remote = address(1)) {
    auto result = endpoint.connect(start(), client, remote, "localhost");
    EXPECT_TRUE(result) << (result ? "" : to_string(result.error()));
    return std::move(*result);
  }
  std::optional<DatagramOutcome> feed_at(Instant now, const SocketAddress& from, std::vector<std::uint8_t> bytes) {
    return feed(endpoint, now, from, std::move(bytes), buf);
  }
};

// Makes getrandom(2) fail with EPERM in this process from now on, as a sandbox that
// withholds the system's randomness would; false where no filter can be installed.
bool refuse_system_randomness() {
#if defined(__x86_64__)
  constexpr std::uint32_t ARCH = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
  constexpr std::uint32_t ARCH = AUDIT_ARCH_AARCH64;
#else
  return false;
#endif
  sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, ARCH, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_getrandom, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EPERM),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  sock_fprog program{static_cast<unsigned short>(std::size(filter)), filter};
  return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 && ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
}

TEST(EndpointCreation, ASystemThatRefusesRandomnessFailsCreationInsteadOfTheProcess) {
  const auto config = endpoint_config();
  ASSERT_FALSE(config->rng_seed());
  // In a child process, so the filter stays there.
  EXPECT_EXIT(
      {
        if (!refuse_system_randomness()) std::_Exit(2);
        const auto endpoint = Endpoint::create(config, nullptr, true);
        std::_Exit(!endpoint && endpoint.error() == EndpointError::SeedFailed ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
  EXPECT_EQ(to_string(EndpointError::SeedFailed), "failed to seed random number generator from system");
  EXPECT_EQ(make_error_code(EndpointError::SeedFailed).message(), "failed to seed random number generator from system");
  EXPECT_TRUE(Endpoint::create(config, nullptr, true));
}

TEST_F(ClientEndpoint, ConnectRefusesWhatCannotBeReachedOrSpoken) {
  struct Case {
    SocketAddress remote;
    std::uint32_t version;
    std::string server_name;
    std::string error;
  };
  const SocketAddress v6_unspecified{IpAddress::v6({}), 443};
  for (const Case& c : {Case{address(1, 0), 1, "localhost", "invalid remote address: 192.0.2.1:0"},
                        Case{{IpAddress::v4({0, 0, 0, 0}), 443}, 1, "localhost", "invalid remote address: 0.0.0.0:443"},
                        Case{v6_unspecified, 1, "localhost", "invalid remote address: [::]:443"},
                        Case{address(1), 0xdeadbeef, "localhost", "unsupported QUIC version"},
                        Case{address(1), 1, "not a name!", "invalid server name: not a name!"}}) {
    SCOPED_TRACE(c.error);
    client.version(c.version);
    auto result = endpoint.connect(start(), client, c.remote, c.server_name);
    ASSERT_FALSE(result);
    EXPECT_EQ(to_string(result.error()), c.error);
    // Nothing is left behind by a refused connect.
    EXPECT_EQ(endpoint.open_connections(), 0u);
    EXPECT_EQ(endpoint.index().issued_count(), 0u);
  }
}

TEST_F(ClientEndpoint, RoutesByLocalIdentifierAndReusesTheHandleOnceDrained) {
  auto [handle, connection] = connect();
  const ConnectionId local = connection->local_handshake_cid();
  EXPECT_EQ(local.size(), 8u);
  EXPECT_TRUE(cid_generator().validate(local));
  EXPECT_EQ(connection->remote_cid().size(), ClientConfig::INITIAL_ID_LENGTH);

  auto outcome = feed_at(start(), address(1), short_datagram(local, 40));
  ASSERT_TRUE(outcome);
  const auto* routed = std::get_if<Routed>(&*outcome);
  ASSERT_NE(routed, nullptr);
  EXPECT_EQ(routed->handle, handle);
  const auto& datagram = std::get<connection::DatagramConnectionEvent>(routed->event.value);
  EXPECT_EQ(datagram.remote, address(1));
  EXPECT_EQ(datagram.first_decode.len(), 40u);
  EXPECT_TRUE(buf.empty());

  // A second connection gets another slot; the first one's slot comes back after draining.
  auto second = connect(address(2));
  EXPECT_NE(second.first, handle);
  EXPECT_FALSE(endpoint.handle_event(handle, {ev::Drained{}}));
  EXPECT_EQ(endpoint.open_connections(), 1u);
  EXPECT_FALSE(endpoint.index().is_issued(local));
  EXPECT_FALSE(feed_at(start() + 1s, address(1), short_datagram(local, 21)));
  auto third = connect(address(3));
  EXPECT_EQ(third.first, handle);
}

TEST_F(ClientEndpoint, StatelessResetsAreSmallerThanTheirCauseAndSpacedApart) {
  const ConnectionId unknown = cid_generator().generate_cid();
  const ResetToken token(*reset_key(), unknown);
  Instant now = start();
  struct Case {
    std::size_t inciting;
    std::size_t min_size;
    std::size_t max_size;  // 0: no reset
  };
  for (const Case& c : {Case{21, 0, 0}, Case{22, 21, 21}, Case{42, 41, 41}, Case{44, 41, 42}, Case{1200, 41, 1198}}) {
    SCOPED_TRACE(c.inciting);
    now += 1s;
    auto outcome = feed_at(now, address(9), short_datagram(unknown, c.inciting));
    if (c.max_size == 0) {
      EXPECT_FALSE(outcome);
      continue;
    }
    ASSERT_TRUE(outcome);
    const auto& response = std::get<Response>(*outcome).datagram;
    EXPECT_EQ(response.destination, address(9));
    EXPECT_FALSE(response.ecn);
    ASSERT_EQ(response.size, buf.size());
    EXPECT_GE(buf.size(), c.min_size);
    EXPECT_LE(buf.size(), c.max_size);
    EXPECT_EQ(buf[0] & 0xc0, 0x40) << "a short header with the fixed bit";
    EXPECT_TRUE(std::ranges::equal(ByteView(buf).last(16), token.bytes()));
  }

  // One reset per 20 ms.
  LogCapture logs("veltra_proto::endpoint=debug");
  now += 1s;
  EXPECT_TRUE(feed_at(now, address(9), short_datagram(unknown, 100)));
  EXPECT_FALSE(feed_at(now + 10ms, address(9), short_datagram(unknown, 100)));
  EXPECT_EQ(logs.of("ignoring unexpected packet within minimum stateless reset interval").size(), 1u);
  EXPECT_TRUE(feed_at(now + 25ms, address(9), short_datagram(unknown, 100)));
  EXPECT_EQ(logs.of("sending stateless reset for " + to_string(unknown) + " to 192.0.2.9:4433").size(), 2u);
}

TEST_F(ClientEndpoint, UnknownPacketsAreAnsweredOnlyWhenAResetCanHelp) {
  LogCapture logs("veltra_proto::endpoint=trace");
  const ConnectionId foreign(std::array<std::uint8_t, 8>{1, 2, 3, 4, 5, 6, 7, 8});
  ASSERT_FALSE(cid_generator().validate(foreign));
  Instant now = start();

  EXPECT_FALSE(feed_at(now, address(9), short_datagram(foreign, 100)));
  EXPECT_EQ(logs.of("dropping packet with invalid CID").size(), 1u);

  const ConnectionId client_cid(std::array<std::uint8_t, 4>{9, 9, 9, 9});
  auto initial = feed_at(now, address(9), long_datagram(0x00, 1, foreign, client_cid, 40));
  ASSERT_TRUE(initial);
  EXPECT_TRUE(std::holds_alternative<Response>(*initial));
  EXPECT_EQ(logs.of("packet for unrecognized connection " + to_string(foreign)).size(), 1u);

  EXPECT_FALSE(feed_at(now + 1s, address(9), long_datagram(0x20, 1, foreign, client_cid, 40)));
  EXPECT_EQ(logs.of("ignoring non-initial packet for unknown connection " + to_string(foreign)).size(), 1u);

  // Draft 29 is spoken; an unknown version gets no Version Negotiation from a client.
  EXPECT_FALSE(feed_at(now + 2s, address(9), long_datagram(0x20, 0xff00001d, foreign, client_cid, 40)));
  EXPECT_EQ(logs.of("ignoring non-initial packet for unknown connection " + to_string(foreign)).size(), 2u);
  EXPECT_FALSE(feed_at(now + 3s, address(9), long_datagram(0x00, 0x12345678, foreign, client_cid, 1200)));
  EXPECT_EQ(logs.of("dropping packet with unsupported version").size(), 1u);

  EXPECT_FALSE(feed_at(now + 4s, address(9), {0x40}));
  EXPECT_EQ(logs.of("malformed header: invalid header: packet too small").size(), 1u);
  EXPECT_TRUE(buf.empty());
}

TEST_F(ClientEndpoint, ResetTokensRouteOnlyFromTheirOwnAddress) {
  auto first = connect(address(1));
  auto second = connect(address(2));
  const ResetToken token(std::array<std::uint8_t, 16>{0xee, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15});
  endpoint.handle_event(first.first, {ev::ResetToken{address(1), token}});
  const ConnectionId foreign(std::array<std::uint8_t, 8>{1, 2, 3, 4, 5, 6, 7, 8});

  auto routed = feed_at(start(), address(1), short_datagram(foreign, 60, token.bytes()));
  ASSERT_TRUE(routed);
  EXPECT_EQ(std::get<Routed>(*routed).handle, first.first);
  EXPECT_FALSE(feed_at(start(), address(2), short_datagram(foreign, 60, token.bytes())));

  // A connection taking over a token another one registered for the same address.
  LogCapture logs("veltra_proto::endpoint=warn");
  endpoint.handle_event(second.first, {ev::ResetToken{address(1), token}});
  EXPECT_EQ(logs.of("duplicate reset token").size(), 1u);
  routed = feed_at(start(), address(1), short_datagram(foreign, 60, token.bytes()));
  ASSERT_TRUE(routed);
  EXPECT_EQ(std::get<Routed>(*routed).handle, second.first);

  // The first connection draining leaves the token with the second.
  endpoint.handle_event(first.first, {ev::Drained{}});
  EXPECT_EQ(endpoint.index().reset_token_count(), 1u);
  endpoint.handle_event(second.first, {ev::Drained{}});
  EXPECT_EQ(endpoint.index().reset_token_count(), 0u);
}

TEST_F(ClientEndpoint, IssuesAndRetiresIdentifiersOnTheConnectionsBehalf) {
  auto [handle, connection] = connect();
  auto issued = endpoint.handle_event(handle, {ev::IdentifiersWanted{start(), 3}});
  ASSERT_TRUE(issued);
  const auto& ids = std::get<connection::NewIdentifiersEvent>(issued->value).ids;
  ASSERT_EQ(ids.size(), 3u);
  for (std::size_t i = 0; i < ids.size(); ++i) {
    EXPECT_EQ(ids[i].sequence, i + 1);
    EXPECT_TRUE(endpoint.index().is_issued(ids[i].id));
    EXPECT_EQ(ids[i].reset_token, ResetToken(*reset_key(), ids[i].id));
  }
  EXPECT_EQ(endpoint.index().issued_count(), 4u);

  LogCapture logs("veltra_proto::endpoint=trace");
  auto replacement = endpoint.handle_event(handle, {ev::RetireConnectionId{start(), 1, true}});
  ASSERT_TRUE(replacement);
  const auto& fresh = std::get<connection::NewIdentifiersEvent>(replacement->value).ids;
  ASSERT_EQ(fresh.size(), 1u);
  EXPECT_EQ(fresh[0].sequence, 4u);
  EXPECT_FALSE(endpoint.index().is_issued(ids[0].id));
  EXPECT_EQ(logs.of("peer retired CID 1: " + to_string(ids[0].id)).size(), 1u);

  // Retiring it again, or a sequence never issued, changes nothing.
  EXPECT_FALSE(endpoint.handle_event(handle, {ev::RetireConnectionId{start(), 1, true}}));
  EXPECT_FALSE(endpoint.handle_event(handle, {ev::RetireConnectionId{start(), 99, true}}));
  EXPECT_FALSE(endpoint.handle_event(handle, {ev::RetireConnectionId{start(), 2, false}}));
  EXPECT_EQ(endpoint.index().issued_count(), 3u);

  endpoint.handle_event(handle, {ev::Drained{}});
  EXPECT_EQ(endpoint.index().issued_count(), 0u);
}

TEST_F(ClientEndpoint, AnUnknownDrainedConnectionIsReported) {
  LogCapture logs("veltra_proto::endpoint=error");
  endpoint.handle_event(ConnectionHandle{5}, {ev::Drained{}});
  const auto events = logs.of("unknown connection drained");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].by_name().at("id"), "5");
}

}  // namespace
}  // namespace veltra_proto::endpoint
