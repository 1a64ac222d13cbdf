#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "server_fixture.hpp"

namespace web_admin_server_test {

namespace home_settings {

using FileSharingError = ScriptedHomeSettings::FileSharingError;
using PasswordAccessError = ScriptedHomeSettings::PasswordAccessError;

class HomeSettingsHandlers : public ::testing::Test {
 protected:
  void SetUp() override { std::tie(cookie_, csrf_) = server_.sign_in(); }
  Answer send(std::string_view method, std::string_view path, std::string_view body = {}, bool signed_in = true,
              bool with_csrf = true) {
    std::string text = std::string(method) + " " + std::string(path) + " HTTP/1.1\r\nHost: " + server_.host() +
                       "\r\nOrigin: http://" + server_.host() + "\r\n";
    if (signed_in) text += "Cookie: " + cookie_ + "\r\n";
    if (with_csrf) text += "X-Vantorel-Csrf: " + csrf_ + "\r\n";
    if (!body.empty()) {
      text += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
    }
    return exchange(server_.port(), text + "\r\n" + std::string(body));
  }

  AdministrationServer server_;
  std::string cookie_;
  std::string csrf_;
};

std::string message(std::string_view text) { return nlohmann::ordered_json{{"message", text}}.dump(); }
std::string error_body(std::optional<std::string_view> error, std::string_view text) {
  nlohmann::ordered_json body;
  body["error"] = error ? nlohmann::ordered_json(*error) : nlohmann::ordered_json(nullptr);
  body["message"] = text;
  return body.dump();
}

TEST_F(HomeSettingsHandlers, FileSharing) {
  const std::string not_ready = message("Your host is not ready to change file sharing yet. Try again in a moment.");
  struct Case {
    const char* name;
    std::string body;
    enum { None, NoSession, NoCsrf, Busy, NotReady, Storage } setup;
    unsigned status;
    std::string answer;  // the whole body, or the start of a framework rejection; empty: the Status
    std::optional<bool> saved;
  };
  const std::vector<Case> cases = {
      {"wrong type without a session", R"({"enabled":"yes"})", Case::NoSession, 422, "Failed to deserialize",
       std::nullopt},
      {"empty", "{}", Case::None, 422, "Failed to deserialize", std::nullopt},
      {"extra key", R"({"enabled":true,"x":1})", Case::None, 422, "Failed to deserialize", std::nullopt},
      {"repeated key", R"({"enabled":true,"enabled":false})", Case::None, 422, "Failed to deserialize", std::nullopt},
      {"no CSRF header", R"({"enabled":true})", Case::NoCsrf, 403,
       message("Sign in to your host before changing file sharing."), std::nullopt},
      {"not ready", R"({"enabled":true})", Case::NotReady, 503, not_ready, std::nullopt},
      {"storage", R"({"enabled":true})", Case::Storage, 507,
       message("This host could not save the file sharing choice. Check its storage and try again."), std::nullopt},
      {"while another host action runs", R"({"enabled":true})", Case::Busy, 200, "", true},
      {"off", R"({"enabled":false})", Case::None, 200, "", false},
  };
  for (const auto& row : cases) {
    std::optional<platform::runtime::SemaphorePermit> held;
    if (row.setup == Case::Busy) held.emplace(*server_.administration().host_action.try_acquire());
    if (row.setup == Case::NotReady) server_.home_settings().fail_file_sharing(FileSharingError::NotReady);
    if (row.setup == Case::Storage) server_.home_settings().fail_file_sharing(FileSharingError::Storage);
    const auto answer =
        send("POST", "/api/file-sharing", row.body, row.setup != Case::NoSession, row.setup != Case::NoCsrf);
    server_.home_settings().fail_file_sharing(std::nullopt);
    EXPECT_EQ(answer.status(), row.status) << row.name << "\n" << answer.raw;
    if (row.answer.empty()) {
      const auto status = nlohmann::json::parse(answer.body());
      EXPECT_TRUE(status.contains("file_sharing_enabled")) << row.name;
      EXPECT_EQ(status["csrf"], "") << row.name;
    } else {
      EXPECT_TRUE(answer.body().starts_with(row.answer)) << row.name << "\n" << answer.body();
    }
    EXPECT_EQ(server_.home_settings().file_sharing(), row.saved) << row.name;
  }
}

TEST_F(HomeSettingsHandlers, PasswordAccess) {
  const auto shown = send("GET", "/api/password-access");
  ASSERT_EQ(shown.status(), 200u) << shown.raw;
  const auto view = nlohmann::ordered_json::parse(shown.body());
  std::vector<std::string> keys;
  for (const auto& [key, value] : view.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"configured", "host_address", "qr_svg"}));
  EXPECT_EQ(view["configured"], false);
  EXPECT_EQ(view["host_address"], "connection-code");
  EXPECT_TRUE(view["qr_svg"].get<std::string>().starts_with("<svg "));

