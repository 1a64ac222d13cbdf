// The home resolver probe: the query it sends, the checks an answer must pass, and whole
// probes over UDP and TCP against small scripted resolvers on the test namespace's
// loopback interface.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <mutex>
#include <thread>

#include "home_setup/resolver_probe.hpp"
#include "home_setup_fixtures.hpp"
#include "platform/net/sockaddr.hpp"
#include "platform/runtime/join_handle.hpp"
#include "test_support/co_assert.hpp"
#include "test_support/runtime.hpp"

namespace mesh_vpn::home_setup {
namespace {

namespace rt = platform::runtime;
using namespace testing;
using resolver::DnsQuery;
using home::HostHomePolicy;

// The switch has no default, which lets a compiler warn about an outcome without a case. The final
// return is reached only by a value outside the listed ones.
std::string outcome_name(HomeResolverOutcome outcome) {
  switch (outcome) {
    case HomeResolverOutcome::Answered:
      return "Answered";
    case HomeResolverOutcome::TimedOut:
      return "TimedOut";
    case HomeResolverOutcome::Failed:
      return "Failed";
  }
  return "?";
}

// UDP comes first, and the expected strings in the tests below depend on that order.
std::string outcome_names(HomeResolverOutcome udp, HomeResolverOutcome tcp) {
  return outcome_name(udp) + " " + outcome_name(tcp);
}

// An empty NOERROR answer to `query`, as a resolver with nothing for the name sends it.
std::vector<std::uint8_t> empty_dns_answer(std::span<const std::uint8_t> query) {
  // Starting from a copy keeps the ID and the question byte for byte, so only the two flag bytes
  // need changing. The query must hold at least four bytes.
  std::vector<std::uint8_t> out(query.begin(), query.end());
  out[2] = 0x81;  // QR, RD
  out[3] = 0x80;  // RA, RCODE 0
  return out;
}

TEST(HomeResolverAnswer, QueryAndChecks) {
  const DnsQuery query = resolver::dns_query(0x1234);
  // These are 29 bytes: the 12-byte header, the name at offsets 12 to 24, the type at 25 and 26,
  // and the class at 27 and 28. The edits below address bytes by these offsets.
  const std::vector<std::uint8_t> expected = {0x12, 0x34, 0x01, 0x00, 0, 1, 0, 0, 0, 0, 0, 0, 7, 'e', 'x',
                                              'a', 'm', 'p', 'l', 'e', 3, 'c', 'o', 'm', 0, 0, 1, 0, 1};
  EXPECT_EQ(std::vector<std::uint8_t>(query.begin(), query.end()), expected);

  using Edit = std::function<void(std::vector<std::uint8_t>&)>;
  // Each row edits a fresh good answer and says whether it must still pass. QDCOUNT 257 is 0x0101,
  // whose low byte alone would look like the right count of 1. Offsets 13 to 19 hold the letters
  // of "example", so a change of case there must be refused.
  const std::pair<Edit, bool> cases[] = {
      {[](auto&) {}, true},
      // Opcode, AA, TC, RD, RA and Z are not looked at.
      {[](auto& a) { a[2] = 0xff; a[3] = 0xf0; }, true},
      // Answer records after the question are not looked at either.
      {[](auto& a) { a[7] = 1; a.insert(a.end(), {0xc0, 0x0c, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4, 192, 0, 2, 1}); }, true},
      {[](auto& a) { a[1] ^= 1; }, false},                      // another ID
      {[](auto& a) { a[2] = 0x01; }, false},                    // a query, not a response
      {[](auto& a) { a[3] = 0x85; }, false},                    // REFUSED
      {[](auto& a) { a[3] = 0x83; }, false},                    // NXDOMAIN
      {[](auto& a) { a[3] = 0x82; }, false},                    // SERVFAIL
      {[](auto& a) { a[5] = 2; }, false},                       // two questions
      {[](auto& a) { a[4] = 1; a[5] = 1; }, false},             // QDCOUNT 257
      {[](auto& a) { std::transform(a.begin() + 13, a.begin() + 20, a.begin() + 13, ::toupper); }, false},
      {[](auto& a) { a[26] = 28; }, false},                     // AAAA
      {[](auto& a) { a.resize(28); }, false},                   // shorter than the query
      {[](auto& a) { a.resize(11); }, false},                   // shorter than a header
  };
  int row = 0;
  for (const auto& [edit, accepted] : cases) {
    std::vector<std::uint8_t> answer = empty_dns_answer(query);
    edit(answer);
    EXPECT_EQ(resolver::check_answer(query, answer).has_value(), accepted) << "row " << row++;
  }
  // An empty answer must end in the ordinary error and not in a read past its end.
  const auto refused = resolver::check_answer(query, {});
  ASSERT_FALSE(refused);
  EXPECT_EQ(resolver::to_string(refused.error()), "invalid DNS response");
  // The bound is the 12-byte DNS header, tested on both sides. Passing it does not make an answer
  // good: one of 28 bytes passes here but is shorter than the query, which `check_answer` refuses.
  const auto short_length = resolver::check_tcp_length(11);
  ASSERT_FALSE(short_length);
  EXPECT_EQ(resolver::to_string(short_length.error()), "invalid DNS response length");
  EXPECT_TRUE(resolver::check_tcp_length(12));
}

// Silent still takes in the query and notes its ID; it just sends nothing back. Short sends 11
// bytes, one less than a DNS header.
enum class UdpScript : std::uint8_t { Answer, Silent, Refused, WrongId, Capitals, Short };
// ShortLength announces 11 bytes and sends 11, so the announced length itself is at fault.
// CutShort announces the full answer but ends the stream after 10 bytes.
enum class TcpScript : std::uint8_t { Answer, NotListening, Silent, Refused, WrongId, ShortLength, CutShort };

// A resolver on one address and port that answers every query as its scripts say, over
// UDP and TCP, on a thread of its own.
class ScriptedResolver {
 public:
  // Everything the thread uses is set up before it starts. The sockets are bound by the time the
  // constructor returns, so a query sent right away waits in the kernel and is not lost. Failures
  // are reported with EXPECT because a constructor cannot use the ASSERT macros.
  ScriptedResolver(platform::net::IpAddr at, UdpScript udp, TcpScript tcp) : udp_script_(udp), tcp_script_(tcp) {
    const int family = at.is_v4() ? AF_INET : AF_INET6;
    udp_ = ::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    // Port 0 lets the kernel choose a free port. `getsockname` then reveals it, and the TCP socket
    // is bound to the same number, since a probe has one address for both transports.
    const platform::net::NativeSocketAddr any_port = platform::net::to_native({at, 0});
    EXPECT_EQ(::bind(udp_, any_port.get(), any_port.length), 0);
    sockaddr_storage bound{};
    socklen_t length = sizeof(bound);
    EXPECT_EQ(::getsockname(udp_, reinterpret_cast<sockaddr*>(&bound), &length), 0);
    address_ = platform::net::from_native(reinterpret_cast<const sockaddr&>(bound)).value();
    // With NotListening no TCP socket exists, so a connection attempt is refused at once, and the
    // probe fails without waiting for its limit.
    if (tcp != TcpScript::NotListening) {
      tcp_ = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
      const platform::net::NativeSocketAddr same_port = platform::net::to_native(address_);
      EXPECT_EQ(::bind(tcp_, same_port.get(), same_port.length), 0);
      EXPECT_EQ(::listen(tcp_, 8), 0);
    }
    stop_ = ::eventfd(0, EFD_CLOEXEC);
    thread_ = std::thread([this] { serve(); });
  }
  // The thread holds `this` and the object owns descriptors, so it must neither be copied nor
  // change its place in memory. Declaring these also leaves the class without a move.
  ScriptedResolver(const ScriptedResolver&) = delete;
  ScriptedResolver& operator=(const ScriptedResolver&) = delete;
  ~ScriptedResolver() {
    const std::uint64_t one = 1;
    // An eventfd takes writes of 8 bytes. The nonzero value makes it readable, which wakes `poll`
    // in the thread.
    EXPECT_EQ(::write(stop_, &one, sizeof(one)), 8);
    // The join comes before any close, as the thread may still be using the descriptors. It also
    // makes it sound to read `held_` here without a lock.
    thread_.join();
    for (const int fd : {udp_, tcp_, stop_}) {
      if (fd >= 0) ::close(fd);
    }
    for (const int fd : held_) ::close(fd);
  }

