#pragma once
// DNS over TCP framing (RFC 7766 section 8; RFC 1035 section 4.2.2): a two-byte big-endian
// length, then one DNS message of that many bytes. The writer and the wait for the first
// bytes of the next frame, shared by the device's side and the upstream connection.

#include <cstddef>

#include "mesh_vpn/error.hpp"
#include "platform/bytes.hpp"
#include "platform/runtime/cancellation.hpp"
#include "platform/runtime/task.hpp"
#include "userspace_gateway/home_dns/authorization.hpp"
#include "userspace_gateway/home_dns/authorized.hpp"
#include "userspace_gateway/home_dns/stream.hpp"

namespace mesh_vpn::userspace_gateway::home_dns {

// No message of this size or more fits the two-byte length.
inline constexpr std::size_t TCP_FRAME_BOUND = 65'536;
// What a buffered reader holds to begin with: one length prefix. The upstream reader keeps
// it, so that it reads no answer ahead of the exchange; the device's side reads ahead.
inline constexpr std::size_t FRAME_READ_BUFFER = 2;

// Writes the length and then the message, each within AUTHORIZED_TIMEOUT; the caller
// flushes. Protocol "strict Home DNS TCP frame is too large" for 65,536 bytes or more, with
// nothing written; else the authorized wait's errors.
platform::runtime::Task<VpnResult<void>> write_frame(DnsStream& writer, platform::ByteView message,
                                                     const DnsAuthorization& authorization,
                                                     platform::runtime::CancellationToken cancellation);

// True at once while the reader holds unread bytes; otherwise reads into its buffer: true
// when bytes came, false at the end of the stream. Consumes nothing.
platform::runtime::Task<IoResult<bool>> query_pending(BufferedStream& reader);

}  // namespace mesh_vpn::userspace_gateway::home_dns
