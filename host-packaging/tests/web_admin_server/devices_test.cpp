#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/base64.hpp"
#include "server_fixture.hpp"

namespace web_admin_server_test {

namespace host_devices {

using vantorel_host::web_admin::devices::EnrollmentFailure;
using vantorel_host::web_admin::devices::HostDevice;
using vantorel_host::web_admin::devices::PairingSnapshot;
using vantorel_host::web_admin::devices::PairingState;

std::string identity_of(std::uint8_t fill) {
  const std::vector<std::uint8_t> key(32, fill);
  return platform::base64_encode(key, platform::Base64Alphabet::UrlSafe);
}

template <std::size_t N>
std::array<std::uint8_t, N> filled(std::uint8_t value) {
  std::array<std::uint8_t, N> bytes{};
  bytes.fill(value);
  return bytes;
}

constexpr std::string_view HEX_11 = "11111111111111111111111111111111";
constexpr std::string_view HEX_22 = "22222222222222222222222222222222";
constexpr std::string_view DIGEST_33 = "3333333333333333333333333333333333333333333333333333333333333333";

PairingSnapshot comparing() {
  return PairingSnapshot{.state = PairingState::Comparing,
                         .invitation_id = filled<16>(0x11),
                         .expires_in = std::chrono::milliseconds(120'000),
                         .pair_id = filled<16>(0x22),
                         .client_identity = identity_of(7),
                         .client_name = "<b>Phone</b>",
                         .verification_code = "1234 5678",
                         .transcript_digest = filled<32>(0x33),
                         .client_approved = true};
}

class DeviceHandlers : public ::testing::Test {
 protected:
  void SetUp() override {
    std::tie(cookie_, csrf_) = server_.sign_in();
    server_.devices().set_devices({{identity_of(1), "Laptop", true, true}, {identity_of(2), "Phone", false, false}});
  }
  std::string request(std::string_view method, std::string_view path, std::string_view body = {},
                      bool with_csrf = true, std::string_view content_type = "application/json") const {
    std::string text = std::string(method) + " " + std::string(path) + " HTTP/1.1\r\nHost: " + server_.host() +
                       "\r\nOrigin: http://" + server_.host() + "\r\nCookie: " + cookie_ + "\r\n";
    if (with_csrf) text += "X-Vantorel-Csrf: " + csrf_ + "\r\n";
    if (!body.empty()) {
      text += "Content-Type: " + std::string(content_type) + "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
    }
    return text + "\r\n" + std::string(body);
  }
  Answer send(std::string_view method, std::string_view path, std::string_view body = {}) {
    return exchange(server_.port(), request(method, path, body));
  }

  AdministrationServer server_;
  std::string cookie_;
  std::string csrf_;
};

std::string error_body(std::string_view error, std::string_view message) {
  const auto code = error.empty() ? std::string("null") : "\"" + std::string(error) + "\"";
  return R"({"error":)" + code + R"(,"message":")" + std::string(message) + "\"}";
}

TEST_F(DeviceHandlers, ListAndRemovalAnswerTheDeviceList) {
  const auto listed = send("GET", "/api/devices");
  ASSERT_EQ(listed.status(), 200u) << listed.raw;
  EXPECT_EQ(listed.header("Content-Type"), "application/json");
  EXPECT_EQ(listed.body(), R"({"devices":[{"identity":")" + identity_of(1) +
                               R"(","display_name":"Laptop","confirmed":true,"connected":true},{"identity":")" +
                               identity_of(2) + R"(","display_name":"Phone","confirmed":false,"connected":false}]})");

  const auto removed = send("POST", "/api/devices/" + identity_of(1) + "/remove");
  ASSERT_EQ(removed.status(), 200u) << removed.raw;
  EXPECT_EQ(removed.body(), R"({"devices":[{"identity":")" + identity_of(2) +
                                R"(","display_name":"Phone","confirmed":false,"connected":false}]})");
  const auto again = send("POST", "/api/devices/" + identity_of(1) + "/remove");
  EXPECT_EQ(again.status(), 404u);
  EXPECT_EQ(again.body(), error_body("unknown_device", "The device is not registered on this host."));

  // The path segment is percent-decoded before it is checked.
  auto encoded = identity_of(2);
  encoded.replace(0, 1, "%41");  // 'A'
  ASSERT_EQ(identity_of(2).front(), 'A');
  const auto decoded = send("POST", "/api/devices/" + encoded + "/remove");
  EXPECT_EQ(decoded.status(), 200u) << decoded.raw;
  EXPECT_EQ(decoded.body(), R"({"devices":[]})");
}

