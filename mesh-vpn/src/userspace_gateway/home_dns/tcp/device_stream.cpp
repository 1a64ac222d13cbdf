#include "userspace_gateway/home_dns/tcp/device_stream.hpp"

#include <cerrno>

namespace mesh_vpn::userspace_gateway::home_dns::tcp {

std::error_code to_error_code(const netstack_brastack::IoError& error) {
  using netstack_brastack::IoErrorKind;
  int code = EIO;
  switch (error.kind) {
    case IoErrorKind::InvalidInput:
    case IoErrorKind::InvalidData: code = EINVAL; break;
    case IoErrorKind::BrokenPipe: code = EPIPE; break;
    case IoErrorKind::WouldBlock: code = EWOULDBLOCK; break;
    case IoErrorKind::AddrNotAvailable: code = EADDRNOTAVAIL; break;
    case IoErrorKind::ConnectionReset: code = ECONNRESET; break;
    case IoErrorKind::Other: code = EIO; break;
  }
  return {code, std::system_category()};
}

platform::runtime::Task<IoResult<std::size_t>> DeviceStream::read(std::span<std::uint8_t> into) {
  auto reading = stream_.read(into);
  const auto read = co_await std::move(reading);
  if (!read) co_return std::unexpected(to_error_code(read.error()));
  co_return *read;
}

platform::runtime::Task<IoResult<void>> DeviceStream::write_all(platform::ByteView bytes) {
  auto writing = stream_.write_all(bytes);
  const auto written = co_await std::move(writing);
  if (!written) co_return std::unexpected(to_error_code(written.error()));
  co_return IoResult<void>();
}

platform::runtime::Task<IoResult<void>> DeviceStream::flush() {
  co_return IoResult<void>();
}

}  // namespace mesh_vpn::userspace_gateway::home_dns::tcp
