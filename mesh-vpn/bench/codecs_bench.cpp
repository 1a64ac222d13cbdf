// The codecs on the packet path: KMVP batches of 32 packets of 1,500 bytes, encoded and
// decoded, beside the plain FlatBuffers calls doing the same work; and round trips of a Home
// request and a Home acceptance. Goal: decoding a full batch in under 2 µs on one core,
// without allocating.

#include <benchmark/benchmark.h>

#include <vector>

#include "mesh_vpn/control/home.hpp"
#include "mesh_vpn/home/policy.hpp"
#include "mesh_vpn/protocol.hpp"
#include "mesh_vpn/schema/packet_batch_generated.h"
#include "test_support/benchmark_allocations.hpp"

namespace {

namespace wire = ::korvanemesh::vpn;
namespace home = mesh_vpn::home;

std::vector<std::vector<std::uint8_t>> full_batch() {
  std::vector<std::vector<std::uint8_t>> packets;
  for (int i = 0; i < 32; ++i) packets.emplace_back(1500, static_cast<std::uint8_t>(i));
  return packets;
}

void BM_KmvpEncodeFullBatch(benchmark::State& state) {
  const auto packets = full_batch();
  const auto before = test_support::allocations_on_this_thread();
  for (auto _ : state) benchmark::DoNotOptimize(mesh_vpn::protocol::encode(packets));
  state.counters["allocs_per_op"] = test_support::allocations_per_iteration(state, before);
  state.SetBytesProcessed(state.iterations() * 32 * 1500);
}
BENCHMARK(BM_KmvpEncodeFullBatch);

// Baseline: the plain builder with its own memory, copied out into a vector.
void BM_KmvpEncodeFullBatchPlainFlatbuffers(benchmark::State& state) {
  const auto packets = full_batch();
  const auto before = test_support::allocations_on_this_thread();
  for (auto _ : state) {
    flatbuffers::FlatBufferBuilder builder(32 * 1532 + 64);
    std::vector<flatbuffers::Offset<wire::IpPacket>> tables;
    for (const auto& packet : packets) tables.push_back(wire::CreateIpPacket(builder, builder.CreateVector(packet)));
    builder.Finish(wire::CreatePacketBatch(builder, builder.CreateVector(tables)), wire::PacketBatchIdentifier());
    std::vector<std::uint8_t> out(builder.GetBufferPointer(), builder.GetBufferPointer() + builder.GetSize());
    benchmark::DoNotOptimize(out);
  }
  state.counters["allocs_per_op"] = test_support::allocations_per_iteration(state, before);
  state.SetBytesProcessed(state.iterations() * 32 * 1500);
}
BENCHMARK(BM_KmvpEncodeFullBatchPlainFlatbuffers);

void BM_KmvpDecodeFullBatch(benchmark::State& state) {
  const auto payload = mesh_vpn::protocol::encode(full_batch()).value();
  const auto before = test_support::allocations_on_this_thread();
  for (auto _ : state) {
    auto views = mesh_vpn::protocol::decode(payload);
    benchmark::DoNotOptimize(views);
  }
  state.counters["allocs_per_op"] = test_support::allocations_per_iteration(state, before);
  state.SetBytesProcessed(state.iterations() * 32 * 1500);
}
BENCHMARK(BM_KmvpDecodeFullBatch);

// Baseline: the plain FlatBuffers verifier and a walk over the packets.
void BM_KmvpDecodeFullBatchPlainFlatbuffers(benchmark::State& state) {
  const auto payload = mesh_vpn::protocol::encode(full_batch()).value();
  for (auto _ : state) {
    flatbuffers::Verifier verifier(payload.data(), payload.size(), 4, 33);
    const bool valid = wire::VerifyPacketBatchBuffer(verifier);
    std::size_t total = 0;
    for (const auto* packet : *wire::GetPacketBatch(payload.data())->packets()) total += packet->data()->size();
    benchmark::DoNotOptimize(valid);
    benchmark::DoNotOptimize(total);
  }
  state.SetBytesProcessed(state.iterations() * 32 * 1500);
}
BENCHMARK(BM_KmvpDecodeFullBatchPlainFlatbuffers);

home::HomeAttemptId::Bytes id_bytes(std::uint8_t first) {
  home::HomeAttemptId::Bytes out{};
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<std::uint8_t>(first + i);
  return out;
}

void BM_HomeRequestRoundTrip(benchmark::State& state) {
  const home::HomeConnectRequest request{
      .version = 1,
      .supported_capabilities = 0x1F,
      .required_capabilities = 0x1F,
      .attempt_id = home::HomeAttemptId::create(id_bytes(1)).value(),
      .operation = home::HomeAdmissionOperation::Renew,
      .mode = home::HomeConnectionMode::HomeOnly,
      .strict_dns = true,
      .session_id = home::HomeSessionId::create(id_bytes(17)).value(),
      .known_policy_generation = home::HomePolicyGeneration::create(7).value(),
      .access_password = std::nullopt,
      .sharing_hidden = false,
      .directory_revision = 3,
  };
  for (auto _ : state) {
    auto bytes = mesh_vpn::control::home::encode_home_request(request).value();
    benchmark::DoNotOptimize(mesh_vpn::control::home::decode_home_for_host(bytes));
  }
}
BENCHMARK(BM_HomeRequestRoundTrip);

void BM_HomeAcceptanceRoundTrip(benchmark::State& state) {
  home::HostHomePolicy host{
      .display_name = "Home",
      .generation = home::HomePolicyGeneration::create(7).value(),
      .selected_interface = {home::HardwareInterface{"en0", {2, 0, 0, 0, 0, 1}}},
      .approved_networks = {mesh_vpn::net::parse_net("192.168.1.0/24").value(),
                            mesh_vpn::net::parse_net("fd00:1::/64").value()},
      .allow_home_internet = true,
      .strict_resolver = mesh_vpn::net::parse_socket_addr("192.168.1.1:53").value(),
  };
  auto derived = home::policy::derive(host, home::HomeConnectionMode::HomeInternet, true, {}, {}).value();
  const home::HomeAdmission admission{
      .host_name = "Home",
      .policy = derived.second,
      .session_id = home::HomeSessionId::create(id_bytes(17)).value(),
      .attempt_id = home::HomeAttemptId::create(id_bytes(1)).value(),
      .tunnel_ipv6 = mesh_vpn::net::parse_ip("fd3a:51c8:92b4::9").value(),
      .tunnel_ip = mesh_vpn::net::parse_ip("10.77.0.9").value(),
      .directory_available = true,
  };
  for (auto _ : state) {
    auto bytes = mesh_vpn::control::home::encode_home_accepted_parts(admission, std::nullopt, std::nullopt).value();
    benchmark::DoNotOptimize(mesh_vpn::control::home::decode_home(bytes));
  }
}
BENCHMARK(BM_HomeAcceptanceRoundTrip);

}  // namespace
