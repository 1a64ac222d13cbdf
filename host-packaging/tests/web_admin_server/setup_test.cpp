#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include "platform/hex.hpp"
#include "server_fixture.hpp"
#include "web_admin/claim/claim.hpp"
#include "web_admin/configuration.hpp"
#include "web_admin/password.hpp"

namespace web_admin_server_test {

namespace first_run_setup {

namespace web_admin = vantorel_host::web_admin;

const std::string NONCE = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8";  // bytes 0 to 31

class FirstRunSetup : public ::testing::Test {
 protected:
  explicit FirstRunSetup(web_admin::configuration::Configuration settings = {}) : server_(settings, {}, true) {}

  std::string head(std::string_view method, std::string_view path) const {
    return std::string(method) + " " + std::string(path) + " HTTP/1.1\r\nHost: " + server_.host() + "\r\nOrigin: http://" +
           server_.host() + "\r\n";
  }
  Answer get(std::string_view path) { return exchange(server_.port(), head("GET", path) + "\r\n"); }
  std::string complete_request(std::string_view body) const {
    return head("POST", "/api/setup/password") + "Content-Type: application/json\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + std::string(body);
  }
  Answer complete(std::string_view body) { return exchange(server_.port(), complete_request(body)); }
  Answer local_session(const std::string& cookie = "", const std::string& csrf = "") {
    return exchange(server_.port(), head("POST", "/api/local-session") + (cookie.empty() ? "" : "Cookie: " + cookie + "\r\n") +
                                        (csrf.empty() ? "" : "X-Vantorel-Csrf: " + csrf + "\r\n") + "\r\n");
  }
  // Asks for a proof as the launcher does, which issues the link, and reads the token.
  std::string issue_link() {
    EXPECT_EQ(get("/api/launcher?nonce=" + NONCE).status(), 200u);
    auto token = web_admin::claim::read(server_.directory());
    return token && *token ? **token : std::string();
  }
  std::string saved_settings() const {
    std::ifstream file(server_.directory() / "admin.toml");
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
  }

  AdministrationServer server_;
};

std::string body_with(const std::string& token, const std::string& password_member) {
  return R"({"token":")" + token + "\"" + (password_member.empty() ? "" : "," + password_member) + "}";
}

TEST_F(FirstRunSetup, LauncherProofIssuesTheLink) {
  // This test runs from the checkout's build tree, where `make run` prints a fresh link.
  EXPECT_EQ(get("/api/setup").body(), R"({"required":true,"local_without_password":false,"command":"make run"})");
  EXPECT_EQ(get("/api/launcher?nonce=" + NONCE + "A").status(), 400u);
  EXPECT_EQ(get("/api/launcher?nonce=" + NONCE + "&other=1").status(), 400u);
  const auto answer = get("/api/launcher?nonce=" + NONCE);
  ASSERT_EQ(answer.status(), 200u);
  const auto key = **web_admin::claim::read_secret(server_.directory());
  const auto expected = web_admin::claim::proof_for(key, *web_admin::claim::decode_token(NONCE));
  EXPECT_EQ(answer.body(), R"({"proof":")" + platform::hex_encode(expected) + "\"}");
  EXPECT_FALSE(answer.body().find(**web_admin::claim::read(server_.directory())) != std::string::npos);
}

