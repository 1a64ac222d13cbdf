// The launcher's proof check against servers on loopback: the host's proof passes, anything
// else that answers on the port is foreign and gets nothing. The setup link reaches the
// browser only inside a private page, which goes with the link; the error window needs a
// display.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <thread>

#include "launcher/alert.hpp"
#include "launcher/claim_files.hpp"
#include "launcher/launcher.hpp"
#include "launcher/setup_page.hpp"
#include "platform/base64.hpp"
#include "platform/blake3.hpp"
#include "platform/hex.hpp"
#include "platform/random.hpp"
#include "platform/runtime/time.hpp"
#include "test_support/co_assert.hpp"
#include "test_support/runtime.hpp"
#include "test_support/scoped_environment.hpp"
#include "test_support/temporary_folder.hpp"
#include "web_admin/claim/claim.hpp"
#include "web_admin/storage.hpp"

namespace host_launcher_test {
namespace {

using test_support::ScopedEnvironment;

namespace fs = std::filesystem;
using namespace vantorel_host::launcher;

using Responder = std::function<std::string(const std::string& nonce)>;

// Answers every connection with what the responder makes of the request's nonce.
class FakeServer {
 public:
  explicit FakeServer(Responder responder) : responder_(std::move(responder)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The kernel draws this port from the ephemeral range, which holds the administration
    // port too, and each connection this server closes first waits out TIME_WAIT on it.
    // With address reuse on, as the host's own listener has it, those do not keep a later
    // test from taking the administration port.
    const int reuse = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address);
    ::listen(fd_, 8);
    socklen_t length = sizeof address;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~FakeServer() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  Address address() const { return Address{0x7F000001, port_}; }
  int requests() const { return requests_; }

 private:
  void serve() {
    for (;;) {
      const int client = ::accept(fd_, nullptr, nullptr);
      if (client < 0) return;
      std::string request;
      char buffer[1024];
      while (request.find("\r\n\r\n") == std::string::npos) {
        const ssize_t n = ::recv(client, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        request.append(buffer, static_cast<std::size_t>(n));
      }
      ++requests_;
      const auto at = request.find("nonce=");
      const auto end = request.find(' ', at);
      const std::string answer = responder_(at == std::string::npos ? "" : request.substr(at + 6, end - at - 6));
      ::send(client, answer.data(), answer.size(), MSG_NOSIGNAL);
      ::close(client);
    }
  }

  Responder responder_;
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::thread thread_;
  std::atomic<int> requests_{0};
};

std::string http(int status, const std::string& body) {
  return "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Type: application/json\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

void write_private(const fs::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
  ::chmod(path.c_str(), 0600);
}

std::string read_whole(const fs::path& path) {
  std::ifstream file(path, std::ios::binary);
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

void write_program(const fs::path& path, const std::string& text) {
  std::ofstream(path) << text;
  fs::permissions(path, fs::perms::owner_all);
}

std::string fresh_token() {
  return platform::base64_encode(platform::random_array<32>(), platform::Base64Alphabet::UrlSafe);
}

class Launcher : public ::testing::Test {
 protected:
  void SetUp() override {
    key_ = std::string(32, '\0');
    for (std::size_t i = 0; i < key_.size(); ++i) key_[i] = static_cast<char>(i * 7 + 1);
    write_private(folder_.path() / "launcher-key", key_);
  }
  // The proof the host gives for a nonce, in hex.
  std::string proof_for(const std::string& nonce_text) const {
    const auto derived = platform::blake3::derive_key(
        vantorel_host::web_admin::claim::LAUNCHER_PROOF_CONTEXT,
        platform::ByteView(reinterpret_cast<const std::uint8_t*>(key_.data()), key_.size()));
    const auto nonce = platform::base64_decode(nonce_text, platform::Base64Alphabet::UrlSafe);
    if (!nonce || nonce->size() != 32) return "bad nonce";
    return platform::hex_encode(platform::blake3::keyed_hash(derived, *nonce));
  }

  test_support::TemporaryFolder folder_{"host-launcher-"};
  std::string key_;
  std::unique_ptr<ClaimFiles> claims_ = private_claim_files();
};

TEST_F(Launcher, OnlyTheHostsExactProofIsProven) {
  struct Row {
    std::string name;
    Responder responder;
    bool proven;
  };
  const std::vector<Row> rows = {
      {"proof", [&](const std::string& n) { return http(200, R"({"proof":")" + proof_for(n) + "\"}"); }, true},
      {"upper-case proof",
       [&](const std::string& n) {
         std::string proof = proof_for(n);
         for (auto& c : proof) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
         return http(200, R"({"proof":")" + proof + "\"}");
       },
       true},
      {"zeros", [](const std::string&) { return http(200, R"({"proof":")" + std::string(64, '0') + "\"}"); }, false},
      {"not found", [](const std::string&) { return http(404, ""); }, false},
      {"server error", [&](const std::string& n) { return http(500, R"({"proof":")" + proof_for(n) + "\"}"); }, false},
      {"300 bytes",
       [&](const std::string& n) {
         std::string body = R"({"proof":")" + proof_for(n) + "\"}";
         body += std::string(300 - body.size(), ' ');
         return http(200, body);
       },
       false},
      {"another member",
       [&](const std::string& n) { return http(200, R"({"proof":")" + proof_for(n) + R"(","host":"x"})"); }, false},
      {"repeated member",
       [&](const std::string& n) {
         return http(200, R"({"proof":")" + proof_for(n) + R"(","proof":")" + proof_for(n) + "\"}");
       },
       false},
      {"trailing text", [&](const std::string& n) { return http(200, R"({"proof":")" + proof_for(n) + "\"} x"); },
       false},
      {"short proof", [&](const std::string& n) { return http(200, R"({"proof":")" + proof_for(n).substr(2) + "\"}"); },
       false},
      {"not http", [](const std::string&) { return std::string("SSH-2.0-OpenSSH\r\n\r\n"); }, false},
  };
  for (const auto& row : rows) {
    FakeServer server(row.responder);
    const auto outcome = attempt(server.address(), folder_.path(), *claims_);
    if (row.proven) {
      EXPECT_TRUE(std::holds_alternative<Proven>(outcome)) << row.name;
    } else {
      ASSERT_TRUE(std::holds_alternative<LaunchError>(outcome)) << row.name;
      const auto& error = std::get<LaunchError>(outcome);
      EXPECT_EQ(error.kind, LaunchError::Kind::Foreign) << row.name;
      EXPECT_EQ(error.to_string(),
                server.address().to_string() +
                    " is used by something that is not this account's Vantorel host, so Vantorel did not open or "
                    "reveal anything there. Vantorel running for another account on this computer (fast user "
                    "switching) or another program may hold this port: quit it there, or sign in to the account that "
                    "runs Vantorel")
          << row.name;
    }
  }
}