  platform::net::SocketAddr address() const { return address_; }
  // The IDs of the queries received, UDP ones first.
  std::vector<std::uint16_t> query_ids() const {
    // The thread may be adding an ID at this moment, so the lists are copied under the lock.
    std::lock_guard guard(lock_);
    std::vector<std::uint16_t> out = udp_ids_;
    out.insert(out.end(), tcp_ids_.begin(), tcp_ids_.end());
    return out;
  }

 private:
  void serve() {
    for (;;) {
      // `poll` skips a negative descriptor and reports no events for it, so a `tcp_` of -1 needs
      // no special case.
      pollfd waits[3] = {{stop_, POLLIN, 0}, {udp_, POLLIN, 0}, {tcp_, POLLIN, 0}};
      // A failed wait, such as one interrupted by a signal, is simply tried again.
      if (::poll(waits, 3, -1) < 0) continue;
      if (waits[0].revents != 0) return;
      // Both transports may be served in one pass, one after the other. While `answer_tcp` waits
      // for its client, the thread answers no UDP query and does not notice the stop event.
      if ((waits[1].revents & POLLIN) != 0) answer_udp();
      if ((waits[2].revents & POLLIN) != 0) answer_tcp();
    }
  }

  // The answer a script gives to `query`.
  static std::vector<std::uint8_t> scripted(std::span<const std::uint8_t> query, bool refused, bool wrong_id,
                                            bool capitals) {
    // XOR with a nonzero constant is sure to change the ID: 0x4242 becomes 0x4218. Capitals
    // touches only the letters of "example" at offsets 13 to 19, so the query must be long enough
    // to hold them.
    std::vector<std::uint8_t> answer = empty_dns_answer(query);
    if (refused) answer[3] = 0x85;
    if (wrong_id) answer[1] ^= 0x5a;
    if (capitals) std::transform(answer.begin() + 13, answer.begin() + 20, answer.begin() + 13, ::toupper);
    return answer;
  }

