#pragma once
// The setup link reaches the browser through a private page, never as an argument or a
// variable: any account on the computer reads those from /proc while the browser starts.
// The page, mode 0600 in the owner's runtime folder (else the state folder), sends the
// browser on to the link; the host removes it when the link is used, withdrawn or expires.

#include <expected>
#include <filesystem>
#include <string>

#include "host_error.hpp"

namespace vantorel_host::launcher {

// The page's text: it sends the browser on to `address` at once.
std::string setup_page_text(const std::string& address);

// Writes the page for `address` and returns its path.
std::expected<std::filesystem::path, Error> write_setup_page(const std::string& address);

// The "file://" address of a local file, its path percent-encoded.
std::string file_address(const std::filesystem::path& file);

}  // namespace vantorel_host::launcher
