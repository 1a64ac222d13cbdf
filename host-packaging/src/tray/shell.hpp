#pragma once
// The status-bar shell the tray shows its item in. The headless shell shows nothing and
// takes menu clicks from a hook (tests, or a later shell); a desktop shell builds a real
// indicator where a display and a session bus exist.

#include <expected>
#include <functional>
#include <memory>
#include <string_view>

#include "host_error.hpp"
#include "tray/updates.hpp"

namespace vantorel_host::tray {

inline constexpr std::string_view TOOLTIP = "Vantorel Home Host";

struct MenuItem {
  std::string_view identifier;
  std::string_view text;
};
inline constexpr MenuItem MENU[] = {{"open", "Open Vantorel"}, {"stop", "Stop VPN"}, {"quit", "Quit Vantorel"}};

class Shell {
 public:
  virtual ~Shell() = default;
  // Builds the status item with its three entries, all enabled; each click is sent through
  // `clicks` as Update::Menu.
  virtual std::expected<void, Error> build(UpdateProxy clicks) = 0;
  // Enables or disables the three entries, in menu order.
  virtual void enable(bool enabled) = 0;
  // Removes the item.
  virtual void remove() = 0;
};

// Shows nothing; `on_built` receives the click proxy (the test hook).
std::unique_ptr<Shell> headless_shell(std::function<void(UpdateProxy)> on_built = {});
// A GTK3 status item through Ayatana AppIndicator, when the build has them.
std::expected<std::unique_ptr<Shell>, Error> desktop_shell();
// The desktop shell where a display and a session bus exist, the headless one otherwise.
std::unique_ptr<Shell> chosen_shell();

}  // namespace vantorel_host::tray
