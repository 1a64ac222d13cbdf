#pragma once
// The tray: the main thread's event loop with the status item, and the worker thread
// "vantorel-tray-host" that does all host work. Clicks become actions for the worker, one at
// a time; failed actions are shown in an alert; the tray ends when the worker has ended.

#include <expected>
#include <filesystem>
#include <functional>
#include <string>

#include "host_error.hpp"
#include "platform/runtime/cancellation.hpp"
#include "platform/runtime/mpsc.hpp"
#include "tray/shell.hpp"
#include "tray/updates.hpp"

namespace vantorel_host::tray {

inline constexpr std::string_view WORKER_THREAD_NAME = "vantorel-tray-host";

using WorkerBody = std::function<std::expected<void, Error>(platform::runtime::mpsc::Receiver<Action> actions,
                                                             platform::runtime::CancellationToken token,
                                                             UpdateProxy updates)>;
// Shows an error to the user and returns once it was dismissed.
using Alert = std::function<std::expected<void, Error>(const std::string& message)>;

// Runs the event loop on the calling thread and the worker body on a new thread; returns the
// worker's result, or the shell's error, once the worker has ended.
std::expected<void, Error> run(WorkerBody body, Shell& shell, const Alert& alert);

}  // namespace vantorel_host::tray
