/*
 * Reads DNS messages from raw bytes under strict bounds checks and builds short answers out of
 * them. parse_dns_message walks a message once, from header to last byte, and the query and
 * response checks work on its result; code that needs byte positions or owner names runs another
 * DnsMessageParser over the same bytes. The parser remembers where names were read, so questions
 * and records must be read in message order for compression pointers to resolve. Malformed input
 * yields an empty optional or an error, except in the EDNS step, which hands the message back
 * unchanged.
 */
#include "userspace_stack/dns_message.hpp"

#include <algorithm>
#include <array>

namespace mesh_vpn::userspace_stack::dns_message {

namespace dns_message_detail {

// Together with SMALLEST_RECORD this gives parse_dns_message its lower bound: 1 + 2 + 2 bytes for
// a question, 1 + 2 + 2 + 4 + 2 for a record.
constexpr std::size_t SMALLEST_QUESTION = 5;  // root name, QTYPE, QCLASS
constexpr std::size_t SMALLEST_RECORD = 11;   // root name, TYPE, CLASS, TTL, RDLENGTH
// An answer that would grow past this is given up whole, not cut short.
constexpr std::size_t UDP_ANSWER_LIMIT = 4096;
constexpr std::size_t LOCAL_ANSWERS_MAX = 16;
// Caps the lifetime passed on: a record with a TTL of 120 goes out with 10, one with 4 keeps 4.
constexpr std::uint32_t LOCAL_TTL_MAX = 10;
// The top bit of a record's class, which multicast DNS uses as a flag; it is masked off before the
// class is compared.
constexpr std::uint16_t MDNS_CACHE_FLUSH = 0x8000;
// QR, OPCODE and TC: what a multicast DNS response must show as 1, 0000 and 0.
constexpr std::uint16_t RESPONSE_SHAPE_MASK = 0xfa00;

// Big-endian, without a bounds check: the caller must know that at + 2 does not pass the end.
std::uint16_t read_u16(platform::ByteView bytes, std::size_t at) {
  return static_cast<std::uint16_t>((bytes[at] << 8) | bytes[at + 1]);
}

std::uint32_t read_u32(platform::ByteView bytes, std::size_t at) {
  return (static_cast<std::uint32_t>(read_u16(bytes, at)) << 16) | read_u16(bytes, at + 2);
}

void write_u16(std::vector<std::uint8_t>& bytes, std::size_t at, std::uint16_t value) {
  bytes[at] = static_cast<std::uint8_t>(value >> 8);
  bytes[at + 1] = static_cast<std::uint8_t>(value);
}

void append_u16(std::vector<std::uint8_t>& bytes, std::uint16_t value) {
  bytes.push_back(static_cast<std::uint8_t>(value >> 8));
  bytes.push_back(static_cast<std::uint8_t>(value));
}

void append_u32(std::vector<std::uint8_t>& bytes, std::uint32_t value) {
  append_u16(bytes, static_cast<std::uint16_t>(value >> 16));
  append_u16(bytes, static_cast<std::uint16_t>(value));
}

// Fits [start, start + length) inside a message of `size` bytes, without overflow.
bool fits(std::size_t start, std::size_t length, std::size_t size) { return start <= size && length <= size - start; }

// A sequence of items, each a header of `header_len` bytes ending in a length field of
// `length_len` bytes followed by that many bytes, that ends exactly at `end`.
bool length_prefixed_run(platform::ByteView bytes, std::size_t start, std::size_t end, std::size_t header_len) {
  std::size_t at = start;
  // An empty range passes. Inside the loop `at` stays at or below `end`, so the unsigned
  // subtractions cannot wrap.
  while (at < end) {
    if (end - at < header_len) return false;
    // With a 4-byte header the length sits in its last two bytes: 00 0a 00 02 and two data bytes
    // make one item of six bytes.
    const std::size_t length = header_len == 1 ? bytes[at] : read_u16(bytes, at + header_len - 2);
    at += header_len;
    if (end - at < length) return false;
    at += length;
  }
  return true;
}

VpnError query_length_invalid() { return VpnError::protocol("strict Home DNS query length is invalid"); }
VpnError query_malformed() { return VpnError::protocol("strict Home DNS query is malformed"); }
VpnError one_question_required() { return VpnError::protocol("strict Home DNS requires one complete question"); }
VpnError response_mismatch() { return VpnError::protocol("strict Home DNS response does not match query"); }
VpnError question_malformed() { return VpnError::protocol("strict Home DNS question is malformed"); }

// The end of the first question, read with a parser of its own.
std::optional<std::size_t> first_question_end(platform::ByteView message) {
  if (message.size() < DNS_HEADER_LEN) return std::nullopt;
  DnsMessageParser parser(message);
  if (!parser.read_question()) return std::nullopt;
  return parser.position();
}

// A header and its first question, with new flags and only QDCOUNT left.
std::vector<std::uint8_t> header_and_question(platform::ByteView query, std::size_t question_end,
                                              std::uint16_t flags) {
  // The ID, QDCOUNT and the question's bytes stay as sent, letter case included. As QDCOUNT is
  // kept, the query must have exactly one question, which both callers check beforehand.
  std::vector<std::uint8_t> out(query.begin(), query.begin() + static_cast<std::ptrdiff_t>(question_end));
  write_u16(out, 2, flags);
  // Offsets 6, 8 and 10 are the answer, authority and additional counts; their records were not
  // copied, so the counts must be zero.
  write_u16(out, 6, 0);
  write_u16(out, 8, 0);
  write_u16(out, 10, 0);
  return out;
}

bool usable_ipv4(platform::ByteView a) {
  if (a[0] == 255 && a[1] == 255 && a[2] == 255 && a[3] == 255) return false;  // limited broadcast
  if (a[0] == 169 && a[1] == 254) return false;                                // link-local
  if (a[0] == 0 && a[1] == 0 && a[2] == 0 && a[3] == 0) return false;          // unspecified
  if (a[0] == 127) return false;                                               // loopback
  // Covers 224 to 239: 239 is 0xef, and 0xef & 0xf0 is 224.
  if ((a[0] & 0xf0) == 224) return false;                                      // multicast
  return true;
}

// Needs sixteen bytes. Unique local addresses (fc00::/7) pass.
bool usable_ipv6(platform::ByteView a) {
  const bool zero_prefix = std::all_of(a.begin(), a.begin() + 15, [](std::uint8_t b) { return b == 0; });
  if (zero_prefix && (a[15] == 0 || a[15] == 1)) return false;  // unspecified, loopback
  if (a[0] == 0xff) return false;                               // multicast
  // The mask compares the first ten bits, so fe80 through febf match: 0xbf & 0xc0 is 0x80.
  if (a[0] == 0xfe && (a[1] & 0xc0) == 0x80) return false;      // link-local
  return true;
}

}  // namespace dns_message_detail

// label_starts_ has one mark per message byte, so a position already checked against the message
// size can index it directly.
DnsMessageParser::DnsMessageParser(platform::ByteView message)
    : message_(message), label_starts_(message.size(), 0) {}

std::optional<DnsNameRead> DnsMessageParser::read_name_at(std::size_t position) {
  DnsNameRead read;
  const auto end = read_name(position, &read.name, nullptr);
  if (!end) return std::nullopt;
  read.end = *end;
  return read;
}

// Applies the same checks as a copying read and still marks the label positions, so later names
// may point into a skipped one.
std::optional<std::size_t> DnsMessageParser::skip_name_at(std::size_t position) {
  return read_name(position, nullptr, nullptr);
}

// Follows a possibly compressed name and returns the position just after it where it was first
// met. With "www" at 40, a pointer c0 0c at 44 and "local" at 12, `out` gets 3 www 5 local 0 and
// the result is 46. With `out` null the name is checked but not copied.
std::optional<std::size_t> DnsMessageParser::read_name(std::size_t position, DnsName* out, bool* is_root) {
  // The name is built here and copied out once, at its exact size.
  std::array<std::uint8_t, DNS_NAME_MAX> built;
  const std::size_t size = message_.size();
  // Labels and pointers passed; a name that comes back to a position it passed repeats
  // itself from there, so this limit refuses it as well.
  std::size_t steps = 0;
  std::size_t running = 0;  // bytes of the labels copied so far
  // Set by the first pointer alone: later pointers are followed inside earlier names and say
  // nothing about where this one ends.
  std::optional<std::size_t> end_after_pointer;
  std::size_t at = position;
  for (;;) {
    if (at >= size) return std::nullopt;
    ++steps;
    const std::uint8_t b = message_[at];
    // Length bytes, pointers and the closing zero are all marked, so each may be the target of a
    // later pointer.
    label_starts_[at] = 1;
    const std::uint8_t top = b & 0xc0;
    // These two bit patterns are neither a length nor a pointer. Past this and the pointer branch,
    // b is a length of at most 63.
    if (top == 0x40 || top == 0x80) return std::nullopt;
    if (top == 0xc0) {
      if (at + 1 >= size) return std::nullopt;
      // The pointer is the low 14 bits of the two bytes: c0 0c gives 12.
      const std::size_t target = (static_cast<std::size_t>(b & 0x3f) << 8) | message_[at + 1];
      // Only backwards, and only to where an earlier name read a label or a pointer.
      if (target >= at || label_starts_[target] == 0) return std::nullopt;
      if (!end_after_pointer) end_after_pointer = at + 2;
      // Going backwards does not rule out a loop: a pointer at 14 to a label at 12 passes the
      // check above, as 12 was marked on the way. Each lap raises both `steps` and `running`, so
      // one of the two limits ends it.
      if (steps > DNS_NAME_STEPS_MAX) return std::nullopt;
      at = target;
      continue;
    }
    if (b == 0) {
      if (out != nullptr) {
        built[running] = 0;
        out->assign(built.begin(), built.begin() + static_cast<std::ptrdiff_t>(running + 1));
      }
      // No label bytes were copied or counted, so the name is the root, even when it was reached
      // through a pointer.
      if (is_root != nullptr) *is_root = running == 0;
      return end_after_pointer ? *end_after_pointer : at + 1;
    }
    if (!dns_message_detail::fits(at + 1, b, size)) return std::nullopt;
    // Using >= keeps one byte free for the closing zero, so built[running] is in range when the
    // root is reached.
    if (running + b + 1 >= DNS_NAME_MAX) return std::nullopt;
    if (out != nullptr) {
      built[running] = b;
      for (std::size_t i = 1; i <= b; ++i) {
        const std::uint8_t c = message_[at + i];
        // ASCII letters are lowered here, once, so that names can later be compared byte by byte
        // without regard to case. Length bytes are written separately and other bytes stay as they
        // are.
        built[running + i] = c >= 'A' && c <= 'Z' ? static_cast<std::uint8_t>(c + ('a' - 'A')) : c;
      }
    }
    running += std::size_t{b} + 1;
    if (steps > DNS_NAME_STEPS_MAX) return std::nullopt;
    at += std::size_t{b} + 1;
  }
}

std::optional<DnsQuestion> DnsMessageParser::read_question() {
  auto name = read_name_at(position_);
  if (!name) return std::nullopt;
  if (!dns_message_detail::fits(name->end, 4, message_.size())) return std::nullopt;
  DnsQuestion question{std::move(name->name), dns_message_detail::read_u16(message_, name->end),
                       dns_message_detail::read_u16(message_, name->end + 2)};
  // The position moves only after the whole question has been read; a failed read leaves it where
  // it was.
  position_ = name->end + 4;
  return question;
}

std::optional<DnsRecord> DnsMessageParser::read_record() { return read_record_into(true); }

std::optional<DnsRecord> DnsMessageParser::read_record_skipping_owner() { return read_record_into(false); }

// Reads the record at the current position. If the owner ends at 30, the class is at 32, the data
// length at 38 and the data at 40; a length of 4 then puts the next record at 44. Without
// keep_owner the owner is still checked, and owner_is_root still set.
std::optional<DnsRecord> DnsMessageParser::read_record_into(bool keep_owner) {
  using namespace dns_message_detail;
  DnsRecord record;
  if (keep_owner) record.owner.reserve(32);
  const auto owner_end = read_name(position_, keep_owner ? &record.owner : nullptr, &record.owner_is_root);
  if (!owner_end) return std::nullopt;
  const std::size_t fixed = *owner_end;
  if (!fits(fixed, 10, message_.size())) return std::nullopt;
  record.rtype = read_u16(message_, fixed);
  record.rclass = read_u16(message_, fixed + 2);
  record.ttl = read_u32(message_, fixed + 4);
  const std::size_t rdlength = read_u16(message_, fixed + 8);
  record.class_position = fixed + 2;
  record.rdata_start = fixed + 10;
  if (!fits(record.rdata_start, rdlength, message_.size())) return std::nullopt;
  record.rdata_end = record.rdata_start + rdlength;
  // Besides checking the data, this marks the names inside it, which owners of later records may
  // point to. It has to run before the next record is read.
  if (!validate_record_data(record.rtype, record.rdata_start, record.rdata_end)) return std::nullopt;
  position_ = record.rdata_end;
  return record;
}

// Checks that the data has the form its type requires and fills it exactly. Names are read against
// the whole message, so their ends must be compared with `end` here.
bool DnsMessageParser::validate_record_data(std::uint16_t rtype, std::size_t start, std::size_t end) {
  using namespace dns_message_detail;
  if (start > end || end > message_.size()) return false;
  const std::size_t length = end - start;
  switch (rtype) {
    case DNS_TYPE_A:
      return length == 4;
    case DNS_TYPE_AAAA:
      return length == 16;
    case DNS_TYPE_NS:
    case DNS_TYPE_CNAME:
    case DNS_TYPE_PTR:
    case DNS_TYPE_DNAME:
      // An empty optional never equals `end`, so an unreadable name fails just like one that stops
      // early or runs over.
      return skip_name_at(start) == end;
    case DNS_TYPE_MX:
      return length >= 2 && skip_name_at(start + 2) == end;
    case DNS_TYPE_SRV:
      return length >= 6 && skip_name_at(start + 6) == end;
    case DNS_TYPE_SOA: {
      const auto mname_end = skip_name_at(start);
      if (!mname_end || *mname_end > end) return false;
      const auto rname_end = skip_name_at(*mname_end);
      // After the two names come five 32-bit numbers, 20 bytes in all.
      return rname_end && *rname_end <= end && end - *rname_end == 20;
    }
    case DNS_TYPE_TXT:
      return length_prefixed_run(message_, start, end, 1);
    case DNS_TYPE_OPT:
      // Each EDNS option is a 2-byte code, a 2-byte length and the data.
      return length_prefixed_run(message_, start, end, 4);
    case DNS_TYPE_RRSIG: {
      // The fixed fields take 18 bytes, and the signer's name needs at least one more.
      if (length <= 18) return false;
      const auto signer_end = skip_name_at(start + 18);
      // Strictly less: at least one byte of signature must follow the signer.
      return signer_end && *signer_end < end;
    }
    case DNS_TYPE_NSEC: {
      const auto next_end = skip_name_at(start);
      return next_end && *next_end <= end && validate_type_bitmaps(message_.subspan(*next_end, end - *next_end));
    }
    case DNS_TYPE_SVCB:
    case DNS_TYPE_HTTPS: {
      if (length < 2) return false;
      const auto target_end = skip_name_at(start + 2);
      return target_end && *target_end <= end &&
             validate_service_parameters(message_.subspan(*target_end, end - *target_end));
    }
    default:
      // Other types are only held to the message bounds by the caller. Names inside them are not
      // marked, so no pointer may aim there.
      return true;
  }
}

// Walks blocks of window number, length and bitmap. Window numbers must rise, which excludes
// duplicates, and 32 bytes cover the 256 types of a window. 00 01 40 is window 0 with one byte and
// passes.
bool validate_type_bitmaps(platform::ByteView bytes) {
  if (bytes.empty()) return true;
  std::size_t at = 0;
  int previous_window = -1;
  while (bytes.size() - at >= 2) {
    const int window = bytes[at];
    const std::size_t length = bytes[at + 1];
    if (window <= previous_window || length < 1 || length > 32) return false;
    at += 2;
    if (bytes.size() - at < length) return false;
    at += length;
    previous_window = window;
  }
  // A single leftover byte ends the loop without being consumed and fails here.
  return at == bytes.size();
}

// The same walk with 16-bit keys and lengths: keys must rise strictly, a value may be empty, and
// so may the whole list.
bool validate_service_parameters(platform::ByteView bytes) {
  std::size_t at = 0;
  long previous_key = -1;
  while (bytes.size() - at >= 4) {
    const long key = dns_message_detail::read_u16(bytes, at);
    const std::size_t length = dns_message_detail::read_u16(bytes, at + 2);
    if (key <= previous_key) return false;
    at += 4;
    if (bytes.size() - at < length) return false;
    at += length;
    previous_key = key;
  }
  return at == bytes.size();
}

// Accepts a message only if every question and record in its counts can be read and nothing
// follows the last one.
std::optional<ParsedDnsMessage> parse_dns_message(platform::ByteView message) {
  using namespace dns_message_detail;
  if (message.size() < DNS_HEADER_LEN) return std::nullopt;
  const std::uint16_t qdcount = read_u16(message, 4);
  const std::uint16_t ancount = read_u16(message, 6);
  const std::uint16_t nscount = read_u16(message, 8);
  const std::uint16_t arcount = read_u16(message, 10);
  // Counts that cannot fit are refused before anything is allocated.
  const std::uint64_t smallest = DNS_HEADER_LEN + SMALLEST_QUESTION * std::uint64_t{qdcount} +
                                 SMALLEST_RECORD * (std::uint64_t{ancount} + nscount + arcount);
  // For one question and one record the bound is 12 + 5 + 11 = 28 bytes. The 64-bit sum cannot
  // overflow with 16-bit counts.
  if (smallest > message.size()) return std::nullopt;

  ParsedDnsMessage parsed;
  parsed.id = read_u16(message, 0);
  parsed.flags = read_u16(message, 2);
  parsed.answer_count = ancount;
  DnsMessageParser parser(message);
  parsed.questions.reserve(qdcount);
  for (std::uint16_t i = 0; i < qdcount; ++i) {
    auto question = parser.read_question();
    if (!question) return std::nullopt;
    parsed.questions.push_back(std::move(*question));
  }
  // Answers and authority share one loop, with a 32-bit index because the two counts may add up to
  // more than 65535. With two answers, index 2 is the first authority record.
  for (std::uint32_t i = 0; i < std::uint32_t{ancount} + nscount; ++i) {
    const auto record = parser.read_record_skipping_owner();
    // OPT belongs in the additional section alone.
    if (!record || record->rtype == DNS_TYPE_OPT) return std::nullopt;
    if (i >= ancount && record->rtype == DNS_TYPE_SOA) parsed.authority_has_soa = true;
  }
  bool seen_opt = false;
  for (std::uint16_t i = 0; i < arcount; ++i) {
    const auto record = parser.read_record_skipping_owner();
    if (!record) return std::nullopt;
    if (record->rtype != DNS_TYPE_OPT) continue;
    if (seen_opt || !record->owner_is_root) return std::nullopt;
    seen_opt = true;
    // The top byte of an OPT record's TTL holds the upper eight bits of the response code; the
    // header has the lower four.
    parsed.extended_rcode = static_cast<std::uint8_t>(record->ttl >> 24);
  }
  if (parser.position() != message.size()) return std::nullopt;
  return parsed;
}

// Names were lowered while parsing, so a response that changed the question's letter case still
// matches. A truncated response matches too; a truncated query does not.
bool answers_query(const ParsedDnsMessage& query, const ParsedDnsMessage& response) {
  return (query.flags & (DNS_FLAG_QR | DNS_FLAG_TC)) == 0 && (response.flags & DNS_FLAG_QR) != 0 &&
         query.id == response.id && (query.flags & DNS_FLAG_OPCODE) == (response.flags & DNS_FLAG_OPCODE) &&
         query.questions == response.questions;
}

// Empty or oversized input gets the length error, and input shorter than a header the malformed
// one. The opcode is not restricted.
std::expected<void, VpnError> validate_query(platform::ByteView query) {
  using namespace dns_message_detail;
  if (query.empty() || query.size() > DNS_MESSAGE_MAX) return std::unexpected(query_length_invalid());
  const auto parsed = parse_dns_message(query);
  if (!parsed) return std::unexpected(query_malformed());
  if ((parsed->flags & (DNS_FLAG_QR | DNS_FLAG_TC)) != 0 || parsed->questions.size() != 1) {
    return std::unexpected(one_question_required());
  }
  return {};
}

std::expected<home::HomeDnsObservedResult, VpnError> observed_response(platform::ByteView query,
                                                                        platform::ByteView response) {
  using namespace dns_message_detail;
  const auto parsed_query = parse_dns_message(query);
  if (!parsed_query) return std::unexpected(query_malformed());
  const auto parsed_response = parse_dns_message(response);
  // An unreadable response and one for another query give the same error.
  if (!parsed_response || !answers_query(*parsed_query, *parsed_response)) return std::unexpected(response_mismatch());
  return observed_result(*parsed_response);
}

home::HomeDnsObservedResult observed_result(const ParsedDnsMessage& response) {
  home::HomeDnsObservedResult result;
  const std::uint16_t code = response.response_code();
  result.response_code = code;
  // NOERROR and NXDOMAIN are answers; a truncated response is an answer whatever its code.
  if ((response.flags & DNS_FLAG_TC) == 0 && code != 0 && code != 3) {
    // Code 2 with TC clear is marked as failed; with TC set, only the code is recorded.
    result.failed = true;
    result.failure = home::DNS_FAILURE_KIND_ERROR_RESPONSE;
  }
  return result;
}

// Returns the question if the query is a standard one with a single IN question for the A or AAAA
// records of a name ending in the label "local".
std::optional<DnsQuestion> local_address_question(platform::ByteView query) {
  auto parsed = parse_dns_message(query);
  if (!parsed) return std::nullopt;
  if ((parsed->flags & dns_message_detail::RESPONSE_SHAPE_MASK) != 0 || parsed->questions.size() != 1) {
    return std::nullopt;
  }
  DnsQuestion& question = parsed->questions.front();
  if (question.qclass != DNS_CLASS_IN) return std::nullopt;
  if (question.qtype != DNS_TYPE_A && question.qtype != DNS_TYPE_AAAA) return std::nullopt;
  // Walk to the last label before the root.
  const DnsName& name = question.name;
  std::size_t at = 0;
  std::size_t last = name.size();
  // For 3 nas 5 local 0, `last` goes from 0 to 4 and the walk stops at 10; the 7 bytes from 4 are
  // the label and the closing zero. For the root name `last` stays at the size and is refused
  // below.
  while (at < name.size() && name[at] != 0) {
    last = at;
    at += std::size_t{name[at]} + 1;
  }
  // The leading 5 is the label's length byte, so a label that merely ends in "local" does not
  // match.
  static constexpr std::array<std::uint8_t, 6> LOCAL = {5, 'l', 'o', 'c', 'a', 'l'};
  if (last == name.size() || name.size() - last != LOCAL.size() + 1) return std::nullopt;
  if (!std::equal(LOCAL.begin(), LOCAL.end(), name.begin() + static_cast<std::ptrdiff_t>(last))) return std::nullopt;
  // `question` refers into `parsed`; without the move the name would be copied.
  return std::move(question);
}

// Turns a multicast DNS response into an ordinary answer to the query: only matching, usable
// addresses are kept, and the records are written anew. Nothing is returned if the two do not
// belong together or no address remains.
std::optional<std::vector<std::uint8_t>> local_address_response(platform::ByteView query,
                                                                 platform::ByteView response) {
  using namespace dns_message_detail;
  const auto question = local_address_question(query);
  if (!question) return std::nullopt;
  const auto parsed_query = parse_dns_message(query);
  const auto parsed_response = parse_dns_message(response);
  if (!parsed_query || !parsed_response) return std::nullopt;
  if (parsed_response->id != parsed_query->id ||
      (parsed_response->flags & RESPONSE_SHAPE_MASK) != DNS_FLAG_QR ||
      (parsed_response->flags & DNS_FLAG_RCODE) != 0 || parsed_response->extended_rcode != 0 ||
      parsed_response->questions != parsed_query->questions) {
    return std::nullopt;
  }

  const auto question_end = first_question_end(query);
  if (!question_end) return std::nullopt;
  // Only RD comes from the query: flags of 0x0100 become 0x8180.
  const auto flags = static_cast<std::uint16_t>(DNS_FLAG_QR | DNS_FLAG_RA | (parsed_query->flags & DNS_FLAG_RD));
  std::vector<std::uint8_t> answer = header_and_question(query, *question_end, flags);

  const std::size_t address_len = question->qtype == DNS_TYPE_A ? 4 : 16;
  // The first parse skipped the owners, so the response is read again. The question must be read
  // first, both to reach the answers and to mark the names their owners may point to.
  DnsMessageParser parser(response);
  if (!parser.read_question()) return std::nullopt;
  std::uint16_t appended = 0;
  for (std::uint16_t i = 0; i < parsed_response->answer_count && appended < LOCAL_ANSWERS_MAX; ++i) {
    const auto record = parser.read_record();
    if (!record) return std::nullopt;
    // Records for other names or types, such as a CNAME, are passed over rather than failing the
    // answer. A TTL of 0 is how multicast DNS withdraws a record.
    if (record->owner != question->name || record->rtype != question->qtype ||
        (record->rclass & ~MDNS_CACHE_FLUSH) != DNS_CLASS_IN || record->ttl == 0) {
      continue;
    }
    if (record->rdata_end - record->rdata_start != address_len) return std::nullopt;
    const platform::ByteView address = response.subspan(record->rdata_start, address_len);
    if (address_len == 4 ? !usable_ipv4(address) : !usable_ipv6(address)) continue;
    // The 10 bytes are type, class, TTL and data length.
    if (answer.size() + question->name.size() + 10 + address_len > UDP_ANSWER_LIMIT) return std::nullopt;
    // The owner is written in full, without a pointer; it includes its closing zero, so the type
    // follows directly.
    answer.insert(answer.end(), question->name.begin(), question->name.end());
    append_u16(answer, question->qtype);
    append_u16(answer, DNS_CLASS_IN);
    append_u32(answer, std::min(record->ttl, LOCAL_TTL_MAX));
    append_u16(answer, static_cast<std::uint16_t>(address_len));
    answer.insert(answer.end(), address.begin(), address.end());
    ++appended;
  }
  if (appended == 0) return std::nullopt;
  // The count was left at zero in the copied header, as it is known only after filtering.
  write_u16(answer, 6, appended);
  return answer;
}

// Builds a SERVFAIL answer from the query's header and question, dropping any further records.
// Query flags of 0x0100 give 0x8182.
std::expected<std::vector<std::uint8_t>, VpnError> server_failure_response(platform::ByteView query) {
  using namespace dns_message_detail;
  if (auto valid = validate_query(query); !valid) return std::unexpected(std::move(valid.error()));
  const auto question_end = first_question_end(query);
  if (!question_end) return std::unexpected(question_malformed());
  const std::uint16_t query_flags = read_u16(query, 2);
  constexpr std::uint16_t SERVFAIL = 2;
  const auto flags = static_cast<std::uint16_t>((query_flags & (DNS_FLAG_OPCODE | DNS_FLAG_RD)) | DNS_FLAG_QR |
                                                DNS_FLAG_RA | SERVFAIL);
  return header_and_question(query, *question_end, flags);
}

// Brings the UDP payload size a message advertises into the range, and copies the message only if
// that changes the value. With 512 to 1232, an advertised 4096 becomes 1232 and 1000 stays.
PossiblyCopiedMessage with_edns_udp_payload_within(platform::ByteView message, std::uint16_t lowest,
                                                    std::uint16_t highest) {
  using namespace dns_message_detail;
  const PossiblyCopiedMessage unchanged(message);
  // std::clamp is undefined when the lower bound exceeds the upper one.
  if (message.size() < DNS_HEADER_LEN || lowest > highest) return unchanged;
  const std::uint16_t qdcount = read_u16(message, 4);
  const std::uint32_t records = std::uint32_t{read_u16(message, 6)} + read_u16(message, 8);
  const std::uint16_t arcount = read_u16(message, 10);
  DnsMessageParser parser(message);
  for (std::uint16_t i = 0; i < qdcount; ++i) {
    if (!parser.read_question()) return unchanged;
  }
  for (std::uint32_t i = 0; i < records; ++i) {
    // Records have no index, so the earlier sections must be read through to reach the additional
    // one.
    if (!parser.read_record_skipping_owner()) return unchanged;
  }
  for (std::uint16_t i = 0; i < arcount; ++i) {
    const auto record = parser.read_record_skipping_owner();
    if (!record) return unchanged;
    if (record->rtype != DNS_TYPE_OPT) continue;
    // In an OPT record the class field holds the sender's UDP payload size.
    const std::uint16_t clamped = std::clamp(record->rclass, lowest, highest);
    if (clamped == record->rclass) return unchanged;
    std::vector<std::uint8_t> copy(message.begin(), message.end());
    // Two bytes are replaced by two, so the position found in the original fits the copy, and
    // lengths and pointers stay valid.
    write_u16(copy, record->class_position, clamped);
    return PossiblyCopiedMessage(std::move(copy));
  }
  return unchanged;
}

}  // namespace mesh_vpn::userspace_stack::dns_message
