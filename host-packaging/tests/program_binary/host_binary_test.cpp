// vantorel-host run as a user would: a home folder of its own, exit codes and exact output,
// signals during start-up and while running, a port already taken, and the page's views of
// the host behind a local sign-in.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <variant>

#include <nlohmann/json.hpp>

#include "child_process.hpp"
#include "launcher/claim_files.hpp"
#include "mesh_vpn/config.hpp"
#include "test_support/private_network.hpp"
#include "test_support/temporary_folder.hpp"

namespace host_binary_test {
namespace {

namespace fs = std::filesystem;

constexpr const char* BINARY = VANTOREL_HOST_BINARY;
const std::string STARTING = "Vantorel host starting \u00b7 0.2.30";
const std::string READY = "Vantorel administration ready. Press Ctrl+C to stop.";

std::vector<std::string> command(std::vector<std::string> arguments) {
  arguments.insert(arguments.begin(), BINARY);
  return arguments;
}

std::string last_line(const std::string& text) {
  if (text.empty()) return {};
  const auto end = text.back() == '\n' ? text.size() - 1 : text.size();
  const auto start = text.rfind('\n', end - 1);
  return text.substr(start == std::string::npos ? 0 : start + 1, end - (start == std::string::npos ? 0 : start + 1));
}

fs::path config_folder(const test_support::TemporaryFolder& home) {
  return home.path() / ".local/share/KorvaneMesh/mesh-vpn";
}

// A listener on the administration port, as another server would hold it (address reuse
// on, so the host's closed connections waiting out TIME_WAIT do not count).
int hold_administration_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int reuse = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(58443);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 4) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// The answer to one request over loopback to the administration port, read to its end.
std::string ask_administration(const std::string& request) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(58443);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string answer;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 &&
      ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
    char buffer[4096];
    for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) {
      answer.append(buffer, static_cast<std::size_t>(n));
    }
  }
  ::close(fd);
  return answer;
}

// An answer split into its status, one header and its body.
struct Answer {
  std::string raw;
  unsigned status() const { return raw.size() > 12 ? static_cast<unsigned>(std::stoul(raw.substr(9, 3))) : 0; }
  std::string header(std::string_view name) const {
    const auto at = raw.find("\r\n" + std::string(name) + ": ");
    if (at == std::string::npos) return {};
    const auto start = at + 4 + name.size();
    return raw.substr(start, raw.find("\r\n", start) - start);
  }
  nlohmann::json body() const {
    const auto at = raw.find("\r\n\r\n");
    return nlohmann::json::parse(at == std::string::npos ? std::string() : raw.substr(at + 4), nullptr, false);
  }
};

// One request as the page sends it: same-origin, with the session's cookie and CSRF token.
Answer ask_signed_in(std::string_view method, std::string_view path, const std::string& cookie,
                     const std::string& csrf = {}, const std::string& body = {}) {
  std::string request = std::string(method) + " " + std::string(path) +
                        " HTTP/1.1\r\nHost: 127.0.0.1:58443\r\nOrigin: http://127.0.0.1:58443\r\nConnection: close\r\n";
  if (!cookie.empty()) request += "Cookie: " + cookie + "\r\n";
  if (!csrf.empty()) request += "X-Vantorel-Csrf: " + csrf + "\r\n";
  if (!body.empty()) request += "Content-Type: application/json\r\n";
  request += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  return Answer{ask_administration(request)};
}

struct ActionCase {
  std::vector<std::string> arguments;
  Environment environment;
  int status;
  std::string out;         // exactly
  std::string err_last;    // the last line of standard error
};

