#include "userspace_gateway/mdns/bridge.hpp"

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>

#include "platform/log.hpp"
#include "platform/net/sockaddr.hpp"
#include "platform/runtime/blocking.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/runtime/select.hpp"
#include "platform/runtime/semaphore.hpp"
#include "platform/runtime/time.hpp"
#include "userspace_gateway/unconnected_udp.hpp"

namespace mesh_vpn::userspace_gateway::mdns {

namespace bridge_detail {

namespace rt = platform::runtime;
using platform::net::IpAddr;
using platform::net::SocketAddr;

constexpr const char* LOG_TARGET = "mesh_vpn::userspace_gateway::mdns";
// A device sends questions at will: its lines are rate-limited.
constexpr platform::Duration DEVICE_LINE_INTERVAL = std::chrono::seconds(1);

struct Received {
  std::size_t length = 0;
  SocketAddr from;
};

rt::Task<std::expected<Received, std::error_code>> receive_from(rt::AsyncFd& socket, Packet& buffer) {
  const int fd = socket.fd();
  sockaddr_storage from{};
  socklen_t from_length = sizeof from;
  auto receiving = socket.io(rt::Interest::Readable, [fd, &buffer, &from, &from_length] {
    from_length = sizeof from;
    return ::recvfrom(fd, buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(&from), &from_length);
  });
  auto received = co_await std::move(receiving);
  if (!received) co_return std::unexpected(received.error());
  const auto address = platform::net::from_native(*reinterpret_cast<const sockaddr*>(&from));
  if (!address) co_return std::unexpected(std::make_error_code(std::errc::address_family_not_supported));
  co_return Received{*received, *address};
}

bool is_multicast(const IpAddr& address) {
  return address.is_v4() ? (address.bytes()[0] & 0xf0) == 0xe0 : address.bytes()[0] == 0xff;
}

rt::Task<void> run_query_holding(rt::SemaphorePermit permit, MdnsQuery query, rt::mpsc::Sender<Packet> answers,
                                 std::uint16_t mtu, rt::CancellationToken cancellation) {
  auto running = run_query(std::move(query), std::move(answers), mtu, std::move(cancellation));
  auto result = co_await std::move(running);
  if (!result) {
    VLOG_RATE_LIMITED(platform::log::Level::Debug, DEVICE_LINE_INTERVAL, LOG_TARGET,
                      "mDNS query forwarding ended", {"error", result.error().message()});
  }
  (void)permit;
}

}  // namespace bridge_detail

platform::runtime::Task<std::expected<void, std::error_code>> run_query(MdnsQuery query,
                                                                        platform::runtime::mpsc::Sender<Packet> answers,
                                                                        std::uint16_t mtu,
                                                                        platform::runtime::CancellationToken cancellation) {
  namespace rt = platform::runtime;
  using namespace bridge_detail;
  const SocketAddr local{query.ipv6 ? IpAddr::v6_groups({0, 0, 0, 0, 0, 0, 0, 0}) : IpAddr::v4(0, 0, 0, 0), 0};
  auto opened = unconnected_udp::bind_unconnected_udp(local);
  if (!opened) co_return std::unexpected(opened.error());
  rt::AsyncFd socket = std::move(*opened);
  const int fd = socket.fd();
  if (!query.ipv6) {
    const int ttl = QUERY_MULTICAST_TTL;
    if (::setsockopt(fd, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl) != 0) {
      co_return std::unexpected(std::error_code(errno, std::system_category()));
    }
  }
  const auto group = platform::net::to_native(query.destination);
  auto sending = socket.io(rt::Interest::Writable, [fd, &query, &group] {
    return ::sendto(fd, query.payload.data(), query.payload.size(), 0, group.get(), group.length);
  });
  auto sent = co_await std::move(sending);
  if (!sent) co_return std::unexpected(sent.error());

  const std::uint8_t id_high = query.payload[0];
  const std::uint8_t id_low = query.payload[1];
  Packet buffer(mtu);
  std::size_t answered = 0;
  std::size_t datagrams = 0;
  for (;;) {
    const platform::Duration wait =
        answered == 0 ? platform::Duration(FIRST_ANSWER_WAIT) : platform::Duration(NEXT_ANSWER_WAIT);
    auto receiving = rt::timeout(wait, receive_from(socket, buffer));
    auto outcome = co_await rt::run_until_cancelled(cancellation, std::move(receiving));
    if (!outcome || !*outcome || !**outcome) co_return {};  // cancelled, deadline or receive error
    const Received& datagram = ***outcome;
    if (++datagrams > DATAGRAMS_PER_QUERY) co_return {};
    const bool usable = datagram.length >= 12 && buffer[0] == id_high && buffer[1] == id_low &&
                        (buffer[2] & 0x80) != 0 && datagram.from.port == MDNS_PORT &&
                        !datagram.from.ip.is_unspecified() && !is_multicast(datagram.from.ip);
    if (!usable) continue;
    auto packet =
        build_response(datagram.from.ip, query.source, platform::ByteView(buffer.data(), datagram.length), mtu);
    if (!packet) continue;
    auto delivering = answers.send(std::move(*packet));
    auto delivered = co_await rt::run_until_cancelled(cancellation, std::move(delivering));
    if (!delivered || !*delivered) co_return {};
    if (++answered >= ANSWERS_PER_QUERY) co_return {};
  }
}

platform::runtime::Task<void> forward(platform::runtime::mpsc::Receiver<Packet> queries,
                                      platform::runtime::mpsc::Sender<Packet> answers, std::uint16_t mtu,
                                      platform::runtime::CancellationToken cancellation) {
  namespace rt = platform::runtime;
  using namespace bridge_detail;
  const rt::Semaphore permits(QUERIES_IN_FLIGHT);
  VLOG_INFO(LOG_TARGET, "userspace gateway mDNS bridge ready");
  for (;;) {
    auto cancelled = cancellation.cancelled();
    auto next = queries.recv();
    auto event = co_await rt::select(std::move(cancelled), std::move(next));
    if (event.index() == 0) co_return;
    auto& packet = std::get<1>(event);
    if (!packet) co_return;
    auto query = parse_query(*packet);
    if (!query) {
      VLOG_RATE_LIMITED(platform::log::Level::Warn, DEVICE_LINE_INTERVAL, LOG_TARGET,
                        "invalid mDNS query reached userspace bridge");
      continue;
    }
    auto permit = permits.try_acquire();
    if (!permit) {
      VLOG_RATE_LIMITED(platform::log::Level::Warn, DEVICE_LINE_INTERVAL, LOG_TARGET, "mDNS query capacity reached");
      continue;
    }
    (void)rt::spawn(run_query_holding(std::move(*permit), std::move(*query), answers, mtu, cancellation));
  }
}

std::expected<std::vector<platform::net::IpAddr>, std::string> system_host_lookup(const std::string& name) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* found = nullptr;
  const int status = ::getaddrinfo(name.c_str(), "0", &hints, &found);
  if (status != 0) return std::unexpected(std::string(::gai_strerror(status)));
  std::vector<platform::net::IpAddr> addresses;
  for (const addrinfo* entry = found; entry != nullptr; entry = entry->ai_next) {
    if (entry->ai_addr == nullptr) continue;
    if (const auto address = platform::net::from_native(*entry->ai_addr)) addresses.push_back(address->ip);
  }
  ::freeaddrinfo(found);
  return addresses;
}