TEST_F(DeviceHandlers, RemovalRefusals) {
  using vantorel_host::web_admin::devices::PairingError;
  const std::string valid = identity_of(1);
  auto unused_bits = valid;
  unused_bits.back() = 'B';  // two unused bits set: not the canonical text of any key
  auto standard_alphabet = identity_of(0xfb);
  ASSERT_NE(standard_alphabet.find_first_of("-_"), std::string::npos);
  // In the standard alphabet, '/' sent percent-encoded so that it stays one path segment.
  std::string standard_text;
  for (const char c : standard_alphabet) standard_text += c == '-' ? "+" : c == '_' ? "%2F" : std::string(1, c);
  const std::string unprocessable = error_body("", "Unprocessable Entity");
  struct Case {
    const char* name;
    std::string identity;
    enum { None, NoCsrf, NoSession, Busy, Stopped, RebuildFails } setup;
    unsigned status;
    std::string body;
    bool removed;
  };
  const std::vector<Case> cases = {
      {"padded", valid + "=", Case::None, 422, unprocessable, false},
      {"trailing character", valid + "A", Case::None, 422, unprocessable, false},
      {"unused bits", unused_bits, Case::None, 422, unprocessable, false},
      {"standard alphabet", standard_text, Case::None, 422, unprocessable, false},
      {"short", valid.substr(1), Case::None, 422, unprocessable, false},
      {"no CSRF header", valid, Case::NoCsrf, 403, error_body("", "Forbidden"), false},
      {"no session", valid, Case::NoSession, 401, error_body("", "Unauthorized"), false},
      {"lock held", valid, Case::Busy, 409, error_body("busy", "Another device pairing is already in progress."), false},
      {"no runtime", valid, Case::Stopped, 409, error_body("host_stopped", "Start the Home host before adding a device."),
       false},
      {"rebuild fails", valid, Case::RebuildFails, 500,
       error_body("internal", "The Home host could not complete the request."), true},
  };
  for (const auto& row : cases) {
    server_.devices().set_runtime(true);
    server_.devices().set_devices({{identity_of(1), "Laptop", true, true}});
    std::optional<platform::runtime::SemaphorePermit> held;
    if (row.setup == Case::Busy) held.emplace(*server_.administration().host_action.try_acquire());
    if (row.setup == Case::Stopped) server_.devices().set_runtime(false);
    if (row.setup == Case::RebuildFails) server_.devices().fail_next_removal(PairingError::Internal);
    auto text = request("POST", "/api/devices/" + row.identity + "/remove", {}, row.setup != Case::NoCsrf);
    if (row.setup == Case::NoSession) text.replace(text.find("Cookie: "), 8, "X-Other: ");
    const auto answer = exchange(server_.port(), text);
    EXPECT_EQ(answer.status(), row.status) << row.name << "\n" << answer.raw;
    EXPECT_EQ(answer.body(), row.body) << row.name;
    held.reset();
    server_.devices().set_runtime(true);
    const auto left = server_.devices().list();
    EXPECT_EQ(left->empty(), row.removed) << row.name;
  }
  server_.devices().set_runtime(false);
  EXPECT_EQ(send("GET", "/api/devices").body(),
            error_body("host_stopped", "Start the Home host before adding a device."));
  {
    auto held = server_.administration().host_action.try_acquire();
    server_.devices().set_runtime(true);
    EXPECT_EQ(send("GET", "/api/devices").status(), 200u) << "listing never takes the host-action lock";
  }
}

