#pragma once
// Runs another program by its argument vector, never through a shell, and waits for it.
// The child starts with no signal held, whatever the host holds for its control loop.

#include <expected>
#include <string>
#include <system_error>
#include <vector>

namespace vantorel_host::launcher {

struct Exit {
  bool success = false;
  std::string description;  // "exit status 1", "terminated by signal 9"
};

enum class Output { Inherited, Discarded };

// `arguments[0]` is the program path. Standard input is always empty.
std::expected<Exit, std::error_code> run_and_wait(const std::vector<std::string>& arguments,
                                                  Output output = Output::Inherited);

}  // namespace vantorel_host::launcher
