#pragma once
// The sockets an interface serves, named by the index of their slot. A freed slot is
// reused for the next socket, which gets the same handle.

#include <cstddef>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "brastack/iface/socket_meta.hpp"
#include "brastack/socket/icmp.hpp"
#include "brastack/socket/tcp.hpp"
#include "brastack/socket/udp.hpp"

namespace brastack::iface {

using AnySocket = std::variant<socket::tcp::Socket, socket::udp::Socket, socket::icmp::Socket>;

struct SocketHandle {
  std::size_t index = 0;
  friend bool operator==(const SocketHandle&, const SocketHandle&) noexcept = default;
  std::string to_string() const { return std::to_string(index); }
};

struct SocketHandleHash {
  std::size_t operator()(const SocketHandle& handle) const noexcept {
    return std::hash<std::size_t>{}(handle.index);
  }
};

struct SocketStorage {
  AnySocket socket;
  Meta meta;
};

class SocketSet {
 public:
  SocketHandle add(AnySocket socket);
  // A handle beyond the set or of an empty slot is a usage error.
  AnySocket remove(SocketHandle handle);

  // A handle of an empty slot or of another socket kind is a usage error. The interface
  // asks the socket again when it next polls (the caller may change it).
  template <class S>
  S& get(SocketHandle handle) {
    SocketStorage& storage = slot(handle);
    storage.meta.forget_poll_at();
    return socket_of<S>(storage);
  }
  // The same without that: a caller that changes what the socket sends or when (data in
  // or out, a close, an abort, an expiry) says so with changed().
  template <class S>
  S& get_unchanged(SocketHandle handle) {
    return socket_of<S>(slot(handle));
  }
  void changed(SocketHandle handle) { slot(handle).meta.forget_poll_at(); }

  // Occupied slots in slot order.
  template <class F>
  void for_each(F&& f) {
    for (auto& entry : slots_) {
      if (entry) f(*entry);
    }
  }
  // Occupied slots with their handles, in slot order.
  template <class F>
  void for_each_with_handle(F&& f) {
    for (std::size_t index = 0; index < slots_.size(); ++index) {
      if (slots_[index]) f(SocketHandle{index}, *slots_[index]);
    }
  }
  // Occupied slots with their handles, in slot order from the slot at `start` round to
  // the one before it.
  template <class F>
  void for_each_with_handle_from(std::size_t start, F&& f) {
    const std::size_t count = slots_.size();
    if (start >= count) start = 0;
    for (std::size_t step = 0; step < count; ++step) {
      const std::size_t index = start + step < count ? start + step : start + step - count;
      if (slots_[index]) f(SocketHandle{index}, *slots_[index]);
    }
  }
  // The slot of a handle; a handle beyond the set or of an empty slot is a usage error.
  SocketStorage& storage(SocketHandle handle) { return slot(handle); }
  std::size_t len() const noexcept;

 private:
  template <class S>
  static S& socket_of(SocketStorage& storage) {
    S* socket = std::get_if<S>(&storage.socket);
    if (socket == nullptr) usage_error("handle refers to a socket of a wrong type");
    return *socket;
  }
  SocketStorage& slot(SocketHandle handle);
  std::vector<std::optional<SocketStorage>> slots_;
};

}  // namespace brastack::iface