TEST_F(DeviceHandlers, PairingViewOfEveryState) {
  const auto identity = identity_of(7);
  struct Case {
    PairingSnapshot snapshot;
    std::string json;  // after the revision
  };
  const std::vector<Case> cases = {
      {{.state = PairingState::Idle},
       R"("state":"idle","invitation_id":null,"expires_in_millis":null,"pair_id":null,"client_identity":null,)"
       R"("client_name":null,"verification_code":null,"transcript_digest":null,"host_approved":false,)"
       R"("client_approved":false,"failure":null,"failure_message":null})"},
      {{.state = PairingState::Inviting, .invitation_id = filled<16>(0x11), .expires_in = std::chrono::milliseconds(300'000)},
       R"("state":"inviting","invitation_id":")" + std::string(HEX_11) +
           R"(","expires_in_millis":300000,"pair_id":null,"client_identity":null,"client_name":null,)"
           R"("verification_code":null,"transcript_digest":null,"host_approved":false,"client_approved":false,)"
           R"("failure":null,"failure_message":null})"},
      {comparing(),
       R"("state":"comparing","invitation_id":")" + std::string(HEX_11) + R"(","expires_in_millis":120000,"pair_id":")" +
           std::string(HEX_22) + R"(","client_identity":")" + identity +
           R"(","client_name":"<b>Phone</b>","verification_code":"1234 5678","transcript_digest":")" +
           std::string(DIGEST_33) +
           R"(","host_approved":true,"client_approved":true,"failure":null,"failure_message":null})"},
      {{.state = PairingState::Paired, .invitation_id = filled<16>(0x11), .pair_id = filled<16>(0x22),
        .client_identity = identity, .client_name = "Phone"},
       R"("state":"paired","invitation_id":null,"expires_in_millis":null,"pair_id":")" + std::string(HEX_22) +
           R"(","client_identity":")" + identity +
           R"(","client_name":null,"verification_code":null,"transcript_digest":null,"host_approved":false,)"
           R"("client_approved":false,"failure":null,"failure_message":null})"},
      {{.state = PairingState::Failed, .failure = EnrollmentFailure::RegistrationUnavailable},
       R"("state":"failed","invitation_id":null,"expires_in_millis":null,"pair_id":null,"client_identity":null,)"
       R"("client_name":null,"verification_code":null,"transcript_digest":null,"host_approved":false,)"
       R"("client_approved":false,"failure":"registration_unavailable",)"
       R"("failure_message":"Vantorel could not confirm the device registration in time."})"},
      {{.state = PairingState::Failed, .failure = EnrollmentFailure::Capacity},
       R"("state":"failed","invitation_id":null,"expires_in_millis":null,"pair_id":null,"client_identity":null,)"
       R"("client_name":null,"verification_code":null,"transcript_digest":null,"host_approved":false,)"
       R"("client_approved":false,"failure":"capacity","failure_message":"The Home host cannot hold more devices."})"},
  };
  for (const auto& row : cases) {
    server_.devices().set_pairing(row.snapshot);
    const auto answer = send("GET", "/api/devices/pairing");
    ASSERT_EQ(answer.status(), 200u) << answer.raw;
    EXPECT_EQ(answer.body(), R"({"revision":)" + std::to_string(server_.devices().revision()) + "," + row.json);
  }
}