  void answer_udp() {
    std::array<std::uint8_t, 512> query{};
    sockaddr_storage from{};
    socklen_t from_length = sizeof(from);
    const ssize_t got = ::recvfrom(udp_, query.data(), query.size(), 0, reinterpret_cast<sockaddr*>(&from), &from_length);
    // The cast keeps the comparison signed, so an error result of -1 counts as too short. A short
    // datagram is dropped without noting an ID, which also guards the fixed offsets used in
    // `scripted`.
    if (got < static_cast<ssize_t>(resolver::DNS_QUERY_LEN)) return;
    {
      std::lock_guard guard(lock_);
      // The ID is noted before the script is looked at, so unanswered queries are listed too. The
      // lock is released before anything is sent.
      udp_ids_.push_back(static_cast<std::uint16_t>(query[0] << 8 | query[1]));
    }
    if (udp_script_ == UdpScript::Silent) return;
    // The answer is built from the bytes received and not from the whole 512-byte buffer, whose
    // zero tail would otherwise be sent along.
    std::vector<std::uint8_t> answer =
        scripted(std::span(query).first(static_cast<std::size_t>(got)), udp_script_ == UdpScript::Refused,
                 udp_script_ == UdpScript::WrongId, udp_script_ == UdpScript::Capitals);
    if (udp_script_ == UdpScript::Short) answer.resize(11);
    ::sendto(udp_, answer.data(), answer.size(), 0, reinterpret_cast<const sockaddr*>(&from), from_length);
  }

