#pragma once
// The road's parties that run in processes of their own: the test relay in its namespace, and
// the host service as the controller runs it over the home link. Each prints one line once it
// runs ("relay <address>", "host <identity>") and then answers the driver's commands.

#include <string>

namespace soak {

struct HostPartyOptions {
  std::string folder;      // its state files
  std::string interface;   // the home link's host side
  std::string resolver;    // the home's resolver (IPv4)
  std::string seed;        // the relay's address
  std::string device;      // the paired device's identity
};

// The process's exit status.
int run_relay_party();
int run_host_party(const HostPartyOptions& options);

}  // namespace soak
