/*
 * Logs which controller serves a connection: for_controller decides whether a trace exists,
 * activate supplies the connection's id, and update then logs each change of controller or remote
 * address.
 */
#include "controller_trace.hpp"

#include <string>

#include "platform/log.hpp"
#include "veltra_proto/congestion/bbr3.hpp"

namespace veltra::connection {

std::uint64_t controller_instance_id(const veltra_proto::congestion::Controller& controller) {
  if (const auto* bbr = dynamic_cast<const veltra_proto::congestion::Bbr3*>(&controller)) return bbr->instance_id();
  // An address is unique only while its object lives: a later controller built at the same address
  // would count as the same instance.
  return reinterpret_cast<std::uintptr_t>(&controller);
}

std::optional<ControllerTrace> ControllerTrace::for_controller(const veltra_proto::congestion::Controller& controller) {
  if (!platform::log::enabled(CONTROLLER_TRACE_TARGET, platform::log::Level::Debug)) return std::nullopt;
  if (!controller.pacing_decision().is_rate()) return std::nullopt;
  return ControllerTrace();
}

void ControllerTrace::activate(std::uint64_t stable_connection_id,
                               const veltra_proto::congestion::Controller& controller,
                               const veltra_proto::SocketAddress& remote) {
  // The first id stays; later calls do nothing. It must be set before update, which returns early
  // without one.
  if (stable_connection_id_) return;
  stable_connection_id_ = stable_connection_id;
  update(controller, remote);
}

void ControllerTrace::update(const veltra_proto::congestion::Controller& controller,
                             const veltra_proto::SocketAddress& remote) {
  if (!stable_connection_id_) return;
  const std::uint64_t instance = controller_instance_id(controller);
  // Only the last pair is kept: moving from address A to B and back to A logs three times.
  if (last_reported_ && last_reported_->first == instance && last_reported_->second == remote) return;
  last_reported_.emplace(instance, remote);
  const std::string remote_text = veltra_proto::to_string(remote);
  VLOG_DEBUG(CONTROLLER_TRACE_TARGET, "BBRv3 controller connection", {"stable_connection_id", *stable_connection_id_},
             {"controller_instance_id", instance}, {"remote", remote_text});
}

}  // namespace veltra::connection
