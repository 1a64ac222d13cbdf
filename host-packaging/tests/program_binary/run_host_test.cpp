// `make run`'s script with the real host: it prints an address only for the host it started
// while that host serves, and it ends with the host's own exit status, also after a Ctrl+C
// sent to the whole terminal group.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <sstream>
#include <thread>

#include "child_process.hpp"
#include "test_support/private_network.hpp"
#include "test_support/temporary_folder.hpp"

namespace host_run_script_test {
namespace {

namespace fs = std::filesystem;
using host_binary_test::Child;
using host_binary_test::Environment;
using host_binary_test::Grouping;

const std::string SCRIPT = std::string(VANTOREL_SOURCE_DIR) + "/scripts/run-host";
const std::string STARTING = "Vantorel host starting \u00b7 0.2.30";
constexpr std::chrono::seconds BOUND{120};

// Another web server on the administration port: every request gets a page.
class OtherServer {
 public:
  OtherServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int reuse = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(58443);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    listening_ = ::bind(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 && ::listen(fd_, 8) == 0;
    thread_ = std::thread([this] { serve(); });
  }
  ~OtherServer() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  bool listening() const { return listening_; }

 private:
  void serve() {
    for (;;) {
      const int client = ::accept(fd_, nullptr, nullptr);
      if (client < 0) return;
      char buffer[2048];
      std::string request;
      while (request.find("\r\n\r\n") == std::string::npos) {
        const ssize_t n = ::recv(client, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        request.append(buffer, static_cast<std::size_t>(n));
      }
      const std::string answer =
          "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok";
      ::send(client, answer.data(), answer.size(), MSG_NOSIGNAL);
      ::close(client);
    }
  }

  int fd_ = -1;
  bool listening_ = false;
  std::thread thread_;
};

Environment script_environment(const test_support::TemporaryFolder& home) {
  return {{"HOME", home.path().string()},
          {"XDG_DATA_HOME", std::nullopt},
          {"DISPLAY", std::nullopt},
          {"WAYLAND_DISPLAY", std::nullopt}};
}

TEST(RunScript, AnotherProgramOnThePortGetsNoAddressAndTheHostsFailureIsTheStatus) {
  TEST_NEEDS_PRIVATE_NETWORK();
  OtherServer other;
  ASSERT_TRUE(other.listening());
  test_support::TemporaryFolder home("host-run-script-");
  Child script({SCRIPT, VANTOREL_HOST_BINARY}, script_environment(home), Grouping::Own);
  ASSERT_EQ(script.wait_exit(BOUND), 1) << script.out() << script.err();
  EXPECT_EQ(script.out().find("Open "), std::string::npos) << script.out();
  EXPECT_NE(script.err().find("another program already uses the Vantorel administration port 127.0.0.1:58443"),
            std::string::npos)
      << script.err();
}

// A Ctrl+C while the host starts prints no address for the stopping host; one while it
// serves follows the address of its setup link. Either way the script ends as the host did.
TEST(RunScript, CtrlCEndsWithTheHostsOwnStatus) {
  TEST_NEEDS_PRIVATE_NETWORK();
  for (const bool serving : {false, true}) {
    test_support::TemporaryFolder home("host-run-script-");
    Child script({SCRIPT, VANTOREL_HOST_BINARY}, script_environment(home), Grouping::Own);
    if (serving) {
      ASSERT_TRUE(script.wait_for_output(" to choose the administrator password.\n", BOUND))
          << script.out() << script.err();
      std::ifstream token_file(home.path() / ".local/share/KorvaneMesh/mesh-vpn/administration/setup-token");
      std::stringstream token;
      token << token_file.rdbuf();
      EXPECT_NE(script.out().find("\nOpen http://127.0.0.1:58443/#setup=" + token.str() +
                                  " to choose the administrator password.\n"),
                std::string::npos)
          << script.out();
    } else {
      ASSERT_TRUE(script.wait_for_line(STARTING, BOUND)) << script.out() << script.err();
    }
    script.signal_group(SIGINT);
    ASSERT_EQ(script.wait_exit(BOUND), 0) << serving << "\n" << script.out() << script.err();
    // The host's own last word came through: its output outlived the Ctrl+C.
    EXPECT_TRUE(host_binary_test::ended_one_way(script.out(), script.err())) << script.out() << script.err();
    if (!serving) {
      EXPECT_EQ(script.out().find("Open "), std::string::npos) << script.out();
    }
  }
}

}  // namespace
}  // namespace host_run_script_test
