#pragma once
// The machine's network interfaces as the inventory reads them, behind one interface so
// that tests can hand in lists of their own.

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "mesh_vpn/home_setup/error.hpp"
#include "platform/net/ip.hpp"

namespace mesh_vpn::home_setup {

using HardwareAddress = std::array<std::uint8_t, 6>;

enum class InterfaceType : std::uint8_t { Ethernet, Wireless, Other };

// Interface flags with their BSD values, which Linux shares.
inline constexpr std::uint32_t INTERFACE_FLAG_UP = 0x1;
inline constexpr std::uint32_t INTERFACE_FLAG_RUNNING = 0x40;

struct InterfaceAddress {
  platform::net::IpAddr address;
  std::uint8_t prefix = 0;
  friend bool operator==(const InterfaceAddress&, const InterfaceAddress&) = default;
};

// One interface as the system reports it.
struct SystemInterface {
  std::uint32_t index = 0;
  std::string name;                         // the system name
  std::optional<std::string> display_name;  // a friendly name, where the system has one
  InterfaceType type = InterfaceType::Other;
  std::optional<HardwareAddress> hardware_address;
  std::vector<InterfaceAddress> ipv4;  // in the system's order
  std::vector<InterfaceAddress> ipv6;
  std::uint32_t flags = 0;
  bool operational_up = false;
  // The DNS servers the system gives for this interface.
  std::vector<platform::net::IpAddr> dns_servers;
  // Up and running, neither loopback nor point-to-point, and backed by a device rather
  // than a tunnel or other virtual kind.
  bool physical = false;

  bool up_and_running() const {
    return (flags & INTERFACE_FLAG_UP) != 0 && (flags & INTERFACE_FLAG_RUNNING) != 0;
  }
};

class InterfaceSource {
 public:
  virtual ~InterfaceSource() = default;

  // The whole interface list, in the system's order.
  virtual std::expected<std::vector<SystemInterface>, HomeSetupError> interfaces() const = 0;
  // The system name of the interface that carries the default route, when it can be told.
  virtual std::optional<std::string> default_route_interface() const = 0;
  // The system resolver file whose name servers the inventory suggests.
  virtual std::filesystem::path resolver_file() const = 0;
};

}  // namespace mesh_vpn::home_setup