TEST_F(Launcher, AMissingKeyOrListenerIsNotYetAndADamagedKeyIsAnError) {
  FakeServer server([&](const std::string& n) { return http(200, R"({"proof":")" + proof_for(n) + "\"}"); });
  const Address nobody{0x7F000001, 1};  // nothing listens on port 1
  EXPECT_TRUE(std::holds_alternative<NotYet>(attempt(nobody, folder_.path(), *claims_)));

  fs::remove(folder_.path() / "launcher-key");
  EXPECT_TRUE(std::holds_alternative<NotYet>(attempt(server.address(), folder_.path(), *claims_)));
  EXPECT_EQ(server.requests(), 0);  // nothing is sent before the key is there

  write_private(folder_.path() / "launcher-key", key_.substr(0, 31));
  const auto outcome = attempt(server.address(), folder_.path(), *claims_);
  ASSERT_TRUE(std::holds_alternative<LaunchError>(outcome));
  EXPECT_EQ(std::get<LaunchError>(outcome).to_string(),
            "Vantorel cannot read the key that proves its host is genuine (the Vantorel launcher key " +
                (folder_.path() / "launcher-key").string() +
                " is damaged; remove it and start the host again, which makes a new one). When Vantorel was installed "
                "for everyone by another account, open it from that account; otherwise repair Vantorel");
}

