#pragma once
// The one error type of the VPN engine. Its text form is what the owner finally reads (the
// administration page, start-up alerts, the log), so every variant renders a fixed English
// text; variants with a detail put it after a fixed prefix.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <variant>

#include "mesh_vpn/home_types.hpp"

namespace mesh_vpn {

enum class LinuxCapability : std::uint8_t { NetAdmin };

enum class ForwardingFirewall : std::uint8_t { Ufw, Firewalld, Iptables, Ip6tables, Nftables };

// Failures of native Home networking on a device.
enum class NativeHomeError : std::uint8_t {
  UnsupportedPlatform,
  ElevationRequired,
  DnsSettingsUnavailable,
  HelperUnavailable,
  HelperBusy,
  HelperNotAuthorized,
};

// Failures of kernel host forwarding; each text ends by telling the owner how to fall back
// to user-space forwarding.
struct KernelForwardingError {
  struct UnsupportedPlatform {};
  struct UnsupportedBuild {};
  struct TunDeviceUnavailable {
    std::string device;
    std::string detail;
  };
  struct MissingCapability {
    LinuxCapability capability = LinuxCapability::NetAdmin;
    std::string detail;
  };
  struct Sysctl {
    std::string sysctl;
    std::string detail;
  };
  struct Netfilter {
    std::string detail;
  };
  struct FirewallBlocksForwarding {
    ForwardingFirewall firewall = ForwardingFirewall::Nftables;
    std::string interface;
  };
  struct Windows {
    std::string detail;
  };
  struct WindowsCleanup {
    std::string detail;
  };
  std::variant<UnsupportedPlatform, UnsupportedBuild, TunDeviceUnavailable, MissingCapability, Sysctl, Netfilter,
               FirewallBlocksForwarding, Windows, WindowsCleanup>
      cause;
};

// The setting that selects user-space forwarding, quoted in every kernel-forwarding text.
inline constexpr std::string_view USERSPACE_FORWARDING_SETTING = "host_forwarding = \"userspace\"";

std::string_view to_string(LinuxCapability capability);
std::string_view to_string(ForwardingFirewall firewall);
std::string to_string(NativeHomeError error);
std::string to_string(const KernelForwardingError& error);

class VpnError {
 public:
  enum class Kind : std::uint8_t {
    KernelForwarding,
    NativeHome,
    Config,
    Identity,
    Mesh,
    RelayReadinessTimeout,
    ConnectionTimeout,
    HomeUnavailable,
    HomeReadmissionRequired,
    HomeNetworkPolicyEnded,
    HomeRouteOverlap,
    Protocol,
    Packet,
    Security,
    HomeRejected,
    Tun,
    Route,
    State,
    Io,
  };

  static VpnError kernel_forwarding(KernelForwardingError error);
  static VpnError native_home(NativeHomeError error);
  static VpnError config(std::string text) { return with_text(Kind::Config, std::move(text)); }
  static VpnError identity(std::filesystem::path path, std::string message);
  static VpnError mesh(std::string text) { return with_text(Kind::Mesh, std::move(text)); }
  static VpnError relay_readiness_timeout(std::string diagnostics) {
    return with_text(Kind::RelayReadinessTimeout, std::move(diagnostics));
  }
  static VpnError connection_timeout(std::string address) {
    return with_text(Kind::ConnectionTimeout, std::move(address));
  }
  static VpnError home_unavailable() { return with_text(Kind::HomeUnavailable, {}); }
  static VpnError home_readmission_required() { return with_text(Kind::HomeReadmissionRequired, {}); }
  static VpnError home_network_policy_ended(std::string text) {
    return with_text(Kind::HomeNetworkPolicyEnded, std::move(text));
  }
  static VpnError home_route_overlap() { return with_text(Kind::HomeRouteOverlap, {}); }
  static VpnError protocol(std::string text) { return with_text(Kind::Protocol, std::move(text)); }
  static VpnError packet(std::string text) { return with_text(Kind::Packet, std::move(text)); }
  static VpnError security(std::string text) { return with_text(Kind::Security, std::move(text)); }
  static VpnError home_rejected(home::HomeRejectionReason reason, std::string message);
  static VpnError tun(std::string text) { return with_text(Kind::Tun, std::move(text)); }
  static VpnError route(std::string text) { return with_text(Kind::Route, std::move(text)); }
  static VpnError state(std::string text) { return with_text(Kind::State, std::move(text)); }
  static VpnError io(std::error_code error);

  Kind kind() const { return kind_; }
  // The detail text: the text of Config, Mesh, Protocol and the others with one text, the
  // message of Identity and HomeRejected, the diagnostics and the address; empty otherwise.
  const std::string& text() const { return text_; }
  const std::filesystem::path& path() const { return path_; }                       // Identity
  std::optional<home::HomeRejectionReason> rejection_reason() const { return reason_; }  // HomeRejected
  std::error_code io_error() const { return io_; }                                     // Io
  const std::optional<NativeHomeError>& native_home_error() const { return native_; }
  const std::optional<KernelForwardingError>& kernel_forwarding_error() const { return kernel_; }

 private:
  static VpnError with_text(Kind kind, std::string text) {
    VpnError error;
    error.kind_ = kind;
    error.text_ = std::move(text);
    return error;
  }

  Kind kind_ = Kind::State;
  std::string text_;
  std::filesystem::path path_;
  std::optional<home::HomeRejectionReason> reason_;
  std::error_code io_;
  std::optional<NativeHomeError> native_;
  std::optional<KernelForwardingError> kernel_;
};

// The owner-facing text: "configuration error: x", "identity error at /tmp/k: m", ...
std::string to_string(const VpnError& error);
// The variant and its fields, for logs and test failures: Config("x"),
// Identity { path: "/tmp/k", message: "m" }.
std::string debug_string(const VpnError& error);

template <class T>
using VpnResult = std::expected<T, VpnError>;

}  // namespace mesh_vpn
