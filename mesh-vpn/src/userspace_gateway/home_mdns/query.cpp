#include "userspace_gateway/home_mdns/query.hpp"

#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <cstring>
#include <string>
#include <utility>

#include "platform/log.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/runtime/select.hpp"
#include "platform/runtime/time.hpp"
#include "userspace_gateway/home_mdns/scope.hpp"
#include "userspace_gateway/home_mdns/sockets.hpp"

namespace mesh_vpn::userspace_gateway::home_mdns {

namespace mdns_query_detail {

namespace dm = userspace_stack::dns_message;
namespace rt = platform::runtime;
using platform::net::IpAddr;

constexpr const char* LOG_TARGET = "mesh_vpn::userspace_gateway::home_mdns";
// Every query of a device may fail the same way: its lines come at most once a second.
constexpr auto DEVICE_LINE_INTERVAL = std::chrono::seconds(1);
// One byte more than accepted, so that a longer datagram shows.
constexpr std::size_t RECEIVE_BUFFER = MDNS_DATAGRAM_MAX + 1;

constexpr IpAddr GROUP_V4 = IpAddr::v4(224, 0, 0, 251);
constexpr IpAddr GROUP_V6 = IpAddr::v6_groups({0xff02, 0, 0, 0, 0, 0, 0, 0xfb});

using ExchangeResult = VpnResult<DeviceResponse>;
using QueryResult = VpnResult<std::optional<DeviceResponse>>;

bool is_link_local_v6(const IpAddr& address) { return (address.value() >> 118) == (0xfe80 >> 6); }

VpnError interface_review(const home_setup::HomeSetupError& error) {
  return VpnError::security("Home multicast DNS interface requires review: " + home_setup::to_string(error));
}

struct NativeEndpoint {
  sockaddr_storage storage{};
  socklen_t length = 0;
};

NativeEndpoint to_native(const MdnsEndpoint& endpoint) {
  NativeEndpoint out;
  if (endpoint.ip.is_v4()) {
    auto* v4 = reinterpret_cast<sockaddr_in*>(&out.storage);
    v4->sin_family = AF_INET;
    v4->sin_port = htons(endpoint.port);
    std::memcpy(&v4->sin_addr, endpoint.ip.bytes().data(), 4);
    out.length = sizeof(sockaddr_in);
  } else {
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&out.storage);
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(endpoint.port);
    std::memcpy(&v6->sin6_addr, endpoint.ip.bytes().data(), 16);
    v6->sin6_scope_id = endpoint.scope_id;
    out.length = sizeof(sockaddr_in6);
  }
  return out;
}

std::optional<MdnsEndpoint> from_native(const sockaddr_storage& storage) {
  if (storage.ss_family == AF_INET) {
    const auto& v4 = reinterpret_cast<const sockaddr_in&>(storage);
    IpAddr::V4Octets octets;
    std::memcpy(octets.data(), &v4.sin_addr, 4);
    return MdnsEndpoint{IpAddr::v4(octets), ntohs(v4.sin_port), 0};
  }
  if (storage.ss_family == AF_INET6) {
    const auto& v6 = reinterpret_cast<const sockaddr_in6&>(storage);
    IpAddr::V6Octets octets;
    std::memcpy(octets.data(), &v6.sin6_addr, 16);
    return MdnsEndpoint{IpAddr::v6(octets), ntohs(v6.sin6_port), v6.sin6_scope_id};
  }
  return std::nullopt;
}

// The query body, bounded by the caller's deadline: look up the interface, run an exchange
// per family, take the first response, and hand it over only if the interface is still the
// same and the authorization still live.
rt::Task<ExchangeResult> body(const HomeMdnsScope& scope, const home_dns::DnsAuthorization& authorization,
                              platform::ByteView query) {
  auto looking = scope.current_interface();
  const auto found = co_await std::move(looking);
  if (!found) co_return std::unexpected(interface_review(found.error()));
  const home_setup::HomeMdnsInterface interface = *found;
  const AnswerSourceFilter filter(scope.ranges(), interface);

  std::optional<VpnError> last_error;
  std::optional<rt::AsyncFd> v4_socket;
  std::optional<rt::AsyncFd> v6_socket;
  if (interface.ipv4) {
    auto opened = bind_ipv4(*interface.ipv4, interface);
    if (opened) {
      v4_socket.emplace(std::move(*opened));
    } else {
      VLOG_RATE_LIMITED(platform::log::Level::Debug, DEVICE_LINE_INTERVAL, LOG_TARGET,
                        "Home multicast DNS IPv4 socket refused", {"error", opened.error().message()});
      last_error = VpnError::io(opened.error());
    }
  }
  if (interface.ipv6) {
    auto opened = bind_ipv6(*interface.ipv6, interface);
    if (opened) {
      v6_socket.emplace(std::move(*opened));
    } else {
      VLOG_RATE_LIMITED(platform::log::Level::Debug, DEVICE_LINE_INTERVAL, LOG_TARGET,
                        "Home multicast DNS IPv6 socket refused", {"error", opened.error().message()});
      last_error = VpnError::io(opened.error());
    }
  }
  // Declared after the sockets they use, so they go first.
  std::optional<rt::Task<ExchangeResult>> v4;
  std::optional<rt::Task<ExchangeResult>> v6;
  if (v4_socket) v4.emplace(exchange(*v4_socket, MdnsEndpoint{GROUP_V4, MDNS_PORT, 0}, query, filter));
  if (v6_socket) v6.emplace(exchange(*v6_socket, MdnsEndpoint{GROUP_V6, MDNS_PORT, interface.ipv6->scope_id}, query, filter));
  if (!v4 && !v6) {
    if (last_error) co_return std::unexpected(std::move(*last_error));
    co_return std::unexpected(VpnError::security("Home multicast DNS has no selected interface address"));
  }

  std::optional<DeviceResponse> response;
  while (!response && (v4 || v6)) {
    std::optional<ExchangeResult> finished;
    if (v4 && v6) {
      // Lvalues: the exchange that did not finish keeps running for the next round.
      auto first = co_await rt::select(*v4, *v6);
      if (first.index() == 0) {
        finished.emplace(std::move(std::get<0>(first)));
        v4.reset();
      } else {
        finished.emplace(std::move(std::get<1>(first)));
        v6.reset();
      }
    } else {
      auto& only = v4 ? v4 : v6;
      auto result = co_await *only;
      finished.emplace(std::move(result));
      only.reset();
    }
    if (*finished) {
      response.emplace(std::move(**finished));
    } else {
      last_error = std::move(finished->error());
    }
  }
  if (!response) co_return std::unexpected(std::move(*last_error));

  // An answer is never handed over once the interface moved or the authorization lapsed.
  auto checking = scope.current_interface();
  const auto again = co_await std::move(checking);
  if (!again) co_return std::unexpected(interface_review(again.error()));
  if (*again != interface) co_return std::unexpected(VpnError::security("Home multicast DNS interface changed"));
  if (auto live = authorization.ensure_live(); !live) co_return std::unexpected(std::move(live.error()));
  co_return std::move(*response);
}

// The caller's cancellation against the body bounded by the deadline; the outcome goes to
// `out`, which outlives the race.
rt::Task<VpnResult<void>> race(const HomeMdnsScope& scope, const home_dns::DnsAuthorization& authorization,
                               platform::ByteView query, rt::CancellationToken cancellation, platform::Instant deadline,
                               std::optional<QueryResult>* out) {
  auto cancelled_wait = cancellation.cancelled();
  auto working = body(scope, authorization, query);
  auto timer = rt::sleep_until(deadline);
  auto first = co_await rt::select_in_order(std::move(cancelled_wait), std::move(working), std::move(timer));
  // A cancellation that came on the same wake-up as the body's end still wins.
  if (first.index() == 0 || cancellation.is_cancelled()) {
    out->emplace(std::unexpected(VpnError::state("Home multicast DNS query was cancelled")));
  } else if (first.index() == 2) {
    out->emplace(std::optional<DeviceResponse>());  // errors met so far are dropped
  } else {
    auto& result = std::get<1>(first);
    if (result) {
      out->emplace(std::optional<DeviceResponse>(std::move(*result)));
    } else {
      out->emplace(std::unexpected(std::move(result.error())));
    }
  }
  co_return VpnResult<void>();
}

}  // namespace mdns_query_detail

