// The strict codec beside an independent reader, python3-dnspython, on messages captured
// from the test home network's real servers (dnsmasq over UDP and TCP, avahi-daemon over
// multicast DNS) and on fixed changes to them. Real messages are read alike by both, field
// for field; where the two disagree on a changed message, the table below says why.

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "home_lan/dns_client.hpp"
#include "home_lan/dns_wire.hpp"
#include "home_lan/gtest.hpp"
#include "test_support/private_network.hpp"
#include "test_support/temporary_folder.hpp"
#include "userspace_stack/dns_message.hpp"

namespace mesh_vpn::userspace_stack::dns_message {
namespace {

using home_lan::DnsWriter;
using home_lan::wire_name;
using home_lan::WireBytes;
using namespace std::chrono_literals;

// Real queries and answers are collected from the servers of a private test network, and altered
// copies of the answers are added behind them. The whole list is written to files and judged by
// dnspython in a single run, then by the strict codec in this process. Unaltered messages must
// give the same line of text from both; altered ones must be accepted or refused as the CHANGES
// table states. Message i and verdict i belong together throughout, so the order of the list must
// not change between the steps.
constexpr auto ANSWER_LIMIT = 10s;  // generous: only a lost answer takes this long

// Empty bytes mean that no answer came. The ending " query" in the text marks messages the test
// sent itself, and the test body uses it to leave those unaltered.
struct Captured {
  std::string what;
  WireBytes bytes;
};

// Dotted text of a normalized name, as dnspython writes it.
std::string dotted(const DnsName& name) {
  // Walks the labels by their length bytes. For 3 "nas" 4 "home" 4 "arpa" 0 the offsets are 0, 4,
  // 9 and 14, which gives "nas.home.arpa." with the closing dot; the root name has no labels and
  // gives ".". The name must be free of pointers, since each byte at a label start is taken as a
  // plain length.
  std::string out;
  for (std::size_t at = 0; at < name.size() && name[at] != 0; at += std::size_t{name[at]} + 1) {
    out.append(reinterpret_cast<const char*>(name.data() + at + 1), name[at]);
    out += '.';
  }
  return out.empty() ? "." : out;
}

// Our reading in the verdict script's form.
std::string our_verdict(const WireBytes& message) {
  // The line is compared with the script's output as text, so the order of the fields, the single
  // spaces and the "-" for a message without questions must match the script exactly.
  const auto parsed = parse_dns_message(message);
  if (!parsed) return "refused";
  return "ok " + std::to_string(parsed->id) + " " + std::to_string(parsed->flags) + " " +
         std::to_string(parsed->questions.size()) + " " + std::to_string(parsed->answer_count) + " " +
         (parsed->questions.empty() ? std::string("-") : dotted(parsed->questions.front().name));
}

// dnspython's verdicts, one per message, in order; "refused" without its reason.
std::vector<std::string> their_verdicts(const std::vector<WireBytes>& messages) {
  test_support::TemporaryFolder folder("dns-differential-");
  std::string command = "/usr/bin/python3 " + std::string(VANTOREL_TEST_DATA_DIR) + "/dns/dnspython_verdicts.py";
  for (std::size_t i = 0; i < messages.size(); ++i) {
    const auto file = folder / ("m" + std::to_string(i));
    // The stream is a temporary that closes at the end of the statement, so the bytes are on disk
    // before the script is started.
    std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(messages[i].data()),
                                                static_cast<std::streamsize>(messages[i].size()));
    command += " " + file.string();
  }
  std::vector<std::string> out;
  FILE* pipe = ::popen(command.c_str(), "r");
  // An empty result does not pass unnoticed: the caller compares the number of verdicts with the
  // number of messages.
  if (pipe == nullptr) return out;
  // One read takes at most 511 characters. A longer verdict would arrive as two entries and upset
  // the count of one per message.
  char line[512];
  while (std::fgets(line, sizeof line, pipe) != nullptr) {
    std::string text(line);
    if (!text.empty() && text.back() == '\n') text.pop_back();
    // The reason after "refused" is dropped because the strict codec's side gives none, and the
    // two are compared as text.
    out.push_back(text.rfind("refused", 0) == 0 ? "refused" : text);
  }
  ::pclose(pipe);
  return out;
}

// Eleven questions over two transports give 22 queries and 22 answers, and the two multicast
// questions add their answers alone, so 46 messages are returned.
std::vector<Captured> capture(const home_lan::HomeLan& lan) {
  struct Question {
    std::string name;
    std::uint16_t qtype;
    bool edns;
  };
  const Question questions[] = {
      {"nas.home.arpa", 1, false},        {"nas.home.arpa", 28, true},      {"www.home.arpa", 1, false},
      {"home.arpa", 15, false},           {"_http._tcp.home.arpa", 33, true}, {"nas.home.arpa", 16, false},
      {"home.arpa", 2, true},             {"home.arpa", 6, false},          {"none.home.arpa", 1, true},
      {"example.com", 1, false},          {"Media.Home.Arpa", 255, true},
  };
  std::vector<Captured> out;
  // Raised before each use, so the first query has id 0x101 and no two queries share one.
  std::uint16_t id = 0x100;
  for (const bool tcp : {false, true}) {
    for (const auto& q : questions) {
      DnsWriter writer(++id, home_lan::WIRE_RD);
      writer.question(wire_name(q.name), q.qtype);
      if (q.edns) writer.opt(1232);
      const WireBytes query = writer.bytes();
      // TCP goes to the resolver's IPv6 address and UDP to its IPv4 address, so both address
      // families are used without asking everything four times.
      const auto response = tcp ? home_lan::ask_tcp(lan.resolver_ipv6(), query, ANSWER_LIMIT)
                                : home_lan::ask_udp(lan.resolver_ipv4(), query, ANSWER_LIMIT);
      const std::string what = std::string(tcp ? "TCP " : "UDP ") + q.name + " type " + std::to_string(q.qtype);
      out.push_back({what + " query", query});
      // A missing answer is kept as an empty message, so that the test can name the question that
      // was not answered.
      out.push_back({what + " from dnsmasq", response.value_or(WireBytes{})});
    }
  }
  // Multicast on the local link needs to be told which interface to use, hence the index.
  const unsigned en0 = lan.host_interface_index();
  const auto group_v4 = platform::net::IpAddr::v4(224, 0, 0, 251);
  const auto group_v6 = platform::net::IpAddr::v6_groups({0xff02, 0, 0, 0, 0, 0, 0, 0xfb});
  for (const auto& [group, qtype] : {std::pair{group_v4, std::uint16_t{1}}, std::pair{group_v6, std::uint16_t{28}}}) {
    const WireBytes query = home_lan::wire_query(++id, "printer.local", qtype);
    const auto response = home_lan::ask_mdns(group, en0, query, ANSWER_LIMIT);
    out.push_back({"printer.local type " + std::to_string(qtype) + " from avahi-daemon", response.value_or(WireBytes{})});
  }
  return out;
}

// One alteration and what each reader should make of it. apply returns nothing when a message
// lacks the part to be altered, and such a pair is left out of the run.
struct Change {
  const char* what;
  std::function<std::optional<WireBytes>(const WireBytes&)> apply;  // none: does not apply
  bool ours;    // accepted by the strict codec
  bool theirs;  // accepted by dnspython
  const char* why;
};

// The offset of the first record's owner when it is a compression pointer.
std::optional<std::size_t> first_owner_pointer(const WireBytes& message) {
  // The order of the checks matters: the counts are used only after the header was read, and the
  // two pointer bytes only after the length was checked. For nas.home.arpa the question ends at 12
  // + 15 + 4 = 31, so the message needs at least 33 bytes. The two top bits set mark a pointer.
  home_lan::WireHeader header;
  const std::size_t end = home_lan::wire_first_question_end(message);
  if (!home_lan::read_wire_header(message, header) || header.qdcount != 1 || end == 0 ||
      header.ancount + header.nscount + header.arcount == 0 || message.size() < end + 2 ||
      (message[end] & 0xc0) != 0xc0) {
    return std::nullopt;
  }
  return end;
}

// A pointer has 14 bits for its target, six in the first byte and eight in the second. Target 31
// becomes c0 1f and target 300 becomes c1 2c, so targets must stay below 16384.
std::optional<WireBytes> with_owner_pointer(const WireBytes& message, std::size_t target) {
  const auto at = first_owner_pointer(message);
  if (!at) return std::nullopt;
  WireBytes out = message;
  out[*at] = static_cast<std::uint8_t>(0xc0 | (target >> 8));
  out[*at + 1] = static_cast<std::uint8_t>(target);
  return out;
}

// The header's counts are 16 bits, high byte first, with QDCOUNT at offset 4 and ANCOUNT at 6. A
// result outside 0 to 65535 is given up instead of wrapping round to another valid count.
std::optional<WireBytes> with_count(const WireBytes& message, std::size_t offset, int delta) {
  if (message.size() < 12) return std::nullopt;
  WireBytes out = message;
  const int count = (out[offset] << 8 | out[offset + 1]) + delta;
  if (count < 0 || count > 0xffff) return std::nullopt;
  out[offset] = static_cast<std::uint8_t>(count >> 8);
  out[offset + 1] = static_cast<std::uint8_t>(count);
  return out;
}

// The alterations index into the message directly, so they must not be given an empty one. In the
// row on the second label, a question for nas.home.arpa gives 12 + 3 + 1 = 16, the start of
// "home", which both readers accept as a target.
const Change CHANGES[] = {
    {"cut by one byte", [](const WireBytes& m) { return std::optional(WireBytes(m.begin(), m.end() - 1)); }, false,
     false, "the last record runs past the end"},
    {"one byte added", [](const WireBytes& m) { return std::optional(home_lan::concat({m, WireBytes{0}})); }, false,
     false, "bytes after the last record"},
    {"QDCOUNT one more", [](const WireBytes& m) { return with_count(m, 4, 1); }, false, false,
     "a record read as a question leaves the message short"},
    {"ANCOUNT one more", [](const WireBytes& m) { return with_count(m, 6, 1); }, false, false,
     "one record too few"},
    {"first owner pointing at itself",
     [](const WireBytes& m) -> std::optional<WireBytes> {
       // The target is the pointer's own offset, so following it would never get anywhere.
       const auto at = first_owner_pointer(m);
       return at ? with_owner_pointer(m, *at) : std::nullopt;
     },
     false, false, "a pointer must point backwards"},
    {"first owner pointing at the question's second label",
     [](const WireBytes& m) -> std::optional<WireBytes> { return with_owner_pointer(m, 12 + std::size_t{m[12]} + 1); },
     true, true, "a label start of an earlier name"},
    {"first owner pointing at the question's QTYPE",
     [](const WireBytes& m) -> std::optional<WireBytes> {
       // The question ends with two bytes of QTYPE and two of QCLASS, so the type starts four
       // bytes before the end: 27 for nas.home.arpa. The types asked for are below 256, so the
       // byte there is zero.
       const std::size_t end = home_lan::wire_first_question_end(m);
       return end == 0 ? std::nullopt : with_owner_pointer(m, end - 4);
     },
     false, true,
     "dnspython follows any backward pointer and reads the QTYPE's zero byte as the root; the strict codec "
     "only follows pointers to where an earlier name's label or pointer began"},
};

TEST(DnsMessageDifferential, CapturedMessagesAndChangesToThem) {
  TEST_NEEDS_PRIVATE_NETWORK();
  HOME_LAN_START(lan);
  const std::vector<Captured> captured = capture(*lan);
  std::vector<WireBytes> messages;
  for (const auto& c : captured) {
    // Stops the test at an unanswered question, since the alterations below take bytes from each
    // answer without checking that there are any.
    ASSERT_FALSE(c.bytes.empty()) << c.what << " was not answered\n" << lan->server_logs();
    messages.push_back(c.bytes);
  }
  struct Changed {
    std::string what;
    const Change* change;
  };
  // Runs parallel to the altered messages, which follow the captured ones in the list. The
  // pointers lead into the constant table and stay valid.
  std::vector<Changed> changed;
  for (const auto& c : captured) {
    if (c.what.ends_with(" query")) continue;
    for (const auto& change : CHANGES) {
      if (auto bytes = change.apply(c.bytes)) {
        messages.push_back(std::move(*bytes));
        changed.push_back({c.what + ", " + change.what, &change});
      }
    }
  }
  const auto theirs = their_verdicts(messages);
  // The loops below index the verdicts by message number, so a missing line must end the test
  // here.
  ASSERT_EQ(theirs.size(), messages.size()) << "dnspython did not read every message";

  // Real messages: the same reading, field for field.
  for (std::size_t i = 0; i < captured.size(); ++i) {
    EXPECT_EQ(our_verdict(messages[i]), theirs[i]) << captured[i].what;
  }
  // Changed messages: each reader as the table says.
  std::size_t disagreements = 0;
  for (std::size_t i = 0; i < changed.size(); ++i) {
    // With 46 captured messages, altered message 0 is number 46 in the list, and its verdict has
    // the same number.
    const WireBytes& message = messages[captured.size() + i];
    const bool ours = parse_dns_message(message).has_value();
    // For altered messages only acceptance is compared. The fields may be read differently, as an
    // altered count already shows.
    const bool accepted = theirs[captured.size() + i] != "refused";
    const Change& change = *changed[i].change;
    EXPECT_EQ(ours, change.ours) << changed[i].what;
    EXPECT_EQ(accepted, change.theirs) << changed[i].what << " (" << change.why << ")";
    disagreements += ours != accepted ? 1 : 0;
  }
  // The explained disagreement was met at least once: dnsmasq compresses its owners.
  EXPECT_GT(disagreements, 0u);
}

}  // namespace
}  // namespace mesh_vpn::userspace_stack::dns_message
