// The strict DNS codec against well-formed and hostile messages: names and compression
// pointers, records and their RDATA, the query and response rules, the "local" answers
// built from multicast DNS responses, SERVFAIL and the EDNS payload clamp.

#include "userspace_stack/dns_message.hpp"

#include <gtest/gtest.h>

#include <string>

#include "home_lan/dns_wire.hpp"
#include "test_support/allocation_counter.hpp"

namespace mesh_vpn::userspace_stack::dns_message {
namespace {

using home_lan::concat;
using home_lan::DnsWriter;
using home_lan::wire_labels;
using home_lan::wire_name;
using home_lan::wire_pointer;
using home_lan::WireBytes;
using Section = DnsWriter::Section;

constexpr std::uint16_t RD = home_lan::WIRE_RD;
constexpr std::uint16_t QR = home_lan::WIRE_QR;

WireBytes ipv4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) { return {a, b, c, d}; }

// Puts head at the front and last into byte 15, with zeros between them: {0xfe, 0x80} and 1 give
// fe80::1.
WireBytes ipv6_from(std::initializer_list<std::uint8_t> head, std::uint8_t last) {
  WireBytes out(16, 0);
  std::copy(head.begin(), head.end(), out.begin());
  out[15] = last;
  return out;
}

// The result takes count * (length + 1) + 1 bytes, the last one being the root. With one-byte
// labels, 127 of them make 255 bytes and 128 make 257, the two sides of the limit for a name.
WireBytes repeat_labels(std::size_t count, std::size_t length) {
  WireBytes out;
  for (std::size_t i = 0; i < count; ++i) {
    out.push_back(static_cast<std::uint8_t>(length));
    out.insert(out.end(), length, 'a');
  }
  out.push_back(0);
  return out;
}

WireBytes query_for(std::span<const std::uint8_t> name, std::uint16_t qtype = 1) {
  return DnsWriter(0x1234, RD).question(name, qtype).bytes();
}

// QDCOUNT questions, each naming the previous question's name by one pointer; the first is "a".
WireBytes pointer_chain(std::size_t questions) {
  DnsWriter writer(7, 0);
  // The first name starts right after the 12-byte header. From then on this holds the offset where
  // the latest question's name starts, which has to be taken before the question is written.
  std::size_t previous = writer.size();
  writer.question(wire_name("a"), 1);
  for (std::size_t i = 1; i < questions; ++i) {
    const std::size_t here = writer.size();
    // A question made of a pointer takes 6 bytes, so the names start at 12, 19, 25 and so on.
    // Reading the last of n questions follows n - 1 pointers, which is how 127 questions test a
    // chain of 126.
    writer.question(wire_pointer(static_cast<std::uint16_t>(previous)), 1);
    previous = here;
  }
  return writer.bytes();
}

// Three labels of 63 bytes and one of `last` bytes.
WireBytes long_labels(std::size_t last) {
  // The labels take 3 * 64 + last + 1 bytes before the root. With 61 that is 254, or 255 with the
  // root; with 62 the root would be byte 256.
  const std::string full(63, 'a');
  return wire_name(full + "." + full + "." + full + "." + std::string(last, 'b'));
}

std::string name_text(const DnsName& name) { return {name.begin(), name.end()}; }

struct ParseCase {
  const char* what;
  WireBytes message;
  bool parses;
};

TEST(DnsMessageNames, CompressionPointersAndLabelsFollowTheStrictRules) {
  // "printer.local" at 12: label "printer" at 12, "local" at 20, root at 26.
  const WireBytes printer = wire_name("printer.local");
  // The first name covers bytes 12 to 26 and its QTYPE starts at 27, so the second name starts at
  // 31 and can point back at a name that has been read in full.
  const auto two_questions = [&](const WireBytes& second) {
    return DnsWriter(1, 0).question(printer, 1).question(second, 1).bytes();
  };
  const auto one_name = [](const WireBytes& name) { return DnsWriter(1, 0).question(name, 1).bytes(); };
  // A pointer may land only on a label start or root byte of an earlier name. Offset 27 shows why
  // the bytes alone cannot decide this: the high byte of QTYPE 1 is zero and would pass for a
  // root. In the forward case, offset 18 is the root byte appended after the 6-byte question.
  // Where raw supplies the bytes of a question, counts has to announce it, because raw does not.
  const ParseCase cases[] = {
      {"pointer to the start of an earlier question's name", two_questions(wire_pointer(12)), true},
      {"pointer to a label start inside an earlier name", two_questions(wire_pointer(20)), true},
      {"pointer to an earlier name's root byte", two_questions(wire_pointer(26)), true},
      {"labels then a pointer back", two_questions(concat({wire_labels("www"), wire_pointer(20)})), true},
      {"pointer into the middle of a label", two_questions(wire_pointer(14)), false},
      {"pointer to QTYPE bytes never read as a name", two_questions(wire_pointer(27)), false},
      {"pointer into the header", one_name(wire_pointer(2)), false},
      {"pointer to itself", one_name(wire_pointer(12)), false},
      {"pointer forward", DnsWriter(1, 0).question(wire_pointer(18), 1).raw(wire_name("")).bytes(), false},
      {"pointer back into the same name's labels",
       one_name(concat({wire_labels("a.b"), wire_pointer(12)})), false},
      {"pointer back to the same name's second label",
       one_name(concat({wire_labels("a.b"), wire_pointer(14)})), false},
      {"pointer whose second byte is missing", DnsWriter(1, 0).counts(1, 0, 0, 0).raw(WireBytes{0xc0}).bytes(),
       false},
      {"label running past the end", DnsWriter(1, 0).counts(1, 0, 0, 0).raw(WireBytes{5, 'a', 'b'}).bytes(),
       false},
      {"name without its root byte", DnsWriter(1, 0).counts(1, 0, 0, 0).raw(wire_labels("a.b")).bytes(), false},
      {"label length with top bits 01", one_name(WireBytes{0x41, 'a', 0}), false},
      {"label length with top bits 10", one_name(WireBytes{0x81, 'a', 0}), false},
      {"127 one-byte labels (255 bytes)", one_name(repeat_labels(127, 1)), true},
      {"128 one-byte labels", one_name(repeat_labels(128, 1)), false},
      {"labels adding up to 254 before the root", one_name(long_labels(61)), true},
      {"labels reaching 255 before the root", one_name(long_labels(62)), false},
      {"a name through 126 pointers", pointer_chain(127), true},
      {"a name through 127 pointers", pointer_chain(128), false},
  };
  for (const auto& c : cases) {
    // The text is printed on failure, as the bytes of a message would not tell which row failed.
    EXPECT_EQ(parse_dns_message(c.message).has_value(), c.parses) << c.what;
  }
}

TEST(DnsMessageNames, NamesAreLoweredForAsciiOnlyAndEndAfterTheFirstPointer) {
  const WireBytes upper = wire_name("Printer.LOCAL");
  // A second question "\xC9Q" + pointer to "LOCAL" (offset 20).
  const WireBytes second = concat({WireBytes{2, 0xc9, 'Q'}, wire_pointer(20)});
  const WireBytes message = DnsWriter(1, 0).question(upper, 1).question(second, 1).bytes();

  DnsMessageParser parser(message);
  const auto first = parser.read_question();
  ASSERT_TRUE(first);
  // The explicit length leaves out the literal's own terminator, and the added zero is the root
  // byte. The wire form is 8 bytes for the first label, 6 for the second and 1 for the root.
  EXPECT_EQ(name_text(first->name), std::string("\x07printer\x05local", 14) + '\0');
  // The first question has to be read before this point, because the pointer to offset 20 is valid
  // only once this parser has read the name there.
  const std::size_t second_at = parser.position();
  const auto read = parser.read_name_at(second_at);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->end, second_at + 5);  // three label bytes, then the pointer's two
  EXPECT_EQ(name_text(read->name), std::string("\x02\xc9q\x05local", 9) + '\0');

