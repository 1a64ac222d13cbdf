#include "tray/shell.hpp"

#include <cstdlib>

namespace vantorel_host::tray {

namespace headless_detail {

class HeadlessShell final : public Shell {
 public:
  explicit HeadlessShell(std::function<void(UpdateProxy)> on_built) : on_built_(std::move(on_built)) {}
  std::expected<void, Error> build(UpdateProxy clicks) override {
    if (on_built_) on_built_(std::move(clicks));
    return {};
  }
  void enable(bool) override {}
  void remove() override {}

 private:
  std::function<void(UpdateProxy)> on_built_;
};

}  // namespace headless_detail

std::unique_ptr<Shell> headless_shell(std::function<void(UpdateProxy)> on_built) {
  return std::make_unique<headless_detail::HeadlessShell>(std::move(on_built));
}

std::unique_ptr<Shell> chosen_shell() {
  const auto set = [](const char* name) {
    const char* value = std::getenv(name);
    return value && *value;
  };
  if ((set("DISPLAY") || set("WAYLAND_DISPLAY")) && set("DBUS_SESSION_BUS_ADDRESS")) {
    if (auto desktop = desktop_shell()) return std::move(*desktop);
  }
  return headless_shell();
}

}  // namespace vantorel_host::tray
