#pragma once
// A test device made of the engine's own client-role pieces: a mesh pool with an identity of
// its own, Home admission to a host and its renewal, and a TUN in a network namespace of
// its own carrying the tunnel addresses and the admitted routes, so that the kernel's TCP/IP
// and ordinary programs (curl, dig, a UDP client) are the device's applications. Packets the
// kernel sends into the TUN go through the outbound queue and the batch senders over the
// verified circuit to the host; batches from the host are checked against the admission and
// written into the TUN.
//
//   TestDevice::start(options)   the pool on the relays, the namespace and its TUN (down)
//   device->begin_pairing(...)   pairing from an invitation's text; the comparison code
//   device->confirm_pairing()    the device's user confirms the code; the host enrolls it
//   device->admit(host, ...)     Home admission; addresses, routes, pumps and renewal run
//   device->run("curl ...")      a command inside the device's namespace
//   device->stop()               everything ends; the namespace goes with the object
//
// The mesh pool's sockets stay in the caller's network namespace (where the relays must be
// reachable); only the TUN, the commands and the sockets open_socket() makes live in the
// device's. Start, admit and stop run inside a multi-threaded runtime; run() and
// open_socket() block and may be called from any thread once admit() has returned. Needs
// root (namespaces, TUN) and the test's own network namespace (test_support::PrivateNetwork).

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "mesh_vpn/home/admission.hpp"
#include "mesh_vpn/home/host_policy.hpp"
#include "platform/net/ip.hpp"
#include "platform/runtime/task.hpp"

namespace relay_lib::config {
struct NetworkConfig;
}
namespace relay_lib::crypto {
class SigningKey;
}

namespace test_device {

struct DeviceOptions {
  std::vector<std::string> seed_relays;
  // The device's identity: a fresh one unless given (a paired device's key).
  std::shared_ptr<const relay_lib::crypto::SigningKey> identity_key = nullptr;
  // Changes the relay-network configuration for the relays in use (the test relays' handshake
  // difficulty and timers).
  std::function<void(relay_lib::config::NetworkConfig&)> adjust_network;
  // What the device asks the host for (mode, DNS preferences); the access follows admit().
  mesh_vpn::home::HomeClientProfile profile{};
  std::string tun_name = "vt0";
  // The configuration's default, as a device the owner set up keeps it, and the MTU a user's
  // other tunnels give (1,500 on Ethernet): the packets ride in stream batches, not in single
  // datagrams, so the mesh's own path MTU does not bound them, and 32 packets of 1,500 bytes
  // still fit one batch.
  std::uint16_t mtu = 1500;
  // How long admission keeps retrying while the mesh has no circuit to the host yet.
  std::chrono::seconds admission_limit{90};
};

struct CommandResult {
  int status = -1;     // the exit status; 128 + signal when killed, -1 when it could not run
  std::string output;  // stdout and stderr together
};

// What went through the device so far.
struct DeviceCounters {
  std::uint64_t tun_packets_read = 0;       // the kernel sent them into the TUN
  std::uint64_t tun_packets_written = 0;    // delivered from the host into the TUN
  std::uint64_t tun_segments_overtaken = 0; // TCP segments written ahead of earlier data of their flow
  std::uint64_t packets_sent = 0;           // in batches sent over the mesh
  std::uint64_t packets_received = 0;       // in batches received and delivered
  std::uint64_t dropped = 0;                // refused or lost on either road
  std::uint64_t renewals_acknowledged = 0;  // by the host, since admission
};

class TestDevice {
 public:
  // The mesh pool on the relays (its first relay connected) and the device's namespace with
  // its TUN; nothing is admitted yet. What failed otherwise.
  static platform::runtime::Task<std::expected<std::unique_ptr<TestDevice>, std::string>> start(
      DeviceOptions options);
  ~TestDevice();
  TestDevice(const TestDevice&) = delete;
  TestDevice& operator=(const TestDevice&) = delete;

  const std::string& identity() const;

  // Pairing with the host whose owner's page shows `invitation_text` (what its QR code holds),
  // under the device name `name`, before admit(): the device begins the exchange over the
  // mesh and returns the 8-digit comparison code its own screen shows, computed from the
  // transcript (the host's challenge must carry the same transcript). The error text otherwise.
  platform::runtime::Task<std::expected<std::string, std::string>> begin_pairing(std::string invitation_text,
                                                                                 std::string name);
  // The device's user confirms the code: the approval goes to the host until its status says
  // the device is paired; the outcome it reported instead as the error text.
  platform::runtime::Task<std::expected<void, std::string>> confirm_pairing();

  // Home admission to `host` (with the access password when given; a paired identity needs
  // none). On success the TUN is up with the tunnel addresses (/24 and /64) and a route for
  // every admitted network, commands resolve names through the host's resolver (10.77.0.1,
  // then fd3a:51c8:92b4::1), the pumps run both ways and the renewal keeps the admission
  // alive. The error text otherwise.
  platform::runtime::Task<std::expected<void, std::string>> admit(
      std::string host, std::optional<std::string> password = std::nullopt);
  // The host's acceptance, once admitted.
  const std::optional<mesh_vpn::home::HomeAdmission>& admission() const;

  // Runs `command` with /bin/sh inside the device's namespace, for at most `limit` (then it is
  // killed).
  CommandResult run(const std::string& command,
                    std::chrono::milliseconds limit = std::chrono::seconds(60)) const;
  // A socket made inside the device's namespace; -1 with errno on failure.
  int open_socket(int domain, int type, int protocol = 0) const;

  DeviceCounters counters() const;
  // The first error that ended a pump or the renewal; empty while all run (or were stopped).
  std::string failure() const;

  // Ends the pumps, the renewal and the pool; the TUN closes. Safe to call twice; call it
  // before the device goes (a device dropped without it only cancels its workers).
  platform::runtime::Task<void> stop();

 private:
  struct State;

  explicit TestDevice(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace test_device
