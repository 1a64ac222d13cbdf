/*
 * Carries the packets of a received batch to a sink, on the host and on the client. Each role
 * first binds its authorization to the endpoint the payload came over; if that fails, the whole
 * batch is dropped. deliver_packets then parses each packet, runs the role's own checks and writes
 * it, one after another, so packets reach the sink in batch order. The host takes its
 * authorization from the sender's lease and renews that lease; the client reads its current
 * authorization anew for each packet.
 */
#include "service/inbound/home_delivery.hpp"

#include <chrono>
#include <string>
#include <utility>

#include "packet/home.hpp"
#include "packet/ip_packet.hpp"
#include "platform/log.hpp"
#include "userspace_gateway/home_forwarder/forwarders.hpp"

namespace mesh_vpn::service::inbound {

namespace rt = platform::runtime;

namespace home_delivery_detail {

constexpr std::string_view TARGET = "mesh_vpn::service";
// Each refused packet of a device would otherwise write a line: they come at most once a
// second from each place, with the count held back.
constexpr auto DEVICE_LINE_INTERVAL = std::chrono::seconds(1);

class RegistrySink final : public HomePacketSink {
 public:
  explicit RegistrySink(userspace_gateway::home_forwarder::HomeGatewayForwarders& forwarders)
      : forwarders_(&forwarders) {}
  rt::Task<VpnResult<void>> send(home_authorization::HomeAuthorizationHandle authorization,
                                 std::vector<std::uint8_t> packet) override {
    auto sending = forwarders_->send(std::move(authorization), std::move(packet));
    co_return co_await std::move(sending);
  }

