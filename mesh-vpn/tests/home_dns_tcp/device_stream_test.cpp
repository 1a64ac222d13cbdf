// The proxy over the user-space stack's stream handle, whose control block the test fills
// as the stack's connection service would: the device's queries and its FIN in the receive
// queue, the answers taken from the send queue; a connection whose sending side was reset
// fails the write with a broken pipe.

#include "userspace_gateway/home_dns/tcp/device_stream.hpp"

#include <gtest/gtest.h>

#include "home_lan/scripted_resolver.hpp"
#include "tcp_fixtures.hpp"
#include "test_support/private_network.hpp"

namespace mesh_vpn::userspace_gateway::home_dns::tcp {
namespace {

using home_lan::WireBytes;
using netstack_brastack::tcp::TcpSocketControl;
using netstack_brastack::tcp::TcpSocketState;
using testing::answer_for;
using testing::query_for;
namespace rt = platform::runtime;

TEST(HomeDnsDeviceStream, TheStacksStreamHandleCarriesTheConnection) {
  TEST_NEEDS_PRIVATE_NETWORK();
  home_lan::ScriptedUdpResolver resolver(home_lan::bind_udp(testing::LOOPBACK_ANY_PORT),
                                         [](const WireBytes& query, std::size_t) {
                                           return std::vector<home_lan::ScriptedDatagram>{{answer_for(query)}};
                                         });
  struct Case {
    const char* what;
    TcpSocketState send_state;
    std::string outcome;
  };
  const Case cases[] = {
      {"an open connection", TcpSocketState::Normal, "ok"},
      {"a connection reset in the sending direction", TcpSocketState::Abort, "Broken pipe"},
  };
  const WireBytes query = query_for(5, "nas.home.arpa");
  for (const Case& c : cases) {
    testing::DeviceBudget budget;
    auto control = std::make_shared<TcpSocketControl>(4096, 4096, rt::SemaphorePermit(), std::nullopt);
    control->receive_queue.enqueue_slice(home_lan::framed(query));
    control->receive_state = TcpSocketState::Closed;  // the device's FIN came after its query
    control->send_state = c.send_state;
    const auto outcome = test_support::run_current_thread([&]() -> rt::Task<VpnResult<void>> {
      netstack_brastack::tcp::TcpStream stream({platform::net::IpAddr::v4(10, 77, 0, 2), 40000},
                                               {platform::net::IpAddr::v4(10, 77, 0, 1), 53}, rt::Notify(), control);
      DeviceStream device(stream);
      BufferedStream buffered(device, FRAME_READ_BUFFER);
      auto proxying = proxy_frames(buffered, UpstreamConfig{{resolver.address()}, home::HomeResolverTransport::UdpOnly},
                                   testing::live_authorization(), budget.budget(), budget.lease(), {}, false);
      co_return co_await std::move(proxying);
    });
    EXPECT_EQ(testing::text_of(outcome), c.outcome) << c.what;
    WireBytes written(control->send_queue.len());
    control->send_queue.dequeue_slice(written);
    EXPECT_EQ(written, c.send_state == TcpSocketState::Normal ? home_lan::framed(answer_for(query)) : WireBytes{})
        << c.what;
    EXPECT_TRUE(budget.dns_idle()) << c.what;
  }
}

}  // namespace
}  // namespace mesh_vpn::userspace_gateway::home_dns::tcp
