/*
 * Routes what the inbound pump hands over to the code that answers it, using one set of parts
 * fixed at construction. A missing part decides the outcome: without a pairing host, a pairing
 * transport or a packet device the call ends quietly, while a presence probe without an admission
 * gets an error. Packet batches are split by their lease: no lease means client delivery, a Home
 * lease Home delivery, and any other lease classic delivery.
 */
#include "service/attached/handlers.hpp"

#include "home_runtime/pairing_transport.hpp"
#include "service/classic/delivery.hpp"
#include "service/inbound/home_delivery.hpp"

namespace mesh_vpn::service::attached {

namespace rt = platform::runtime;

// The body must read `parts_`, since `parts` has already been moved from. Presence answers exist
// exactly when there is an admission, so a null `presence_` later stands for "no admission".
ServiceHandlers::ServiceHandlers(ServiceHandlerParts parts) : parts_(std::move(parts)) {
  if (parts_.admission) presence_ = std::make_unique<home::HomePresence>(parts_.admission);
}

rt::Task<void> ServiceHandlers::pairing_task(std::string sender, std::vector<std::uint8_t> frame,
                                             mesh::AuthenticatedEndpoint endpoint) {
  if (!parts_.pairing || !parts_.pairing_transport) co_return;
  auto answering =
      home_runtime::answer_pairing_request(parts_.pairing, parts_.pairing_transport, std::move(sender),
                                           home_runtime::session_descriptor(endpoint), std::move(frame));
  co_await std::move(answering);
}

// `item` and `packets` are references held across a suspension, so the caller must keep both alive
// until this task has finished. The delivery descriptions below live in this coroutine's frame,
// which is why each delivery is awaited here and not started on its own.
rt::Task<void> ServiceHandlers::deliver_batch(const mesh::ReceivedPayload& item,
                                              const protocol::PacketViews& packets,
                                              admission::ClientLeaseHandle lease) {
  // The pump hands batches on only while a packet device exists.
  if (!parts_.device) co_return;
  if (!lease) {
    const inbound::ClientHomeDelivery delivery{.authorization = parts_.client_authorization,
                                               .endpoints = parts_.pool,
                                               .sink = parts_.device,
                                               .telemetry = parts_.telemetry,
                                               .mtu = parts_.mtu};
    auto delivering = inbound::deliver_client_home_batch(delivery, item, packets);
    co_await std::move(delivering);
    co_return;
  }
  // The kind of lease is read before the lease is moved into the delivery; after the move the
  // handle must not be used again.
  if (lease->is_home()) {
    const inbound::HomeDelivery delivery{.admission = parts_.admission,
                                         .endpoints = parts_.pool,
                                         .sink = parts_.device,
                                         .telemetry = parts_.telemetry,
                                         .mtu = parts_.mtu};
    auto delivering = inbound::deliver_home_batch(delivery, item, packets, std::move(lease));
    co_await std::move(delivering);
    co_return;
  }
  const classic::ClassicDelivery delivery{
      .admission = parts_.admission, .sink = parts_.device, .telemetry = parts_.telemetry, .mtu = parts_.mtu};
  auto delivering = classic::deliver_batch(delivery, packets, std::move(lease));
  co_await std::move(delivering);
}

rt::Task<VpnResult<void>> ServiceHandlers::presence_probe(std::string sender,
                                                          control::home::HomePresenceProbe probe,
                                                          mesh::AuthenticatedEndpoint) {
  // A missing admission is reported to the caller as a state error, unlike the pairing and packet
  // paths, which return without a result.
  if (!presence_) co_return std::unexpected(VpnError::state(std::string(inbound::NO_ADMISSION_TEXT)));
  auto probing = home::process_home_presence(*presence_, std::move(sender), std::move(probe));
  co_return co_await std::move(probing);
}

rt::Task<VpnResult<void>> ServiceHandlers::client_answer(std::string sender,
                                                         control::home::HomeMessage answer,
                                                         mesh::AuthenticatedEndpoint endpoint) {
  // The visibility pointer refers into `parts_`, so it is valid only while these handlers live; it
  // is null when no sender was wired, as on a gateway. The answer is handled synchronously,
  // without a suspension, so borrowing the parameters is enough.
  const inbound::ClientAnswers answers{
      .mesh = parts_.client_mesh,
      .authorization = parts_.client_authorization,
      .telemetry = parts_.telemetry,
      .sharing_visibility = parts_.sharing_visibility ? &*parts_.sharing_visibility : nullptr,
  };
  co_return inbound::handle_client_answer(answers, sender, answer, endpoint);
}

}  // namespace mesh_vpn::service::attached
