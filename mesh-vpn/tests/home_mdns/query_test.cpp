// A device's ".local" address question over multicast DNS on the test home network: answered
// by avahi-daemon from the approved home networks only, and by responders of the test's own
// that send what no real responder sends (oversize datagrams, too many records, answers
// from refused sources, a flood, answers that arrive by another interface), with the
// interface changing under the query, the authorization lapsing and the caller cancelling.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>

#include "../home_dns/fake_authorization.hpp"
#include "../home_setup/home_setup_fixtures.hpp"
#include "home_lan/dns_wire.hpp"
#include "home_lan/gtest.hpp"
#include "home_lan/mdns_responder.hpp"
#include "mdns_home.hpp"
#include "platform/runtime/blocking.hpp"
#include "test_support/private_network.hpp"
#include "test_support/runtime.hpp"
#include "userspace_gateway/home_mdns/query.hpp"
#include "userspace_gateway/home_mdns/scope.hpp"

namespace mesh_vpn::userspace_gateway::home_mdns {
namespace {

using home_dns::testing::FakeAuthorization;
using home_lan::DnsWriter;
using home_lan::MdnsQuestionSeen;
using home_lan::MdnsReply;
using home_lan::wire_name;
using home_lan::WireBytes;
using platform::net::IpAddr;
using namespace std::chrono_literals;
namespace dm = userspace_stack::dns_message;
namespace rt = platform::runtime;

using MdnsResult = VpnResult<std::optional<DeviceResponse>>;

// Each test starts a home network, prepares home_ over it and puts a device's DNS question to
// home_mdns::query through an authorization that carries the scope. The result becomes one line of
// text in answers_of(), either sorted "address/ttl" entries or a message, so that success and
// failure compare alike. Outside the avahi test, a scripted responder receives each multicast
// question and builds its replies from the question's own bytes with answer_to(). Preparation has
// to succeed before scope() is called, because scope() dereferences the policy and inventory that
// it fills.
constexpr auto QUESTIONS_ARRIVE = 10s;     // generous: only a lost datagram takes this long
constexpr std::uint16_t TYPE_A = 1;
constexpr std::uint16_t TYPE_AAAA = 28;

WireBytes device_query(std::uint16_t id, std::string_view name, std::uint16_t qtype) {
  return DnsWriter(id, home_lan::WIRE_RD).question(wire_name(name), qtype).bytes();
}

// The answers of a device response: "address/ttl" each, after the response parsed strictly.
std::string answers_of(const MdnsResult& result) {
  // An error, a success without a response and a response that does not parse each give their own
  // text, so a failed comparison shows which one happened.
  if (!result) return to_string(result.error());
  if (!*result) return "no response";
  const DeviceResponse& response = **result;
  if (!dm::parse_dns_message(response)) return "malformed response";
  dm::DnsMessageParser parser(response);
  if (!parser.read_question()) return "malformed question";
  // Bytes 6 and 7 of the header hold the answer count, high byte first: 0x00 0x10 is 16. The parse
  // above has already shown that the header is there.
  const std::size_t count = (std::size_t{response[6]} << 8) | response[7];
  std::vector<std::string> out;
  for (std::size_t i = 0; i < count; ++i) {
    const auto record = parser.read_record();
    if (!record) return "malformed record";
    const auto rdata = platform::ByteView(response).subspan(record->rdata_start, record->rdata_end - record->rdata_start);
    IpAddr address;
    // The record's type is not looked at: four bytes of data are taken as IPv4, other data as
    // IPv6.
    if (rdata.size() == 4) {
      address = IpAddr::v4(rdata[0], rdata[1], rdata[2], rdata[3]);
    } else {
      platform::net::V6Octets octets;
      std::copy(rdata.begin(), rdata.end(), octets.begin());
      address = IpAddr::v6(octets);
    }
    out.push_back(platform::net::to_string(address) + "/" + std::to_string(record->ttl));
  }
  // Sorting makes the text independent of the order in which the records stand in the response.
  std::sort(out.begin(), out.end());
  std::string text;
  for (const std::string& one : out) text += (text.empty() ? "" : " ") + one;
  return text;
}

// A multicast DNS answer to the question seen: its ID and question, QR and AA, and one
// record per address.
WireBytes answer_to(const MdnsQuestionSeen& question, const std::vector<IpAddr>& addresses, std::uint32_t ttl = 120) {
  const std::size_t end = home_lan::wire_first_question_end(question.bytes);
  // The name starts after the 12-byte header and ends before the four bytes of type and class. For
  // "printer.local" it takes 15 bytes, 12 to 26, so the type is at 27 and 28 and end is 31.
  const WireBytes name(question.bytes.begin() + 12, question.bytes.begin() + static_cast<std::ptrdiff_t>(end) - 4);
  const std::uint16_t qtype = static_cast<std::uint16_t>(question.bytes[end - 4] << 8 | question.bytes[end - 3]);
  DnsWriter writer(static_cast<std::uint16_t>(question.bytes[0] << 8 | question.bytes[1]),
                   home_lan::WIRE_QR | home_lan::WIRE_AA);
  writer.question(name, qtype);
  // Each record's name is a compression pointer to offset 12, where the question's name begins, so
  // the answer always carries the name exactly as it was asked.
  for (const IpAddr& address : addresses) {
    // The cache-flush bit set, as responders send it.
    writer.record(DnsWriter::Section::Answer, home_lan::wire_pointer(12), address.is_v4() ? TYPE_A : TYPE_AAAA,
                  0x8001, ttl, WireBytes(address.bytes().begin(), address.bytes().end()));
  }
  return writer.bytes();
}

// The question's first label: which case of a table a question belongs to.
std::string label_of(const MdnsQuestionSeen& question) {
  // Byte 12 is the first label's length and its text starts at 13: a 3 there is followed by "big".
  // A message too short to hold that length byte gives an empty label.
  if (question.bytes.size() < 13) return {};
  return std::string(question.bytes.begin() + 13, question.bytes.begin() + 13 + question.bytes[12]);
}

// Base fixture for the query tests: it holds the prepared home and gives them a scope, an
// authorization carrying it and a blocking way to ask.
class HomeMdnsQueryTest : public ::testing::Test {
 protected:
  // A fatal assertion inside prepare() only returns from prepare(), so callers check
  // HasFatalFailure() before they go on to use the scope.
  void prepare_home(const home_lan::HomeLan& lan) { home_.prepare(lan); }
  std::shared_ptr<const HomeMdnsScope> scope() const { return home_.scope(); }