bool AnswerSourceFilter::accepts(const MdnsEndpoint& source) const {
  using namespace mdns_query_detail;
  if (source.port != MDNS_PORT) return false;
  if (source.ip.is_v4()) {
    if (source.ip.is_unspecified() || (source.ip.v4_bits() >> 28) == 0xe) return false;
    return ranges_.contains(source.ip);
  }
  if (source.ip.is_unspecified() || source.ip.v6_octets()[0] == 0xff) return false;
  if (!interface_.ipv6) return false;
  const std::uint32_t scope = interface_.ipv6->scope_id;
  // A link-local source is on the home link only when its scope is the home interface's;
  // the approved networks do not hold link-local addresses.
  if (is_link_local_v6(source.ip)) return source.scope_id == scope;
  return (source.scope_id == 0 || source.scope_id == scope) && ranges_.contains(source.ip);
}

std::vector<std::uint8_t> multicast_question(std::uint16_t id, const userspace_stack::dns_message::DnsQuestion& question) {
  std::vector<std::uint8_t> packet(userspace_stack::dns_message::DNS_HEADER_LEN, 0);
  // One allocation; it also keeps g++ 12 at -O2 from a false out-of-bounds warning on the inserts.
  packet.reserve(packet.size() + question.name.size() + 4);
  packet[0] = static_cast<std::uint8_t>(id >> 8);
  packet[1] = static_cast<std::uint8_t>(id);
  packet[5] = 1;  // QDCOUNT
  packet.insert(packet.end(), question.name.begin(), question.name.end());
  const std::uint8_t fields[4] = {static_cast<std::uint8_t>(question.qtype >> 8), static_cast<std::uint8_t>(question.qtype),
                                  0, 1};  // class IN, unicast-response bit clear
  packet.insert(packet.end(), fields, fields + 4);
  return packet;
}

