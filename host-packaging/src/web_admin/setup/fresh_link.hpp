#pragma once
// The command that prints a fresh first-run setup link on this machine, which the setup view
// shows when a link has expired or comes from an earlier run. A host built from a source
// checkout runs from that checkout's build tree, where `make run` builds it, starts it and
// prints the link; an installed host has a command of its own.

#include <filesystem>
#include <string>
#include <string_view>

namespace vantorel_host::web_admin::setup {

inline constexpr std::string_view CHECKOUT_COMMAND = "make run";
inline constexpr std::string_view INSTALLED_COMMAND = "vantorel-host run";

// CHECKOUT_COMMAND when `executable` lies in a CMake build tree whose source folder is a
// checkout of this project (it holds the Makefile that has `make run`), else INSTALLED_COMMAND.
std::string fresh_link_command(const std::filesystem::path& executable);
// The same for this process's executable, worked out once.
const std::string& fresh_link_command();

}  // namespace vantorel_host::web_admin::setup