TEST_F(Launcher, TheSetupLinkIsReadOnlyAfterTheProofAndTheBrowserOpensOnlyThen) {
  const std::string token(43, 'A');
  write_private(folder_.path() / "setup-token", token);
  FakeServer host([&](const std::string& n) { return http(200, R"({"proof":")" + proof_for(n) + "\"}"); });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  EXPECT_EQ(reach(host.address(), folder_.path(), deadline, *claims_),
            "http://" + host.address().to_string() + "/#setup=" + token);
  fs::remove(folder_.path() / "setup-token");
  EXPECT_EQ(reach(host.address(), folder_.path(), deadline, *claims_), "http://" + host.address().to_string() + "/");

  // Through a whole launch, from a configuration path whose folder holds "administration".
  const auto administration = folder_.path() / "administration";
  fs::create_directory(administration);
  fs::rename(folder_.path() / "launcher-key", administration / "launcher-key");
  write_private(administration / "setup-token", std::string(42, 'A') + "!");
  std::vector<std::string> opened;
  const auto browser = [&](const std::string& address) -> std::expected<void, vantorel_host::Error> {
    opened.push_back(address);
    return {};
  };
  FakeServer foreign([](const std::string&) { return http(200, R"({"proof":")" + std::string(64, '0') + "\"}"); });
  const Launch to_foreign{*claims_, {}, browser, foreign.address()};
  const auto config = folder_.path() / "vantorel-host.toml";
  EXPECT_EQ(to_foreign(config).error().chain().size(), 1u);
  const Launch to_host{*claims_, {}, browser, host.address()};
  EXPECT_EQ(to_host(config).error().to_string(),
            "Vantorel cannot read its first-run setup link (the Vantorel setup link is damaged); repair Vantorel");
  EXPECT_TRUE(opened.empty());

  fs::remove(administration / "setup-token");
  ASSERT_TRUE(to_host(config));
  EXPECT_EQ(opened, std::vector<std::string>{"http://" + host.address().to_string() + "/"});
}

TEST_F(Launcher, NoAnswerBeforeTheDeadlineNamesTheLog) {
  const Launch launch{*claims_, {}, [](const std::string&) { return std::expected<void, vantorel_host::Error>{}; },
                      Address{0x7F000001, 1}, std::chrono::seconds(0)};
  const auto result = launch(folder_.path() / "missing" / "vantorel-host.toml");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().chain(),
            (std::vector<std::string>{"Vantorel could not start; its log is ~/.local/state/Vantorel/vantorel-host.log. "
                                      "Check that the Vantorel login agent is enabled with systemctl --user status "
                                      "vantorel-host.service",
                                      "the Vantorel host did not answer on 127.0.0.1:1 before its startup deadline"}));
}

TEST_F(Launcher, OpenShowsTheWholeChainAndSaysSoWhenItCannot) {
  const Launch launch{*claims_, {}, [](const std::string&) { return std::expected<void, vantorel_host::Error>{}; },
                      Address{0x7F000001, 1}, std::chrono::seconds(0)};
  for (const bool shown : {true, false}) {
    std::vector<std::string> alerts;
    const auto alert = [&](const std::string& message) -> std::expected<void, vantorel_host::Error> {
      alerts.push_back(message);
      if (shown) return {};
      return std::unexpected(vantorel_host::Error("No such file or directory")
                                 .context("cannot show the Vantorel error window"));
    };
    testing::internal::CaptureStderr();
    const auto result = open(launch, folder_.path() / "vantorel-host.toml", alert);
    const std::string err = testing::internal::GetCapturedStderr();
    ASSERT_FALSE(result);
    EXPECT_EQ(alerts, std::vector<std::string>{result.error().to_string()});
    EXPECT_EQ(err, shown ? "" : "Vantorel could not show its error window: cannot show the Vantorel error window: No "
                                "such file or directory\n");
  }
}