  const std::string invalid = error_body(
      "invalid_password", "Use an access password of at least 12 characters, at most 256 bytes, without control characters.");
  const std::string twelve_with_accents = "\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9pass12";  // 12 characters, 18 bytes
  std::string longest;  // 128 two-byte characters: 256 bytes
  for (int i = 0; i < 128; ++i) longest += "\u00e9";
  const auto set = [](std::string_view password) {
    return nlohmann::json{{"action", "set"}, {"password", password}}.dump();
  };
  struct Case {
    const char* name;
    std::string body;
    enum { None, NoCsrf, Storage, NoAddress } setup;
    unsigned status;
    std::string answer;     // the whole body, or the start of a framework rejection; empty: the view
    std::string password;   // what the runtime holds afterwards
  };
  const std::vector<Case> cases = {
      {"eleven characters", set("abcdefghijk"), Case::None, 422, invalid, ""},
      {"a tab", set("abcdef\tghijklm"), Case::None, 422, invalid, ""},
      {"U+0085", set("abcdef\u0085ghijklm"), Case::None, 422, invalid, ""},
      {"DEL", set("abcdef\u007fghijklm"), Case::None, 422, invalid, ""},
      {"257 bytes", set(longest + "x"), Case::None, 422, invalid, ""},
      {"another action", R"({"action":"replace","password":"abcdefghijkl"})", Case::None, 422, "Failed to deserialize",
       ""},
      {"set without a password", R"({"action":"set"})", Case::None, 422, "Failed to deserialize", ""},
      {"clear with a password", R"({"action":"clear","password":"abcdefghijkl"})", Case::None, 422,
       "Failed to deserialize", ""},
      {"extra key", R"({"action":"set","password":"abcdefghijkl","x":1})", Case::None, 422, "Failed to deserialize", ""},
      {"no CSRF header", set("abcdefghijkl"), Case::NoCsrf, 403, error_body(std::nullopt, "Forbidden"), ""},
      {"storage", set("abcdefghijkl"), Case::Storage, 507,
       error_body("storage", "The access password could not be saved. Check the host storage and try again."), ""},
      {"no connection code", set("abcdefghijkl"), Case::NoAddress, 500,
       error_body("internal", "The Home host could not complete the request."), "abcdefghijkl"},
      {"twelve characters with accents", set(twelve_with_accents), Case::None, 200, "", twelve_with_accents},
      {"256 bytes", set(longest), Case::None, 200, "", longest},
      {"clear", R"({"action":"clear"})", Case::None, 200, "", ""},
      {"clear again", R"({"action":"clear"})", Case::None, 200, "", ""},
  };
  for (const auto& row : cases) {
    if (row.setup == Case::Storage) server_.home_settings().fail_password_change(PasswordAccessError::Storage);
    if (row.setup == Case::NoAddress) server_.home_settings().set_host_address(std::nullopt);
    const auto answer = send("POST", "/api/password-access", row.body, true, row.setup != Case::NoCsrf);
    server_.home_settings().fail_password_change(std::nullopt);
    server_.home_settings().set_host_address("connection-code");
    EXPECT_EQ(answer.status(), row.status) << row.name << "\n" << answer.raw;
    if (row.answer.empty()) {
      EXPECT_EQ(nlohmann::json::parse(answer.body())["configured"], !row.password.empty()) << row.name;
    } else {
      EXPECT_TRUE(answer.body().starts_with(row.answer)) << row.name << "\n" << answer.body();
    }
    EXPECT_EQ(server_.home_settings().password(), row.password) << row.name;
  }
  EXPECT_EQ(send("GET", "/api/password-access", {}, false).body(), error_body(std::nullopt, "Unauthorized"));
}

}  // namespace home_settings

}  // namespace web_admin_server_test
