#include "userspace_gateway/udp_sessions.hpp"

#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <utility>
#include <variant>

#include "platform/runtime/select.hpp"
#include "platform/runtime/time.hpp"

namespace mesh_vpn::userspace_gateway {

namespace udp_sessions_detail {

namespace rt = platform::runtime;
using udp_sessions::Payload;
using udp_sessions::QUEUE;

// Everything the device queue held when the session looked: a burst the dispatcher queued
// while the session waited goes to the host in one turn, not one wait per datagram.
struct ToHost {
  std::vector<Payload> payloads;
};
struct QueueClosed {};
struct FromHost {
  std::expected<std::size_t, std::error_code> received;
};
using Action = std::variant<ToHost, QueueClosed, FromHost>;

rt::Task<Action> next_from_device(rt::mpsc::Receiver<Payload>& queue) {
  std::vector<Payload> payloads;
  auto next = queue.recv_many(payloads, QUEUE);
  if (co_await std::move(next) == 0) co_return Action(QueueClosed{});
  co_return Action(ToHost{std::move(payloads)});
}

rt::Task<Action> next_from_host(rt::AsyncFd& socket, Payload& buffer) {
  const int fd = socket.fd();
  auto receiving = socket.io(rt::Interest::Readable, [fd, &buffer] { return ::recv(fd, buffer.data(), buffer.size(), 0); });
  auto received = co_await std::move(receiving);
  co_return Action(FromHost{std::move(received)});
}

VpnError stopped() { return VpnError::state("UDP session stopped"); }

// One wait of a session: its ends first (cancellation, revocation, a place asked back), then
// whichever of the device's queue and the host socket comes first, within the idle limit.
// (Each wait asks anew whether a place was asked back: a wait that outlived the one before would
// wake through that one's guard, which is gone.)
rt::Task<VpnResult<void>> wait_once(Action& action, rt::mpsc::Receiver<Payload>& queue, rt::AsyncFd& socket,
                                    Payload& buffer, const udp_sessions::Path& path,
                                    const std::vector<fair_share::Permit>& places) {
  auto cancelled = path.cancel.cancelled();
  auto revoked = path.revoked.cancelled();
  auto recalled = udp_sessions::any_recalled(places);
  auto traffic = rt::timeout(udp_sessions::IDLE, rt::select(next_from_device(queue), next_from_host(socket, buffer)));
  auto first = co_await rt::select_in_order(std::move(cancelled), std::move(revoked), std::move(recalled),
                                            std::move(traffic));
  if (first.index() < 3) co_return std::unexpected(stopped());
  auto& within = std::get<3>(first);
  if (!within) co_return std::unexpected(stopped());
  auto& taken = *within;
  action = taken.index() == 0 ? std::move(std::get<0>(taken)) : std::move(std::get<1>(taken));
  co_return VpnResult<void>();
}

// As many of `payloads` from `first` on as one sendmmsg takes on the connected socket.
int send_some(int fd, const std::vector<Payload>& payloads, std::size_t first) {
  std::array<iovec, QUEUE> parts{};
  std::array<mmsghdr, QUEUE> messages{};
  const std::size_t count = std::min(payloads.size() - first, QUEUE);
  for (std::size_t index = 0; index < count; ++index) {
    const Payload& payload = payloads[first + index];
    parts[index] = iovec{const_cast<std::uint8_t*>(payload.data()), payload.size()};
    messages[index].msg_hdr.msg_iov = &parts[index];
    messages[index].msg_hdr.msg_iovlen = 1;
  }
  return ::sendmmsg(fd, messages.data(), static_cast<unsigned>(count), 0);
}

// The payloads in order; the first failed send ends it with its error, kept in `failure`.
rt::Task<VpnResult<void>> send_to_host(rt::AsyncFd& socket, const std::vector<Payload>& payloads,
                                       std::error_code& failure) {
  const int fd = socket.fd();
  for (std::size_t first = 0; first < payloads.size();) {
    auto sending =
        socket.io(rt::Interest::Writable, [fd, &payloads, first] { return send_some(fd, payloads, first); });
    auto sent = co_await std::move(sending);
    if (!sent) {
      failure = sent.error();
      co_return std::unexpected(VpnError::io(sent.error()));
    }
    first += *sent;
  }
  co_return VpnResult<void>();
}

rt::Task<VpnResult<void>> guarded(const udp_sessions::Guard& guard, rt::Task<VpnResult<void>> task) {
  if (!guard) co_return co_await std::move(task);
  co_return co_await guard(std::move(task));
}

void touch(const std::vector<fair_share::Permit>& places, fair_share::Direction direction) noexcept {
  for (const auto& place : places) place.touch(direction);
}

rt::Task<std::optional<fair_share::Permit>> place_within(fair_share::Claim claim) {
  auto taking = std::move(claim).take(udp_sessions::PLACE_WAIT);
  co_return co_await std::move(taking);
}

}  // namespace udp_sessions_detail

std::size_t UdpFlowHash::operator()(const UdpFlow& flow) const noexcept {
  // Family, the 16 address bytes and the port of each end.
  std::array<std::uint8_t, 2 * 19> key{};
  std::size_t at = 0;
  for (const auto* address : {&flow.source, &flow.destination}) {
    key[at] = address->ip.is_v4() ? 4 : 6;
    const auto bytes = address->ip.bytes();
    std::memcpy(key.data() + at + 1, bytes.data(), bytes.size());
    key[at + 17] = static_cast<std::uint8_t>(address->port >> 8);
    key[at + 18] = static_cast<std::uint8_t>(address->port);
    at += 19;
  }
  return hash(key);
}

namespace udp_sessions {

namespace rt = platform::runtime;

Table::Queued Table::queue(const UdpFlow& flow, Payload& payload) {
  const auto entry = entries_.find(flow);
  if (entry == entries_.end()) return Queued::Missing;
  const bool behind = entry->second.sender.capacity() <= QUEUE / 2;
  if (!entry->second.sender.try_send(std::move(payload))) return Queued::Dropped;
  return behind ? Queued::Behind : Queued::Taken;
}

Table::Opened Table::open(const UdpFlow& flow, Payload first) {
  auto channel = rt::mpsc::channel<Payload>(QUEUE);
  (void)channel.first.try_send(std::move(first));
  entries_.insert_or_assign(flow, Entry{std::move(channel.first), ++generation_});
  return Opened{generation_, std::move(channel.second)};
}

void Table::remove(const UdpFlow& flow, std::uint64_t generation) {
  const auto entry = entries_.find(flow);
  if (entry != entries_.end() && entry->second.generation == generation) entries_.erase(entry);
}

rt::Task<void> any_recalled(const std::vector<fair_share::Permit>& places) {
  std::vector<const fair_share::Permit*> held;
  held.reserve(places.size());
  for (const auto& place : places) held.push_back(&place);
  return fair_share::any_recalled(held);
}

rt::Task<std::optional<std::vector<fair_share::Permit>>> take_places(std::vector<fair_share::Claim> claims,
                                                                     rt::CancellationToken cancel) {
  std::vector<fair_share::Permit> places;
  for (std::size_t next = 0; next < claims.size(); ++next) {
    // Every place held meanwhile, taken already or by a claim still to come, may be asked back:
    // it goes back at once, so that the gate, which asks one holder at a time, waits for none.
    std::vector<const fair_share::Permit*> held;
    for (const auto& place : places) held.push_back(&place);
    for (std::size_t later = next + 1; later < claims.size(); ++later) {
      if (const fair_share::Permit* taken = claims[later].taken()) held.push_back(taken);
    }
    auto cancelled = cancel.cancelled();
    auto recalled = fair_share::any_recalled(held);
    auto taking = udp_sessions_detail::place_within(std::move(claims[next]));
    auto first = co_await rt::select_in_order(std::move(cancelled), std::move(recalled), std::move(taking));
    if (first.index() < 2) co_return std::nullopt;
    auto& taken = std::get<2>(first);
    if (!taken) co_return std::nullopt;
    places.push_back(std::move(*taken));
  }
  // Served: the device's holders whose places the claims took give way now.
  for (fair_share::Permit& place : places) place.served();
  co_return places;
}

rt::Task<Ended> run(rt::AsyncFd socket, rt::mpsc::Receiver<Payload> queue, std::vector<fair_share::Permit> places,
                    Path path) {
  using namespace udp_sessions_detail;
  Payload buffer(path.buffer_bytes);
  for (;;) {
    Action action = QueueClosed{};
    auto waiting = guarded(path.guard, wait_once(action, queue, socket, buffer, path, places));
    if (!co_await std::move(waiting)) co_return Ended{};
    if (auto* to_host = std::get_if<ToHost>(&action)) {
      touch(places, fair_share::Direction::FromDevice);
      std::error_code failure;
      auto sending = guarded(path.guard, send_to_host(socket, to_host->payloads, failure));
      if (!co_await std::move(sending)) co_return Ended{failure ? End::SendFailed : End::Stopped, failure};
      continue;
    }
    if (std::holds_alternative<QueueClosed>(action)) co_return Ended{};
    const auto& received = std::get<FromHost>(action).received;
    if (!received) co_return Ended{End::ReceiveFailed, received.error()};
    touch(places, fair_share::Direction::ToDevice);
    Payload reply(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(*received));
    auto delivering = path.to_device(std::move(reply));
    if (!co_await std::move(delivering)) co_return Ended{End::Undelivered, {}};
  }
}

}  // namespace udp_sessions
}  // namespace mesh_vpn::userspace_gateway
