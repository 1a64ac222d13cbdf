// Interface change notices: the message classifier on crafted datagrams, and the monitor and
// the watch on links and addresses made and removed in the test's own network namespace.

#include <gtest/gtest.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "home_setup_fixtures.hpp"
#include "home_setup/change_socket.hpp"
#include "home_setup/netlink_messages.hpp"
#include "platform/runtime/select.hpp"
#include "platform/runtime/time.hpp"
#include "test_support/co_assert.hpp"
#include "test_support/runtime.hpp"
#include "test_support/temporary_folder.hpp"

namespace mesh_vpn::home_setup {
namespace {

namespace rt = platform::runtime;
using namespace testing;

// One netlink message: a header whose length field says `claimed` (0: the real length) and
// `body` zero bytes.
std::vector<std::uint8_t> message(std::uint16_t type, std::size_t body, std::uint32_t claimed = 0) {
  std::vector<std::uint8_t> out(NLMSG_ALIGN(sizeof(nlmsghdr) + body), 0);
  nlmsghdr header{};
  header.nlmsg_len = claimed != 0 ? claimed : static_cast<std::uint32_t>(sizeof(nlmsghdr) + body);
  header.nlmsg_type = type;
  std::memcpy(out.data(), &header, sizeof(header));
  return out;
}

std::vector<std::uint8_t> joined(std::initializer_list<std::vector<std::uint8_t>> parts) {
  std::vector<std::uint8_t> out;
  for (const auto& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

TEST(InterfaceChangeClassifier, Table) {
  const std::pair<std::vector<std::uint8_t>, bool> cases[] = {
      {message(RTM_NEWADDR, sizeof(ifaddrmsg)), true},
      {message(RTM_DELADDR, sizeof(ifaddrmsg) + 24), true},
      {message(RTM_NEWLINK, sizeof(ifinfomsg)), true},
      {message(RTM_DELLINK, sizeof(ifinfomsg)), true},
      {message(RTM_NEWROUTE, sizeof(rtmsg)), false},
      {message(RTM_DELROUTE, sizeof(rtmsg)), false},
      {message(RTM_NEWNEIGH, 12), false},
      {message(RTM_NEWADDR, 4), false},                                  // shorter than its family header
      {message(RTM_NEWLINK, sizeof(ifaddrmsg)), false},
      {message(RTM_NEWADDR, sizeof(ifaddrmsg), 64), false},             // length beyond the bytes read
      {message(RTM_NEWADDR, sizeof(ifaddrmsg), 8), false},              // length below a header
      {std::vector<std::uint8_t>(12, 0), false},
      {{}, false},
      {joined({message(RTM_NEWROUTE, sizeof(rtmsg)), message(RTM_NEWADDR, sizeof(ifaddrmsg))}), true},
      {joined({message(RTM_NEWROUTE, sizeof(rtmsg), 200), message(RTM_NEWADDR, sizeof(ifaddrmsg))}), false},
  };
  int row = 0;
  for (const auto& [datagram, change] : cases) EXPECT_EQ(netlink::is_interface_change(datagram), change) << row++;
}

void grow_receive_buffer(int fd) {
  const int bytes = 4 << 20;
  ASSERT_EQ(::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &bytes, sizeof(bytes)), 0);
}

// `count` host addresses added to `link` by one ip(8) batch.
bool add_addresses(const std::string& link, int count, int second_octet) {
  test_support::TemporaryFolder folder("home-setup-");
  std::string batch;
  for (int i = 0; i < count; ++i) {
    batch += "address add 10." + std::to_string(second_octet) + "." + std::to_string(i / 250) + "." +
             std::to_string(i % 250 + 1) + "/32 dev " + link + "\n";
  }
  write_file(folder / "batch", batch);
  return ip_command("-batch " + (folder / "batch").string());
}

// The kernel reports a new IPv6 address twice: at once, still tentative, and again from its
// address worker once duplicate detection is skipped. Waits on a socket of the test's own for
// that second notice; every listener gets it in the same broadcast, so the monitor has it too.
bool wait_for_settled_ipv6_address(int observer) {
  std::uint8_t buffer[8192];
  for (int polls = 0; polls < 100; ++polls) {
    pollfd wait{observer, POLLIN, 0};
    if (::poll(&wait, 1, 100) <= 0) continue;
    const ssize_t got = ::recv(observer, buffer, sizeof(buffer), 0);
    if (got <= 0) continue;
    int left = static_cast<int>(got);
    for (auto* header = reinterpret_cast<nlmsghdr*>(buffer); NLMSG_OK(header, left);
         header = NLMSG_NEXT(header, left)) {
      if (header->nlmsg_type != RTM_NEWADDR || header->nlmsg_len < NLMSG_LENGTH(sizeof(ifaddrmsg))) continue;
      const auto* entry = static_cast<const ifaddrmsg*>(NLMSG_DATA(header));
      if ((entry->ifa_flags & IFA_F_TENTATIVE) == 0) return true;
    }
  }
  return false;
}

// A NETLINK_ROUTE socket of the test's own on the given groups.
int group_socket(std::uint32_t groups, int receive_buffer) {
  const int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_NONBLOCK | SOCK_CLOEXEC, NETLINK_ROUTE);
  sockaddr_nl local{};
  local.nl_family = AF_NETLINK;
  local.nl_groups = groups;
  EXPECT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof(local)), 0);
  EXPECT_EQ(::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &receive_buffer, sizeof(receive_buffer)), 0);
  return fd;
}

class InterfaceChangeMonitorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TEST_NEEDS_PRIVATE_NETWORK();
    settle_namespace_addresses();
  }
  NamespaceLinks links;
};

TEST_F(InterfaceChangeMonitorTest, LinksAppearAndGo) {
  auto monitor = InterfaceChangeMonitor::subscribe();
  ASSERT_TRUE(monitor) << to_string(monitor.error());
  EXPECT_EQ(monitor->take_changes(), false);

  links.own("hsq0");
  ASSERT_TRUE(add_quiet_link("hsq0"));
  EXPECT_EQ(monitor->take_changes(), true);
  ASSERT_TRUE(ip_command("link add hsv0 type veth peer name hsv1"));
  links.own("hsv0");
  EXPECT_EQ(monitor->take_changes(), true);
  ASSERT_TRUE(ip_command("link del hsv0"));
  EXPECT_EQ(monitor->take_changes(), true);
  ASSERT_TRUE(ip_command("link del hsq0"));
  EXPECT_EQ(monitor->take_changes(), true);
}

TEST_F(InterfaceChangeMonitorTest, AddressesFireAndRoutesDoNot) {
  links.own("hsq1");
  ASSERT_TRUE(add_quiet_link("hsq1"));
  auto monitor = InterfaceChangeMonitor::subscribe();
  ASSERT_TRUE(monitor);
  EXPECT_EQ(monitor->take_changes(), false);
  const int ipv6_addresses = group_socket(RTMGRP_IPV6_IFADDR, 1 << 20);

  const std::pair<std::string, bool> steps[] = {
      {"address add 10.61.0.1/24 dev hsq1", true},
      {"route add blackhole 10.62.0.0/24", false},
      {"route add unreachable 10.63.0.0/24 metric 7", false},
      {"route del blackhole 10.62.0.0/24", false},
      {"-6 address add fd00:61::1/64 dev hsq1", true},
      {"-6 route add blackhole fd00:62::/64", false},
      {"address del 10.61.0.1/24 dev hsq1", true},
      {"-6 address del fd00:61::1/64 dev hsq1", true},
  };
  for (const auto& [command, change] : steps) {
    ASSERT_TRUE(ip_command(command)) << command;
    if (command.starts_with("-6 address add")) {
      EXPECT_TRUE(wait_for_settled_ipv6_address(ipv6_addresses)) << command;
    }
    EXPECT_EQ(monitor->take_changes(), change) << command;
    EXPECT_EQ(monitor->take_changes(), false) << command;
  }
  ::close(ipv6_addresses);
}

TEST_F(InterfaceChangeMonitorTest, AFloodReadsAsOneChange) {
  links.own("hsq2");
  ASSERT_TRUE(add_quiet_link("hsq2"));
  auto monitor = InterfaceChangeMonitor::subscribe();
  ASSERT_TRUE(monitor);
  grow_receive_buffer(monitor->fd());

  ASSERT_TRUE(add_addresses("hsq2", 200, 64));
  EXPECT_EQ(monitor->take_changes(), true);
  EXPECT_EQ(monitor->take_changes(), false);

  // More than one drain may read: the first runs out of reads and says so.
  ASSERT_TRUE(add_addresses("hsq2", 300, 65));
  using change_socket::DrainResult;
  EXPECT_EQ(change_socket::drain_interface_changes(monitor->fd()), (DrainResult{true, true}));
  EXPECT_EQ(change_socket::drain_interface_changes(monitor->fd()), (DrainResult{true, false}));
  EXPECT_EQ(change_socket::drain_interface_changes(monitor->fd()), (DrainResult{false, false}));
}