  const auto parsed = parse_dns_message(message);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->questions.size(), 2u);
  // Question names compare case-insensitively for ASCII letters only.
  const auto lower = parse_dns_message(DnsWriter(1, 0).question(wire_name("printer.local"), 1).bytes());
  ASSERT_TRUE(lower);
  // The questions can be compared directly because the parser stores names already lowered.
  EXPECT_EQ(lower->questions.front(), parsed->questions.front());
}

TEST(DnsMessageRecords, RdataOfKnownTypesMustBeWellFormed) {
  const WireBytes owner = wire_name("host.home.arpa");
  const WireBytes target = wire_name("target.home.arpa");
  // The owner also stands in the question at offset 12, so RDATA that ends in a pointer to 12 has
  // a valid earlier name to refer to.
  const auto answer = [&](std::uint16_t rtype, const WireBytes& rdata) {
    return DnsWriter(1, QR).question(owner, 1).record(Section::Answer, owner, rtype, 1, 60, rdata).bytes();
  };
  // An SOA record holds two names and then five 32-bit numbers. That is why the cases try 20 bytes
  // after the names and one byte to either side.
  const WireBytes soa_names = concat({wire_name("ns.home.arpa"), wire_name("admin.home.arpa")});
  // The fixed fields of an RRSIG take 18 bytes. The signer's name follows, and then at least one
  // byte of signature.
  const WireBytes rrsig_fixed(18, 0);
  // A name inside RDATA must end exactly where its type allows, neither early nor late. An NSEC
  // bitmap block is a window number, a length from 1 to 32 and that many bytes, with the windows
  // rising. SVCB and HTTPS have a two-byte priority, a name and then parameters of key, length and
  // value, whose keys must rise strictly, so a repeat is refused too. Types 99 and 0 are not
  // looked into. The last case announces 4 bytes of RDATA but carries 3.
  const ParseCase cases[] = {
      {"A of 4 bytes", answer(1, ipv4(192, 168, 1, 20)), true},
      {"A of 5 bytes", answer(1, WireBytes(5, 1)), false},
      {"AAAA of 15 bytes", answer(28, WireBytes(15, 1)), false},
      {"CNAME ending at its RDATA end", answer(5, target), true},
      {"CNAME ending before its RDATA end", answer(5, concat({target, WireBytes{0}})), false},
      {"CNAME running past its RDATA end", answer(5, wire_labels("target")), false},
      {"CNAME compressed back to the question", answer(5, concat({wire_labels("www"), wire_pointer(12)})), true},
      {"MX of 1 byte", answer(15, WireBytes{0}), false},
      {"MX with preference and name", answer(15, concat({WireBytes{0, 10}, target})), true},
      {"SRV without its name", answer(33, WireBytes(6, 0)), false},
      {"SRV with its name", answer(33, concat({WireBytes(6, 0), target})), true},
      {"SOA with 20 bytes after its names", answer(6, concat({soa_names, WireBytes(20, 0)})), true},
      {"SOA with 19 bytes after its names", answer(6, concat({soa_names, WireBytes(19, 0)})), false},
      {"SOA with 21 bytes after its names", answer(6, concat({soa_names, WireBytes(21, 0)})), false},
      {"empty TXT", answer(16, {}), true},
      {"TXT of two strings", answer(16, WireBytes{1, 'a', 2, 'b', 'c'}), true},
      {"TXT string running past its RDATA", answer(16, WireBytes{3, 'a'}), false},
      {"type 99 with any bytes", answer(99, WireBytes{0xc0, 0xff, 0x40}), true},
      {"type 0 with any bytes", answer(0, WireBytes{0x80}), true},
      {"RRSIG with a signature byte", answer(46, concat({rrsig_fixed, target, WireBytes{1}})), true},
      {"RRSIG without a signature byte", answer(46, concat({rrsig_fixed, target})), false},
      {"RRSIG of 18 bytes", answer(46, rrsig_fixed), false},
      {"NSEC with windows 0 then 1", answer(47, concat({target, WireBytes{0, 1, 0x40, 1, 1, 0x80}})), true},
      {"NSEC with windows 1 then 0", answer(47, concat({target, WireBytes{1, 1, 0x40, 0, 1, 0x80}})), false},
      {"NSEC with a bitmap of 0 bytes", answer(47, concat({target, WireBytes{0, 0}})), false},
      {"NSEC with a bitmap of 33 bytes", answer(47, concat({target, WireBytes{0, 33}, WireBytes(33, 0)})), false},
      {"NSEC with a byte left over", answer(47, concat({target, WireBytes{0, 1, 0x40, 1}})), false},
      {"NSEC without bitmaps", answer(47, target), true},
      {"SVCB with keys 1 then 3", answer(64, concat({WireBytes{0, 1}, target, WireBytes{0, 1, 0, 0, 0, 3, 0, 1, 9}})),
       true},
      {"SVCB with keys 3 then 1", answer(64, concat({WireBytes{0, 1}, target, WireBytes{0, 3, 0, 0, 0, 1, 0, 0}})),
       false},
      {"HTTPS with a repeated key", answer(65, concat({WireBytes{0, 1}, target, WireBytes{0, 1, 0, 0, 0, 1, 0, 0}})),
       false},
      {"HTTPS with 3 bytes left over", answer(65, concat({WireBytes{0, 1}, target, WireBytes{0, 1, 0}})), false},
      {"RDLENGTH past the end", DnsWriter(1, QR).question(owner, 1).counts(1, 1, 0, 0).raw(owner).raw(
                                                   WireBytes{0, 1, 0, 1, 0, 0, 0, 60, 0, 4, 1, 2, 3}).bytes(),
       false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_dns_message(c.message).has_value(), c.parses) << c.what;
  }
}