  void answer_tcp() {
    const int connection = ::accept4(tcp_, nullptr, nullptr, SOCK_CLOEXEC);
    if (connection < 0) return;
    held_.push_back(connection);  // closed when the resolver goes, unless a script closes it first
    // The connection stays open in `held_`, so the client sees neither data nor an end of stream
    // and has to run into its time limit. No ID is noted in this case.
    if (tcp_script_ == TcpScript::Silent) return;
    // A client that connects but stops sending would otherwise block the thread for good, and with
    // it the join in the destructor. The bound applies to each `recv`, not to the whole message.
    const timeval bound{10, 0};
    ::setsockopt(connection, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof(bound));
    std::array<std::uint8_t, 2 + resolver::DNS_QUERY_LEN> framed{};
    std::size_t filled = 0;
    // TCP may deliver the message in pieces, so reading goes on until the length prefix and the
    // query are complete. An end of stream, an error or the receive time limit drops the
    // connection unanswered.
    while (filled < framed.size()) {
      const ssize_t got = ::recv(connection, framed.data() + filled, framed.size() - filled, 0);
      if (got <= 0) return;
      filled += static_cast<std::size_t>(got);
    }
    const std::span<const std::uint8_t> query = std::span(framed).subspan(2);
    {
      std::lock_guard guard(lock_);
      tcp_ids_.push_back(static_cast<std::uint16_t>(query[0] << 8 | query[1]));
    }
    std::vector<std::uint8_t> answer = scripted(query, tcp_script_ == TcpScript::Refused,
                                                tcp_script_ == TcpScript::WrongId, false);
    // The length is taken before any cut. ShortLength updates it along with the answer, while
    // CutShort leaves it alone, so 29 bytes are announced and 10 follow.
    std::size_t declared = answer.size();
    if (tcp_script_ == TcpScript::ShortLength) {
      answer.resize(11);
      declared = answer.size();
    }
    if (tcp_script_ == TcpScript::CutShort) answer.resize(10);  // the stream ends before the length said
    // The length prefix goes high byte first, so 29 becomes 0x00 0x1d. Shutting down the sending
    // side afterwards is what ends the stream for the client, as the descriptor itself stays open
    // in `held_`.
    std::vector<std::uint8_t> out = {static_cast<std::uint8_t>(declared >> 8), static_cast<std::uint8_t>(declared)};
    out.insert(out.end(), answer.begin(), answer.end());
    ::send(connection, out.data(), out.size(), MSG_NOSIGNAL);
    ::shutdown(connection, SHUT_WR);
  }

