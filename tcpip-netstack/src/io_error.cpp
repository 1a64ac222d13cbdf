/*
 * Gives each error kind a fixed text; the return after the switch catches a value outside the
 * enumerators, such as one made by a cast, and treats it as Other.
 */
#include "netstack_brastack/io_error.hpp"

namespace netstack_brastack {

std::string_view to_string(IoErrorKind kind) {
  switch (kind) {
    case IoErrorKind::InvalidInput: return "invalid input parameter";
    case IoErrorKind::InvalidData: return "invalid data";
    case IoErrorKind::BrokenPipe: return "broken pipe";
    case IoErrorKind::WouldBlock: return "operation would block";
    case IoErrorKind::AddrNotAvailable: return "address not available";
    case IoErrorKind::ConnectionReset: return "connection reset";
    case IoErrorKind::Other: return "other error";
  }
  return "other error";
}

}  // namespace netstack_brastack
