#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <set>
#include <string>
#include <utility>

#include "server_fixture.hpp"
#include "web_admin/router.hpp"

namespace web_admin_server_test {

namespace authorization {

namespace web_admin = vantorel_host::web_admin;

// The routes anyone on an admitted source may ask: the page files, sign-in and first-run setup.
// The live stream's upgrade takes the cookie alone and is proven by its first message (its own
// tests).
const std::set<std::pair<std::string_view, std::string_view>> OPEN_ROUTES = {
    {"GET", "/"},           {"GET", "/favicon.svg"},      {"GET", "/admin.css"},
    {"GET", "/admin.js"},   {"POST", "/api/login"},       {"GET", "/api/setup"},
    {"POST", "/api/local-session"}, {"POST", "/api/setup/password"}, {"GET", "/api/launcher"},
    {"GET", "/api/live"},
};

// Well-formed bodies, for the handlers that read the body before the session.
const std::map<std::string_view, std::string> BODIES = {
    {"/api/devices/pairing/decision", R"({"pair_id":"22222222222222222222222222222222","reject":true})"},
    {"/api/devices/pairing/cancel", R"({"invitation_id":"11111111111111111111111111111111"})"},
    {"/api/dns", R"({"dns_servers":[]})"},
    {"/api/access", R"({"host_access":"lan_only"})"},
    {"/api/file-sharing", R"({"enabled":false})"},
    {"/api/host-name", R"({"name":"Den"})"},
    {"/api/password-access", R"({"action":"clear"})"},
    {"/api/network", R"({"enabled":false,"address":null,"allowed_network":null})"},
    {"/api/home-network", R"({"interface":null})"},
};

// A cookie reaches every port of its host, so a page another account serves on this computer
// receives it; with the cookie alone, a plain process must be refused everywhere, reads
// included, and learn nothing of the token.
TEST(AdministrationAuthorization, EveryAuthenticatedRouteRefusesACookieWithoutItsToken) {
  AdministrationServer server({}, {.request_deadline = std::chrono::milliseconds(500)});
  const auto [cookie, csrf] = server.sign_in();
  const auto request = [&](const web_admin::Route& route, const std::string& token) {
    std::string path(route.path);
    if (const auto at = path.find("{identity}"); at != std::string::npos) path.replace(at, 10, std::string(43, 'A'));
    std::string text = std::string(route.method) + " " + path + " HTTP/1.1\r\nHost: " + server.host() +
                       "\r\nOrigin: http://" + server.host() + "\r\nCookie: " + cookie + "\r\n";
    if (!token.empty()) text += "X-Vantorel-Csrf: " + token + "\r\n";
    if (route.method == "POST") {
      const auto body = BODIES.contains(route.path) ? BODIES.at(route.path) : std::string("{}");
      text += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    } else {
      text += "\r\n";
    }
    return exchange(server.port(), text);
  };

  std::size_t authenticated = 0;
  for (const auto& route : web_admin::route_table()) {
    if (OPEN_ROUTES.contains({route.method, route.path})) continue;
    ++authenticated;
    const auto name = std::string(route.method) + " " + std::string(route.path);
    for (const auto& wrong : {std::string(), std::string(43, 'A'), csrf.substr(1)}) {
      const auto answer = request(route, wrong);
      EXPECT_EQ(answer.status(), 403u) << name << " with token \"" << wrong << "\"\n" << answer.raw;
      EXPECT_EQ(answer.raw.find(csrf), std::string::npos) << name << " hands out the token";
      EXPECT_FALSE(answer.header("Set-Cookie")) << name;
    }
  }
  EXPECT_EQ(authenticated, 21u) << "a new route decides here whether it needs the session";
  EXPECT_EQ(server.backend().starts() + server.backend().stops(), 0) << "a refused request changes nothing";

  // The same requests with the token pass the session check, so the refusals above were the
  // token's. Sign-out comes last: it ends the session.
  for (const bool sign_out : {false, true}) {
    for (const auto& route : web_admin::route_table()) {
      if (OPEN_ROUTES.contains({route.method, route.path}) || (route.path == "/api/logout") != sign_out) continue;
      const auto answer = request(route, csrf);
      EXPECT_NE(answer.status(), 401u) << route.method << " " << route.path << "\n" << answer.raw;
      EXPECT_NE(answer.status(), 403u) << route.method << " " << route.path << "\n" << answer.raw;
    }
  }
}

}  // namespace authorization

}  // namespace web_admin_server_test
