/*
 * Gives fixed names for the wire error, whatever its value.
 */
#include "brastack/wire/error.hpp"

namespace brastack::wire {

std::string_view to_string(Error) {
  return "wire::Error";
}
std::string_view debug_string(Error) {
  return "Error";
}

}  // namespace brastack::wire
