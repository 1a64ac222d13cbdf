#include "launcher/alert.hpp"

#include <cstdlib>

#include "launcher/process.hpp"

namespace vantorel_host::launcher {

std::vector<std::string> alert_arguments(std::string_view program, const std::string& message) {
  // --no-markup: the text is shown as it is, never read as Pango markup.
  return {std::string(program), "--error", "--title=Vantorel", "--no-markup", "--text", message};
}

namespace alert_detail {

// Whether a desktop can show a window.
bool has_display() {
  for (const char* variable : {"DISPLAY", "WAYLAND_DISPLAY"}) {
    const char* value = std::getenv(variable);
    if (value && *value) return true;
  }
  return false;
}

}  // namespace alert_detail

std::expected<void, Error> alert(const std::string& message, std::string_view program) {
  if (!alert_detail::has_display()) return {};
  auto finished = run_and_wait(alert_arguments(program, message));
  if (!finished) return std::unexpected(Error(finished.error().message()).context("cannot show the Vantorel error window"));
  if (!finished->success) {
    return std::unexpected(Error("the desktop did not show the Vantorel error window: " + finished->description));
  }
  return {};
}

std::expected<void, Error> open_browser(const std::string& address, std::string_view program) {
  auto finished = run_and_wait({std::string(program), address});
  if (!finished) return std::unexpected(Error(finished.error().message()).context("cannot open the default browser"));
  if (!finished->success) {
    return std::unexpected(Error("the default browser did not open Vantorel administration: " + finished->description));
  }
  return {};
}

}  // namespace vantorel_host::launcher
