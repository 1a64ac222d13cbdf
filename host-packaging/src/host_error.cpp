/*
 * Flattens an error chain into one line: "start" then "bind" gives "start: bind".
 */
#include "host_error.hpp"

namespace vantorel_host {

std::string Error::to_string() const {
  std::string text;
  for (const auto& part : chain_) {
    if (!text.empty()) text += ": ";
    text += part;
  }
  return text;
}

}  // namespace vantorel_host