TEST(HostBinaryActions, ExitStatusAndTextsOfEachAction) {
  const std::string refused_prefix = "Vantorel could not complete this action: ";
  const std::vector<ActionCase> cases = {
      {{"--version"}, {}, 0, "0.2.30\n", ""},
      {{"--self-test"},
       {},
       1,
       "",
       "Vantorel could not complete its update self-test: VPN update self-test is unsupported on this platform"},
      {{"--self-test", "init"}, {}, 2, "", "Run with --help for more information."},
      {{"--dns-server", "192.0.2.300", "init"}, {}, 2, "", "Run with --help for more information."},
      {{"install", "--kernel-forwarding", "--unattended"},
       {},
       1,
       "",
       refused_prefix + "use your distribution's Vantorel package, then open Vantorel from your applications menu"},
      {{"remove-service"}, {}, 1, "", refused_prefix + "Vantorel on Linux runs for your account; use uninstall"},
      {{"configure-admin"},
       {},
       1,
       "",
       refused_prefix + "choose --no-password to allow local administration without a password"},
      {{"--config", "/srv/vantorel/vantorel-host.toml", "uninstall", "--purge"},
       {},
       1,
       "",
       refused_prefix +
           "Vantorel keeps its identity and settings in /srv/vantorel; remove them yourself after uninstalling if you "
           "no longer need them"},
      {{"identity"}, {{"VANTOREL_LOG", "mesh_vpn=loud"}}, 1, "", refused_prefix + "invalid host logging filter"},
      // Without an agent: restart does nothing, uninstall still confirms.
      {{"restart-agent"}, {}, 0, "", ""},
      {{"uninstall"},
       {},
       0,
       "Vantorel no longer starts when you sign in. Remove the Vantorel package with your package manager to finish "
       "removing it.\n",
       ""},
  };
  for (const auto& row : cases) {
    test_support::TemporaryFolder home("host-binary-");
    auto environment = row.environment;
    environment["HOME"] = home.path().string();
    Child child(command(row.arguments), environment);
    const auto status = child.wait_exit();
    const std::string shown = row.arguments.empty() ? "" : row.arguments.back();
    ASSERT_TRUE(status) << shown;
    EXPECT_EQ(*status, row.status) << shown << "\n" << child.err();
    EXPECT_EQ(child.out(), row.out) << shown;
    if (!row.err_last.empty()) {
      EXPECT_EQ(last_line(child.err()), row.err_last) << shown;
    }
    // A success says nothing on standard error, not even what the service manager printed.
    if (row.status == 0) {
      EXPECT_EQ(child.err(), "") << shown;
    }
    // None of these touches the home folder.
    EXPECT_TRUE(home.names().empty()) << shown;
  }
}

TEST(HostBinaryActions, ConfigureAdminPreparesThePrivateFolders) {
  test_support::TemporaryFolder home("host-binary-");
  Child child(command({"configure-admin", "--no-password"}), {{"HOME", home.path().string()}});
  ASSERT_EQ(child.wait_exit(), 0) << child.err();
  EXPECT_EQ(child.out(), "");
  const auto administration = config_folder(home) / "administration";
  struct stat entry {};
  ASSERT_EQ(::lstat(administration.c_str(), &entry), 0);
  EXPECT_EQ(entry.st_mode & 0777, 0700u);
  EXPECT_TRUE(fs::is_regular_file(administration / "admin.toml"));
}

TEST(HostBinaryActions, IdentityNeedsTheConfigurationAndInitNeedsAHomeNetwork) {
  TEST_NEEDS_PRIVATE_NETWORK();  // no physical interface here: detection fails
  test_support::TemporaryFolder home("host-binary-");
  for (const auto& arguments : {std::vector<std::string>{"identity", "--create"}, std::vector<std::string>{"init"}}) {
    Child child(command(arguments), {{"HOME", home.path().string()}});
    EXPECT_EQ(child.wait_exit(), 1) << arguments.front();
    EXPECT_TRUE(last_line(child.err()).starts_with("Vantorel could not complete this action: ")) << child.err();
    // Only a failed run shows its error in an alert.
    EXPECT_EQ(child.err().find("startup error"), std::string::npos) << child.err();
  }
  EXPECT_FALSE(fs::exists(config_folder(home) / "vantorel-host.key"));
}

TEST(HostBinaryActions, IdentityPrintsTheKeyItCreatesOnlyWhenAsked) {
  test_support::TemporaryFolder home("host-binary-");
  const auto config = home.path() / "host.toml";
  const auto key = home.path() / "keys" / "host.key";
  mesh_vpn::config::AppConfig stored;
  stored.mode = mesh_vpn::config::VpnMode::Gateway;
  stored.identity_path = key;
  std::ofstream(config) << *mesh_vpn::config::encode(stored);
  ::chmod(config.c_str(), 0600);
  const Environment environment{{"HOME", home.path().string()}};
  Child missing(command({"--config", config.string(), "identity"}), environment);
  EXPECT_EQ(missing.wait_exit(), 1);
  EXPECT_FALSE(fs::exists(key));

  Child created(command({"identity", "--create", "--config", config.string()}), environment);
  ASSERT_EQ(created.wait_exit(), 0) << created.err();
  ASSERT_EQ(created.out().size(), 44u) << created.out();  // 43 characters and a line feed
  EXPECT_TRUE(fs::is_regular_file(key));
  Child again(command({"--config", config.string(), "identity"}), environment);
  ASSERT_EQ(again.wait_exit(), 0);
  EXPECT_EQ(again.out(), created.out());
}

