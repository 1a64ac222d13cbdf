#include "netstack_brastack/udp.hpp"

#include <chrono>

#include "brastack/wire/bytes.hpp"
#include "brastack/wire/ip_repr.hpp"
#include "brastack/wire/udp.hpp"
#include "packet.hpp"
#include "platform/log.hpp"

namespace netstack_brastack::udp {

namespace udp_detail {

constexpr std::string_view LOG_TARGET = "netstack_brastack::udp";
constexpr auto LOG_INTERVAL = std::chrono::seconds(1);
constexpr std::uint8_t HOP_LIMIT = 20;

std::string byte_list(std::span<const std::uint8_t> bytes) {
  std::string text = "[";
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i > 0) text += ", ";
    text += std::to_string(bytes[i]);
  }
  return text + "]";
}

}  // namespace udp_detail

std::optional<Datagram> ReadHalf::decode(const device::Packet& packet) {
  using namespace udp_detail;
  const auto header = packet::parse_ip_header(packet);
  if (!header) {
    VLOG_RATE_LIMITED(platform::log::Level::Error, LOG_INTERVAL, LOG_TARGET,
                      "invalid IP packet: wire::Error");
    return std::nullopt;
  }
  const auto segment = header->payload;
  const bool valid = segment.size() >= 8 && brastack::wire::read_u16(segment, 4) >= 8 &&
                     brastack::wire::read_u16(segment, 4) <= segment.size();
  if (!valid) {
    VLOG_RATE_LIMITED(platform::log::Level::Error, LOG_INTERVAL, LOG_TARGET,
                      "invalid err: wire::Error, src_ip: " + header->source.to_string() + ", dst_ip: " +
                          header->destination.to_string() + ", payload: " + byte_list(segment));
    return std::nullopt;
  }
  const std::size_t length = brastack::wire::read_u16(segment, 4);
  Datagram datagram{
      std::vector<std::uint8_t>(segment.begin() + 8, segment.begin() + static_cast<std::ptrdiff_t>(length)),
      SocketAddress{from_wire(header->source), brastack::wire::read_u16(segment, 0)},
      SocketAddress{from_wire(header->destination), brastack::wire::read_u16(segment, 2)}};
  VLOG_RATE_LIMITED(platform::log::Level::Trace, LOG_INTERVAL, LOG_TARGET,
                    "created UDP socket for " + platform::net::to_string(datagram.source) + " <-> " +
                        platform::net::to_string(datagram.destination));
  return datagram;
}

platform::runtime::Task<std::optional<Datagram>> ReadHalf::next() {
  for (;;) {
    std::optional<device::Packet> packet = co_await inbound_.recv();
    if (!packet) co_return std::nullopt;
    // One bad datagram must not end every UDP flow of the stack: it is dropped.
    if (auto datagram = decode(*packet)) co_return std::move(datagram);
  }
}

std::expected<device::Packet, IoError> WriteHalf::build(std::span<const std::uint8_t> payload,
                                                        const SocketAddress& source,
                                                        const SocketAddress& destination) {
  using namespace brastack::wire;
  if (source.ip.family() != destination.ip.family()) {
    return std::unexpected(IoError::invalid_data("src or destination type unmatch"));
  }
  const ip::Address source_ip = to_wire(source.ip);
  const ip::Address destination_ip = to_wire(destination.ip);
  if (payload.size() > brastack::wire::udp::MAX_PAYLOAD - (source.ip.is_v4() ? ipv4::HEADER_LEN : 0)) {
    return std::unexpected(IoError::other("PacketBuilder::write: payload of " +
                                          std::to_string(payload.size()) +
                                          " bytes exceeds the length field"));
  }
  const std::size_t datagram_len = brastack::wire::udp::HEADER_LEN + payload.size();
  const auto ip =
      ip::Repr::make(source_ip, destination_ip, ip::PROTOCOL_UDP, datagram_len, udp_detail::HOP_LIMIT);
  device::Packet packet(ip.buffer_len());
  ip.emit(packet, ChecksumCapabilities{});
  brastack::wire::udp::Repr{source.port, destination.port}.emit(
      std::span(packet).subspan(ip.header_len()), source_ip, destination_ip, payload, ChecksumCapabilities{});
  return packet;
}

platform::runtime::Task<std::expected<void, IoError>> WriteHalf::ready() {
  if (slot_) co_return std::expected<void, IoError>{};
  auto slot = co_await outbound_.reserve();
  if (!slot) co_return std::unexpected(IoError::other("channel closed"));
  slot_.emplace(std::move(*slot));
  co_return std::expected<void, IoError>{};
}

std::expected<void, IoError> WriteHalf::start_send(std::span<const std::uint8_t> payload,
                                                   const SocketAddress& source,
                                                   const SocketAddress& destination) {
  if (payload.empty()) return {};
  auto packet = build(payload, source, destination);
  if (!packet) return std::unexpected(std::move(packet.error()));
  if (!slot_ || outbound_.is_closed()) {
    slot_.reset();
    return std::unexpected(IoError::other("send error: channel closed"));
  }
  auto slot = std::move(*slot_);
  slot_.reset();
  std::move(slot).send(std::move(*packet));
  return {};
}

platform::runtime::Task<std::expected<void, IoError>> WriteHalf::send(std::vector<std::uint8_t> payload,
                                                                      SocketAddress source,
                                                                      SocketAddress destination) {
  if (auto ready_now = co_await ready(); !ready_now) co_return std::unexpected(std::move(ready_now.error()));
  co_return start_send(payload, source, destination);
}

}  // namespace netstack_brastack::udp