TEST(DnsMessageRecords, OptPlacementTrailingBytesAndCounts) {
  const WireBytes name = wire_name("host.home.arpa");
  const WireBytes root = wire_name("");
  // Builds a new writer on each call, because a writer keeps growing as records are added and the
  // cases must not share one.
  const auto base = [&] { return DnsWriter(1, QR).question(name, 1); };
  const WireBytes with_record = base().answer(name, 1, 60, ipv4(192, 168, 1, 2)).bytes();
  WireBytes trailing = with_record;
  trailing.push_back(0);
  WireBytes a_record_rdata_pointer = base().answer(name, 1, 60, ipv4(192, 168, 1, 2)).bytes();
  // The address is the last thing written, so its four bytes start 4 before the end: at 58 in this
  // message of 62 bytes.
  const std::size_t rdata_at = a_record_rdata_pointer.size() - 4;
  // OPT is accepted once, in the additional section and with the root as owner. The owner may also
  // be a pointer that leads to a root byte, here the last byte of the question's name at 12 + 16 -
  // 1 = 27. The counts must match the content in both directions: a message may neither announce
  // more than it holds nor go on after its last record.
  const ParseCase cases[] = {
      {"one OPT owned by the root", base().opt(1232).bytes(), true},
      {"two OPT records", base().opt(1232).opt(1232).bytes(), false},
      {"OPT in the answer section", base().record(Section::Answer, root, 41, 512, 0, {}).bytes(), false},
      {"OPT in the authority section", base().record(Section::Authority, root, 41, 512, 0, {}).bytes(), false},
      {"OPT owned by a name", base().record(Section::Additional, name, 41, 512, 0, {}).bytes(), false},
      {"OPT owned by the root through a pointer",
       base().record(Section::Additional, wire_pointer(static_cast<std::uint16_t>(12 + name.size() - 1)), 41, 512,
                     0, {})
           .bytes(),
       true},
      {"OPT with an option", base().opt(1232, 0, WireBytes{0, 10, 0, 2, 1, 2}).bytes(), true},
      {"OPT with 3 bytes left over", base().opt(1232, 0, WireBytes{0, 10, 0}).bytes(), false},
      {"a byte after the last record", trailing, false},
      {"an owner pointing into A RDATA",
       DnsWriter(1, QR)
           .question(name, 1)
           .answer(name, 1, 60, ipv4(192, 168, 1, 2))
           .answer(wire_pointer(static_cast<std::uint16_t>(rdata_at)), 1, 60, ipv4(1, 2, 3, 4))
           .bytes(),
       false},
      {"QDCOUNT beyond the message", DnsWriter(1, 0).question(name, 1).counts(2, 0, 0, 0).bytes(), false},
      {"ARCOUNT beyond the message", base().counts(1, 0, 0, 1).bytes(), false},
      {"11 bytes", WireBytes(11, 0), false},
      {"12 bytes, no counts", WireBytes(12, 0), true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_dns_message(c.message).has_value(), c.parses) << c.what;
  }

  // Only the authority section holds an SOA here, so the answer count below has to stay 0 although
  // a record was read.
  const auto soa = base()
                       .record(Section::Authority, name, 6, 1, 60,
                               concat({wire_name("ns"), wire_name("admin"), WireBytes(20, 0)}))
                       .opt(1232, 1)
                       .bytes();
  const auto parsed = parse_dns_message(soa);
  ASSERT_TRUE(parsed);
  EXPECT_TRUE(parsed->authority_has_soa);
  EXPECT_EQ(parsed->extended_rcode, 1);
  // The OPT record supplies the upper bits of the response code and the header the lower four: 1 *
  // 16 + 0 = 16.
  EXPECT_EQ(parsed->response_code(), 16);
  EXPECT_EQ(parsed->answer_count, 0);
}

