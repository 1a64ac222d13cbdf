#pragma once
// The strict DNS message codec (RFC 1035 wire format, EDNS per RFC 6891): every DNS message
// that crosses a Home boundary is read here, and the few messages the host originates are
// built here. It is stricter than the standard: every name, record and known RDATA field
// must be well formed, compression pointers may only point back to where an earlier-read
// label or pointer begins, and a message must be consumed to its last byte. Pure
// computation on the caller's bytes: no I/O, no shared state.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <vector>

#include "mesh_vpn/error.hpp"
#include "mesh_vpn/home/dns_observation.hpp"
#include "platform/bytes.hpp"

namespace mesh_vpn::userspace_stack::dns_message {

inline constexpr std::size_t DNS_HEADER_LEN = 12;
inline constexpr std::size_t DNS_NAME_MAX = 255;       // normalized form, root byte included
inline constexpr std::size_t DNS_NAME_STEPS_MAX = 127;  // labels and pointers per name
inline constexpr std::size_t DNS_MESSAGE_MAX = 65535;

inline constexpr std::uint16_t DNS_FLAG_QR = 0x8000;
inline constexpr std::uint16_t DNS_FLAG_OPCODE = 0x7800;
inline constexpr std::uint16_t DNS_FLAG_AA = 0x0400;
inline constexpr std::uint16_t DNS_FLAG_TC = 0x0200;
inline constexpr std::uint16_t DNS_FLAG_RD = 0x0100;
inline constexpr std::uint16_t DNS_FLAG_RA = 0x0080;
inline constexpr std::uint16_t DNS_FLAG_RCODE = 0x000f;

inline constexpr std::uint16_t DNS_TYPE_A = 1;
inline constexpr std::uint16_t DNS_TYPE_NS = 2;
inline constexpr std::uint16_t DNS_TYPE_CNAME = 5;
inline constexpr std::uint16_t DNS_TYPE_SOA = 6;
inline constexpr std::uint16_t DNS_TYPE_PTR = 12;
inline constexpr std::uint16_t DNS_TYPE_MX = 15;
inline constexpr std::uint16_t DNS_TYPE_TXT = 16;
inline constexpr std::uint16_t DNS_TYPE_AAAA = 28;
inline constexpr std::uint16_t DNS_TYPE_SRV = 33;
inline constexpr std::uint16_t DNS_TYPE_DNAME = 39;
inline constexpr std::uint16_t DNS_TYPE_OPT = 41;
inline constexpr std::uint16_t DNS_TYPE_RRSIG = 46;
inline constexpr std::uint16_t DNS_TYPE_NSEC = 47;
inline constexpr std::uint16_t DNS_TYPE_SVCB = 64;
inline constexpr std::uint16_t DNS_TYPE_HTTPS = 65;
inline constexpr std::uint16_t DNS_CLASS_IN = 1;

// A name in normal form: uncompressed wire labels ending with the root byte, A-Z lowered.
using DnsName = std::vector<std::uint8_t>;

struct DnsQuestion {
  DnsName name;
  std::uint16_t qtype = 0;
  std::uint16_t qclass = 0;
  friend bool operator==(const DnsQuestion&, const DnsQuestion&) = default;
};

// One resource record as read; offsets are into the message.
struct DnsRecord {
  DnsName owner;
  std::size_t class_position = 0;  // where an OPT record's UDP payload size sits
  std::size_t rdata_start = 0;
  std::size_t rdata_end = 0;
  std::uint32_t ttl = 0;
  std::uint16_t rtype = 0;
  std::uint16_t rclass = 0;
  bool owner_is_root = false;
};

struct ParsedDnsMessage {
  std::vector<DnsQuestion> questions;
  std::uint16_t id = 0;
  std::uint16_t flags = 0;  // as sent
  std::uint16_t answer_count = 0;
  bool authority_has_soa = false;
  std::uint8_t extended_rcode = 0;  // top byte of the OPT TTL; 0 without OPT

