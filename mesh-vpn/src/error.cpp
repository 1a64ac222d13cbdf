/*
 * Builds VpnError values and renders them in two forms: to_string gives a readable message,
 * debug_string gives the kind's name with its quoted details. The factories store the typed detail
 * of an error beside its kind, and both renderers switch on the kind to decide which detail to
 * read, so the two must be set together. Kernel forwarding and native Home errors carry no text of
 * their own; theirs is made from the stored cause when it is asked for.
 */
#include "mesh_vpn/error.hpp"

#include <type_traits>

namespace mesh_vpn {

namespace {

// The maker's download site named in the helper-unavailable text; deployment data.
constexpr std::string_view MAKER_DOWNLOAD_HOST = "download.vantorel.example.net";

// Gathers lambdas into one overload set for std::visit, which picks the lambda by the alternative
// held. An alternative that no lambda accepts fails to compile.
template <class... Ts>
struct KernelTextVisitor : Ts... {
  using Ts::operator()...;
};
template <class... Ts>
KernelTextVisitor(Ts...) -> KernelTextVisitor<Ts...>;  // clang 16 deduces no aggregate arguments

// Escapes only quotes and backslashes, so a"b becomes "a\"b"; line breaks and other control
// characters pass through unchanged.
std::string debug_quoted(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

// Indexed by the numeric value of VpnError::Kind, so the order must follow that enum. A kind added
// there needs its name at the same position here, or debug_string prints the wrong name or reads
// past the end.
constexpr std::string_view KIND_NAMES[] = {
    "KernelForwarding", "NativeHome", "Config",          "Identity",         "Mesh",
    "RelayReadinessTimeout", "ConnectionTimeout", "HomeUnavailable", "HomeReadmissionRequired",
    "HomeNetworkPolicyEnded", "HomeRouteOverlap", "Protocol", "Packet", "Security", "HomeRejected",
    "Tun", "Route", "State", "Io",
};

}  // namespace

// Ignores its argument: a second capability would need a switch here.
std::string_view to_string(LinuxCapability) { return "CAP_NET_ADMIN"; }

std::string_view to_string(ForwardingFirewall firewall) {
  switch (firewall) {
    case ForwardingFirewall::Ufw: return "UFW";
    case ForwardingFirewall::Firewalld: return "firewalld";
    case ForwardingFirewall::Iptables: return "the iptables FORWARD policy";
    case ForwardingFirewall::Ip6tables: return "the ip6tables FORWARD policy";
    case ForwardingFirewall::Nftables: return "an nftables forward chain with a drop policy";
  }
  // A value outside the enumerators gets the nftables wording.
  return "an nftables forward chain with a drop policy";
}

std::string to_string(NativeHomeError error) {
  switch (error) {
    case NativeHomeError::UnsupportedPlatform:
      return "Vantorel paired this device, but this build cannot apply Home routes and DNS safely on this "
             "platform. Update to a build with the native Home network adapter before connecting.";
    case NativeHomeError::ElevationRequired:
      return "The Vantorel VPN service must run as the Windows LocalSystem service to change routes, DNS and "
             "firewall policy. Reinstall Vantorel VPN.";
    case NativeHomeError::DnsSettingsUnavailable:
      return "Home DNS on Windows requires Windows 10 version 2004 (build 19041) or newer, which provides "
             "per-interface DNS settings.";
    case NativeHomeError::HelperUnavailable:
      return "The Vantorel VPN service is not installed or not running. Install Vantorel VPN from " +
             std::string(MAKER_DOWNLOAD_HOST) + ", or start its service, then connect again.";
    case NativeHomeError::HelperBusy:
      return "Another account on this computer is using its Home connection. Disconnect it there before "
             "connecting.";
    case NativeHomeError::HelperNotAuthorized:
      return "Vantorel VPN connects only for accounts signed in on this computer's own screen. Remote (SSH or "
             "remote desktop) sessions and background services cannot use the Home connection.";
  }
  // Reached only by a value outside the enumerators, which gives an empty text.
  return {};
}

// The branches name what failed and a way out, usually the userspace setting; a cleanup failure
// reports only its detail. All lambdas return std::string, as std::visit needs one result type.
std::string to_string(const KernelForwardingError& error) {
  const std::string setting(USERSPACE_FORWARDING_SETTING);
  using E = KernelForwardingError;
  return std::visit(
      KernelTextVisitor{
          [&](const E::UnsupportedPlatform&) {
            return "kernel host forwarding is not available on this platform; select " + setting;
          },
          [&](const E::UnsupportedBuild&) {
            return "kernel host forwarding is not compiled into this build; select " + setting;
          },
          [&](const E::TunDeviceUnavailable& e) {
            return "kernel host forwarding requires " + e.device + ": " + e.detail + "; grant the device or select " +
                   setting;
          },
          [&](const E::MissingCapability& e) {
            return "kernel host forwarding requires the effective capability " + std::string(to_string(e.capability)) +
                   ": " + e.detail + "; grant it or select " + setting;
          },
          [&](const E::Sysctl& e) {
            return "kernel host forwarding cannot configure sysctl " + e.sysctl + ": " + e.detail +
                   "; allow writable net sysctls or select " + setting;
          },
          [&](const E::Netfilter& e) {
            return "kernel host forwarding cannot configure nftables NAT: " + e.detail + "; enable nf_tables or select " +
                   setting;
          },
          [&](const E::FirewallBlocksForwarding& e) {
            return "kernel host forwarding through " + e.interface + " is blocked by " +
                   std::string(to_string(e.firewall)) + "; allow forwarding through " + e.interface +
                   " in that firewall or select " + setting;
          },
          [&](const E::Windows& e) {
            return "Windows native host forwarding is unavailable: " + e.detail + "; select " + setting;
          },
          [&](const E::WindowsCleanup& e) { return "Windows native forwarding cleanup failed: " + e.detail; },
      },
      error.cause);
}

// Leaves the text empty and stores the cause, which to_string dereferences for this kind without
// testing it first.
VpnError VpnError::kernel_forwarding(KernelForwardingError error) {
  VpnError out = with_text(Kind::KernelForwarding, {});
  out.kernel_ = std::move(error);
  return out;
}

VpnError VpnError::native_home(NativeHomeError error) {
  VpnError out = with_text(Kind::NativeHome, {});
  out.native_ = error;
  return out;
}

// The path stays apart from the message because debug_string prints them as separate fields, while
// to_string joins them.
VpnError VpnError::identity(std::filesystem::path path, std::string message) {
  VpnError out = with_text(Kind::Identity, std::move(message));
  out.path_ = std::move(path);
  return out;
}

// The reason shows up only in debug_string; to_string prints the message alone.
VpnError VpnError::home_rejected(home::HomeRejectionReason reason, std::string message) {
  VpnError out = with_text(Kind::HomeRejected, std::move(message));
  out.reason_ = reason;
  return out;
}

// Keeps the code, not its message; both renderers ask the code for the message each time.
VpnError VpnError::io(std::error_code error) {
  VpnError out = with_text(Kind::Io, {});
  out.io_ = error;
  return out;
}

// What the stored text means depends on the kind: for ConnectionTimeout it is the address, for
// RelayReadinessTimeout the diagnostics. HomeUnavailable, HomeReadmissionRequired and
// HomeRouteOverlap have fixed sentences, so a text stored with them shows in neither rendering.
std::string to_string(const VpnError& error) {
  using Kind = VpnError::Kind;
  const std::string& text = error.text();
  switch (error.kind()) {
    case Kind::KernelForwarding: return to_string(*error.kernel_forwarding_error());
    case Kind::NativeHome: return to_string(*error.native_home_error());
    case Kind::Config: return "configuration error: " + text;
    case Kind::Identity: return "identity error at " + error.path().string() + ": " + text;
    case Kind::Mesh: return "mesh transport error: " + text;
    case Kind::RelayReadinessTimeout: return "mesh relay readiness timed out: " + text;
    case Kind::ConnectionTimeout: return "connection to " + text + " timed out";
    case Kind::HomeUnavailable:
      return "Home is not responding. Check that your home host is running and connected.";
    case Kind::HomeReadmissionRequired: return "Home authorization needs to be renewed";
    case Kind::HomeNetworkPolicyEnded: return "Home network policy ended: " + text;
    case Kind::HomeRouteOverlap: return "Home route overlaps the current network";
    case Kind::Protocol: return "VPN protocol error: " + text;
    case Kind::Packet: return "IP packet rejected: " + text;
    case Kind::Security: return "security validation failed: " + text;
    case Kind::HomeRejected: return "Home admission refused: " + text;
    case Kind::Tun: return "TUN device error: " + text;
    case Kind::Route: return "route error: " + text;
    case Kind::State: return "service state error: " + text;
    case Kind::Io: return error.io_error().message();
  }
  // A kind without a case above falls back to its raw text.
  return text;
}

// Uses one of three shapes: the name alone, the name with one quoted value in parentheses, or the
// name with labelled fields in braces. A Config error with the text x"y gives Config("x\"y").
std::string debug_string(const VpnError& error) {
  using Kind = VpnError::Kind;
  const std::string name(KIND_NAMES[static_cast<std::size_t>(error.kind())]);
  switch (error.kind()) {
    case Kind::KernelForwarding:
    case Kind::NativeHome:
      // The stored text is empty for these two kinds, so the full to_string message is quoted
      // instead.
      return name + "(" + debug_quoted(to_string(error)) + ")";
    case Kind::Identity:
      return name + " { path: " + debug_quoted(error.path().string()) + ", message: " + debug_quoted(error.text()) + " }";
    case Kind::RelayReadinessTimeout: return name + " { diagnostics: " + debug_quoted(error.text()) + " }";
    case Kind::ConnectionTimeout: return name + " { address: " + debug_quoted(error.text()) + " }";
    case Kind::HomeUnavailable:
    case Kind::HomeReadmissionRequired:
    case Kind::HomeRouteOverlap:
      return name;
    case Kind::HomeRejected:
      return name + " { reason: " + home::debug_string(*error.rejection_reason()) +
             ", message: " + debug_quoted(error.text()) + " }";
    case Kind::Io: return name + "(" + debug_quoted(error.io_error().message()) + ")";
    // Covers the kinds whose only detail is the text; a new kind with more detail needs its own
    // case.
    default: return name + "(" + debug_quoted(error.text()) + ")";
  }
}

}  // namespace mesh_vpn
