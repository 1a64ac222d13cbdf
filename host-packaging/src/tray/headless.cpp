#include "tray/shell.hpp"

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

}  // namespace vantorel_host::tray
