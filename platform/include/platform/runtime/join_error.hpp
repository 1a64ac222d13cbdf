#pragma once
// Why a joined task produced no value.

#include <exception>
#include <string>

namespace platform::runtime {

struct JoinError {
  enum class Kind : unsigned char { Cancelled, Panicked };

  Kind kind = Kind::Cancelled;
  std::string message;           // what the task threw, for Panicked
  std::exception_ptr exception;  // the thrown object itself, for Panicked

  bool is_cancelled() const noexcept { return kind == Kind::Cancelled; }
  bool is_panic() const noexcept { return kind == Kind::Panicked; }

  static JoinError cancelled() { return JoinError{}; }
  // From inside a catch block.
  static JoinError panicked(std::exception_ptr thrown);
};

// "task was cancelled" or "task panicked: <message>".
std::string to_string(const JoinError& error);

}  // namespace platform::runtime
