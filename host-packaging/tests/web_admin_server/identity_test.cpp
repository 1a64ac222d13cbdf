#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <qrcodegen.hpp>

#include "server_fixture.hpp"
#include "web_admin/handlers/qr.hpp"

namespace web_admin_server_test {

namespace host_identity {

// The dark modules an SVG of the renderer draws, read back from its squares, with the image
// size and the module size; the quiet zone and the colours are checked on the way.
struct ReadBack {
  std::size_t pixels = 0;
  std::size_t scale = 0;
  std::vector<std::vector<bool>> modules;
};

ReadBack read_back(const std::string& svg, std::size_t modules) {
  ReadBack out;
  std::smatch size;
  EXPECT_TRUE(std::regex_search(svg, size, std::regex(R"re(^<svg [^>]*width="(\d+)" height="(\d+)")re")));
  out.pixels = std::stoul(size[1]);
  EXPECT_EQ(size[1], size[2]);
  EXPECT_NE(svg.find(R"(fill="#fff")"), std::string::npos);
  EXPECT_NE(svg.find(R"(fill="#000")"), std::string::npos);
  out.scale = out.pixels / (modules + 8);
  EXPECT_EQ(out.pixels, out.scale * (modules + 8));
  out.modules.assign(modules, std::vector<bool>(modules, false));
  const std::regex square(R"re(M(\d+) (\d+)h(\d+)v(\d+)h-(\d+)z)re");
  for (auto it = std::sregex_iterator(svg.begin(), svg.end(), square); it != std::sregex_iterator(); ++it) {
    const auto x = std::stoul((*it)[1]);
    const auto y = std::stoul((*it)[2]);
    EXPECT_EQ(std::stoul((*it)[3]), out.scale);
    const auto column = x / out.scale;
    const auto row = y / out.scale;
    // Four light modules on every side.
    EXPECT_TRUE(column >= 4 && row >= 4 && column < modules + 4 && row < modules + 4) << x << " " << y;
    if (column >= 4 && row >= 4 && column < modules + 4 && row < modules + 4) out.modules[row - 4][column - 4] = true;
  }
  return out;
}

void expect_qr_of(const std::string& svg, const std::string& text) {
  const auto expected = qrcodegen::QrCode::encodeText(text.c_str(), qrcodegen::QrCode::Ecc::MEDIUM);
  const auto size = static_cast<std::size_t>(expected.getSize());
  const auto drawn = read_back(svg, size);
  EXPECT_GE(drawn.pixels, 320u);
  EXPECT_LT(drawn.pixels - 320, size + 8) << "the smallest module size that reaches 320 pixels";
  for (std::size_t y = 0; y < size; ++y) {
    for (std::size_t x = 0; x < size; ++x) {
      ASSERT_EQ(drawn.modules[y][x], expected.getModule(static_cast<int>(x), static_cast<int>(y))) << x << "," << y;
    }
  }
}

TEST(QrSvg, DrawsTheCodeOrRefusesTooLongText) {
  for (const auto& text : {std::string("A"), std::string(43, 'x'), std::string(600, 'q')}) {
    const auto svg = vantorel_host::web_admin::qr::render_svg(text);
    ASSERT_TRUE(svg) << text.size();
    expect_qr_of(*svg, text);
  }
  EXPECT_EQ(vantorel_host::web_admin::qr::render_svg(std::string(4000, 'x')).error(),
            vantorel_host::web_admin::qr::Error::TooLong);
}

TEST(HostIdentity, AnswersTheIdentityWithItsQrCode) {
  AdministrationServer server;
  const auto request = [&](const std::string& cookie, const std::string& csrf, std::string_view path = "/api/identity") {
    return exchange(server.port(), "GET " + std::string(path) + " HTTP/1.1\r\nHost: " + server.host() +
                                       (cookie.empty() ? "" : "\r\nCookie: " + cookie) +
                                       (csrf.empty() ? "" : "\r\nX-Vantorel-Csrf: " + csrf) + "\r\n\r\n");
  };
  const auto refused = request("", "");
  EXPECT_EQ(refused.status(), 401u);
  EXPECT_TRUE(refused.body().empty());

  const auto [cookie, csrf] = server.sign_in();
  const auto answer = request(cookie, csrf);
  ASSERT_EQ(answer.status(), 200u) << answer.raw;
  const auto body = nlohmann::ordered_json::parse(answer.body());
  ASSERT_EQ(body.size(), 2u);
  EXPECT_EQ(body.begin().key(), "identity");
  const auto status = nlohmann::json::parse(request(cookie, csrf, "/api/status").body());
  EXPECT_EQ(body["identity"], status["identity"]);
  expect_qr_of(body["qr_svg"].get<std::string>(), body["identity"].get<std::string>());
  EXPECT_EQ(request(cookie, csrf).body(), answer.body());
}

}  // namespace host_identity

}  // namespace web_admin_server_test