TEST_F(InterfaceChangeMonitorTest, OverflowCountsAsAChangeAndRouteMessagesDoNot) {
  links.own("hsq3");
  ASSERT_TRUE(add_quiet_link("hsq3"));
  const int roomy = group_socket(RTMGRP_IPV4_ROUTE, 4 << 20);
  const int cramped = group_socket(RTMGRP_IPV4_ROUTE, 1);  // the kernel's smallest buffer
  ASSERT_TRUE(ip_command("route add blackhole 10.66.0.0/24"));
  using change_socket::DrainResult;
  EXPECT_EQ(change_socket::drain_interface_changes(roomy), (DrainResult{false, false}));

  std::string batch;
  test_support::TemporaryFolder folder("home-setup-");
  for (int i = 0; i < 200; ++i) batch += "route add blackhole 10.67." + std::to_string(i) + ".0/24\n";
  write_file(folder / "batch", batch);
  ASSERT_TRUE(ip_command("-batch " + (folder / "batch").string()));
  EXPECT_EQ(change_socket::drain_interface_changes(roomy), (DrainResult{false, false}));
  EXPECT_EQ(change_socket::drain_interface_changes(cramped), (DrainResult{true, false}));
  EXPECT_EQ(change_socket::drain_interface_changes(cramped), (DrainResult{false, false}));
  ::close(roomy);
  ::close(cramped);
  for (int i = 0; i < 200; ++i) ip_command("route del blackhole 10.67." + std::to_string(i) + ".0/24");
  ip_command("route del blackhole 10.66.0.0/24");
}

// A branch that is ready at once: a select in order that it wins shows the other waits.
rt::Task<void> at_once() { co_return; }

rt::Task<void> delete_link(std::string name) { EXPECT_TRUE(ip_command("link del " + name)); co_return; }

TEST_F(InterfaceChangeMonitorTest, WatchWaitsForTheNextChange) {
  links.own("hsq4");
  ASSERT_TRUE(add_quiet_link("hsq4"));
  test_support::run_current_thread([]() -> rt::Task<void> {
    auto watch = InterfaceChangeWatch::subscribe();
    CO_ASSERT_TRUE(watch, to_string(watch.error()));
    grow_receive_buffer(watch->fd());

    auto quiet = rt::select_in_order(watch->changed(), at_once());
    const auto quiet_won = co_await std::move(quiet);
    CO_ASSERT_EQ(quiet_won.index(), 1u);

    CO_ASSERT_TRUE(ip_command("address add 10.68.0.1/24 dev hsq4"));
    auto one = rt::timeout(std::chrono::seconds(30), watch->changed());
    const auto first = co_await std::move(one);
    CO_ASSERT_TRUE(first && *first);
    auto after = rt::select_in_order(watch->changed(), at_once());
    const auto after_won = co_await std::move(after);
    EXPECT_EQ(after_won.index(), 1u);

    // 300 messages: one completion for the reads the first drain could make, one at once
    // for the rest, then nothing until the next change.
    CO_ASSERT_TRUE(add_addresses("hsq4", 300, 69));
    auto flood = rt::select_in_order(watch->changed(), at_once());
    const auto flood_won = co_await std::move(flood);
    CO_ASSERT_EQ(flood_won.index(), 0u);
    auto rest = rt::select_in_order(watch->changed(), at_once());
    const auto rest_won = co_await std::move(rest);
    CO_ASSERT_EQ(rest_won.index(), 0u);
    auto drained = rt::select_in_order(watch->changed(), at_once());
    const auto drained_won = co_await std::move(drained);
    EXPECT_EQ(drained_won.index(), 1u);

    // A link that goes wakes a watch that already waits: the deletion runs once this task
    // waits in the watch.
    auto deleting = rt::spawn(delete_link("hsq4"));
    auto woke = rt::timeout(std::chrono::seconds(30), watch->changed());
    const auto gone = co_await std::move(woke);
    EXPECT_TRUE(gone && *gone);
    const auto deleted = co_await deleting;
    EXPECT_TRUE(deleted.has_value());
  });
}

}  // namespace
}  // namespace mesh_vpn::home_setup
