#include "userspace_gateway/home_dns/framing.hpp"

#include <cstdint>

namespace mesh_vpn::userspace_gateway::home_dns {

platform::runtime::Task<VpnResult<void>> write_frame(DnsStream& writer, platform::ByteView message,
                                                     const DnsAuthorization& authorization,
                                                     platform::runtime::CancellationToken cancellation) {
  if (message.size() >= TCP_FRAME_BOUND) {
    co_return std::unexpected(VpnError::protocol("strict Home DNS TCP frame is too large"));
  }
  const std::uint8_t length[2] = {static_cast<std::uint8_t>(message.size() >> 8),
                                  static_cast<std::uint8_t>(message.size())};
  auto writing_length = writer.write_all(platform::ByteView(length, 2));
  auto length_wait = authorized_timeout<void>(authorization, cancellation, std::move(writing_length));
  if (auto written = co_await std::move(length_wait); !written)
    co_return std::unexpected(std::move(written.error()));
  auto writing_message = writer.write_all(message);
  auto message_wait =
      authorized_timeout<void>(authorization, std::move(cancellation), std::move(writing_message));
  co_return co_await std::move(message_wait);
}

platform::runtime::Task<IoResult<bool>> query_pending(BufferedStream& reader) {
  auto filling = reader.fill();
  const auto available = co_await std::move(filling);
  if (!available) co_return std::unexpected(available.error());
  co_return !available->empty();
}

}  // namespace mesh_vpn::userspace_gateway::home_dns