  UdpScript udp_script_;
  TcpScript tcp_script_;
  int udp_ = -1;
  int tcp_ = -1;
  int stop_ = -1;
  platform::net::SocketAddr address_;
  std::vector<int> held_;  // the thread's alone
  // Guards the two ID lists, which the thread writes and the test reads; `mutable` lets the const
  // `query_ids` take it.
  mutable std::mutex lock_;
  std::vector<std::uint16_t> udp_ids_;
  std::vector<std::uint16_t> tcp_ids_;
  std::thread thread_;
};

class HomeResolverProbeTest : public ::testing::Test {
 protected:
  void SetUp() override { TEST_NEEDS_PRIVATE_NETWORK(); }
};

TEST_F(HomeResolverProbeTest, OutcomesPerTransport) {
  struct Case {
    const char* at;
    UdpScript udp;
    TcpScript tcp;
    std::chrono::seconds limit;
    std::string expected;
  };
  // Cases that wait for a time limit have a short one; every other case ends on an event.
  const Case cases[] = {
      {"127.0.0.1", UdpScript::Answer, TcpScript::Answer, std::chrono::seconds(60), "Answered Answered"},
      {"::1", UdpScript::Answer, TcpScript::Answer, std::chrono::seconds(60), "Answered Answered"},
      {"127.0.0.1", UdpScript::Answer, TcpScript::NotListening, std::chrono::seconds(60), "Answered Failed"},
      {"127.0.0.1", UdpScript::Silent, TcpScript::Answer, std::chrono::seconds(2), "TimedOut Answered"},
      {"127.0.0.1", UdpScript::Answer, TcpScript::Silent, std::chrono::seconds(2), "Answered TimedOut"},
      {"127.0.0.1", UdpScript::Refused, TcpScript::Refused, std::chrono::seconds(60), "Failed Failed"},
      {"127.0.0.1", UdpScript::WrongId, TcpScript::WrongId, std::chrono::seconds(60), "Failed Failed"},
      {"127.0.0.1", UdpScript::Capitals, TcpScript::ShortLength, std::chrono::seconds(60), "Failed Failed"},
      {"::1", UdpScript::Short, TcpScript::CutShort, std::chrono::seconds(60), "Failed Failed"},
  };
  // The resolvers are held by pointer because they cannot be moved, and the vector outlives the
  // run below, so each one is still serving when its probe arrives.
  std::vector<std::unique_ptr<ScriptedResolver>> resolvers;
  for (const Case& c : cases) resolvers.push_back(std::make_unique<ScriptedResolver>(address(c.at), c.udp, c.tcp));

  // All at once, so the cases that wait for their limits wait together.
  const std::vector<std::string> seen = test_support::run_current_thread([&]() -> rt::Task<std::vector<std::string>> {
    std::vector<rt::JoinHandle<resolver::TransportOutcomes>> probes;
    for (std::size_t i = 0; i < std::size(cases); ++i) {
      auto probe = resolver::probe_home_resolver(resolvers[i]->address(), resolver::dns_query(0x4242), cases[i].limit);
      // Spawning starts the probes side by side, so awaiting the handles in turn does not add up
      // their limits: the two cases of 2 seconds take about 2 seconds together.
      probes.push_back(rt::spawn(std::move(probe)));
    }
    std::vector<std::string> out;
    // The handles are awaited in the order of the cases, and a failed join still adds an entry, so
    // `seen[i]` belongs to `cases[i]`.
    for (auto& probe : probes) {
      const auto joined = co_await probe;
      out.push_back(joined ? outcome_names(joined->udp, joined->tcp) : "join failed");
    }
    co_return out;
  });
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(seen[i], cases[i].expected) << "case " << i << " at " << cases[i].at;
  }
}

TEST_F(HomeResolverProbeTest, PolicyChecksComeBeforeAnyPacket) {
  // A resolver that is not on a loopback address needs no consent.
  ASSERT_TRUE(ip_command("address add 10.83.0.53/32 dev lo"));
  const ScriptedResolver loopback(address("127.0.0.1"), UdpScript::Answer, TcpScript::Answer);
  // Binding here works only because the address was put on lo first. The traffic stays inside the
  // namespace although the address is not a loopback one.
  const ScriptedResolver elsewhere(address("10.83.0.53"), UdpScript::Answer, TcpScript::Answer);
  // Only the resolver and the consent vary, so a different result comes from one of them or from
  // the limit given to `probe`.
  const auto policy_for = [](platform::net::SocketAddr resolver, bool consent) {
    return HostHomePolicy{.display_name = "Home",
                          .generation = home::HomePolicyGeneration::create(1).value(),
                          .selected_interface = {home::HardwareInterface{"eth0", MAC_A}},
                          .approved_networks = networks({"10.83.0.0/24"}),
                          .allow_home_internet = false,
                          .strict_resolver = resolver,
                          .loopback_resolver_explicitly_accepted = consent};
  };
  const auto probe = [](HostHomePolicy policy, platform::Duration limit) {
    const auto outcome = test_support::run_current_thread(probe_policy_resolver(std::move(policy), limit));
    if (!outcome) return to_string(outcome.error());
    return platform::net::to_string(outcome->resolver) + " " + outcome_names(outcome->udp, outcome->tcp);
  };
  const std::chrono::seconds limit(60);

  // Consent is given here, which leaves the zero limit as the cause of the refusal. The next check
  // turns this around, with a good limit and no consent.
  EXPECT_EQ(probe(policy_for(loopback.address(), true), platform::Duration::zero()),
            "resolver probe timeout must be nonzero");
  EXPECT_EQ(probe(policy_for(loopback.address(), false), limit), "loopback resolver use requires explicit consent");
  EXPECT_TRUE(loopback.query_ids().empty());  // nothing was sent

  EXPECT_EQ(probe(policy_for(loopback.address(), true), limit),
            platform::net::to_string(loopback.address()) + " Answered Answered");
  // Exactly two IDs also show that the refused probes above left nothing behind and that neither
  // transport asked twice.
  const std::vector<std::uint16_t> ids = loopback.query_ids();
  ASSERT_EQ(ids.size(), 2u);
  EXPECT_EQ(ids[0], ids[1]);  // one query, the same ID on both transports

  EXPECT_EQ(probe(policy_for(elsewhere.address(), false), limit),
            platform::net::to_string(elsewhere.address()) + " Answered Answered");
  // lo outlasts the test, unlike a link made for it, so the address has to be taken off by hand.
  ip_command("address del 10.83.0.53/32 dev lo");
}

}  // namespace
}  // namespace mesh_vpn::home_setup
