#include "relay_lib/telemetry/packet_path.hpp"

#include <algorithm>
#include <chrono>

#include "platform/blake3.hpp"
#include "platform/hex.hpp"
#include "platform/log.hpp"

namespace relay_lib::telemetry::packet_path {

namespace {

bool sampled_digest(std::span<const std::uint8_t, 32> digest) { return (digest[0] & 0x0f) == 0; }

}  // namespace

std::string to_string(const Fingerprint& fingerprint) { return platform::hex_encode(fingerprint.bytes); }

Fingerprint Record::fingerprint(platform::ByteView bytes) { return Fingerprint{platform::blake3::hash(bytes)}; }

bool PacketPathTelemetry::enabled() const {
  return platform::log::enabled(TARGET, platform::log::Level::Trace) &&
         counter_.load(std::memory_order_relaxed) <= RECORD_LIMIT;
}

std::uint64_t PacketPathTelemetry::elapsed_micros() {
  std::call_once(start_once_, [this] { start_ = clock_->now(); });
  platform::Instant now = clock_->now();
  if (now <= start_) return 0;
  // A steady-clock difference never exceeds 2^63 ns, so the microseconds fit.
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(now - start_).count());
}

std::optional<std::uint64_t> PacketPathTelemetry::capture_time() {
  if (!enabled()) return std::nullopt;
  return elapsed_micros();
}

std::optional<Fingerprint> PacketPathTelemetry::sampled_packet(platform::ByteView bytes) const {
  if (!enabled()) return std::nullopt;
  Fingerprint fingerprint = Record::fingerprint(bytes);
  if (!sampled_digest(fingerprint.bytes)) return std::nullopt;
  return fingerprint;
}

std::optional<Fingerprint> PacketPathTelemetry::sampled_block(std::span<const std::uint8_t, 32> digest) const {
  if (!enabled() || !sampled_digest(digest)) return std::nullopt;
  Fingerprint fingerprint;
  std::copy(digest.begin(), digest.end(), fingerprint.bytes.begin());
  return fingerprint;
}

std::optional<RecordGrant> PacketPathTelemetry::record() {
  if (!enabled()) return std::nullopt;
  std::uint64_t sequence = counter_.load(std::memory_order_relaxed);
  do {
    if (sequence > RECORD_LIMIT) return std::nullopt;
  } while (!counter_.compare_exchange_weak(sequence, sequence + 1, std::memory_order_relaxed));
  std::uint64_t trace_us = elapsed_micros();
  if (sequence < RECORD_LIMIT) return RecordGrant{sequence, trace_us};
  // Exactly one caller takes sequence RECORD_LIMIT; tracing stays off from now on.
  platform::log::write(platform::log::Level::Trace, TARGET, "",
                       {{"trace_sequence", RECORD_LIMIT},
                        {"trace_us", trace_us},
                        {"stage", "record_budget_exhausted"},
                        {"record_limit", RECORD_LIMIT}});
  return std::nullopt;
}

PacketPathTelemetry& process_telemetry() {
  // Never destroyed: emitters on other threads may run during static destruction.
  static PacketPathTelemetry* const telemetry = new PacketPathTelemetry();
  return *telemetry;
}

bool enabled() { return process_telemetry().enabled(); }
std::optional<std::uint64_t> capture_time() { return process_telemetry().capture_time(); }
std::optional<Fingerprint> sampled_packet(platform::ByteView bytes) { return process_telemetry().sampled_packet(bytes); }
std::optional<Fingerprint> sampled_block(std::span<const std::uint8_t, 32> digest) {
  return process_telemetry().sampled_block(digest);
}
std::optional<RecordGrant> record() { return process_telemetry().record(); }

}  // namespace relay_lib::telemetry::packet_path