class HostBinaryRun : public ::testing::TestWithParam<int> {};

TEST_P(HostBinaryRun, TheRunningHostServesItsPageProvesItselfAndEndsOnASignal) {
  TEST_NEEDS_PRIVATE_NETWORK();
  test_support::TemporaryFolder home("host-binary-");
  Child child(command({"run"}), {{"HOME", home.path().string()}});
  ASSERT_TRUE(child.wait_for_line(READY)) << child.out() << child.err();

  // The page, as a browser on this computer asks for it.
  const std::string page =
      ask_administration("GET / HTTP/1.1\r\nHost: 127.0.0.1:58443\r\nConnection: close\r\n\r\n");
  EXPECT_TRUE(page.starts_with("HTTP/1.1 200 ")) << page;
  EXPECT_NE(page.find("text/html"), std::string::npos) << page;
  // The launcher finds this account's host behind the port.
  const auto claims = vantorel_host::launcher::private_claim_files();
  const auto attempt = vantorel_host::launcher::attempt({}, config_folder(home) / "administration", *claims);
  EXPECT_TRUE(std::holds_alternative<vantorel_host::launcher::Proven>(attempt));

  // Without a home network the VPN fails and the page stays up; a signal then ends the host.
  ASSERT_TRUE(child.wait_for_error("VPN failed")) << child.err();
  EXPECT_TRUE(ask_administration("GET / HTTP/1.1\r\nHost: 127.0.0.1:58443\r\nConnection: close\r\n\r\n")
                  .starts_with("HTTP/1.1 200 "));
  child.signal(GetParam());
  ASSERT_EQ(child.wait_exit(), 0) << child.err();
  EXPECT_EQ(child.out(), STARTING + "\n" + READY + "\n");
  EXPECT_NE(child.err().find(QUIT_AFTER_FAILURE), std::string::npos) << child.err();
  // The home network was looked at again before the start, and its absence did not end the run.
  EXPECT_NE(child.err().find("Vantorel could not refresh its saved home network before startup"), std::string::npos)
      << child.err();
  for (const auto* name : {"vantorel-host.toml", "vantorel-host.key", "administration/launcher-key"}) {
    EXPECT_TRUE(fs::exists(config_folder(home) / name)) << name;
  }
  // The port is free again.
  const int again = hold_administration_port();
  EXPECT_GE(again, 0);
  ::close(again);
}

INSTANTIATE_TEST_SUITE_P(Signals, HostBinaryRun, ::testing::Values(SIGTERM, SIGINT));

// A local session as the page opens it when administration without a password is allowed.
std::string open_local_session() {
  const Answer session = ask_signed_in("POST", "/api/local-session", {});
  const std::string set_cookie = session.header("Set-Cookie");
  return session.status() == 204 ? set_cookie.substr(0, set_cookie.find(';')) : std::string();
}

TEST(HostBinaryViews, TheSignedInPageReadsTheRegistryAndItsSettingsChangesAreSavedAndKept) {
  TEST_NEEDS_PRIVATE_NETWORK();
  test_support::TemporaryFolder home("host-binary-");
  const Environment environment{{"HOME", home.path().string()}};
  Child allow(command({"configure-admin", "--no-password"}), environment);
  ASSERT_EQ(allow.wait_exit(), 0) << allow.err();
  {
    Child child(command({"run"}), environment);
    ASSERT_TRUE(child.wait_for_line(READY)) << child.out() << child.err();
    // The failed VPN (no home network here) leaves the views in place and nothing to restart.
    ASSERT_TRUE(child.wait_for_error("VPN failed")) << child.err();
    const std::string cookie = open_local_session();
    ASSERT_FALSE(cookie.empty());
    const Answer status = ask_signed_in("GET", "/api/status", cookie);
    ASSERT_EQ(status.status(), 200u) << status.raw;
    const std::string csrf = status.body().value("csrf", "");
    EXPECT_EQ(status.body()["host_name"], "Vantorel Home") << status.raw;
    EXPECT_EQ(status.body()["home_pairing"]["state"], "idle") << status.raw;

    const Answer devices = ask_signed_in("GET", "/api/devices", cookie);
    ASSERT_EQ(devices.status(), 200u) << devices.raw;
    EXPECT_EQ(devices.body(), nlohmann::json::parse(R"({"devices":[]})")) << devices.raw;

    const Answer renamed = ask_signed_in("POST", "/api/host-name", cookie, csrf, R"({"name":"Attic"})");
    ASSERT_EQ(renamed.status(), 200u) << renamed.raw;
    EXPECT_EQ(renamed.body()["host_name"], "Attic") << renamed.raw;
    std::ifstream saved(config_folder(home) / "dns.toml");
    const std::string text((std::istreambuf_iterator<char>(saved)), std::istreambuf_iterator<char>());
    EXPECT_NE(text.find("host_name = 'Attic'"), std::string::npos) << text;
    EXPECT_EQ(ask_signed_in("GET", "/api/status", cookie).body()["host_name"], "Attic");
    const Answer servers = ask_signed_in("POST", "/api/dns", cookie, csrf, R"({"dns_servers":["192.0.2.53"]})");
    ASSERT_EQ(servers.status(), 200u) << servers.raw;
    child.signal(SIGTERM);
    ASSERT_EQ(child.wait_exit(), 0) << child.err();
  }
  // The next run starts with the saved settings.
  Child again(command({"run"}), environment);
  ASSERT_TRUE(again.wait_for_line(READY)) << again.out() << again.err();
  const std::string cookie = open_local_session();
  ASSERT_FALSE(cookie.empty());
  const auto status = ask_signed_in("GET", "/api/status", cookie).body();
  EXPECT_EQ(status["host_name"], "Attic");
  EXPECT_EQ(status["dns_servers"], nlohmann::json::parse(R"(["192.0.2.53"])")) << status;
  again.signal(SIGTERM);
  ASSERT_EQ(again.wait_exit(), 0) << again.err();
}

