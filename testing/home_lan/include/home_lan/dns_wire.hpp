#pragma once
// A small DNS message writer of the tests' own (RFC 1035 section 4.1), independent of the
// codec under test: tests build well-formed and hostile messages with it, and the test
// home network's responders build their answers with it. It checks nothing; counts follow
// what was added unless the test overrides them.

#include <cstdint>
#include <initializer_list>
#include <span>
#include <string_view>
#include <vector>

namespace home_lan {

using WireBytes = std::vector<std::uint8_t>;

// The uncompressed wire form of a dotted name, as written ("Printer.LOCAL" keeps its case);
// "" and "." give the root name.
WireBytes wire_name(std::string_view dotted);
// Labels without the root byte, to be followed by a pointer or more bytes.
WireBytes wire_labels(std::string_view dotted);
// A compression pointer to an offset.
WireBytes wire_pointer(std::uint16_t offset);
WireBytes concat(std::initializer_list<std::span<const std::uint8_t>> parts);

inline constexpr std::uint16_t WIRE_QR = 0x8000;
inline constexpr std::uint16_t WIRE_AA = 0x0400;
inline constexpr std::uint16_t WIRE_TC = 0x0200;
inline constexpr std::uint16_t WIRE_RD = 0x0100;
inline constexpr std::uint16_t WIRE_RA = 0x0080;

class DnsWriter {
 public:
  enum class Section : std::uint8_t { Question, Answer, Authority, Additional };

  DnsWriter(std::uint16_t id, std::uint16_t flags);

  // Sections must be written in order; each call counts one entry of its section.
  DnsWriter& question(std::span<const std::uint8_t> name, std::uint16_t qtype, std::uint16_t qclass = 1);
  DnsWriter& record(Section section, std::span<const std::uint8_t> owner, std::uint16_t rtype,
                    std::uint16_t rclass, std::uint32_t ttl, std::span<const std::uint8_t> rdata);
  DnsWriter& answer(std::span<const std::uint8_t> owner, std::uint16_t rtype, std::uint32_t ttl,
                    std::span<const std::uint8_t> rdata) {
    return record(Section::Answer, owner, rtype, 1, ttl, rdata);
  }
  // An OPT pseudo-record owned by the root: the payload size in CLASS, the extended RCODE
  // in the top byte of TTL.
  DnsWriter& opt(std::uint16_t udp_payload, std::uint8_t extended_rcode = 0,
                 std::span<const std::uint8_t> options = {});
  // Bytes appended as they are, counted nowhere.
  DnsWriter& raw(std::span<const std::uint8_t> bytes);
  DnsWriter& counts(std::uint16_t qd, std::uint16_t an, std::uint16_t ns, std::uint16_t ar);

  std::size_t size() const { return bytes_.size(); }
  const WireBytes& bytes() const { return bytes_; }

 private:
  void bump(std::size_t offset);

  WireBytes bytes_;
};

// A question message: one question, RD set.
WireBytes wire_query(std::uint16_t id, std::string_view name, std::uint16_t qtype);

// The fields of a message read back without any of the codec's rules: for the tests'
// counterparts, which only need the header and the first question.
struct WireHeader {
  std::uint16_t id = 0;
  std::uint16_t flags = 0;
  std::uint16_t qdcount = 0, ancount = 0, nscount = 0, arcount = 0;
};
bool read_wire_header(std::span<const std::uint8_t> message, WireHeader& out);
// The end of the uncompressed first question (name, QTYPE, QCLASS), or 0.
std::size_t wire_first_question_end(std::span<const std::uint8_t> message);

}  // namespace home_lan
