#pragma once
// Packet-path telemetry: a sample of packets and blocks is followed across every stage it
// passes, one TRACE event per stage on the target "korvanemesh::packet_path". Events of one
// packet share its digest; each event carries a process-wide sequence number and a
// microsecond time, within a budget of 131,072 records per process.

#include <array>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/bytes.hpp"
#include "platform/clock.hpp"

namespace relay_lib::telemetry::packet_path {

inline constexpr std::string_view TARGET = "korvanemesh::packet_path";
inline constexpr std::uint64_t RECORD_LIMIT = 131'072;

// The 32-byte BLAKE3 digest that names a packet or block in events.
struct Fingerprint {
  std::array<std::uint8_t, 32> bytes{};

  friend bool operator==(const Fingerprint&, const Fingerprint&) = default;
};

// 64 lowercase hexadecimal characters, in byte order.
std::string to_string(const Fingerprint& fingerprint);

struct RecordGrant {
  std::uint64_t trace_sequence = 0;
  std::uint64_t trace_us = 0;

  friend bool operator==(const RecordGrant&, const RecordGrant&) = default;
};

struct Record {
  // BLAKE3 of the bytes, whether packet-path events are on or not.
  static Fingerprint fingerprint(platform::ByteView bytes);
};

// The counter and start instant. The process has one (the free functions below); tests
// make their own so that spending the budget does not switch tracing off for others.
class PacketPathTelemetry {
 public:
  explicit PacketPathTelemetry(const platform::Clock& clock = platform::system_clock()) : clock_(&clock) {}
  PacketPathTelemetry(const PacketPathTelemetry&) = delete;
  PacketPathTelemetry& operator=(const PacketPathTelemetry&) = delete;

  // TRACE is on for the target and the budget is not spent.
  bool enabled() const;
  // Microseconds since the start instant (set by the first call that needs a time).
  std::optional<std::uint64_t> capture_time();
  // The packet's digest when it is sampled: one packet in sixteen, by its digest.
  std::optional<Fingerprint> sampled_packet(platform::ByteView bytes) const;
  // The same decision on a digest that already exists, such as a block's.
  std::optional<Fingerprint> sampled_block(std::span<const std::uint8_t, 32> digest) const;
  // The next sequence number and the time, or nothing when disabled or out of budget.
  // The first call past the budget logs "record_budget_exhausted" once.
  std::optional<RecordGrant> record();

 private:
  std::uint64_t elapsed_micros();

  const platform::Clock* clock_;
  std::atomic<std::uint64_t> counter_{0};
  std::once_flag start_once_;
  platform::Instant start_{};
};

PacketPathTelemetry& process_telemetry();

bool enabled();
std::optional<std::uint64_t> capture_time();
std::optional<Fingerprint> sampled_packet(platform::ByteView bytes);
std::optional<Fingerprint> sampled_block(std::span<const std::uint8_t, 32> digest);
std::optional<RecordGrant> record();

}  // namespace relay_lib::telemetry::packet_path