TEST(HostBinaryStartup, ASignalDuringStartUpWaitsForTheControlLoopAndEndsTheRun) {
  TEST_NEEDS_PRIVATE_NETWORK();
  test_support::TemporaryFolder home("host-binary-");
  Child child(command({"run"}), {{"HOME", home.path().string()}});
  ASSERT_TRUE(child.wait_for_line(STARTING)) << child.err();
  child.signal(SIGTERM);
  ASSERT_EQ(child.wait_exit(), 0) << child.err();
  EXPECT_TRUE(child.out().starts_with(STARTING + "\n" + READY + "\n")) << child.out();
  EXPECT_TRUE(ended_one_way(child.out(), child.err())) << child.out() << child.err();
}

TEST(HostBinaryStartup, SavedDnsSettingsThatDoNotParseFailTheRun) {
  TEST_NEEDS_PRIVATE_NETWORK();
  test_support::TemporaryFolder home("host-binary-");
  const Environment environment{{"HOME", home.path().string()}};
  Child prepare(command({"configure-admin", "--no-password"}), environment);
  ASSERT_EQ(prepare.wait_exit(), 0) << prepare.err();
  const fs::path saved = config_folder(home) / "dns.toml";
  std::ofstream(saved) << "dns_servers = [\n";
  fs::permissions(saved, fs::perms::owner_read | fs::perms::owner_write);
  Child child(command({"run"}), environment);
  ASSERT_EQ(child.wait_exit(), 1);
  EXPECT_NE(child.err().find("Vantorel could not complete this action: saved DNS settings are malformed: "),
            std::string::npos)
      << child.err();
}

TEST(HostBinaryStartup, APortAlreadyTakenFailsTheRunAndLeavesTheHolderAlone) {
  TEST_NEEDS_PRIVATE_NETWORK();
  const int holder = hold_administration_port();
  ASSERT_GE(holder, 0);
  test_support::TemporaryFolder home("host-binary-");
  Child child(command({"run"}), {{"HOME", home.path().string()}});
  ASSERT_EQ(child.wait_exit(), 1);
  EXPECT_EQ(child.out(), "");
  const std::string reported =
      "Vantorel could not complete this action: another program already uses the Vantorel administration port "
      "127.0.0.1:58443. Only one Vantorel host can run on a computer: quit Vantorel in the other account on this "
      "computer, or uninstall the other Vantorel installation, then start this host again\n";
  EXPECT_NE(child.err().find(reported), std::string::npos) << child.err();
  // A failed run goes on to its alert; without a desktop here, the alert's failure is logged.
  EXPECT_NE(child.err().find("Vantorel could not display its startup error"), std::string::npos) << child.err();
  // Preparation stopped before the host configuration was written.
  EXPECT_FALSE(fs::exists(config_folder(home) / "vantorel-host.toml"));
  // The holder still listens.
  const int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(58443);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::connect(client, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  ::close(client);
  ::close(holder);
}

}  // namespace
}  // namespace host_binary_test