  // Blocks the test's thread until the query ends. The default token is one that nobody cancels,
  // so without an answer the query has to end by itself, as the "aside" case shows.
  static MdnsResult ask(const FakeAuthorization& authorization, const WireBytes& query,
                        rt::CancellationToken cancellation = {}) {
    return test_support::run_current_thread([&]() -> rt::Task<MdnsResult> {
      auto asking = home_mdns::query(authorization, query, cancellation);
      co_return co_await std::move(asking);
    });
  }

  // With the latest possible instant as its expiry the authorization does not lapse by time; a
  // test that needs a lapse calls revoke().
  static FakeAuthorization live_with(std::shared_ptr<const HomeMdnsScope> scope) {
    FakeAuthorization authorization(platform::Instant::max());
    authorization.set_mdns_scope(std::move(scope));
    return authorization;
  }

  testing::MdnsHome home_;
};

// The second question is written in mixed case and must still find the printer. The first asks for
// its IPv4 address and the second for its IPv6 address, each expected alone.
TEST_F(HomeMdnsQueryTest, AvahiAnswersFromTheApprovedHomeNetworksOnly) {
  TEST_NEEDS_PRIVATE_NETWORK();
  HOME_LAN_START(lan);
  prepare_home(*lan);
  ASSERT_FALSE(HasFatalFailure());
  const home_lan::HomeName& printer = lan->options().local_names.front();
  const auto authorization = live_with(scope());
  // RFC 6762 section 6.7: a legacy unicast answer carries at most 10 s of TTL already.
  EXPECT_EQ(answers_of(ask(authorization, device_query(0x0101, "printer.local", TYPE_A))),
            platform::net::to_string(printer.ipv4) + "/10")
      << lan->server_logs();
  EXPECT_EQ(answers_of(ask(authorization, device_query(0x0102, "Printer.LOCAL", TYPE_AAAA))),
            platform::net::to_string(printer.ipv6) + "/10");
}

// Fixture for the scripted responder: the network is given no local names, so the answers a test
// sees are those of its script.
class HomeMdnsResponderTest : public HomeMdnsQueryTest {
 protected:
  static inline const IpAddr OUTSIDE_V4 = IpAddr::v4(10, 99, 0, 5);
  static inline const IpAddr OUTSIDE_V6 = IpAddr::v6_groups({0xfd99, 0, 0, 0, 0, 0, 0, 5});