TEST_F(DeviceHandlers, LongPollAnswersOnChangeAndRechecksTheSession) {
  server_.devices().set_pairing({.state = PairingState::Inviting, .invitation_id = filled<16>(0x11)});
  const auto current = std::to_string(server_.devices().revision());
  const auto old = send("GET", "/api/devices/pairing?revision=0");
  EXPECT_EQ(old.status(), 200u);
  EXPECT_NE(old.body().find(R"("revision":)" + current + ","), std::string::npos) << "an old revision answers at once";

  for (const auto& bad : {"?revision=abc", "?revision=-1", "?revision=", "?other=1", "?revision=1&revision=2",
                          "?revision=18446744073709551616"}) {
    EXPECT_EQ(send("GET", std::string("/api/devices/pairing") + bad).status(), 400u) << bad;
  }

  const auto wait_for_poll = [&] {
    for (int i = 0; i < 3000 && server_.devices().waiting() == 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return server_.devices().waiting() > 0;
  };
  {
    const Connection poll(server_.port());
    poll.send(request("GET", "/api/devices/pairing?revision=" + current, {}));
    ASSERT_TRUE(wait_for_poll());
    server_.devices().set_pairing(comparing());
    const auto answer = poll.read_all();
    EXPECT_EQ(answer.status(), 200u);
    EXPECT_NE(answer.body().find(R"("state":"comparing")"), std::string::npos) << answer.raw;
  }
  {
    const Connection poll(server_.port());
    poll.send(request("GET", "/api/devices/pairing?revision=" + std::to_string(server_.devices().revision()), {}));
    ASSERT_TRUE(wait_for_poll());
    server_.administration().authentication.logout(vantorel_host::web_admin::CookieSecurity::Loopback);
    server_.devices().set_pairing({.state = PairingState::Expired});
    const auto answer = poll.read_all();
    EXPECT_EQ(answer.status(), 401u);
    EXPECT_EQ(answer.body(), error_body("", "Unauthorized"));
  }
}

TEST_F(DeviceHandlers, DecisionsAndCancellations) {
  const std::string unprocessable = error_body("", "Unprocessable Entity");
  const std::string changed = error_body("changed", "The pairing changed. Check and compare the current code.");
  const auto pair = std::string(HEX_22);
  struct Case {
    const char* name;
    std::string path;
    std::string body;
    unsigned status;
    std::string answer;  // the whole body, or for 200 the state it shows, or for 4xx texts a prefix
  };
  const std::string decision = "/api/devices/pairing/decision";
  const std::string cancellation = "/api/devices/pairing/cancel";
  const std::vector<Case> cases = {
      {"digest and reject", decision,
       R"({"pair_id":")" + pair + R"(","digest":")" + std::string(DIGEST_33) + R"(","reject":true})", 422, unprocessable},
      {"neither", decision, R"({"pair_id":")" + pair + R"("})", 422, unprocessable},
      {"reject false", decision, R"({"pair_id":")" + pair + R"(","reject":false})", 422, unprocessable},
      {"short digest", decision, R"({"pair_id":")" + pair + R"(","digest":")" + std::string(DIGEST_33.substr(1)) + R"("})",
       422, unprocessable},
      {"bad pair id", decision, R"({"pair_id":"xyz","reject":true})", 422, unprocessable},
      {"unknown key", decision, R"({"pair_id":")" + pair + R"(","reject":true,"extra":1})", 422,
       "Failed to deserialize the JSON body"},
      {"pair id missing", decision, R"({"reject":true})", 422, "Failed to deserialize the JSON body"},
      {"reject of wrong type", decision, R"({"pair_id":")" + pair + R"(","reject":"yes"})", 422,
       "Failed to deserialize the JSON body"},
      {"not JSON", decision, "pair_id", 400, "Failed to parse"},
      {"stale pair id", decision, R"({"pair_id":")" + std::string(HEX_11) + R"(","reject":true})", 409, changed},
      {"other digest", decision, R"({"pair_id":")" + pair + R"(","digest":")" + std::string(64, 'a') + R"("})", 409,
       changed},
      {"approval", decision, R"({"pair_id":")" + pair + R"(","digest":")" + std::string(DIGEST_33) + R"(","reject":null})",
       200, "comparing"},
      {"other invitation", cancellation, R"({"invitation_id":")" + pair + R"("})", 409, changed},
      {"zero invitation", cancellation, R"({"invitation_id":")" + std::string(32, '0') + R"("})", 422, unprocessable},
      {"cancel unknown key", cancellation, R"({"invitation_id":")" + std::string(HEX_11) + R"(","pair_id":null})", 422,
       "Failed to deserialize the JSON body"},
      {"cancel", cancellation, R"({"invitation_id":")" + std::string(HEX_11) + R"("})", 200, "rejected"},
      {"decline", decision, R"({"pair_id":")" + pair + R"(","reject":true})", 200, "rejected"},
  };
  for (const auto& row : cases) {
    server_.devices().set_pairing(comparing());
    const auto answer = send("POST", row.path, row.body);
    EXPECT_EQ(answer.status(), row.status) << row.name << "\n" << answer.raw;
    if (row.status == 200) {
      EXPECT_NE(answer.body().find(R"("state":")" + row.answer + "\""), std::string::npos) << row.name;
    } else {
      EXPECT_TRUE(answer.body().starts_with(row.answer)) << row.name << "\n" << answer.body();
    }
  }

  const auto decline = R"({"pair_id":")" + pair + R"(","reject":true})";
  server_.devices().set_pairing(comparing());
  EXPECT_EQ(exchange(server_.port(), request("POST", decision, decline, true, "text/plain")).status(), 415u);
  {
    auto held = server_.administration().host_action.try_acquire();
    const auto busy = send("POST", decision, decline);
    EXPECT_EQ(busy.status(), 409u);
    EXPECT_EQ(busy.body(), error_body("busy", "Another device pairing is already in progress."));
  }
  server_.devices().set_runtime(false);
  for (const auto& [path, body] : {std::pair{decision, std::string(decline)},
                                   std::pair{cancellation, R"({"invitation_id":")" + std::string(HEX_11) + R"("})"}}) {
    EXPECT_EQ(send("POST", path, body).body(), error_body("host_stopped", "Start the Home host before adding a device."))
        << path;
  }
  EXPECT_EQ(send("GET", "/api/devices/pairing?revision=1").status(), 409u);
}

