/*
 * Stores sockets in slots addressed by index, so a handle stays good while other sockets come and
 * go. Removal empties a slot without shifting the rest, and add fills the lowest empty slot before
 * growing the storage. A handle must therefore be dropped after remove, since its index may later
 * name a different socket.
 */
#include "brastack/iface/socket_set.hpp"

#include <algorithm>

#include "brastack/usage.hpp"
#include "platform/log.hpp"

namespace brastack::iface {

namespace socket_set_detail {
constexpr std::string_view LOG_TARGET = "brastack::iface::socket_set";
}  // namespace socket_set_detail

SocketHandle SocketSet::add(AnySocket socket) {
  std::size_t index = 0;
  while (index < slots_.size() && slots_[index]) ++index;
  if (index == slots_.size()) slots_.emplace_back();
  const SocketHandle handle{index};
  VLOG_TRACE(socket_set_detail::LOG_TARGET, "[" + handle.to_string() + "]: adding");
  slots_[index].emplace(SocketStorage{std::move(socket), Meta(index)});
  return handle;
}

AnySocket SocketSet::remove(SocketHandle handle) {
  // The range test has to precede the indexing below, and the code relies on usage_error not
  // returning.
  if (handle.index >= slots_.size()) usage_error("handle does not refer to a valid socket");
  VLOG_TRACE(socket_set_detail::LOG_TARGET, "[" + handle.to_string() + "]: removing");
  auto& entry = slots_[handle.index];
  if (!entry) usage_error("handle does not refer to a valid socket");
  AnySocket socket = std::move(entry->socket);
  entry.reset();
  return socket;
}

SocketStorage& SocketSet::slot(SocketHandle handle) {
  if (handle.index >= slots_.size() || !slots_[handle.index])
    usage_error("handle does not refer to a valid socket");
  return *slots_[handle.index];
}

// Counts occupied slots, not slots_.size(): three adds and one remove give 2, with three slots
// still allocated.
std::size_t SocketSet::len() const noexcept {
  return static_cast<std::size_t>(
      std::count_if(slots_.begin(), slots_.end(), [](const auto& e) { return e.has_value(); }));
}

}  // namespace brastack::iface
