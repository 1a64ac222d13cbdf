#pragma once
// The device's end of a DNS-over-TCP connection as Home DNS reads and writes it: the
// user-space stack's TCP stream. A read gives 0 at the device's end and fails when the device
// reset its connection; a write fails with the stream's error. Errors take the form of system
// errors.

#include <system_error>

#include "netstack_brastack/io_error.hpp"
#include "netstack_brastack/tcp/stream.hpp"
#include "userspace_gateway/home_dns/stream.hpp"

namespace mesh_vpn::userspace_gateway::home_dns::tcp {

// EINVAL, EPIPE, EWOULDBLOCK, EADDRNOTAVAIL, ECONNRESET or EIO by the error's kind.
std::error_code to_error_code(const netstack_brastack::IoError& error);

class DeviceStream final : public DnsStream {
 public:
  explicit DeviceStream(netstack_brastack::tcp::TcpStream& stream) : stream_(stream) {}

  platform::runtime::Task<IoResult<std::size_t>> read(std::span<std::uint8_t> into) override;
  platform::runtime::Task<IoResult<void>> write_all(platform::ByteView bytes) override;
  // The stream moves what was written to the device on its own.
  platform::runtime::Task<IoResult<void>> flush() override;

 private:
  netstack_brastack::tcp::TcpStream& stream_;
};

}  // namespace mesh_vpn::userspace_gateway::home_dns::tcp