namespace bridge_detail {

// The answer to a question already recognised as a ".local" one.
rt::Task<std::expected<std::optional<Packet>, std::string>> resolve_local_question(Packet query,
                                                                                  LocalHostQuestion question,
                                                                                  std::uint16_t mtu,
                                                                                  HostLookup lookup) {
  auto job = [lookup = std::move(lookup), name = std::move(question.name)] { return lookup(name); };
  auto looking = rt::spawn_blocking(std::move(job));
  auto joined = co_await rt::timeout(LOCAL_LOOKUP_DEADLINE, std::move(looking));
  if (!joined) co_return std::unexpected(std::string("local name lookup timed out"));
  if (!*joined) co_return std::unexpected("local resolver worker failed: " + rt::to_string(joined->error()));
  auto& found = **joined;
  if (!found) co_return std::unexpected(std::move(found.error()));
  std::vector<platform::net::IpAddr> addresses = std::move(*found);
  std::sort(addresses.begin(), addresses.end(), [](const platform::net::IpAddr& a, const platform::net::IpAddr& b) {
    if (a.is_v4() != b.is_v4()) return a.is_v4();
    return std::lexicographical_compare(a.bytes().begin(), a.bytes().end(), b.bytes().begin(), b.bytes().end());
  });
  addresses.erase(std::unique(addresses.begin(), addresses.end()), addresses.end());
  if (addresses.empty()) co_return std::nullopt;
  auto answer = build_local_dns_response(query, question, addresses, mtu);
  if (!answer) co_return std::nullopt;
  co_return std::move(*answer);
}

}  // namespace bridge_detail

platform::runtime::Task<std::expected<std::optional<Packet>, std::string>> resolve_local_dns_query(
    Packet query, std::uint16_t mtu, HostLookup lookup) {
  auto question = local_host_question(query);
  if (!question) co_return std::nullopt;
  auto resolving = bridge_detail::resolve_local_question(std::move(query), std::move(*question), mtu, std::move(lookup));
  co_return co_await std::move(resolving);
}

LocalDnsResolver local_dns_resolver(HostLookup lookup) {
  return [lookup = std::move(lookup)](std::vector<std::uint8_t> query,
                                      std::uint16_t mtu) -> platform::runtime::Task<LocalDnsResolution> {
    return [](std::vector<std::uint8_t> query, std::uint16_t mtu,
              HostLookup lookup) -> platform::runtime::Task<LocalDnsResolution> {
      LocalDnsResolution result;
      auto question = local_host_question(query);
      if (!question) {
        result.outcome = LocalDnsOutcome::NotLocal;
        co_return result;
      }
      auto resolving =
          bridge_detail::resolve_local_question(std::move(query), std::move(*question), mtu, std::move(lookup));
      auto resolved = co_await std::move(resolving);
      if (!resolved) {
        result.outcome = LocalDnsOutcome::Failed;
        result.error = std::move(resolved.error());
      } else if (*resolved) {
        result.outcome = LocalDnsOutcome::Answer;
        result.answer = std::move(**resolved);
      } else {
        result.outcome = LocalDnsOutcome::NotFound;
      }
      co_return result;
    }(std::move(query), mtu, lookup);
  };
}

}  // namespace mesh_vpn::userspace_gateway::mdns
