// The codecs on the packet path: KMVP batches of 32 packets of 1,500 bytes encoded, and
// batches of 1, 4 and 32 decoded, each paired with the plain FlatBuffers calls doing the same
// work; and round trips of a Home request and a Home acceptance. Goals: decoding at most 1.5x
// the plain verifier and walk, at any alignment of the payload and any size, without
// allocating; encoding at most 1.0x the plain builder and the copy of its bytes into a vector.

#include <benchmark/benchmark.h>

#include <array>
#include <utility>
#include <vector>

#include "mesh_vpn/control/home.hpp"
#include "mesh_vpn/home/policy.hpp"
#include "mesh_vpn/protocol.hpp"
#include "mesh_vpn/schema/packet_batch_generated.h"
#include "test_support/paired_benchmark.hpp"

namespace {

namespace wire = ::korvanemesh::vpn;
namespace home = mesh_vpn::home;

std::vector<std::vector<std::uint8_t>> full_batch() {
  std::vector<std::vector<std::uint8_t>> packets;
  for (int i = 0; i < 32; ++i) packets.emplace_back(1500, static_cast<std::uint8_t>(i));
  return packets;
}

// Our throughput counts the packets' bytes.
constexpr double FULL_BATCH_BYTES = 32 * 1500;

template <class Ours, class Baseline>
void paired(benchmark::State& state, Ours&& ours, Baseline&& baseline) {
  test_support::run_paired(state, std::forward<Ours>(ours), std::forward<Baseline>(baseline), FULL_BATCH_BYTES);
}

// Baseline: the plain builder with its own memory, its bytes copied out into a vector.
void BM_KmvpEncodeFullBatch(benchmark::State& state) {
  const auto packets = full_batch();
  paired(
      state, [&] { benchmark::DoNotOptimize(mesh_vpn::protocol::encode(packets)); },
      [&] {
        flatbuffers::FlatBufferBuilder builder(32 * 1532 + 64);
        std::array<flatbuffers::Offset<wire::IpPacket>, 32> tables;
        for (std::size_t i = 0; i < packets.size(); ++i) {
          tables[i] = wire::CreateIpPacket(builder, builder.CreateVector(packets[i]));
        }
        builder.Finish(wire::CreatePacketBatch(builder, builder.CreateVector(tables.data(), tables.size())),
                       wire::PacketBatchIdentifier());
        std::vector<std::uint8_t> out(builder.GetBufferPointer(), builder.GetBufferPointer() + builder.GetSize());
        benchmark::DoNotOptimize(out);
      });
}
BENCHMARK(BM_KmvpEncodeFullBatch);

// Baseline: the plain FlatBuffers verifier and a walk over the packets, on the same bytes
// (the first argument is their distance past a 16-byte boundary; the generated accessors
// read them in place whatever it is). The second is the batch's packets, of 1,500 bytes.
void BM_KmvpDecodeFullBatch(benchmark::State& state) {
  auto packets = full_batch();
  packets.resize(static_cast<std::size_t>(state.range(1)));
  const auto encoded = mesh_vpn::protocol::encode(packets).value();
  std::vector<std::uint8_t> storage(encoded.size() + 32);
  const auto address = reinterpret_cast<std::uintptr_t>(storage.data());
  std::uint8_t* start = storage.data() + (16 - address % 16) % 16 + static_cast<std::size_t>(state.range(0));
  std::copy(encoded.begin(), encoded.end(), start);
  const platform::ByteView payload(start, encoded.size());
  test_support::run_paired(
      state,
      [&] {
        auto views = mesh_vpn::protocol::decode(payload);
        benchmark::DoNotOptimize(views);
      },
      [&] {
        flatbuffers::Verifier verifier(payload.data(), payload.size(), 4, 33);
        const bool valid = wire::VerifyPacketBatchBuffer(verifier);
        std::size_t total = 0;
        for (const auto* packet : *wire::GetPacketBatch(payload.data())->packets()) total += packet->data()->size();
        benchmark::DoNotOptimize(valid);
        benchmark::DoNotOptimize(total);
      },
      static_cast<double>(packets.size() * 1500));
}
BENCHMARK(BM_KmvpDecodeFullBatch)->ArgsProduct({{0, 1, 2, 4, 8}, {1, 4, 32}});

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
      .approved_networks = {platform::net::parse_net("192.168.1.0/24").value(),
                            platform::net::parse_net("fd00:1::/64").value()},
      .allow_home_internet = true,
      .strict_resolver = platform::net::parse_socket_addr("192.168.1.1:53").value(),
  };
  auto derived = home::policy::derive(host, home::HomeConnectionMode::HomeInternet, true, {}, {}).value();
  const home::HomeAdmission admission{
      .host_name = "Home",
      .policy = derived.second,
      .session_id = home::HomeSessionId::create(id_bytes(17)).value(),
      .attempt_id = home::HomeAttemptId::create(id_bytes(1)).value(),
      .tunnel_ipv6 = platform::net::parse_ip("fd3a:51c8:92b4::9").value(),
      .tunnel_ip = platform::net::parse_ip("10.77.0.9").value(),
      .directory_available = true,
  };
  for (auto _ : state) {
    auto bytes = mesh_vpn::control::home::encode_home_accepted_parts(admission, std::nullopt, std::nullopt).value();
    benchmark::DoNotOptimize(mesh_vpn::control::home::decode_home(bytes));
  }
}
BENCHMARK(BM_HomeAcceptanceRoundTrip);

}  // namespace
