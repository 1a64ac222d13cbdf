#pragma once
// How the host shows an error to the user, and opens the page in the default browser: a
// desktop dialog and the desktop's opener, each run by its argument vector, so a message
// or address is never part of a command line a shell reads.

#include <expected>
#include <string>
#include <vector>

#include "host_error.hpp"

namespace vantorel_host::launcher {

inline constexpr std::string_view ALERT_PROGRAM = "/usr/bin/zenity";
inline constexpr std::string_view BROWSER_OPENER = "/usr/bin/xdg-open";

// The dialog's argument vector for `message`; the message is one argument of its own.
std::vector<std::string> alert_arguments(std::string_view program, const std::string& message);

// A critical dialog titled "Vantorel" with the message; returns once it was dismissed.
// Without a display no dialog program starts: the caller's terminal line and log event
// already carry the message.
std::expected<void, Error> alert(const std::string& message, std::string_view program = ALERT_PROGRAM);

// Opens `address` in the default browser and waits for the opener.
std::expected<void, Error> open_browser(const std::string& address, std::string_view program = BROWSER_OPENER);

}  // namespace vantorel_host::launcher
