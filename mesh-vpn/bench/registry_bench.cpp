// The device registry on real files at its capacity of 128 devices: loading both files, and
// the file writes of one pairing's life (entering unconfirmed, confirmed, removed). The
// registry holds at most 128 devices, so that is the largest registry there is to measure.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <stdexcept>
#include <string>

#include "../tests/device_registry/registry_identities.hpp"
#include "device_registry/registry.hpp"
#include "test_support/temporary_folder.hpp"

namespace {

namespace registry = mesh_vpn::device_registry;
using registry::testing::identity_of;
using registry::testing::uuid_of;

registry::DeviceRegistration registration_of(std::uint32_t device) {
  return {identity_of(device), "Device " + std::to_string(device), uuid_of(device, 1), uuid_of(device, 2), false};
}

template <class T>
T required(mesh_vpn::VpnResult<T> result) {
  if (!result) throw std::runtime_error(to_string(result.error()));
  return std::move(*result);
}

// A registry folder holding `devices` confirmed devices.
void fill(const std::filesystem::path& folder, const std::string& host, std::uint32_t devices) {
  auto registry = required(registry::DeviceRegistry::load(folder, host));
  for (std::uint32_t device = 0; device < devices; ++device) {
    const auto registration = registration_of(device);
    required(registry->insert_pending(registration));
    required(registry->confirm(registration.client_identity, registration.pairing_id,
                               registration.confirmation_request_id));
  }
}

void BM_RegistryLoadAtCapacity(benchmark::State& state) {
  test_support::TemporaryFolder folder("registry-bench-");
  const std::string host = registry::testing::host_identity();
  fill(folder.path(), host, registry::REGISTRY_MAX_DEVICES);
  for (auto _ : state) {
    auto loaded = required(registry::DeviceRegistry::load(folder.path(), host));
    benchmark::DoNotOptimize(loaded);
  }
  state.counters["devices"] = static_cast<double>(registry::REGISTRY_MAX_DEVICES);
}
BENCHMARK(BM_RegistryLoadAtCapacity)->Unit(benchmark::kMicrosecond);

// One device paired, confirmed and removed beside 127 others: five file replacements.
void BM_RegistryPairingWritesAtCapacity(benchmark::State& state) {
  test_support::TemporaryFolder folder("registry-bench-");
  const std::string host = registry::testing::host_identity();
  fill(folder.path(), host, registry::REGISTRY_MAX_DEVICES - 1);
  auto loaded = required(registry::DeviceRegistry::load(folder.path(), host));
  const auto last = registration_of(registry::REGISTRY_MAX_DEVICES - 1);
  for (auto _ : state) {
    required(loaded->insert_pending(last));
    required(loaded->confirm(last.client_identity, last.pairing_id, last.confirmation_request_id));
    required(loaded->remove(last.client_identity));
  }
}
BENCHMARK(BM_RegistryPairingWritesAtCapacity)->Unit(benchmark::kMicrosecond);

}  // namespace