  static home_lan::HomeLanOptions options() {
    return {.local_names = {}, .outside_addresses = {OUTSIDE_V4, OUTSIDE_V6}, .side_interface = "en1"};
  }
};

// Answers to the home network's own addresses, .30 to .119.
IpAddr home_v4(std::uint8_t last) { return IpAddr::v4(192, 168, 77, last); }

TEST_F(HomeMdnsResponderTest, HostileAnswersAreSkippedOrEndTheQuery) {
  TEST_NEEDS_PRIVATE_NETWORK();
  HOME_LAN_START(lan, options());
  prepare_home(*lan);
  ASSERT_FALSE(HasFatalFailure());
  const IpAddr home_v6 = lan->lan_ipv6();
  const IpAddr home_v4_source = lan->lan_ipv4();
  // One script serves the whole table by choosing its replies from the question's first label. It
  // is called for each question seen, which may have come over IPv4 or IPv6.
  const auto script = [&](const MdnsQuestionSeen& q) -> std::vector<MdnsReply> {
    // A reply has to leave from an address of the same family as the question's sender, so both
    // the home source and the outside source are chosen by family.
    const bool v4 = q.from.ip.is_v4();
    const IpAddr home_source = v4 ? home_v4_source : home_v6;
    const IpAddr outside = v4 ? OUTSIDE_V4 : OUTSIDE_V6;
    const std::string label = label_of(q);
    const WireBytes good = answer_to(q, {home_v4(30)});
    if (label == "big") {
      // A longer answer first (an unknown record pads it), then the one that fits.
      DnsWriter padded(static_cast<std::uint16_t>(q.bytes[0] << 8 | q.bytes[1]), home_lan::WIRE_QR);
      WireBytes big = answer_to(q, {home_v4(31)});
      // The 12 is the padding record's fixed part: pointer 2, type 2, class 2, TTL 4 and length 2.
      // For "big.local" the answer is 43 bytes, so pad is 4042 and the whole datagram 4097, one
      // byte over what the query takes.
      const std::size_t pad = 4097 - big.size() - 12;
      big = home_lan::concat({big, home_lan::wire_pointer(12), WireBytes{0, 99, 0, 1, 0, 0, 0, 60},
                              WireBytes{static_cast<std::uint8_t>(pad >> 8), static_cast<std::uint8_t>(pad)},
                              WireBytes(pad, 0)});
      big[7] = 2;  // ANCOUNT: the padding is an answer of another type
      // Only .30 is expected back: the oversize datagram with .31 is skipped, and the query goes
      // on to the next one.
      return {{big}, {good}};
    }
    if (label == "exact") {
      WireBytes exact = answer_to(q, {home_v4(32)});
      // The same padding to exactly 4096 bytes, the largest size accepted. For "exact.local" the
      // answer is 45 bytes, which makes pad 4039.
      const std::size_t pad = 4096 - exact.size() - 12;
      exact = home_lan::concat({exact, home_lan::wire_pointer(12), WireBytes{0, 99, 0, 1, 0, 0, 0, 60},
                                WireBytes{static_cast<std::uint8_t>(pad >> 8), static_cast<std::uint8_t>(pad)},
                                WireBytes(pad, 0)});
      // Both records are counted as answers, but the device gets only the address, since the
      // padding's type is not the one asked for.
      exact[7] = 2;
      return {{exact}};
    }
    if (label == "many") {
      // Twenty addresses, .100 to .119, of which the device is to get the first sixteen, up to
      // .115.
      std::vector<IpAddr> twenty;
      for (std::uint8_t last = 100; last < 120; ++last) twenty.push_back(home_v4(last));
      return {{answer_to(q, twenty)}};
    }
    if (label == "misfit") {
      // Each of the first four replies has one thing wrong: source port 5354, a source outside the
      // home, a TTL of 0, and addresses that are link-local or loopback. All must be skipped
      // without ending the query, so that the last one supplies .30.
      return {{answer_to(q, {home_v4(66)}), home_source, 5354},
              {answer_to(q, {home_v4(67)}), outside},
              {answer_to(q, {home_v4(68)}, 0), home_source},
              {answer_to(q, {IpAddr::v4(169, 254, 1, 1), IpAddr::v4(127, 0, 0, 1)}), home_source},
              {good, home_source}};
    }
    if (label == "aside") {
      // From the home's address and port 5353, but into the host by its side link: only the
      // pinning to the home interface keeps it out.
      return {{good, home_source, 5353, "lan1"}};
    }
    if (label == "flood") {
      WireBytes other = good;
      // Flipping every bit of the ID's high byte guarantees that it differs from the question's,
      // whatever that was.
      other[0] ^= 0xff;  // another ID
      // Datagrams that match nothing still count towards the query's limit, so a flood ends it
      // with an error instead of keeping it busy.
      return std::vector<MdnsReply>(64, MdnsReply{other, home_source});
    }
    return {};
  };
  auto responder = home_lan::ScriptedMdnsResponder::start(*lan, script);
  ASSERT_TRUE(responder) << responder.error();
  const auto authorization = live_with(scope());
  struct Case {
    const char* name;
    std::uint16_t qtype;
    std::string expected;
  };
  std::string sixteen;
  // The expected text lists .100 to .115. All have three digits in the last place, so numeric
  // order is also the text order answers_of() sorts by. The script's TTL of 120 comes back as 10.
  for (std::uint8_t last = 100; last < 116; ++last) {
    sixteen += (sixteen.empty() ? "" : " ") + platform::net::to_string(home_v4(last)) + "/10";
  }
  // "aside" runs out without a response, while the flood and the name outside ".local" end in
  // errors of their own.
  const Case cases[] = {
      {"big.local", TYPE_A, "192.168.77.30/10"},
      {"exact.local", TYPE_A, "192.168.77.32/10"},
      {"many.local", TYPE_A, sixteen},
      {"misfit.local", TYPE_A, "192.168.77.30/10"},
      {"aside.local", TYPE_A, "no response"},
      {"flood.local", TYPE_A, "VPN protocol error: Home multicast DNS datagram limit reached"},
      {"silent.example", TYPE_A, "VPN protocol error: Home multicast DNS requires a local address question"},
  };
  // Incremented before use, so the cases ask under 0x201, 0x202 and so on, each with its own ID.
  std::uint16_t id = 0x200;
  for (const Case& c : cases) {
    EXPECT_EQ(answers_of(ask(authorization, device_query(++id, c.name, c.qtype))), c.expected) << c.name;
  }
}

// The responder records questions but never answers, so a query here can end early only through
// the missing scope, the cancellation or the revocation.
TEST_F(HomeMdnsResponderTest, NoScopeCancellationAndALapseEndTheQuery) {
  TEST_NEEDS_PRIVATE_NETWORK();
  HOME_LAN_START(lan, options());
  prepare_home(*lan);
  ASSERT_FALSE(HasFatalFailure());
  auto responder = home_lan::ScriptedMdnsResponder::start(*lan, [](const MdnsQuestionSeen&) {
    return std::vector<MdnsReply>{};
  });
  ASSERT_TRUE(responder) << responder.error();
  const WireBytes query = device_query(0x300, "printer.local", TYPE_A);

  const FakeAuthorization without_scope(platform::Instant::max());
  EXPECT_EQ(answers_of(ask(without_scope, query)), "security validation failed: Home multicast DNS scope is unavailable");
  // The refusal comes before anything is sent: the responder has seen no question.
  EXPECT_TRUE((*responder)->questions().empty());

  {
    auto authorization = live_with(scope());
    rt::CancellationToken cancellation;
    const MdnsResult result = test_support::run_current_thread([&]() -> rt::Task<MdnsResult> {
      // The wait blocks its thread, so it runs as a blocking task; on the current-thread runtime
      // it would otherwise stop the query from sending what it waits for.
      auto cancelling = rt::spawn_blocking([&] {
        // One question goes out for each address family, so two seen means that the query is fully
        // under way when it is cancelled.
        EXPECT_TRUE((*responder)->wait_for_questions(2, QUESTIONS_ARRIVE));
        cancellation.cancel();
      });
      auto asking = home_mdns::query(authorization, query, cancellation);
      auto result = co_await std::move(asking);
      // The blocking task refers to locals of this test, so it is joined before the coroutine
      // returns, even though the query's result is already known.
      co_await std::move(cancelling);
      co_return result;
    });
    EXPECT_EQ(answers_of(result), "service state error: Home multicast DNS query was cancelled");
  }
  {
    auto authorization = live_with(scope());
    const MdnsResult result = test_support::run_current_thread([&]() -> rt::Task<MdnsResult> {
      auto revoking = rt::spawn_blocking([&] {
        // The responder's count runs on from the cancelled query: its two questions plus the two
        // of this one make four.
        EXPECT_TRUE((*responder)->wait_for_questions(4, QUESTIONS_ARRIVE));
        authorization.revoke();
      });
      auto asking = home_mdns::query(authorization, query, {});
      auto result = co_await std::move(asking);
      co_await std::move(revoking);
      co_return result;
    });
    EXPECT_EQ(answers_of(result), "Home authorization needs to be renewed");
  }
}

// The inventory reads scripted interface lists here, while the questions and answers still cross
// the real link.
TEST_F(HomeMdnsResponderTest, OneFamilyOnlyAndAnAnswerAfterTheInterfaceChanged) {
  TEST_NEEDS_PRIVATE_NETWORK();
  HOME_LAN_START(lan, options());
  namespace fixtures = home_setup::testing;
  fixtures::NamespaceLinks links;
  links.own("hsq0");
  ASSERT_TRUE(fixtures::add_quiet_link("hsq0"));
  // en0 as a source of the test's lists it: with its real index and addresses, so that the
  // sockets bind; `moved` lists another address of the same network first.
  const auto listed = [&](std::initializer_list<const char*> entries) {
    // The fixture's entry gets the real interface index, because the sockets are pinned by index
    // and the kernel has to deliver on it.
    home_setup::SystemInterface en0 = fixtures::wired("en0", entries, fixtures::MAC_A);
    en0.index = lan->host_interface_index();
    return std::vector<home_setup::SystemInterface>{en0};
  };
  const auto v4_only = listed({"192.168.77.1/24"});
  const auto both = listed({"192.168.77.1/24", "fd77:77::1/64"});
  const auto moved = listed({"192.168.77.1/24", "fd77:77::9/64", "fd77:77::1/64"});
  std::atomic<bool> change_on_question = false;
  std::atomic<int> changes = 0;
  auto responder = home_lan::ScriptedMdnsResponder::start(*lan, [&](const MdnsQuestionSeen& q) {
    // The responder runs while the test's thread is blocked in ask(), hence the atomics. The flag
    // is tested first, so questions of the IPv4-only part are not counted, and of the two that
    // follow only the first adds the address.
    if (change_on_question && changes++ == 0) {
      // A change notice, after which the inventory reads the interfaces again.
      EXPECT_TRUE(fixtures::ip_command("address add 10.81.0.1/32 dev hsq0"));
    }
    // The reply is a valid one and is returned after the address was added, so what is tested is
    // an answer that comes after the change.
    return std::vector<MdnsReply>{{answer_to(q, {home_v4(30)})}};
  });
  ASSERT_TRUE(responder) << responder.error();
  // The policy is detected from the first list through a source of its own, which leaves the
  // scripted lists for the inventory's reads. The inventory goes out through the reference, so the
  // caller keeps it alive beside the scope.
  const auto scope_over = [&](const std::vector<home_setup::SystemInterface>& first,
                              std::vector<std::vector<home_setup::SystemInterface>> lists,
                              std::unique_ptr<home_setup::SharedHomeInventory>& inventory) {
    const IpAddr resolver = lan->lan_ipv4();
    auto policy = home_setup::detect_home_policy(fixtures::FakeInterfaceSource(first), "Home", "en0",
                                                 std::span(&resolver, 1), false);
    EXPECT_TRUE(policy);
    auto source = std::make_shared<fixtures::FakeInterfaceSource>(first);
    source->script(std::move(lists));
    inventory = std::make_unique<home_setup::SharedHomeInventory>(source);
    return std::make_shared<const HomeMdnsScope>(HomeMdnsScope::prepare(*policy, *inventory));
  };

  std::unique_ptr<home_setup::SharedHomeInventory> v4_inventory;
  const auto v4_authorization = live_with(scope_over(v4_only, {v4_only}, v4_inventory));
  EXPECT_EQ(answers_of(ask(v4_authorization, device_query(0x400, "printer.local", TYPE_A))), "192.168.77.30/10");
  const auto asked = (*responder)->questions();
  // With no IPv6 address listed for the interface, the query asks over IPv4 alone instead of
  // failing.
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_TRUE(asked[0].from.ip.is_v4());

  // The lists the inventory reads: the candidates and the mDNS record before the change,
  // then both again after it.
  std::unique_ptr<home_setup::SharedHomeInventory> moving_inventory;
  // The later list puts fd77:77::9 ahead of fd77:77::1. The interface, its index and its networks
  // stay the same, yet the changed address alone must end the query.
  const auto moving = live_with(scope_over(both, {both, both, moved}, moving_inventory));
  // Set only now, so that the IPv4-only query above ran without a change.
  change_on_question = true;
  EXPECT_EQ(answers_of(ask(moving, device_query(0x401, "printer.local", TYPE_A))),
            "security validation failed: Home multicast DNS interface changed");
}

}  // namespace
}  // namespace mesh_vpn::userspace_gateway::home_mdns
