#include "web_admin/handlers/qr.hpp"

#include <qrcodegen.hpp>

#include "platform/runtime/blocking.hpp"

namespace vantorel_host::web_admin::qr {

std::expected<std::string, Error> render_svg(std::string_view text) {
  const std::string owned(text);
  std::optional<qrcodegen::QrCode> code;
  try {
    code.emplace(qrcodegen::QrCode::encodeText(owned.c_str(), qrcodegen::QrCode::Ecc::MEDIUM));
  } catch (const qrcodegen::data_too_long&) {
    return std::unexpected(Error::TooLong);
  }
  const auto modules = static_cast<std::size_t>(code->getSize());
  const auto side_modules = modules + 2 * QUIET_MODULES;
  const auto scale = std::max<std::size_t>(1, (MINIMUM_PIXELS + side_modules - 1) / side_modules);
  const auto side = std::to_string(side_modules * scale);
  const auto step = std::to_string(scale);
  std::string svg = R"(<svg xmlns="http://www.w3.org/2000/svg" width=")" + side + R"(" height=")" + side +
                    R"(" viewBox="0 0 )" + side + " " + side + R"(" shape-rendering="crispEdges"><rect width=")" +
                    side + R"(" height=")" + side + R"(" fill="#fff"/><path fill="#000" d=")";
  for (std::size_t y = 0; y < modules; ++y) {
    for (std::size_t x = 0; x < modules; ++x) {
      if (!code->getModule(static_cast<int>(x), static_cast<int>(y))) continue;
      svg += "M" + std::to_string((x + QUIET_MODULES) * scale) + " " + std::to_string((y + QUIET_MODULES) * scale) +
             "h" + step + "v" + step + "h-" + step + "z";
    }
  }
  svg += R"("/></svg>)";
  return svg;
}

platform::runtime::Task<std::expected<std::string, Error>> svg(std::string text) {
  auto rendering = platform::runtime::spawn_blocking([text = std::move(text)] { return render_svg(text); });
  auto rendered = co_await std::move(rendering);
  if (!rendered) co_return std::unexpected(Error::Interrupted);
  co_return std::move(*rendered);
}

}  // namespace vantorel_host::web_admin::qr
