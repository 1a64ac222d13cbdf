// Parses arbitrary bytes with every IP-layer parser the interface applies to a device's
// packets: IPv4 and IPv6 headers, the Hop-by-Hop header, ICMPv4, ICMPv6 and MLD, and UDP.
// Whatever parses is re-emitted into a buffer of its encoded length.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "brastack/wire/icmpv4.hpp"
#include "brastack/wire/icmpv6.hpp"
#include "brastack/wire/ipv4.hpp"
#include "brastack/wire/ipv6.hpp"
#include "brastack/wire/udp.hpp"

using namespace brastack::wire;

namespace {

// The same input is tried first as an IPv4 packet and then as an IPv6 one. Each header that parses
// hands its addresses and payload to one helper, which tries UDP and then the ICMP of that address
// family, whatever protocol the header names. Parsing ignores checksums so that arbitrary input
// gets further, and emitting uses the default capabilities. The emitted bytes are not compared
// with the input.
void upper_layers(const ip::Address& source, const ip::Address& destination, ByteView payload) {
  const ChecksumCapabilities none = ChecksumCapabilities::ignored();
  if (auto datagram = udp::Repr::parse(payload, source, destination, none)) {
    // The buffer has no slack: a 20-byte payload gets HEADER_LEN + 20 bytes, so an emitter that
    // writes further leaves the allocation.
    std::vector<std::uint8_t> buffer(udp::HEADER_LEN + datagram->second.size());
    datagram->first.emit(buffer, source, destination, datagram->second, ChecksumCapabilities{});
  }
  if (source.is_ipv4() && destination.is_ipv4()) {
    if (auto message = icmpv4::parse(payload, none)) {
      std::vector<std::uint8_t> buffer(icmpv4::buffer_len(*message));
      icmpv4::emit(*message, buffer, ChecksumCapabilities{});
    }
  } else if (source.is_ipv6() && destination.is_ipv6()) {
    if (auto message = icmpv6::parse(source.ipv6(), destination.ipv6(), payload, none)) {
      std::vector<std::uint8_t> buffer(icmpv6::buffer_len(*message));
      const auto* query = std::get_if<mld::Repr>(&*message);
      // QRV is a three-bit field in an MLD query, so 7 is the largest value that can be emitted; a
      // parsed query holding 8 or more is left out.
      const bool bad_qrv =
          query && std::holds_alternative<mld::Query>(*query) && std::get<mld::Query>(*query).qrv >= 8;
      if (!bad_qrv) icmpv6::emit(*message, source.ipv6(), destination.ipv6(), buffer, ChecksumCapabilities{});
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const ByteView bytes(data, size);
  if (auto v4 = ipv4::Packet::new_checked(bytes)) {
    if (auto repr = ipv4::Repr::parse(*v4, ChecksumCapabilities::ignored())) {
      // Room for the header alone, as the payload goes to the upper-layer parsers instead of being
      // copied here.
      std::vector<std::uint8_t> header(ipv4::HEADER_LEN);
      repr->emit(header, ChecksumCapabilities{});
      upper_layers(repr->src_addr, repr->dst_addr, v4->payload());
    }
  }
  if (auto v6 = ipv6::Packet::new_checked(bytes)) {
    if (auto repr = ipv6::Repr::parse(*v6)) {
      ByteView payload = v6->payload();
      if (repr->next_header.number() == ip::Protocol::HOP_BY_HOP) {
        if (auto ext = ipv6ext_header::Repr::parse(payload)) {
          if (auto options = ipv6hbh::Repr::parse(ext->data)) {
            for (std::size_t i = 0; i < options->count; ++i) (void)ipv6option::to_string(options->options[i]);
          }
          // The step past the extension header depends only on that header parsing, so the upper
          // layers still get their bytes when the options inside it do not parse.
          payload = payload.subspan(ext->header_len());
        }
      }
      upper_layers(repr->src_addr, repr->dst_addr, payload);
    }
  }
  return 0;
}