 private:
  userspace_gateway::home_forwarder::HomeGatewayForwarders* forwarders_;
};

// The per-packet checks before the write; the lease is renewed by its traffic once a batch.
rt::Task<VpnResult<void>> authorize(const HomeDelivery& delivery, const packet::IpPacket& packet,
                                    const admission::ClientLeaseHandle& lease,
                                    const home_authorization::HomeAuthorizationHandle& bound, bool& renewed) {
  const auto* authorization = lease->authorization();
  if (authorization == nullptr) co_return std::unexpected(VpnError::security(std::string(NOT_A_HOME_LEASE_TEXT)));
  // The lease is looked at again for each packet, since its authorization can differ from the one
  // bound when the batch began.
  if (!authorization->same_authorization(bound)) {
    co_return std::unexpected(VpnError::security(std::string(AUTHORIZATION_CHANGED_TEXT)));
  }
  // The last argument is false on the host and true in the client's checks; it tells the validator
  // which side is receiving.
  auto valid = packet::home::validate_home_packet_checked(packet, bound.admission(), false);
  if (!valid) co_return std::unexpected(std::move(valid.error()));
  if (!renewed) {
    auto refreshing = delivery.admission->refresh_if_current(lease);
    auto refreshed = co_await std::move(refreshing);
    if (!refreshed) co_return refreshed;
    // Set only after a successful refresh. If the first of five packets fails validation, the
    // second refreshes the lease and the other three skip it; if the refresh itself fails, that
    // packet is dropped and the next one tries again.
    renewed = true;
  }
  co_return VpnResult<void>();
}

}  // namespace home_delivery_detail

std::shared_ptr<HomePacketSink> forwarder_sink(userspace_gateway::home_forwarder::HomeGatewayForwarders& forwarders) {
  return std::make_shared<home_delivery_detail::RegistrySink>(forwarders);
}

namespace home_delivery_detail {

// The per-packet steps both roles share: parse, the role's checks, the write.
template <class Authorize>
rt::Task<void> deliver_packets(telemetry::Telemetry& telemetry, std::uint16_t mtu, const protocol::PacketViews& packets,
                               HomePacketSink& sink, const home_authorization::HomeAuthorizationHandle& bound,
                               Authorize authorize) {
  // Only packets the sink accepted are counted. In a batch of four with one parse failure and one
  // policy refusal, this ends at 2, with two drops recorded.
  std::uint64_t delivered = 0;
  std::uint64_t delivered_bytes = 0;
  for (const platform::ByteView bytes : packets) {
    auto parsed = packet::IpPacket::parse(bytes, mtu);
    if (!parsed) {
      telemetry.record_drop();
      VLOG_RATE_LIMITED(platform::log::Level::Warn, DEVICE_LINE_INTERVAL, TARGET,
                        "remote tunnel packet dropped", {"error", to_string(parsed.error())});
      continue;
    }
    auto authorizing = authorize(*parsed);
    auto authorized = co_await std::move(authorizing);
    if (!authorized) {
      telemetry.record_drop();
      VLOG_RATE_LIMITED(platform::log::Level::Warn, DEVICE_LINE_INTERVAL, TARGET, "remote tunnel policy drop",
                        {"error", to_string(authorized.error())});
      continue;
    }
    // The view points into the received payload while the sink takes ownership of a buffer, so the
    // bytes are copied, and only once the checks have passed.
    std::vector<std::uint8_t> owned(bytes.begin(), bytes.end());
    // The sink gets the same bound authorization that the checks compared against, so it can test
    // again whether it is still live at the time of the write.
    auto writing = sink.send(bound, std::move(owned));
    auto written = co_await std::move(writing);
    if (!written) {
      telemetry.record_drop();
      VLOG_RATE_LIMITED(platform::log::Level::Warn, DEVICE_LINE_INTERVAL, TARGET,
                        "Home packet delivery rejected", {"error", to_string(written.error())});
      continue;
    }
    ++delivered;
    delivered_bytes += bytes.size();
  }
  // Added once per batch instead of once per packet. With relaxed order each total is exact, but a
  // reader may see the new packet count beside the old byte count.
  telemetry.packets_received.fetch_add(delivered, std::memory_order_relaxed);
  telemetry.bytes_received.fetch_add(delivered_bytes, std::memory_order_relaxed);
  // Runs also when nothing was delivered, so that the drops recorded above are announced too.
  telemetry.notify_rate_limited();
}

}  // namespace home_delivery_detail

rt::Task<void> deliver_home_batch(const HomeDelivery& delivery, const mesh::ReceivedPayload& item,
                                  const protocol::PacketViews& packets, admission::ClientLeaseHandle lease) {
  namespace detail = home_delivery_detail;
  telemetry::Telemetry& telemetry = *delivery.telemetry;
  const auto* authorization = lease ? lease->authorization() : nullptr;
  if (authorization == nullptr) {
    // Counts one drop for the whole batch, however many packets it holds, because none of them is
    // looked at.
    telemetry.record_drop();
    co_return;
  }
  // The lease's authorization as seen through this payload's endpoint: packets of an
  // endpoint the session no longer lives on are not the device's; the device's new session,
  // once it replaced the bound one, is.
  auto bound = authorization->for_received_following(delivery.endpoints, item.sender, item.endpoint);
  if (!bound) {
    telemetry.record_drop();
    co_return;
  }
  // Shared by all packets of this batch through the lambda's reference, and false again for the
  // next batch, which therefore renews the lease anew.
  bool renewed = false;
  auto delivering =
      detail::deliver_packets(telemetry, delivery.mtu, packets, *delivery.sink, *bound,
                              [&](const packet::IpPacket& ip) {
                                return detail::authorize(delivery, ip, lease, *bound, renewed);
                              });
  // The lambda refers to this coroutine's locals and parameters, so the delivery must be awaited
  // here, while they still exist.
  co_await std::move(delivering);
}

rt::Task<void> deliver_client_home_batch(const ClientHomeDelivery& delivery, const mesh::ReceivedPayload& item,
                                         const protocol::PacketViews& packets) {
  namespace detail = home_delivery_detail;
  telemetry::Telemetry& telemetry = *delivery.telemetry;
  const std::optional<home::ClientAuthorization> held = delivery.authorization->current();
  if (!held) {
    telemetry.record_drop();
    co_return;
  }
  // The binding is made once per batch from the authorization held now; the checks below compare
  // the current one against it.
  auto bound = held->handle.for_received_following(delivery.endpoints, item.sender, item.endpoint);
  if (!bound) {
    telemetry.record_drop();
    co_return;
  }
  // A coroutine made from a lambda reaches its captures through the lambda object, which must
  // outlive it. deliver_packets keeps its own copy and awaits each check before the next packet,
  // so that holds.
  const auto checks = [&](const packet::IpPacket& ip) -> rt::Task<VpnResult<void>> {
    // The authorization may have been replaced by a readmission since the batch began.
    const std::optional<home::ClientAuthorization> current = delivery.authorization->current();
    if (!current) co_return std::unexpected(VpnError::security(std::string(MISSING_AUTHORIZATION_TEXT)));
    // After a replacement in the middle of a batch, packets already written stay delivered and the
    // remaining ones are dropped one by one.
    if (!current->handle.same_authorization(*bound)) {
      co_return std::unexpected(VpnError::security(std::string(AUTHORIZATION_CHANGED_TEXT)));
    }
    auto valid = packet::home::validate_home_packet_checked(ip, bound->admission(), true);
    if (!valid) co_return std::unexpected(std::move(valid.error()));
    co_return VpnResult<void>();
  };
  auto delivering = detail::deliver_packets(telemetry, delivery.mtu, packets, *delivery.sink, *bound, checks);
  co_await std::move(delivering);
}

}  // namespace mesh_vpn::service::inbound