TEST_F(DeviceHandlers, StartingAPairing) {
  using vantorel_host::web_admin::devices::OpenedInvitation;
  using vantorel_host::web_admin::devices::PairingError;
  server_.devices().script_invitation(
      OpenedInvitation{"invitation-text", filled<16>(0x11), std::chrono::milliseconds(299'500)});
  const auto opened = send("POST", "/api/devices/pairing");
  ASSERT_EQ(opened.status(), 200u) << opened.raw;
  const auto body = nlohmann::ordered_json::parse(opened.body());
  std::vector<std::string> keys;
  for (const auto& [key, value] : body.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"invitation", "invitation_id", "expires_in_millis", "qr_svg", "pairing"}));
  EXPECT_EQ(body["invitation"], "invitation-text");
  EXPECT_EQ(body["invitation_id"], HEX_11);
  EXPECT_EQ(body["expires_in_millis"], 299'500);
  EXPECT_TRUE(body["qr_svg"].get<std::string>().starts_with("<svg "));
  EXPECT_EQ(body["pairing"].dump(), send("GET", "/api/devices/pairing").body());
  EXPECT_EQ(body["pairing"]["state"], "inviting");

  struct Case {
    const char* name;
    std::expected<OpenedInvitation, PairingError> outcome;
    bool busy;
    unsigned status;
    std::string body;
    const char* state_after;  // the pairing view afterwards
  };
  const std::vector<Case> cases = {
      {"lock held", OpenedInvitation{"x", filled<16>(0x12), {}}, true, 409,
       error_body("busy", "Another device pairing is already in progress."), "inviting"},
      {"a pairing is inviting", std::unexpected(PairingError::Busy), false, 409,
       error_body("busy", "Another device pairing is already in progress."), "inviting"},
      {"not linked", std::unexpected(PairingError::AccountNotLinked), false, 403,
       error_body("account_not_linked", "Link this host to your Vantorel account before adding a device."), "inviting"},
      {"window refused", std::unexpected(PairingError::PairingUnavailable), false, 503,
       error_body("pairing_unavailable", "Vantorel could not prepare device pairing. Try again shortly."), "failed"},
      // Too long for a QR code: the invitation stays open.
      {"code not drawable", OpenedInvitation{std::string(4000, 'x'), filled<16>(0x13), std::chrono::seconds(300)}, false,
       500, error_body("internal", "The Home host could not complete the request."), "inviting"},
  };
  for (const auto& row : cases) {
    server_.devices().script_invitation(row.outcome);
    std::optional<platform::runtime::SemaphorePermit> held;
    if (row.busy) held.emplace(*server_.administration().host_action.try_acquire());
    const auto answer = send("POST", "/api/devices/pairing");
    held.reset();
    EXPECT_EQ(answer.status(), row.status) << row.name << "\n" << answer.raw;
    EXPECT_EQ(answer.body(), row.body) << row.name;
    EXPECT_NE(send("GET", "/api/devices/pairing").body().find(std::string(R"("state":")") + row.state_after),
              std::string::npos)
        << row.name;
  }
  server_.devices().set_runtime(false);
  EXPECT_EQ(send("POST", "/api/devices/pairing").body(),
            error_body("host_stopped", "Start the Home host before adding a device."));
}

}  // namespace host_devices

}  // namespace web_admin_server_test
