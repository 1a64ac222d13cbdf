#pragma once
// An IPv4 or IPv6 header representation, of the family of its addresses.

#include <cstddef>
#include <cstdint>
#include <variant>

#include "brastack/wire/ipv4.hpp"
#include "brastack/wire/ipv6.hpp"

namespace brastack::wire::ip {

class Repr {
 public:
  Repr(ipv4::Repr repr) noexcept : value_(repr) {}  // NOLINT: implicit widening
  Repr(ipv6::Repr repr) noexcept : value_(repr) {}  // NOLINT
  // Addresses of different families are a usage error.
  static Repr make(const Address& source, const Address& destination, Protocol protocol,
                   std::size_t payload_len, std::uint8_t hop_limit);

  Version version() const noexcept { return value_.index() == 0 ? Version::Ipv4 : Version::Ipv6; }
  bool is_ipv4() const noexcept { return value_.index() == 0; }
  const ipv4::Repr& ipv4() const noexcept { return std::get<0>(value_); }
  const ipv6::Repr& ipv6() const noexcept { return std::get<1>(value_); }
  Address src_addr() const noexcept;
  Address dst_addr() const noexcept;
  Protocol next_header() const noexcept;
  std::size_t payload_len() const noexcept;
  void set_payload_len(std::size_t length) noexcept;
  std::uint8_t hop_limit() const noexcept;
  std::size_t header_len() const noexcept { return is_ipv4() ? ipv4::HEADER_LEN : ipv6::HEADER_LEN; }
  std::size_t buffer_len() const noexcept { return header_len() + payload_len(); }
  // Writes the header at the start of the buffer.
  void emit(MutableByteView buffer, const ChecksumCapabilities& checksums) const;

 private:
  std::variant<ipv4::Repr, ipv6::Repr> value_;
};

}  // namespace brastack::wire::ip