// The browser opener here records its arguments and environment, and looks through every
// process's command line and environment for the token while the browser would start.
TEST_F(Launcher, TheSetupLinkReachesTheBrowserOnlyInsideAPrivatePage) {
  const auto administration = folder_.path() / "administration";
  fs::create_directory(administration);
  fs::rename(folder_.path() / "launcher-key", administration / "launcher-key");
  const std::string token = fresh_token();
  write_private(administration / "setup-token", token);
  FakeServer host([&](const std::string& n) { return http(200, R"({"proof":")" + proof_for(n) + "\"}"); });
  const std::string link = "http://" + host.address().to_string() + "/#setup=" + token;

  const auto records = folder_.path() / "records";
  fs::create_directory(records);
  const auto opener = folder_.path() / "opener";
  write_program(opener, "#!/bin/bash\nprintf '%s\\0' \"$@\" > '" + (records / "argv").string() + "'\n" +
                            "cat /proc/$$/environ > '" + (records / "environ").string() + "'\n" +
                            "grep -alFf '" + (administration / "setup-token").string() +
                            "' /proc/[0-9]*/cmdline /proc/[0-9]*/environ > '" + (records / "found").string() +
                            "' 2>/dev/null\nexit \"${OPENER_STATUS:-0}\"\n");
  const Launch launch{*claims_, {}, [&](const std::string& address) { return open_browser(address, opener.string()); },
                      host.address()};

  struct Row {
    std::string name;
    std::map<std::string, std::optional<std::string>> environment;
    fs::path folder;
  };
  const auto home = folder_.path() / "home";
  const std::vector<Row> rows = {
      {"runtime folder",
       {{"XDG_RUNTIME_DIR", (folder_.path() / "run").string()},
        {"XDG_STATE_HOME", (folder_.path() / "state").string()}},
       folder_.path() / "run/Vantorel"},
      {"state folder", {{"XDG_RUNTIME_DIR", std::nullopt}, {"XDG_STATE_HOME", (folder_.path() / "state").string()}},
       folder_.path() / "state/Vantorel"},
      {"home's state folder", {{"XDG_RUNTIME_DIR", "relative/run"}, {"XDG_STATE_HOME", std::nullopt}},
       home / ".local/state/Vantorel"},
  };
  for (const auto& row : rows) {
    auto environment = row.environment;
    environment["HOME"] = home.string();
    environment["OPENER_STATUS"] = std::nullopt;
    const ScopedEnvironment scoped(environment);
    fs::remove_all(records);
    fs::create_directory(records);
    ASSERT_TRUE(launch(folder_.path() / "vantorel-host.toml")) << row.name;

    const auto page = row.folder / "setup-link.html";
    std::string argv = read_whole(records / "argv");
    EXPECT_EQ(argv, file_address(page) + '\0') << row.name;
    EXPECT_EQ(argv.find(token), std::string::npos) << row.name;
    EXPECT_EQ(read_whole(records / "environ").find(token), std::string::npos) << row.name;
    EXPECT_EQ(read_whole(records / "found"), "") << row.name;

    struct stat entry {};
    ASSERT_EQ(::lstat(page.c_str(), &entry), 0) << row.name;
    EXPECT_TRUE(S_ISREG(entry.st_mode)) << row.name;
    EXPECT_EQ(entry.st_mode & 0777, 0600u) << row.name;
    EXPECT_EQ(entry.st_uid, ::geteuid()) << row.name;
    ASSERT_EQ(::lstat(row.folder.c_str(), &entry), 0) << row.name;
    EXPECT_EQ(entry.st_mode & 0777, 0700u) << row.name;
    const std::string text = read_whole(page);
    EXPECT_EQ(text, setup_page_text(link)) << row.name;
    EXPECT_NE(text.find("<meta http-equiv=\"refresh\" content=\"0; url=" + link + "\">"), std::string::npos) << text;
    EXPECT_EQ(fs::directory_iterator(row.folder)->path(), page) << "nothing else is left in the folder";
  }

  // A browser that did not open reads nothing: the page goes at once.
  const ScopedEnvironment failing({{"XDG_RUNTIME_DIR", (folder_.path() / "run").string()}, {"OPENER_STATUS", "3"}});
  fs::remove(folder_.path() / "run/Vantorel/setup-link.html");
  const auto failed = launch(folder_.path() / "vantorel-host.toml");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().to_string(), "the default browser did not open Vantorel administration: exit status 3");
  EXPECT_FALSE(fs::exists(folder_.path() / "run/Vantorel/setup-link.html"));
}

// Debian's chromium as the browser: from the private page it goes on to the host's page with
// the link in its fragment.
TEST_F(Launcher, ARealBrowserGoesOnFromThePrivatePageToTheLink) {
  ASSERT_TRUE(fs::exists("/usr/bin/chromium")) << "chromium is missing: run scripts/setup";
  const auto administration = folder_.path() / "administration";
  fs::create_directory(administration);
  fs::rename(folder_.path() / "launcher-key", administration / "launcher-key");
  const std::string token = fresh_token();
  write_private(administration / "setup-token", token);
  FakeServer host([&](const std::string& n) {
    if (!n.empty()) return http(200, R"({"proof":")" + proof_for(n) + "\"}");
    const std::string page = "<html><body><p id=at></p><script>at.textContent = location.href;</script></body></html>";
    return "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: " + std::to_string(page.size()) +
           "\r\nConnection: close\r\n\r\n" + page;
  });
  const auto dom = folder_.path() / "dom";
  const auto browser = folder_.path() / "browser";
  write_program(browser, "#!/bin/sh\nexec /usr/bin/chromium --headless --no-sandbox --disable-gpu --no-first-run "
                         "--disable-background-networking --user-data-dir='" + (folder_.path() / "profile").string() +
                         "' --virtual-time-budget=10000 --dump-dom \"$1\" > '" + dom.string() + "' 2>/dev/null\n");
  const ScopedEnvironment environment({{"XDG_RUNTIME_DIR", (folder_.path() / "run").string()}});
  const Launch launch{*claims_, {}, [&](const std::string& address) { return open_browser(address, browser.string()); },
                      host.address()};
  ASSERT_TRUE(launch(folder_.path() / "vantorel-host.toml"));
  EXPECT_NE(read_whole(dom).find("<p id=\"at\">http://" + host.address().to_string() + "/#setup=" + token + "</p>"),
            std::string::npos)
      << read_whole(dom);
}

