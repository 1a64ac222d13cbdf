#pragma once
// IPv4 headers (RFC 791) without fragments: the stack does no reassembly.

#include <cstddef>
#include <cstdint>

#include "brastack/wire/bytes.hpp"
#include "brastack/wire/checksum.hpp"
#include "brastack/wire/error.hpp"
#include "brastack/wire/ip.hpp"

namespace brastack::wire::ipv4 {

inline constexpr std::size_t HEADER_LEN = 20;

// A packet whose lengths have been checked: at least 20 bytes; a header of at least 20
// bytes that lies within the total length, which lies within the buffer.
class Packet {
 public:
  static Result<Packet> new_checked(ByteView buffer);

  std::uint8_t version() const noexcept { return buffer_[0] >> 4; }
  std::size_t header_len() const noexcept { return static_cast<std::size_t>(buffer_[0] & 0x0f) * 4; }
  std::size_t total_len() const noexcept { return read_u16(buffer_, 2); }
  bool more_fragments() const noexcept { return (buffer_[6] & 0x20) != 0; }
  std::uint16_t fragment_offset() const noexcept {
    return static_cast<std::uint16_t>(read_u16(buffer_, 6) & 0x1fff);
  }
  std::uint8_t hop_limit() const noexcept { return buffer_[8]; }
  ip::Protocol next_header() const noexcept { return ip::Protocol(buffer_[9]); }
  ip::Ipv4Address src_addr() const noexcept { return ip::Ipv4Address::from_bytes(buffer_.subspan(12, 4)); }
  ip::Ipv4Address dst_addr() const noexcept { return ip::Ipv4Address::from_bytes(buffer_.subspan(16, 4)); }
  bool verify_checksum() const noexcept;
  // The bytes from the header length to the total length.
  ByteView payload() const noexcept { return buffer_.subspan(header_len(), total_len() - header_len()); }
  ByteView header() const noexcept { return buffer_.first(header_len()); }

 private:
  explicit Packet(ByteView buffer) noexcept : buffer_(buffer) {}
  ByteView buffer_;
};

struct Repr {
  ip::Ipv4Address src_addr;
  ip::Ipv4Address dst_addr;
  ip::Protocol next_header;
  std::size_t payload_len = 0;
  std::uint8_t hop_limit = 64;

  // Version 4, the header checksum when verified, and no fragment.
  static Result<Repr> parse(const Packet& packet, const ChecksumCapabilities& checksums);
  static constexpr std::size_t buffer_len() noexcept { return HEADER_LEN; }
  // Writes the 20-byte header at the start of the buffer: IHL 5, identification 0, don't
  // fragment, the header checksum when filled.
  void emit(MutableByteView buffer, const ChecksumCapabilities& checksums) const;

  friend bool operator==(const Repr&, const Repr&) noexcept = default;
};

}  // namespace brastack::wire::ipv4