  // The 12-bit response code: the EDNS extended bits above the header's RCODE.
  std::uint16_t response_code() const {
    return static_cast<std::uint16_t>((extended_rcode << 4) | (flags & DNS_FLAG_RCODE));
  }
};

struct DnsNameRead {
  DnsName name;
  std::size_t end = 0;  // just after the name as written (root byte or first pointer)
};

// A cursor over one message. One parser serves every read of a message, because the labels
// and pointers read so far decide where later compression pointers may point. After a
// failed read the parser is abandoned.
class DnsMessageParser {
 public:
  explicit DnsMessageParser(platform::ByteView message);

  std::optional<DnsNameRead> read_name_at(std::size_t position);
  std::optional<DnsQuestion> read_question();
  std::optional<DnsRecord> read_record();
  bool validate_record_data(std::uint16_t rtype, std::size_t start, std::size_t end);

  std::size_t position() const { return position_; }

  // The same reads without building the names, for callers that only need where they end.
  std::optional<std::size_t> skip_name_at(std::size_t position);
  std::optional<DnsRecord> read_record_skipping_owner();

 private:
  std::optional<std::size_t> read_name(std::size_t position, DnsName* out, bool* is_root);
  std::optional<DnsRecord> read_record_into(bool keep_owner);

  platform::ByteView message_;
  // Per message byte: 1 once a name read through this parser read a label length or a
  // pointer there; the places later pointers may point to.
  std::vector<std::uint8_t> label_starts_;
  std::size_t position_ = DNS_HEADER_LEN;
};

// NSEC type bit maps (RFC 4034 section 4.1.2): windows strictly increasing, each 1 to 32 bytes.
bool validate_type_bitmaps(platform::ByteView bytes);
// SVCB and HTTPS SvcParams (RFC 9460 section 2.2): keys strictly increasing.
bool validate_service_parameters(platform::ByteView bytes);

// The whole message, strictly; nothing on any fault. The counts are checked against the
// message length before anything is allocated.
std::optional<ParsedDnsMessage> parse_dns_message(platform::ByteView message);

// Whether `response` answers `query`: QR and TC clear on the query, QR set on the response,
// the same ID and OPCODE, and equal question lists.
bool answers_query(const ParsedDnsMessage& query, const ParsedDnsMessage& response);

// What a response reports: its full response code; failed with the error-response kind for
// a code other than 0 and 3 unless TC is set.
home::HomeDnsObservedResult observed_result(const ParsedDnsMessage& response);

// A device's query: 1 to 65,535 bytes, strictly parsed, QR and TC clear, exactly one question.
std::expected<void, VpnError> validate_query(platform::ByteView query);

// The observed result of a response to its query, once the response is matched by ID,
// OPCODE and question list.
std::expected<home::HomeDnsObservedResult, VpnError> observed_response(platform::ByteView query,
                                                                        platform::ByteView response);

// The one A or AAAA question of class IN under the label "local", or nothing.
std::optional<DnsQuestion> local_address_question(platform::ByteView query);

// The answer to a "local" address query built from a multicast DNS response: usable
// addresses only, TTLs clamped to 10 s, at most 16 records, at most 4,096 bytes; nothing
// rather than a partial answer.
std::optional<std::vector<std::uint8_t>> local_address_response(platform::ByteView query,
                                                                 platform::ByteView response);

// SERVFAIL to a valid query: its header and question, no records, no OPT.
std::expected<std::vector<std::uint8_t>, VpnError> server_failure_response(platform::ByteView query);

// A message as given, or an owned copy with one field rewritten.
class PossiblyCopiedMessage {
 public:
  explicit PossiblyCopiedMessage(platform::ByteView original) : original_(original) {}
  explicit PossiblyCopiedMessage(std::vector<std::uint8_t> copy) : copy_(std::move(copy)) {}

  bool is_copy() const { return copy_.has_value(); }
  platform::ByteView bytes() const { return copy_ ? platform::ByteView(*copy_) : original_; }

 private:
  platform::ByteView original_;
  std::optional<std::vector<std::uint8_t>> copy_;
};

// The message with its OPT record's advertised UDP payload size clamped into
// [lowest, highest]; unchanged (not copied) when it has no readable OPT record or the size
// is already inside. Requires lowest <= highest; otherwise the message is left unchanged.
PossiblyCopiedMessage with_edns_udp_payload_within(platform::ByteView message, std::uint16_t lowest,
                                                    std::uint16_t highest);

}  // namespace mesh_vpn::userspace_stack::dns_message
