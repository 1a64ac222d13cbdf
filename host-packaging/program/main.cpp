#include "host/command_line.hpp"
#include "userspace_gateway/host_descriptors.hpp"

int main(int argc, char** argv) {
  // Devices' flows each hold a descriptor: the host takes all the system lets it have.
  mesh_vpn::userspace_gateway::host_descriptors::raise_soft_limit();
  auto program = vantorel_host::installed_program();
  return vantorel_host::main_entry(argc, argv, program);
}
