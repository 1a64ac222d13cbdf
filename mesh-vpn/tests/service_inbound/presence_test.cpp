// A Home host's answer to presence probes, with a real UDP socket on loopback as the device's
// endpoint: an answered probe is exactly one datagram holding the nonce; a second probe
// within 500 ms, a target outside the home networks, another session's id and a replaced
// lease are refused with their texts.

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <memory>
#include <string>
#include <vector>

#include "../admission/admission_fixtures.hpp"
#include "../home/home_fixtures.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/runtime/time.hpp"
#include "service/home/presence.hpp"
#include "test_support/co_assert.hpp"
#include "test_support/runtime.hpp"

namespace mesh_vpn::service::home {
namespace {

namespace rt = platform::runtime;
using namespace std::chrono_literals;

// The device's endpoint: a UDP socket on 127.0.0.1 that reads without waiting.
class DeviceEndpoint {
 public:
  // No port is set, so bind gets port 0 and the kernel picks a free one, which keeps parallel
  // tests from colliding. SOCK_NONBLOCK is what lets received() stop once the queue is empty
  // instead of hanging.
  DeviceEndpoint() : fd_(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    // getsockname takes the buffer size in and writes the used length back, so this cannot be a
    // constant. It replaces the zero port in address with the one the kernel chose.
    socklen_t length = sizeof address;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
  }
  ~DeviceEndpoint() { ::close(fd_); }
  // A copy would close the same descriptor twice, perhaps after the number had been reused for
  // something else.
  DeviceEndpoint(const DeviceEndpoint&) = delete;
  DeviceEndpoint& operator=(const DeviceEndpoint&) = delete;

  std::uint16_t port() const { return port_; }
  // Every datagram waiting now (a loopback send has arrived when sendto returns).
  std::vector<std::vector<std::uint8_t>> received() {
    std::vector<std::vector<std::uint8_t>> datagrams;
    // Larger than the 16 bytes expected, so an answer with up to 112 extra bytes shows its true
    // length and fails the comparison rather than being cut to fit.
    std::array<std::uint8_t, 128> buffer{};
    for (;;) {
      const ssize_t got = ::recv(fd_, buffer.data(), buffer.size(), 0);
      // An empty queue gives -1 here. A zero-length datagram gives 0 and is still counted, as an
      // empty vector.
      if (got < 0) break;
      datagrams.emplace_back(buffer.begin(), buffer.begin() + got);
    }
    return datagrams;
  }

 private:
  int fd_;
  std::uint16_t port_ = 0;
};

mesh_vpn::home::HomePresenceNonce nonce(std::uint8_t fill) {
  mesh_vpn::home::HomePresenceNonce::Bytes bytes{};
  bytes.fill(fill);
  return mesh_vpn::home::HomePresenceNonce::create(bytes).value();
}

std::string outcome_text(const VpnResult<void>& result) { return result ? "answered" : to_string(result.error()); }

TEST(HomePresenceProbe, AnsweredOnceWithTheNonceAndRefusedByItsRules) {
  test_support::run_on_virtual_clock([]() -> rt::Task<void> {
    auto admission = admission::GatewayAdmission::assemble(admission::fixtures::gateway_config(), false, nullptr,
                                                           admission::HomePasswordAccess::disabled(), rt::clock());
    {
      // The braces end the write guard's life before the leases and probes below, so it is not
      // held across their co_awaits.
      auto policy = co_await admission->home().host_policy.write();
      *policy = mesh_vpn::home::testing::host_policy();
      (*policy)->approved_networks.push_back(mesh_vpn::home::testing::cidr("127.0.0.0/8"));
    }
    const std::string device = admission::fixtures::identity(1);
    auto built = admission::fixtures::home_lease(device, admission->address_pool(), 0, admission->now_milliseconds(),
                                                 {.clock = &rt::clock()});
    CO_ASSERT_TRUE(built.has_value());
    {
      auto admitting = admission::fixtures::admit(*admission, built->entry);
      co_await std::move(admitting);
    }
    // Taken from the first lease and kept: after the newer lease is admitted, probes without an
    // explicit id still name this old session.
    const auto session = built->authorization.admission().session_id;
    DeviceEndpoint endpoint;
    HomePresence presence(admission);
    // An empty session_id means the first lease's session. Each call below uses its own fill, so a
    // datagram's bytes tell which probe caused it.
    const auto probe = [&](const char* address, std::optional<mesh_vpn::home::HomeSessionId> session_id,
                           std::uint8_t fill) {
      return control::home::HomePresenceProbe{session_id.value_or(session), nonce(fill),
                                              mesh_vpn::home::testing::ip(address), endpoint.port()};
    };
    // The probe is a by-value parameter and so lives in the coroutine frame, but the captures are
    // references held by this lambda object. Each task must finish before the lambda and the
    // locals go out of scope.
    const auto answer = [&](control::home::HomePresenceProbe sent) -> rt::Task<std::string> {
      auto processing = process_home_presence(presence, device, sent);
      co_return outcome_text(co_await std::move(processing));
    };

    auto first = answer(probe("127.0.0.1", std::nullopt, 0x11));
    EXPECT_EQ(co_await std::move(first), "answered");
    // Reading drains the socket, so the later count covers only what arrives after this point.
    const auto datagrams = endpoint.received();
    CO_ASSERT_TRUE(datagrams.size() == 1u);
    EXPECT_EQ(datagrams[0], std::vector<std::uint8_t>(16, 0x11));

    co_await rt::sleep(200ms);
    auto too_soon = answer(probe("127.0.0.1", std::nullopt, 0x12));
    EXPECT_EQ(co_await std::move(too_soon), "security validation failed: Home presence probe rate exceeded");
    // Now 500 ms after the first answer, so the next two refusals come from authorization and not
    // from the rate limit.
    co_await rt::sleep(300ms);
    auto outside = answer(probe("10.1.2.3", std::nullopt, 0x13));
    EXPECT_EQ(co_await std::move(outside), "security validation failed: Home presence is not authorized");
    auto other_session = answer(probe("127.0.0.1", admission::fixtures::session_id(77), 0x14));
    EXPECT_EQ(co_await std::move(other_session), "security validation failed: Home presence is not authorized");
    // This is 500 ms after the first answer but only 300 ms after the refused 0x12 probe, so a
    // refusal must not restart the interval. The two unauthorized probes at this same instant must
    // not use it up either.
    auto again = answer(probe("127.0.0.1", std::nullopt, 0x15));
    EXPECT_EQ(co_await std::move(again), "answered") << "500 ms after the first answer";
    // Four probes were made since the last read (0x12 to 0x15), and just the answered one may have
    // sent anything.
    EXPECT_EQ(endpoint.received().size(), 1u);

    // A newer lease of the device replaces this one: its session no longer answers.
    auto newer = admission::fixtures::home_lease(device, admission->address_pool(), 5, admission->now_milliseconds(),
                                                 {.clock = &rt::clock()});
    CO_ASSERT_TRUE(newer.has_value());
    {
      auto admitting = admission::fixtures::admit(*admission, newer->entry);
      co_await std::move(admitting);
    }
    // Twice the 500 ms interval, so the refusal below can only be due to the replaced session.
    co_await rt::sleep(1s);
    auto replaced = answer(probe("127.0.0.1", std::nullopt, 0x16));
    EXPECT_EQ(co_await std::move(replaced), "security validation failed: Home presence is not authorized");
    EXPECT_TRUE(endpoint.received().empty());
  });
}

}  // namespace
}  // namespace mesh_vpn::service::home