// The host's claim removes the page, wherever a launcher may have put it, as soon as the
// link is used, withdrawn by a wrong token, expires, or a new start withdraws every link.
TEST(SetupPage, GoesWithItsLink) {
  enum class End { Used, WrongToken, Expired, NextStart };
  for (const End end : {End::Used, End::WrongToken, End::Expired, End::NextStart}) {
    test_support::TemporaryFolder folder("host-setup-page-");
    const auto administration = folder.path() / "administration";
    fs::create_directory(administration);
    const ScopedEnvironment environment({{"XDG_RUNTIME_DIR", (folder.path() / "run").string()},
                                         {"XDG_STATE_HOME", std::nullopt},
                                         {"HOME", (folder.path() / "home").string()}});
    const auto runtime_page = folder.path() / "run/Vantorel/setup-link.html";
    const auto state_page = folder.path() / "home/.local/state/Vantorel/setup-link.html";
    namespace claim = vantorel_host::web_admin::claim;
    test_support::run_on_virtual_clock([&]() -> platform::runtime::Task<void> {
      auto established = claim::Claim::establish(administration, false);
      CO_ASSERT_TRUE(established, established.error());
      claim::Nonce nonce{};
      CO_ASSERT_TRUE(co_await established->prove(nonce));
      auto token = claim::read(administration);
      CO_ASSERT_TRUE(token && *token);
      CO_ASSERT_TRUE(write_setup_page("http://127.0.0.1:58443/#setup=" + **token));
      // A launcher whose environment lacked the runtime folder wrote to the state folder.
      fs::create_directories(state_page.parent_path());
      CO_ASSERT_TRUE(vantorel_host::web_admin::storage::write(state_page.parent_path(), state_page,
                                                              platform::as_bytes(std::string("x"))));
      switch (end) {
        case End::Used: {
          auto pending = co_await established->begin(**token);
          CO_ASSERT_TRUE(pending);
          EXPECT_TRUE(fs::exists(runtime_page)) << "a completion still in progress keeps the link";
          EXPECT_TRUE(std::move(*pending).finish());
          break;
        }
        case End::WrongToken: {
          auto refused = co_await established->begin(fresh_token());
          CO_ASSERT_TRUE(!refused);
          EXPECT_EQ(refused.error(), claim::Refusal::InvalidLink);
          break;
        }
        case End::Expired:
          co_await platform::runtime::sleep(claim::SETUP_LINK_LIFETIME - std::chrono::seconds(1));
          EXPECT_TRUE(fs::exists(runtime_page)) << "a link before its expiry keeps its page";
          co_await platform::runtime::sleep(std::chrono::seconds(2));
          break;
        case End::NextStart:
          EXPECT_TRUE(claim::Claim::establish(administration, false));
          break;
      }
      EXPECT_FALSE(fs::exists(runtime_page)) << static_cast<int>(end);
      EXPECT_FALSE(fs::exists(state_page)) << static_cast<int>(end);
      EXPECT_FALSE(fs::exists(administration / "setup-token")) << static_cast<int>(end);
    });
  }
}

// Without a display no dialog program starts, not even to fail; with one, the dialog gets
// the message as one argument of its own.
TEST(ErrorWindow, StartsOnlyWhereADisplayIs) {
  test_support::TemporaryFolder folder("host-alert-");
  const auto shown = folder.path() / "shown";
  const auto dialog = folder.path() / "dialog";
  write_program(dialog, "#!/bin/sh\nprintf '%s' \"$5\" > '" + shown.string() + "'\n");
  struct Row {
    std::optional<std::string> display;
    std::optional<std::string> wayland;
    bool started;
  };
  const Row rows[] = {{std::nullopt, std::nullopt, false}, {"", "", false}, {":1", std::nullopt, true},
                      {std::nullopt, "wayland-0", true}};
  for (const auto& row : rows) {
    const ScopedEnvironment environment({{"DISPLAY", row.display}, {"WAYLAND_DISPLAY", row.wayland}});
    fs::remove(shown);
    EXPECT_TRUE(alert("it failed: \"quoted\"\nand more", dialog.string()));
    EXPECT_EQ(fs::exists(shown), row.started) << row.display.value_or("-") << " " << row.wayland.value_or("-");
    if (row.started) {
      EXPECT_EQ(read_whole(shown), "it failed: \"quoted\"\nand more");
    }
  }
}

}  // namespace
}  // namespace host_launcher_test