// The bound comes from the smallest possible entry. A record needs at least 11 bytes, a root owner
// and ten fixed ones, so two of them cannot fit into the 21 bytes of the last case. Checking this
// first keeps a tiny message from making the parser reserve room for 65,535 entries.
TEST(DnsMessageRecords, CountsThatCannotFitAreRefusedBeforeAnyAllocation) {
  // Every count at its largest over a header and one byte: refused by arithmetic alone.
  const std::pair<const char*, WireBytes> cases[] = {
      {"QDCOUNT", DnsWriter(1, 0).counts(0xffff, 0, 0, 0).raw(WireBytes{0}).bytes()},
      {"ANCOUNT", DnsWriter(1, 0).counts(0, 0xffff, 0, 0).raw(WireBytes{0}).bytes()},
      {"all counts", DnsWriter(1, 0).counts(0xffff, 0xffff, 0xffff, 0xffff).bytes()},
      {"one record more than fits", DnsWriter(1, 0).counts(0, 0, 0, 2).raw(WireBytes(21, 0)).bytes()},
  };
  for (const auto& [what, message] : cases) {
    // Taken right before the call and compared right after it. The counter covers this thread
    // only, so work on other threads cannot disturb the result.
    const auto before = test_support::allocations_on_this_thread();
    EXPECT_FALSE(parse_dns_message(message).has_value()) << what;
    EXPECT_EQ(test_support::allocations_on_this_thread(), before) << what;
  }
}

TEST(DnsMessageQueries, ValidateQueryTexts) {
  const WireBytes name = wire_name("nas.home.arpa");
  WireBytes trailing = query_for(name);
  trailing.push_back(0);
  // A null text marks a valid query. The length is judged first, which is why 65,536 zero bytes
  // and no bytes at all get the length message. Next the message has to parse, and only then do
  // the flags and the number of questions count: 12 zero bytes parse, but they hold no question.
  const std::pair<WireBytes, const char*> cases[] = {
      {query_for(name), nullptr},
      {DnsWriter(1, RD | 0x0800).question(name, 1).bytes(), nullptr},  // OPCODE is not restricted
      {{}, "strict Home DNS query length is invalid"},
      {WireBytes(65536, 0), "strict Home DNS query length is invalid"},
      {WireBytes(12, 0), "strict Home DNS requires one complete question"},
      {trailing, "strict Home DNS query is malformed"},
      {WireBytes(5, 0), "strict Home DNS query is malformed"},
      {DnsWriter(1, QR).question(name, 1).bytes(), "strict Home DNS requires one complete question"},
      {DnsWriter(1, home_lan::WIRE_TC).question(name, 1).bytes(), "strict Home DNS requires one complete question"},
      {DnsWriter(1, 0).question(name, 1).question(name, 28).bytes(),
       "strict Home DNS requires one complete question"},
  };
  for (const auto& [query, text] : cases) {
    const auto valid = validate_query(query);
    if (text == nullptr) {
      // The streamed text is evaluated only when the check fails, so error() is not called on a
      // valid result.
      EXPECT_TRUE(valid) << to_string(valid.error());
    } else {
      ASSERT_FALSE(valid) << text;
      EXPECT_EQ(valid.error().kind(), VpnError::Kind::Protocol);
      EXPECT_EQ(to_string(valid.error()), std::string("VPN protocol error: ") + text);
    }
  }
}

