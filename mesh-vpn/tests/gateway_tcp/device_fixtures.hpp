/*
 * Builds a gateway device that tests can drive without the real Home registry. DeviceRig::start
 * assembles an admission, admits one lease, keeps it renewed in a spawned task and starts the
 * device with RecordingHomePaths as its Home side. Packets the device sends towards Home end up in
 * that object's list, and what a test puts into its channel comes back out through the device. One
 * cancellation token is shared by the renewal task and the device, and the rig's destructor
 * cancels it. A test must await start, and check its result, before it uses the device.
 */
#pragma once
// The gateway device's tests' world: a recording stand-in for the Home forwarder registry,
// a device with one admitted classic lease (10.77.0.2), and pumps that carry a TUN's packets
// through the device as the service's pumps would.

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "home_lan/dns_wire.hpp"
#include "device_pumps.hpp"
#include "tcp_fixtures.hpp"
#include "userspace_gateway/device.hpp"

namespace mesh_vpn::userspace_gateway::device_tests {

namespace rt = platform::runtime;
using namespace std::chrono_literals;
using home_lan::WireBytes;
using platform::net::IpAddr;
using platform::net::SocketAddr;
using tcp_egress_tests::DeviceNamespace;
using Bytes = std::vector<std::uint8_t>;

// The registry's side as the device sees it: what was sent, and egress the test hands out.
class RecordingHomePaths final : public HomeForwarderPaths {
 public:
  // Splits one channel of eight places: the test keeps the public sender, and receive() reads the
  // private end.
  RecordingHomePaths() {
    auto channel = rt::mpsc::channel<Egress>(8);
    sender = std::move(channel.first);
    receiver_.emplace(std::move(channel.second));
  }
  rt::Task<VpnResult<void>> send(home_authorization::HomeAuthorizationHandle authorization, Bytes packet) override {
    // Recorded before the refusal is looked at, so a refused packet is in `sent` too. A test that
    // counts packets has to allow for that.
    sent.push_back(std::move(packet));
    if (refusal) co_return std::unexpected(*refusal);
    (void)authorization;
    co_return VpnResult<void>{};
  }
  rt::Task<VpnResult<Egress>> receive() override {
    auto next = receiver_->recv();
    auto egress = co_await std::move(next);
    // An empty result means the channel is closed, which a test can bring about by resetting
    // `sender`.
    if (!egress) co_return std::unexpected(VpnError::state("Home forwarder state is unavailable"));
    co_return std::move(*egress);
  }

  std::vector<Bytes> sent;
  // While this is set, every send answers with a copy of it.
  std::optional<VpnError> refusal;
  std::optional<rt::mpsc::Sender<Egress>> sender;

 private:
  std::optional<rt::mpsc::Receiver<Egress>> receiver_;
};

struct DeviceRig {
  std::shared_ptr<admission::GatewayAdmission> admission;
  admission::ClientLeaseHandle lease;
  std::shared_ptr<RecordingHomePaths> home = std::make_shared<RecordingHomePaths>();
  rt::CancellationToken cancellation;
  std::shared_ptr<UserSpaceGatewayDevice> device;
  std::optional<rt::AbortHandle> renewal;

  rt::Task<VpnResult<void>> start(std::vector<IpAddr> servers, mdns::HostLookup lookup = mdns::system_host_lookup,
                                  std::optional<netstack_brastack::stack::StackBuilder> builder = std::nullopt) {
    admission = admission::GatewayAdmission::assemble(admission::fixtures::gateway_config(), false, nullptr,
                                                      admission::password_access::HomePasswordAccess::disabled(),
                                                      rt::clock());
    // Client number 2 gives the lease its address, 10.77.0.2. It is admitted before the renewal
    // task and the device start, so both find it in place.
    lease = admission::fixtures::classic_lease(admission::fixtures::identity(1), 2, 0, admission->now_milliseconds());
    co_await admission::fixtures::admit(*admission, lease);
    // The lease is renewed for as long as the rig lives; the handle is kept so that the destructor
    // can stop the task.
    renewal = rt::spawn(gateway_leases::keep_lease(admission, lease, cancellation)).abort_handle();
    // The IPv6 probe is fixed to true, so the device's behaviour does not hang on whether the
    // machine has IPv6.
    GatewayDeviceOptions options{
        .mtu = 1500,
        .capacity = TcpCapacity{.ceiling = 128},
        .dns_servers = std::make_shared<const std::vector<IpAddr>>(std::move(servers)),
        .admission = admission,
        .home_forwarders = home,
        .cancellation = cancellation,
        .ipv6_probe = [] { return true; },
        .local_lookup = std::move(lookup),
    };
    // A test may pass a stack builder of its own, for example one with UDP turned off; otherwise
    // the device makes its own.
    auto started = builder ? UserSpaceGatewayDevice::start(std::move(options), std::move(*builder))
                           : UserSpaceGatewayDevice::start(std::move(options));
    if (!started) co_return std::unexpected(std::move(started.error()));
    device = std::move(*started);
    co_return VpnResult<void>{};
  }
  ~DeviceRig() {
    cancellation.cancel();
    if (renewal) renewal->abort();
  }
};

// One UDP exchange from the device namespace: the first datagram back, or nothing in 5 s.
inline std::optional<Bytes> kernel_udp_exchange(const SocketAddr& to, const Bytes& payload) {
  const int fd = ::socket(to.ip.is_v4() ? AF_INET : AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  // Without this bound a lost answer would block the thread for good.
  timeval bound{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
  const auto native = platform::net::to_native(to);
  std::optional<Bytes> reply;
  if (::sendto(fd, payload.data(), payload.size(), 0, native.get(), native.length) >= 0) {
    // Larger than the largest UDP payload, so a reply is not cut short.
    Bytes buffer(65536);
    const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
    // A timeout, an error and an empty datagram all count as no reply.
    if (n > 0) reply.emplace(buffer.begin(), buffer.begin() + n);
  }
  ::close(fd);
  return reply;
}

}  // namespace mesh_vpn::userspace_gateway::device_tests
