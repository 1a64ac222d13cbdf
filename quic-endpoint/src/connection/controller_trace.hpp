#pragma once
// Links a connection to the BBRv3 controller serving it in the logs. The controller's own
// DEBUG events name only its instance id; this record logs "BBRv3 controller connection"
// with the connection's stable id and remote address whenever the instance or the address
// changes (a new path builds a new controller).
//
// It exists only when those diagnostics were on when the connection was created and its
// controller paces by rate; otherwise there is no record and it costs nothing.

#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>

#include "veltra_proto/congestion/controller.hpp"
#include "veltra_proto/token/socket_address.hpp"

namespace veltra::connection {

// The target the controller's own model events use.
inline constexpr std::string_view CONTROLLER_TRACE_TARGET = "veltra_proto::congestion::bbr3::model";

// Stable for the controller object's life and equal to the id its own events carry.
std::uint64_t controller_instance_id(const veltra_proto::congestion::Controller& controller);

class ControllerTrace {
 public:
  // A trace for a connection whose current path has this controller, or none.
  static std::optional<ControllerTrace> for_controller(const veltra_proto::congestion::Controller& controller);

  // On the driver's first poll: from now on changes are reported, starting with this one.
  void activate(std::uint64_t stable_connection_id, const veltra_proto::congestion::Controller& controller,
                const veltra_proto::SocketAddress& remote);
  bool active() const { return stable_connection_id_.has_value(); }

  // Logs the pair when it differs from the one logged last; nothing before activation.
  void update(const veltra_proto::congestion::Controller& controller, const veltra_proto::SocketAddress& remote);

 private:
  ControllerTrace() = default;

  std::optional<std::uint64_t> stable_connection_id_;
  std::optional<std::pair<std::uint64_t, veltra_proto::SocketAddress>> last_reported_;
};

}  // namespace veltra::connection
