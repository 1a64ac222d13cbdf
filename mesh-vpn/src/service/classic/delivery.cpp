#include "service/classic/delivery.hpp"

#include <chrono>
#include <string>
#include <utility>

#include "platform/log.hpp"

namespace mesh_vpn::service::classic {

namespace rt = platform::runtime;

namespace classic_delivery_detail {

constexpr std::string_view TARGET = "mesh_vpn::service::classic";
// Each refused packet of a device would otherwise write a line: they come at most once a
// second from each place, with the count held back.
constexpr auto DEVICE_LINE_INTERVAL = std::chrono::seconds(1);

bool in(platform::net::IpAddr address, const char* network) {
  return platform::net::parse_net(network).value().contains(address);
}

}  // namespace classic_delivery_detail

bool is_public_destination(platform::net::IpAddr address) {
  using classic_delivery_detail::in;
  if (address.is_v4()) {
    for (const char* network : {"10.0.0.0/8", "127.0.0.0/8", "172.16.0.0/12", "192.168.0.0/16", "169.254.0.0/16",
                                "224.0.0.0/4", "255.255.255.255/32"}) {
      if (in(address, network)) return false;
    }
    return true;
  }
  for (const char* network : {"::1/128", "fc00::/7", "fe80::/10", "ff00::/8"}) {
    if (in(address, network)) return false;
  }
  return true;
}

rt::Task<VpnResult<void>> authorize_inbound(admission::GatewayAdmission& admission,
                                            const admission::ClientLeaseHandle& lease, const packet::IpPacket& packet,
                                            bool& renewed) {
  const platform::net::IpAddr source = packet.source();
  const auto& granted = lease->lease();
  if (source != (source.is_v4() ? granted.tunnel_ipv4 : granted.tunnel_ipv6)) {
    co_return std::unexpected(
        VpnError::security("source " + platform::net::to_string(source) + " is outside the client lease"));
  }
  const bool internet = is_public_destination(packet.destination());
  auto forwarding = co_await admission.authorize_forwarding(lease, internet);
  if (!forwarding) co_return forwarding;
  if (!renewed) {
    auto refreshing = admission.refresh_if_current(lease);
    auto refreshed = co_await std::move(refreshing);
    if (!refreshed) co_return refreshed;
    renewed = true;
  }
  co_return VpnResult<void>();
}

rt::Task<void> deliver_batch(const ClassicDelivery& delivery, const protocol::PacketViews& packets,
                             admission::ClientLeaseHandle lease) {
  namespace detail = classic_delivery_detail;
  telemetry::Telemetry& telemetry = *delivery.telemetry;
  std::uint64_t delivered = 0;
  std::uint64_t delivered_bytes = 0;
  bool renewed = false;
  for (const platform::ByteView bytes : packets) {
    auto parsed = packet::IpPacket::parse(bytes, delivery.mtu);
    if (!parsed) {
      telemetry.record_drop();
      VLOG_RATE_LIMITED(platform::log::Level::Warn, detail::DEVICE_LINE_INTERVAL, detail::TARGET,
                        "remote tunnel packet dropped", {"error", to_string(parsed.error())});
      continue;
    }
    auto authorizing = authorize_inbound(*delivery.admission, lease, *parsed, renewed);
    auto authorized = co_await std::move(authorizing);
    if (!authorized) {
      telemetry.record_drop();
      VLOG_RATE_LIMITED(platform::log::Level::Warn, detail::DEVICE_LINE_INTERVAL, detail::TARGET,
                        "remote tunnel policy drop", {"error", to_string(authorized.error())});
      continue;
    }
    auto sending = delivery.sink->send(std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
    auto sent = co_await std::move(sending);
    if (!sent) {
      telemetry.record_drop();
      VLOG_RATE_LIMITED(platform::log::Level::Warn, detail::DEVICE_LINE_INTERVAL, detail::TARGET,
                        "VPN gateway packet delivery failed", {"error", to_string(sent.error())});
      continue;
    }
    ++delivered;
    delivered_bytes += bytes.size();
  }
  telemetry.packets_received.fetch_add(delivered, std::memory_order_relaxed);
  telemetry.bytes_received.fetch_add(delivered_bytes, std::memory_order_relaxed);
  telemetry.notify_rate_limited();
}

}  // namespace mesh_vpn::service::classic
