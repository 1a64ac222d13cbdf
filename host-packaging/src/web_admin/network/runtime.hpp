#pragma once
// The LAN administration's live state as the request checks read it: which peers may use the
// administration and which Host values name it. Only 127.0.0.1 counts as local; a LAN peer
// only while LAN administration is active and the peer lies in its allowed network.

#include <cstdint>
#include <mutex>
#include <optional>
#include <string_view>

#include "platform/net/ip.hpp"

namespace vantorel_host::web_admin::network {

struct LanAdministration {
  platform::net::IpAddr address;     // this computer's address the LAN listener binds
  platform::net::IpNet allowed;      // the private subnet whose clients are served
};

class Runtime {
 public:
  explicit Runtime(std::uint16_t port) : port_(port) {}

  std::uint16_t port() const { return port_; }
  bool permits(const platform::net::IpAddr& peer) const;
  // "127.0.0.1:<port>" or "localhost:<port>", or the LAN address with the port while active.
  bool valid_host(std::string_view host) const;

  std::optional<LanAdministration> lan() const;
  void publish(std::optional<LanAdministration> lan);

 private:
  std::uint16_t port_;
  mutable std::mutex lock_;
  std::optional<LanAdministration> lan_;
};

}  // namespace vantorel_host::web_admin::network