TEST(DnsMessageQueries, ResponsesMatchByIdOpcodeAndQuestion) {
  // The query carries an OPT record and most of the responses do not, which must not matter for
  // the match.
  const WireBytes query = DnsWriter(0x4242, RD).question(wire_name("nas.home.arpa"), 1).opt(1232).bytes();
  const auto response = [](std::uint16_t id, std::uint16_t flags, std::string_view name, std::uint16_t qtype = 1) {
    return DnsWriter(id, flags).question(wire_name(name), qtype).bytes();
  };
  using home::HomeDnsObservedResult;
  struct Case {
    const char* what;
    WireBytes response;
    std::optional<HomeDnsObservedResult> result;  // none: does not match
  };
  // ID, opcode and question decide the match, and the flags then shape the result. RCODE 2 gives
  // true and 3, but the same code with TC set gives false and no value. The extended code 1 joins
  // the header's 0 to make 16. A matching response may repeat the question in another letter case.
  const Case cases[] = {
      {"answer", response(0x4242, QR | RD | 0x80, "nas.home.arpa"), HomeDnsObservedResult{0, false, {}}},
      {"question in other case", response(0x4242, QR, "NAS.Home.arpa"), HomeDnsObservedResult{0, false, {}}},
      {"RCODE 2", response(0x4242, QR | 2, "nas.home.arpa"), HomeDnsObservedResult{2, true, 3}},
      {"RCODE 3", response(0x4242, QR | 3, "nas.home.arpa"), HomeDnsObservedResult{3, false, {}}},
      {"TC with RCODE 2", response(0x4242, QR | home_lan::WIRE_TC | 2, "nas.home.arpa"),
       HomeDnsObservedResult{2, false, {}}},
      {"extended RCODE 1",
       DnsWriter(0x4242, QR).question(wire_name("nas.home.arpa"), 1).opt(1232, 1).bytes(),
       HomeDnsObservedResult{16, true, 3}},
      {"other ID", response(0x4243, QR, "nas.home.arpa"), std::nullopt},
      {"other OPCODE", response(0x4242, QR | 0x1000, "nas.home.arpa"), std::nullopt},
      {"QR clear", response(0x4242, 0, "nas.home.arpa"), std::nullopt},
      {"other QTYPE", response(0x4242, QR, "nas.home.arpa", 28), std::nullopt},
      {"other name", response(0x4242, QR, "nas2.home.arpa"), std::nullopt},
      {"no question", DnsWriter(0x4242, QR).bytes(), std::nullopt},
      {"malformed", WireBytes{0x42, 0x42, 0x80}, std::nullopt},
  };
  for (const auto& c : cases) {
    const auto observed = observed_response(query, c.response);
    if (c.result) {
      ASSERT_TRUE(observed) << c.what << ": " << to_string(observed.error());
      EXPECT_EQ(*observed, *c.result) << c.what;
      // Each result built from a response also has to pass its own consistency check.
      EXPECT_TRUE(observed->validate()) << c.what;
    } else {
      ASSERT_FALSE(observed) << c.what;
      // One text covers each kind of mismatch, a malformed response included, so callers cannot
      // tell these cases apart by the error.
      EXPECT_EQ(to_string(observed.error()), "VPN protocol error: strict Home DNS response does not match query");
    }
  }
  // The response is fine here, so the error has to come from the query and name it, unlike the
  // text for mismatches above.
  const auto bad_query = observed_response(WireBytes{1, 2, 3}, response(0x4242, QR, "nas.home.arpa"));
  ASSERT_FALSE(bad_query);
  EXPECT_EQ(to_string(bad_query.error()), "VPN protocol error: strict Home DNS query is malformed");
  // A query that is itself a response or truncated matches nothing.
  const WireBytes truncated_query = DnsWriter(0x4242, home_lan::WIRE_TC).question(wire_name("nas.home.arpa"), 1).bytes();
  EXPECT_FALSE(observed_response(truncated_query, response(0x4242, QR, "nas.home.arpa")));
}