TEST_F(FirstRunSetup, RefusalsKeepTheLinkAndTheRightPasswordCompletes) {
  const auto token = issue_link();
  const std::string short_text = "This password is too short. Use at least 12 characters.";
  const std::string long_text = "This password is too long. Use at most 256 bytes (256 plain letters, digits or symbols).";
  std::string euros;
  for (int i = 0; i < 100; ++i) euros += "\xe2\x82\xac";
  struct Case {
    const char* name;
    std::string body;
    unsigned status;
    std::string message;  // empty: the body reader's explanation
  };
  const Case cases[] = {
      {"eleven", body_with(token, R"("password":"elevenchars")"), 422, short_text},
      {"eleven and a line end", body_with(token, R"("password":"elevenchars\r\n")"), 422, short_text},
      {"257 letters", body_with(token, R"("password":")" + std::string(257, 'a') + "\""), 422, long_text},
      {"300 bytes", body_with(token, R"("password":")" + euros + "\""), 422, long_text},
      {"extra member", body_with(token, R"("password":"twelve chars","x":1)"), 422, ""},
      {"no token", R"({"password":"twelve chars"})", 422, ""},
      {"token twice", body_with(token, R"("token":")" + token + "\""), 422, ""},
  };
  for (const auto& row : cases) {
    const auto answer = complete(row.body);
    EXPECT_EQ(answer.status(), row.status) << row.name << "\n" << answer.raw;
    if (!row.message.empty()) {
      EXPECT_EQ(answer.body(), R"({"message":")" + row.message + "\"}") << row.name;
    }
  }
  const auto done = complete(body_with(token, R"("password":")" + std::string(255, 'a') + "b\\n\"" ));
  ASSERT_EQ(done.status(), 204u) << done.raw;
  EXPECT_TRUE(done.header("Set-Cookie")->starts_with("vantorel_admin="));
  EXPECT_EQ(done.header("X-Vantorel-Csrf").value_or("").size(), 43u) << "the page's token comes with the sign-in";
  EXPECT_FALSE(std::filesystem::exists(server_.directory() / "setup-token"));
  EXPECT_NE(saved_settings().find("password_hash = \"$argon2id$"), std::string::npos) << saved_settings();
  EXPECT_NE(saved_settings().find("local_without_password = false"), std::string::npos);
  const auto stored = *server_.administration().authentication.password_hash();
  EXPECT_TRUE(vantorel_host::web_admin::password::verify(stored, std::string(255, 'a') + "b")) << "stored without the line end";

  const auto again = complete(body_with(token, R"("password":"another password")"));
  EXPECT_EQ(again.status(), 409u);
  EXPECT_EQ(again.body(), R"({"message":"Administration access is already configured. Open Vantorel again."})");
  EXPECT_EQ(get("/api/setup").body(), R"({"required":false,"local_without_password":false,"command":"make run"})");
  EXPECT_EQ(local_session().status(), 403u) << "a password is configured";
}

TEST_F(FirstRunSetup, AWrongTokenWithdrawsTheLink) {
  const auto token = issue_link();
  const std::string invalid = R"({"message":"This setup link is no longer valid. Open Vantorel again on this computer."})";
  const auto wrong = complete(body_with(std::string(43, 'A'), R"("password":"twelve chars")"));
  EXPECT_EQ(wrong.status(), 401u);
  EXPECT_EQ(wrong.body(), invalid);
  EXPECT_EQ(complete(body_with(token, R"("password":"twelve chars")")).status(), 401u);
  EXPECT_EQ(complete(body_with(issue_link(), R"("password":"twelve chars")")).status(), 204u) << "a new proof, a new link";
}

TEST_F(FirstRunSetup, PasswordlessChoiceSignsInOnThisComputer) {
  const auto done = complete(body_with(issue_link(), R"("password":null)"));
  ASSERT_EQ(done.status(), 204u) << done.raw;
  EXPECT_TRUE(done.header("Set-Cookie"));
  EXPECT_EQ(get("/api/setup").body(), R"({"required":false,"local_without_password":true,"command":"make run"})");
  EXPECT_NE(saved_settings().find("local_without_password = true"), std::string::npos);

  const auto fresh = local_session();
  ASSERT_EQ(fresh.status(), 204u);
  const auto cookie = fresh.header("Set-Cookie")->substr(0, fresh.header("Set-Cookie")->find(';'));
  const auto csrf = fresh.header("X-Vantorel-Csrf").value_or("");
  EXPECT_EQ(csrf.size(), 43u);
  const auto kept = local_session(cookie, csrf);
  EXPECT_EQ(kept.status(), 204u);
  EXPECT_FALSE(kept.header("Set-Cookie")) << "a valid session is left as it is";
  EXPECT_FALSE(kept.header("X-Vantorel-Csrf"));
  // The cookie alone never yields its session's token: it gets a session of its own.
  const auto replaced = local_session(cookie);
  EXPECT_EQ(replaced.status(), 204u);
  EXPECT_TRUE(replaced.header("Set-Cookie"));
  EXPECT_NE(replaced.header("X-Vantorel-Csrf").value_or(csrf), csrf);
}

TEST_F(FirstRunSetup, TwoClientsRaceForOneClaimAndOneWins) {
  const auto token = issue_link();
  Connection first(server_.port());
  Connection second(server_.port());
  // Both completions are on the wire before either is answered: the claim lets one through
  // (its hashing holds the claim) and the other then finds setup done.
  first.send(complete_request(body_with(token, R"("password":"first password")")));
  second.send(complete_request(body_with(token, R"("password":"second password")")));
  const auto a = first.read_all();
  const auto b = second.read_all();
  const std::multiset<unsigned> statuses{a.status(), b.status()};
  EXPECT_EQ(statuses, (std::multiset<unsigned>{204, 409})) << a.raw << "\n" << b.raw;
  const auto& winner = a.status() == 204 ? "first password" : "second password";
  EXPECT_TRUE(web_admin::password::verify(*server_.administration().authentication.password_hash(), winner));
}

}  // namespace first_run_setup

}  // namespace web_admin_server_test
