/*
 * Applies a gateway's answer to the client's current authorization, read once so that every check
 * and the cancellation concern the same one. An acceptance goes to the renewal code, while a
 * matching rejection cancels the authorization and returns an error.
 */
#include "service/inbound/client_answers.hpp"

#include <variant>

#include "service/home/client_renewal.hpp"

namespace mesh_vpn::service::inbound {

VpnResult<void> handle_client_answer(const ClientAnswers& answers, const std::string& sender,
                                     const control::home::HomeMessage& answer,
                                     const mesh::AuthenticatedEndpoint& endpoint) {
  const std::optional<home::ClientAuthorization> authorization = answers.authorization->current();
  if (const auto* accepted = std::get_if<control::home::HomeAcceptedMessage>(&answer)) {
    // An acceptance with no authorization held is an error, whereas a rejection in the same state
    // is ignored below.
    if (!authorization) return std::unexpected(VpnError::security(std::string(UNEXPECTED_ADMISSION_TEXT)));
    auto acknowledged =
        home::acknowledge_home_renewal(*answers.mesh, sender, endpoint, *authorization, *accepted, *answers.telemetry);
    if (!acknowledged) return std::unexpected(std::move(acknowledged.error()));
    // A false result means the acceptance answered another attempt and changed nothing, so the
    // counter stays as it is.
    if (*acknowledged && answers.sharing_visibility != nullptr) {
      answers.sharing_visibility->send_modify([](std::uint64_t& value) { ++value; });
    }
    return {};
  }
  const auto* rejected = std::get_if<control::home::HomeRejection>(&answer);
  // Only the pending renewal's rejection counts; any other is an answer to nothing current.
  if (rejected == nullptr || !authorization || !authorization->handle.matches_renewal_attempt(rejected->attempt_id)) {
    return {};
  }
  answers.mesh->acknowledge_admission_evidence(sender);
  // Reached only after the attempt id matched, so a late rejection of an earlier attempt cannot
  // cancel a live authorization.
  authorization->handle.cancel();
  return std::unexpected(VpnError::home_rejected(rejected->reason, rejected->message));
}

}  // namespace mesh_vpn::service::inbound