TEST(DnsMessageLocal, AddressQuestionsUnderLocal) {
  const auto query = [](std::uint16_t flags, std::string_view name, std::uint16_t qtype, std::uint16_t qclass) {
    return DnsWriter(9, flags).question(wire_name(name), qtype, qclass).bytes();
  };
  // The last label must be exactly "local", the class IN and the type A or AAAA. The bare name
  // "local" is enough. RD and AA do not matter, but TC, QR or another opcode rules a message out,
  // and so does a second question.
  const std::pair<WireBytes, bool> cases[] = {
      {query(RD, "printer.local", 1, 1), true},
      {query(0, "Printer.LOCAL", 28, 1), true},
      {query(home_lan::WIRE_AA, "local", 1, 1), true},
      {query(RD, "local.example", 1, 1), false},
      {query(RD, "printer.locals", 1, 1), false},
      {query(RD, "printer.local", 1, 255), false},
      {query(RD, "printer.local", 255, 1), false},
      {query(RD | home_lan::WIRE_TC, "printer.local", 1, 1), false},
      {query(RD | 0x0800, "printer.local", 1, 1), false},
      {query(QR, "printer.local", 1, 1), false},
      {query(RD, "", 1, 1), false},
      {DnsWriter(9, 0).question(wire_name("a.local"), 1).question(wire_name("b.local"), 1).bytes(), false},
  };
  for (const auto& [message, accepted] : cases) {
    EXPECT_EQ(local_address_question(message).has_value(), accepted) << message.size();
  }
  const auto question = local_address_question(query(0, "Printer.LOCAL", 28, 1));
  ASSERT_TRUE(question);
  // The question is handed back with its name lowered, although the message was written in mixed
  // case.
  EXPECT_EQ(name_text(question->name), std::string("\x07printer\x05local", 14) + '\0');
}

struct LocalAnswer {
  std::uint32_t ttl;
  std::vector<std::uint8_t> address;
};

// The answer records of a built "local" answer, read with the tests' own reader.
std::vector<LocalAnswer> answers_of(const WireBytes& answer, std::size_t name_len) {
  std::vector<LocalAnswer> out;
  home_lan::WireHeader header;
  if (!home_lan::read_wire_header(answer, header)) return out;
  std::size_t at = home_lan::wire_first_question_end(answer);
  for (std::uint16_t i = 0; i < header.ancount; ++i) {
    // Skips the owner, TYPE and CLASS, which leaves the position at the TTL.
    at += name_len + 4;
    const std::uint32_t ttl = (std::uint32_t{answer[at]} << 24) | (answer[at + 1] << 16) | (answer[at + 2] << 8) |
                              answer[at + 3];
    const std::size_t length = (answer[at + 4] << 8) | answer[at + 5];
    // Steps over the four TTL bytes and the two length bytes to the address.
    at += 6;
    out.push_back({ttl, WireBytes(answer.begin() + static_cast<std::ptrdiff_t>(at),
                                  answer.begin() + static_cast<std::ptrdiff_t>(at + length))});
    at += length;
  }
  return out;
}

