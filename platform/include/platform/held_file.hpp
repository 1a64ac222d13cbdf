#pragma once
// Temporary files that their writer holds under an exclusive lock (flock) from creation until
// publication, so that a start-up removing what a crash left behind never takes a file that a
// live writer is still filling.

#include <filesystem>
#include <functional>
#include <string_view>
#include <system_error>

namespace platform::held_file {

// Times a writer begins again under a new name when hold_created finds its file removed: a
// start-up took it as stale in the window of a few system calls before the lock.
inline constexpr int CREATE_ATTEMPTS = 4;

// Locks a file the caller has just created exclusively, for as long as the descriptor stays
// open. std::errc::resource_unavailable_try_again: a start-up removed the file between its
// creation and the lock, so the caller begins again under a new name.
std::error_code hold_created(int fd);

// Removes each entry of the directory whose name `is_temporary` accepts, when it is a regular
// file that no writer holds and its name still leads to the file examined. Best effort.
void remove_unheld(const std::filesystem::path& directory, const std::function<bool(std::string_view)>& is_temporary);

}  // namespace platform::held_file
