#pragma once
// The device's network namespace: made by a short-lived thread of its own, held open by a
// descriptor, with the TUN created inside it. Commands and sockets enter it from threads of
// their own, so no runtime thread ever changes namespace.

#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "test_device/test_device.hpp"

namespace test_device::device_namespace {

class DeviceNamespace {
 public:
  // A new namespace with loopback up and a TUN named `tun_name` (down, no addresses).
  static std::expected<DeviceNamespace, std::string> create(const std::string& tun_name);
  DeviceNamespace(DeviceNamespace&& other) noexcept;
  DeviceNamespace& operator=(DeviceNamespace&&) = delete;
  ~DeviceNamespace();

  // The TUN's descriptor; the caller owns it from now on (-1 afterwards).
  int take_tun();
  // From now on commands see `file` as /etc/resolv.conf (bound in a mount namespace of each
  // command's own).
  void use_resolver_file(std::filesystem::path file) { resolver_file_ = std::move(file); }
  CommandResult run(const std::string& command, std::chrono::milliseconds limit) const;
  int open_socket(int domain, int type, int protocol) const;

 private:
  DeviceNamespace(int netns, int tun) : netns_(netns), tun_(tun) {}

  int netns_ = -1;
  int tun_ = -1;
  std::optional<std::filesystem::path> resolver_file_;
};

}  // namespace test_device::device_namespace
