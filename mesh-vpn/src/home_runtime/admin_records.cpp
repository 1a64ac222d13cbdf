/*
 * Turns the refusals of device pairing and of password changes into a stable machine code, an
 * owner-facing sentence and a quoted JSON form of that code, and serializes one device row as a
 * JSON object. Each refusal's JSON form is built from its code, so the two cannot drift apart. The
 * functions keep no state.
 */
#include "home_runtime/admin_records.hpp"

#include <nlohmann/json.hpp>

namespace mesh_vpn::home_runtime {

namespace admin_records_detail {

// Adds the quotes without escaping anything, so the text must not hold quotes, backslashes or
// control characters. The codes in this file use just lowercase letters and underscores;
// host_stopped becomes 14 characters, quotes included.
std::string quoted(std::string_view code) { return "\"" + std::string(code) + "\""; }

}  // namespace admin_records_detail

// The returned view points at a string literal, so it stays valid for the life of the program.
std::string_view code(HomePairingError error) {
  switch (error) {
    case HomePairingError::HostStopped: return "host_stopped";
    case HomePairingError::AccountNotLinked: return "account_not_linked";
    case HomePairingError::Busy: return "busy";
    case HomePairingError::Changed: return "changed";
    case HomePairingError::UnknownDevice: return "unknown_device";
    case HomePairingError::Internal: return "internal";
    case HomePairingError::PairingUnavailable: return "pairing_unavailable";
  }
  // Reached when the value matches no enumerator, for example 7 cast to the enum, whose values run
  // from 0 to 6.
  return "internal";
}

std::string_view to_string(HomePairingError error) {
  switch (error) {
    case HomePairingError::HostStopped: return "Start the Home host before adding a device.";
    case HomePairingError::AccountNotLinked: return "Link this host to your Vantorel account before adding a device.";
    case HomePairingError::Busy: return "Another device pairing is already in progress.";
    case HomePairingError::Changed: return "The pairing changed. Check and compare the current code.";
    case HomePairingError::UnknownDevice: return "The device is not registered on this host.";
    case HomePairingError::Internal: return "The Home host could not complete the request.";
    case HomePairingError::PairingUnavailable: return "Vantorel could not prepare device pairing. Try again shortly.";
  }
  return "The Home host could not complete the request.";
}

std::string to_json(HomePairingError error) { return admin_records_detail::quoted(code(error)); }

namespace password_access {

std::string_view code(HomePasswordAccessError error) {
  switch (error) {
    case HomePasswordAccessError::InvalidPassword: return "invalid_password";
    case HomePasswordAccessError::Storage: return "storage";
    case HomePasswordAccessError::Internal: return "internal";
  }
  return "internal";
}

std::string_view to_string(HomePasswordAccessError error) {
  switch (error) {
    case HomePasswordAccessError::InvalidPassword:
      return "Use an access password of at least 12 characters, at most 256 bytes, without control characters.";
    case HomePasswordAccessError::Storage:
      return "The access password could not be saved. Check the host storage and try again.";
    case HomePasswordAccessError::Internal: return "The Home host could not complete the request.";
  }
  return "The Home host could not complete the request.";
}

std::string to_json(HomePasswordAccessError error) { return admin_records_detail::quoted(code(error)); }

}  // namespace password_access

std::string to_json(const HostDevice& device) {
  // The ordered variant writes keys in insertion order; plain nlohmann::json would sort them and
  // put confirmed first. The indent of -1 passed to dump keeps the row on one line.
  nlohmann::ordered_json row;
  row["identity"] = device.identity;
  row["display_name"] = device.display_name;
  row["confirmed"] = device.confirmed;
  row["connected"] = device.connected;
  // Registry texts are valid UTF-8; replacing keeps a damaged one from throwing.
  return row.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace mesh_vpn::home_runtime