platform::runtime::Task<VpnResult<DeviceResponse>> exchange(platform::runtime::AsyncFd& socket, MdnsEndpoint group,
                                                            platform::ByteView query,
                                                            const AnswerSourceFilter& filter) {
  using namespace mdns_query_detail;
  const auto question = dm::local_address_question(query);
  if (!question) co_return std::unexpected(VpnError::protocol("Home multicast DNS requires a local address question"));
  const std::uint16_t id = static_cast<std::uint16_t>((query[0] << 8) | query[1]);
  const std::vector<std::uint8_t> packet = multicast_question(id, *question);
  const NativeEndpoint destination = to_native(group);
  const int fd = socket.fd();
  auto sending = socket.io(rt::Interest::Writable, [&] {
    return ::sendto(fd, packet.data(), packet.size(), 0, reinterpret_cast<const sockaddr*>(&destination.storage),
                    destination.length);
  });
  const auto sent = co_await std::move(sending);
  if (!sent) co_return std::unexpected(VpnError::io(sent.error()));

  std::vector<std::uint8_t> buffer(RECEIVE_BUFFER);
  for (std::size_t reads = 0;; ++reads) {
    if (reads == EXCHANGE_DATAGRAMS_MAX) {
      co_return std::unexpected(VpnError::protocol("Home multicast DNS datagram limit reached"));
    }
    sockaddr_storage from{};
    socklen_t from_length = sizeof from;
    auto receiving = socket.io(rt::Interest::Readable, [&] {
      from_length = sizeof from;
      return ::recvfrom(fd, buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(&from), &from_length);
    });
    const auto received = co_await std::move(receiving);
    if (!received) co_return std::unexpected(VpnError::io(received.error()));
    if (*received > MDNS_DATAGRAM_MAX) continue;
    const auto source = from_native(from);
    if (!source || !filter.accepts(*source)) continue;
    auto response = dm::local_address_response(query, platform::ByteView(buffer.data(), *received));
    if (response) co_return std::move(*response);
  }
}

platform::runtime::Task<VpnResult<std::optional<DeviceResponse>>> query(const home_dns::DnsAuthorization& authorization,
                                                                        platform::ByteView query,
                                                                        platform::runtime::CancellationToken cancellation) {
  using namespace mdns_query_detail;
  const std::shared_ptr<const HomeMdnsScope> scope = authorization.mdns_scope();
  if (!scope) co_return std::unexpected(VpnError::security("Home multicast DNS scope is unavailable"));
  const platform::Instant deadline = rt::now() + QUERY_TIMEOUT;
  std::optional<QueryResult> outcome;
  auto inner = race(*scope, authorization, query, std::move(cancellation), deadline, &outcome);
  auto live_wait = authorization.wait_live(std::move(inner));
  auto live = co_await std::move(live_wait);
  if (!live) co_return std::unexpected(std::move(live.error()));
  co_return std::move(*outcome);
}

}  // namespace mesh_vpn::userspace_gateway::home_mdns