TEST(DnsMessageLocal, AnswerFromMulticastResponse) {
  const WireBytes name = wire_name("printer.local");
  const WireBytes query = DnsWriter(0x0101, RD).question(name, 1).opt(1232).bytes();
  const auto mdns = [&](std::uint16_t flags) { return DnsWriter(0x0101, flags).question(name, 1); };
  // Class IN with the top bit set, which multicast DNS uses to tell caches to drop older records.
  constexpr std::uint16_t FLUSH_IN = 0x8001;

  // One usable answer; the cache-flush bit is ignored; the TTL is clamped to 10 s.
  const WireBytes one = mdns(QR | home_lan::WIRE_AA)
                            .record(Section::Answer, wire_name("PRINTER.local"), 1, FLUSH_IN, 120,
                                    ipv4(192, 168, 1, 20))
                            .bytes();
  const auto answer = local_address_response(query, one);
  ASSERT_TRUE(answer);
  home_lan::WireHeader header;
  ASSERT_TRUE(home_lan::read_wire_header(*answer, header));
  EXPECT_EQ(header.id, 0x0101);
  // AA from the multicast response is not passed on. RD is copied from the query, and RA is added.
  EXPECT_EQ(header.flags, QR | RD | home_lan::WIRE_RA);
  EXPECT_EQ(header.qdcount, 1);
  EXPECT_EQ(header.ancount, 1);
  // The query's OPT record is not repeated in the answer.
  EXPECT_EQ(header.nscount + header.arcount, 0);
  const auto records = answers_of(*answer, name.size());
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].ttl, 10u);
  EXPECT_EQ(records[0].address, ipv4(192, 168, 1, 20));
  // The built answer is itself a strict response to the query.
  EXPECT_TRUE(observed_response(query, *answer));

  // Unusable addresses, other names, other types, zero TTLs are skipped.
  DnsWriter mixed = mdns(QR);
  // Link-local, loopback, unspecified, broadcast and multicast addresses are no use to the asker.
  // The last three records fail for other reasons: a TTL of zero, another owner and an IPv6
  // address for an IPv4 question.
  mixed.answer(name, 1, 60, ipv4(169, 254, 1, 1))
      .answer(name, 1, 60, ipv4(127, 0, 0, 1))
      .answer(name, 1, 60, ipv4(0, 0, 0, 0))
      .answer(name, 1, 60, ipv4(255, 255, 255, 255))
      .answer(name, 1, 60, ipv4(224, 0, 0, 251))
      .answer(name, 1, 0, ipv4(192, 168, 1, 21))
      .answer(wire_name("scanner.local"), 1, 60, ipv4(192, 168, 1, 22))
      .answer(name, 28, 60, ipv6_from({0x20, 0x01, 0x0d, 0xb8}, 1));
  // With nothing usable the function returns no answer at all, not an answer without records.
  EXPECT_FALSE(local_address_response(query, mixed.bytes()));
  // The writer still holds the eight unusable records, so this one has to be picked out from
  // behind them.
  mixed.answer(name, 1, 5, ipv4(10, 1, 2, 3));
  const auto mixed_answer = local_address_response(query, mixed.bytes());
  ASSERT_TRUE(mixed_answer);
  const auto mixed_records = answers_of(*mixed_answer, name.size());
  ASSERT_EQ(mixed_records.size(), 1u);
  // The 10 seconds are an upper limit only, so a shorter TTL passes through unchanged.
  EXPECT_EQ(mixed_records[0].ttl, 5u);
  EXPECT_EQ(mixed_records[0].address, ipv4(10, 1, 2, 3));

  // At most 16 records.
  DnsWriter many = mdns(QR);
  // Twenty usable addresses are offered, and the surplus is dropped without failing the whole
  // answer.
  for (std::uint8_t i = 1; i <= 20; ++i) many.answer(name, 1, 60, ipv4(192, 168, 1, i));
  const auto many_answer = local_address_response(query, many.bytes());
  ASSERT_TRUE(many_answer);
  EXPECT_EQ(answers_of(*many_answer, name.size()).size(), 16u);

  // IPv6: link-local, loopback, unspecified and multicast are skipped.
  const WireBytes query6 = DnsWriter(0x0202, 0).question(name, 28).bytes();
  DnsWriter six = DnsWriter(0x0202, QR).question(name, 28);
  // Only the last address, fd00::7, is usable: unique local addresses are kept, while the four
  // before it are skipped.
  six.answer(name, 28, 60, ipv6_from({0xfe, 0x80}, 1))
      .answer(name, 28, 60, ipv6_from({}, 1))
      .answer(name, 28, 60, ipv6_from({}, 0))
      .answer(name, 28, 60, ipv6_from({0xff, 0x02}, 0xfb))
      .answer(name, 28, 60, ipv6_from({0xfd, 0x00}, 7));
  const auto six_answer = local_address_response(query6, six.bytes());
  ASSERT_TRUE(six_answer);
  const auto six_records = answers_of(*six_answer, name.size());
  ASSERT_EQ(six_records.size(), 1u);
  EXPECT_EQ(six_records[0].address, ipv6_from({0xfd, 0x00}, 7));

  // Responses that give nothing at all.
  const std::pair<const char*, WireBytes> refused[] = {
      {"TC set", mdns(QR | home_lan::WIRE_TC).answer(name, 1, 60, ipv4(192, 168, 1, 20)).bytes()},
      {"RCODE 2", mdns(QR | 2).answer(name, 1, 60, ipv4(192, 168, 1, 20)).bytes()},
      {"extended RCODE", mdns(QR).answer(name, 1, 60, ipv4(192, 168, 1, 20)).opt(1232, 1).bytes()},
      {"QR clear", mdns(0).answer(name, 1, 60, ipv4(192, 168, 1, 20)).bytes()},
      {"OPCODE 1", mdns(QR | 0x0800).answer(name, 1, 60, ipv4(192, 168, 1, 20)).bytes()},
      {"other ID", DnsWriter(0x0102, QR).question(name, 1).answer(name, 1, 60, ipv4(192, 168, 1, 20)).bytes()},
      {"no question",
       DnsWriter(0x0101, QR).record(Section::Answer, name, 1, 1, 60, ipv4(192, 168, 1, 20)).bytes()},
      {"malformed", concat({mdns(QR).answer(name, 1, 60, ipv4(192, 168, 1, 20)).bytes(), WireBytes{0}})},
  };
  for (const auto& [what, response] : refused) EXPECT_FALSE(local_address_response(query, response)) << what;
  // A query that is not a "local" address question gives nothing either.
  EXPECT_FALSE(local_address_response(DnsWriter(0x0101, RD).question(wire_name("printer.home"), 1).bytes(), one));
}

