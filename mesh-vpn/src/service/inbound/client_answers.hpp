#pragma once
// What a client does with its gateway's Home answers that the inbound pump hands it: an
// acceptance acknowledges the pending renewal, a rejection of the pending renewal ends the
// service. An error ends the pump.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "mesh/payloads.hpp"
#include "mesh_vpn/control/home.hpp"
#include "platform/runtime/watch.hpp"
#include "service/home/client_authorization.hpp"
#include "service/home/client_mesh.hpp"
#include "telemetry/telemetry.hpp"

namespace mesh_vpn::service::inbound {

inline constexpr std::string_view UNEXPECTED_ADMISSION_TEXT = "Unexpected Home admission";

// The client's current Home authorization, as the service's policies hold it.
class ClientAuthorizationSource {
 public:
  virtual ~ClientAuthorizationSource() = default;
  virtual std::optional<home::ClientAuthorization> current() const = 0;
};

struct ClientAnswers {
  std::shared_ptr<home::ClientMesh> mesh;
  std::shared_ptr<const ClientAuthorizationSource> authorization;
  std::shared_ptr<telemetry::Telemetry> telemetry;
  // Raised by one when an acceptance changed what the client holds, so the sharing link
  // looks again; may be null.
  platform::runtime::watch::Sender<std::uint64_t>* sharing_visibility = nullptr;
};

// `answer` is an acceptance or a rejection from the configured gateway.
VpnResult<void> handle_client_answer(const ClientAnswers& answers, const std::string& sender,
                                     const control::home::HomeMessage& answer, const mesh::AuthenticatedEndpoint& endpoint);

}  // namespace mesh_vpn::service::inbound
