/*
 * Turns the engine's view of one transfer into the record the owner sees, as a plain function of
 * its arguments with no shared state. sharing_transfer copies the descriptive fields, then picks
 * one status and detail pair: a forced detail wins first, the phase decides next, and for failed
 * or otherwise ended phases a helper translates the engine's reason code.
 */
#include "sharing/status.hpp"

#include "korvane_client_lib/file_transfer/names.hpp"

namespace mesh_vpn::sharing::status {

namespace status_detail {

struct Shown {
  std::uint8_t status;
  std::uint8_t detail;
};

// A failed transfer (state 2) by the engine's end reason.
Shown failed(std::uint8_t reason, bool incoming) {
  // Reasons 0 and 1 mirror each other by direction: reason 0 gives detail 6 for an outgoing
  // transfer and 7 for an incoming one, reason 1 the reverse.
  switch (reason) {
    case 0:
      return {7, static_cast<std::uint8_t>(incoming ? 7 : 6)};
    case 1:
      return {7, static_cast<std::uint8_t>(incoming ? 6 : 7)};
    case 2:
      return {8, 8};
    case 3:
      return {7, 9};
    case 4:
      return {8, 10};
    case 5:
      return {8, 14};
    case 6:
      return {8, 13};
    case 7:
      return {8, 12};
    case 8:
      return {8, 15};
    default:
      return {STATUS_ENDED, NO_DETAIL};
  }
}

// A refused or otherwise ended transfer (states 1 and 8).
Shown ended(std::uint8_t reason) {
  if (reason == 0) return {6, 0};
  // Reasons 1 to 4 are their own detail; 5 and anything above 6 fall through to detail 5.
  if (reason <= 4) return {STATUS_ENDED, reason};
  if (reason == 6) return {STATUS_ENDED, 11};
  return {STATUS_ENDED, 5};
}

}  // namespace status_detail

SharingTransfer sharing_transfer(const TransferView& view, std::optional<std::string> member_name,
                                 std::uint8_t override_detail, std::optional<std::filesystem::path> saved_path) {
  SharingTransfer transfer{
      .peer = view.peer,
      .name = view.incoming ? korvane_client_lib::file_transfer::names::sanitize_received_name(view.name) : view.name,
      .member_name = std::move(member_name),
      .media_type = view.media_type,
      .saved_path = std::move(saved_path),
      .id = view.id,
      .size = view.size,
      .bytes = view.bytes,
      .rate = view.rate,
      .incoming = view.incoming,
  };
  const auto state = static_cast<std::uint8_t>(view.phase);
  status_detail::Shown shown{STATUS_ENDED, NO_DETAIL};
  // State 0 is left out so a completed transfer keeps status 5 even when an override is passed.
  if (override_detail != NO_DETAIL && state != 0) {
    shown = {STATUS_ENDED, override_detail};
  } else if (state >= 3 && state <= 7) {
    shown = {static_cast<std::uint8_t>(state - 3), NO_DETAIL};
  } else if (state == 0) {
    shown = {5, NO_DETAIL};
  } else if (state == 2) {
    shown = status_detail::failed(view.reason, view.incoming);
  } else {
    shown = status_detail::ended(view.reason);
  }
  transfer.status = shown.status;
  transfer.detail = shown.detail;
  return transfer;
}

}  // namespace mesh_vpn::sharing::status