TEST(DnsMessageLocal, AnswerStaysWithin4096Bytes) {
  // A long name makes 16 records pass 4,096 bytes: nothing rather than a partial answer.
  const std::string long_name = std::string(63, 'p') + "." + std::string(63, 'q') + "." + std::string(63, 'r') +
                                "." + std::string(50, 's') + ".local";
  // The name takes 250 bytes: three labels of 64 with their length bytes, one of 51, then 6 for
  // "local" and 1 for the root.
  const WireBytes name = wire_name(long_name);
  const WireBytes query = DnsWriter(3, 0).question(name, 28).bytes();
  DnsWriter response = DnsWriter(3, QR).question(name, 28);
  // The response names its owner by a two-byte pointer and stays small. The built answer writes
  // the name out for each record, and that is what makes it large.
  for (std::uint8_t i = 1; i <= 16; ++i) response.answer(wire_pointer(12), 28, 60, ipv6_from({0xfd}, i));
  // A record needs the name, 10 fixed bytes and a 16-byte address. The query takes 266 bytes and
  // 16 records of 276 take 4,416, which makes 4,682.
  ASSERT_GT(query.size() + 16 * (name.size() + 26), 4096u);
  EXPECT_FALSE(local_address_response(query, response.bytes()));
  DnsWriter fewer = DnsWriter(3, QR).question(name, 28);
  for (std::uint8_t i = 1; i <= 10; ++i) fewer.answer(wire_pointer(12), 28, 60, ipv6_from({0xfd}, i));
  const auto answer = local_address_response(query, fewer.bytes());
  ASSERT_TRUE(answer);
  // With ten records the size is 266 + 2,760 = 3,026 bytes. The exact match also proves that the
  // owner names are not compressed.
  EXPECT_EQ(answer->size(), query.size() + 10 * (name.size() + 26));
}

TEST(DnsMessageAnswers, ServerFailureKeepsOpcodeAndRdAndDropsOpt) {
  const WireBytes name = wire_name("nas.home.arpa");
  const WireBytes query = DnsWriter(0x7777, RD | home_lan::WIRE_AA | 0x0040).question(name, 1).opt(4096).bytes();
  const auto answer = server_failure_response(query);
  ASSERT_TRUE(answer);
  // 0x8182 is QR, RD, RA and RCODE 2. AA and the 0x0040 bit of the query are gone, and so is its
  // OPT record, which makes the whole answer predictable byte for byte.
  const WireBytes expected = DnsWriter(0x7777, 0x8182).question(name, 1).bytes();
  EXPECT_EQ(*answer, expected);
  const auto opcode = server_failure_response(DnsWriter(1, 0x1000).question(name, 1).bytes());
  ASSERT_TRUE(opcode);
  // The first flag byte joins QR, 0x80, with the query's opcode bits, 0x10. RD was clear in this
  // query and stays clear.
  EXPECT_EQ((*opcode)[2], 0x90);
  EXPECT_EQ((*opcode)[3], 0x82);
  // A message that is itself a response gets no failure answer.
  const auto refused = server_failure_response(DnsWriter(1, QR).question(name, 1).bytes());
  ASSERT_FALSE(refused);
  EXPECT_EQ(to_string(refused.error()), "VPN protocol error: strict Home DNS requires one complete question");
}

TEST(DnsMessageAnswers, EdnsPayloadClamp) {
  const WireBytes name = wire_name("nas.home.arpa");
  const auto with_opt = [&](std::uint16_t size) {
    // The address record in front of the OPT means that the OPT has to be found by walking the
    // records, not assumed to follow the question.
    return DnsWriter(1, RD).question(name, 1).record(Section::Additional, name, 1, 1, 60, ipv4(1, 2, 3, 4)).opt(size).bytes();
  };
  struct Case {
    WireBytes message;
    std::uint16_t lowest, highest;
    std::optional<std::uint16_t> rewritten;  // none: handed back unchanged
  };
  // A size outside the range moves to the nearer end: 8192 drops to 4096, and 512 rises to 4096
  // when that is the lowest allowed. The message comes back unchanged when the size already fits,
  // when there is no OPT, when lowest is above highest, and when the message is too short to
  // parse.
  const Case cases[] = {
      {with_opt(8192), 0, 4096, 4096},  {with_opt(1232), 0, 4096, std::nullopt},
      {with_opt(512), 0, 4096, std::nullopt}, {with_opt(512), 4096, 4096, 4096},
      {with_opt(4096), 4096, 4096, std::nullopt}, {DnsWriter(1, RD).question(name, 1).bytes(), 0, 4096, std::nullopt},
      {with_opt(8192), 4096, 0, std::nullopt},  {WireBytes(11, 0), 0, 4096, std::nullopt},
  };
  for (const auto& c : cases) {
    const auto clamped = with_edns_udp_payload_within(c.message, c.lowest, c.highest);
    EXPECT_EQ(clamped.is_copy(), c.rewritten.has_value());
    if (!c.rewritten) {
      // An unchanged result points into the caller's own buffer, so the message has to outlive it.
      EXPECT_EQ(clamped.bytes().data(), c.message.data());
      continue;
    }
    WireBytes expected = c.message;
    // The OPT record comes last and has no options, so CLASS, which carries the payload size, is
    // followed by four TTL bytes and two length bytes: 2 + 4 + 2 = 8 from the end.
    const std::size_t class_at = expected.size() - 8;  // OPT: root, TYPE, then CLASS
    expected[class_at] = static_cast<std::uint8_t>(*c.rewritten >> 8);
    expected[class_at + 1] = static_cast<std::uint8_t>(*c.rewritten);
    // Comparing the whole message shows that the rewrite touches these two bytes and nothing else.
    EXPECT_EQ(WireBytes(clamped.bytes().begin(), clamped.bytes().end()), expected);
  }
}

}  // namespace
}  // namespace mesh_vpn::userspace_stack::dns_message
