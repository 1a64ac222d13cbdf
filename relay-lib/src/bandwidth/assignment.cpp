#include "relay_lib/bandwidth/assignment.hpp"

#include <algorithm>

#include "platform/flatbuffers_verifier.hpp"
#include "relay_lib/pow/difficulty_scaler.hpp"
#include "relay_lib/schema/bandwidth_generated.h"

namespace relay_lib::bandwidth {
namespace {

using Kind = BandwidthError::Kind;
using Wire = korvanemesh::bandwidth::BandwidthAssignment;

constexpr unsigned MAX_DEPTH = 64;
constexpr unsigned MAX_TABLES = 1'000'000;
constexpr std::size_t MAX_ASSIGNMENT_BYTES = std::size_t{1} << 31;

std::unexpected<BandwidthError> invalid_advertisement() { return std::unexpected(BandwidthError{Kind::InvalidAdvertisement, {}}); }

std::unexpected<BandwidthError> invalid_difficulty(std::string text) {
  return std::unexpected(BandwidthError{Kind::InvalidDifficulty, std::move(text)});
}

// The generated accessor of an enum slot narrows the byte to the enum; read it raw so an
// out-of-range note is seen as such.
std::uint8_t raw_byte(const Wire& table, flatbuffers::voffset_t slot) {
  return reinterpret_cast<const flatbuffers::Table&>(table).GetField<std::uint8_t>(slot, 0);
}

bool sum_equals(std::uint64_t a, std::uint64_t b, std::uint64_t total) {
  std::uint64_t sum = 0;
  return !__builtin_add_overflow(a, b, &sum) && sum == total;
}

}  // namespace

std::expected<BandwidthAssignment, BandwidthError> decode_assignment(platform::ByteView bytes) {
  if (bytes.size() < sizeof(flatbuffers::uoffset_t)) return invalid_advertisement();
  // The verifier's own description is not kept: every structural fault reads the same.
  auto verified = platform::verify_buffer<Wire>(
      bytes, {.max_bytes = MAX_ASSIGNMENT_BYTES, .max_depth = MAX_DEPTH, .max_tables = MAX_TABLES});
  if (!verified) return invalid_advertisement();
  const Wire& wire = **verified;

  BandwidthAssignment assignment;
  auto mode = pow::pow_mode_from_byte(wire.express());
  if (!mode) return invalid_difficulty(mode.error());
  assignment.difficulty = pow::Difficulty{wire.t_cost(),        wire.m_cost(),
                                          wire.p_cost(),        wire.n_bits(),
                                          wire.hash_len_chars(), wire.compression_level(),
                                          wire.compression_type(), *mode};
  if (auto valid = assignment.difficulty.validate_runtime(); !valid) return invalid_difficulty(valid.error());

  if (wire.valid_for_milliseconds() == 0 || wire.work_quantum_bytes() == 0) return invalid_advertisement();
  const std::uint64_t rate = wire.assigned_bytes_per_second();
  assignment.cooperative_pacing = wire.cooperative_pacing();

  const auto total = wire.assigned_total_bytes_per_second();
  const auto upload = wire.assigned_upload_bytes_per_second();
  const auto download = wire.assigned_download_bytes_per_second();
  if (total) {
    if (!upload || !assignment.cooperative_pacing || !download) return invalid_advertisement();
    if (!sum_equals(*upload, *download, *total) || rate != std::min(*upload, *download)) return invalid_advertisement();
    assignment.assigned_total_bytes_per_second = *total;
    assignment.assigned_upload_bytes_per_second = *upload;
    assignment.assigned_download_bytes_per_second = *download;
  } else {
    if (upload || download) return invalid_advertisement();
    assignment.assigned_total_bytes_per_second = rate;
    assignment.assigned_upload_bytes_per_second = assignment.cooperative_pacing ? rate / 2 : rate;
    assignment.assigned_download_bytes_per_second = assignment.cooperative_pacing ? rate - rate / 2 : rate;
  }

  const std::uint8_t note = raw_byte(wire, Wire::VT_NOTE);
  const auto custom = wire.custom_mbps();
  if (note == IdentityBandwidthNote::CUSTOM) {
    if (!custom || *custom == 0) return invalid_advertisement();
    assignment.note = IdentityBandwidthNote::custom(*custom);
  } else if (note < IdentityBandwidthNote::CUSTOM) {
    if (custom) return invalid_advertisement();
    assignment.note = IdentityBandwidthNote::plain(note);
  } else {
    return invalid_advertisement();
  }

  assignment.generation = wire.generation();
  assignment.valid_for_milliseconds = wire.valid_for_milliseconds();
  assignment.work_quantum_bytes = wire.work_quantum_bytes();
  return assignment;
}

std::expected<void, BandwidthError> BandwidthAssignment::validate_bounds() const {
  if (auto valid = difficulty.validate_runtime(); !valid) return invalid_difficulty(valid.error());
  if (valid_for_milliseconds == 0 || work_quantum_bytes == 0) return invalid_advertisement();
  if (cooperative_pacing &&
      !sum_equals(assigned_upload_bytes_per_second, assigned_download_bytes_per_second, assigned_total_bytes_per_second))
    return invalid_advertisement();

  const pow::Work assigned = difficulty.integer_work();
  if (difficulty.is_express()) {
    const pow::Work maximum = pow::two_to_the(pow::MAX_EXPRESS_N_BITS);
    if (assigned <= maximum) return {};
    return std::unexpected(BandwidthError{Kind::AssignmentAboveMaximum, {}, assigned, maximum});
  }
  const pow::Work maximum = pow::maximum_scaled_difficulty().integer_work();
  if (static_cast<double>(assigned) > static_cast<double>(maximum))
    return std::unexpected(BandwidthError{Kind::AssignmentAboveMaximum, {}, assigned, maximum});
  return {};
}

flatbuffers::Offset<Wire> write_assignment(flatbuffers::FlatBufferBuilder& builder, const BandwidthAssignment& a) {
  const auto& d = a.difficulty;
  const bool split = a.cooperative_pacing;
  const std::uint64_t rate =
      split ? std::min(a.assigned_upload_bytes_per_second, a.assigned_download_bytes_per_second)
            : a.assigned_total_bytes_per_second;
  auto explicit_rate = [&](std::uint64_t value) {
    return split ? flatbuffers::Optional<std::uint64_t>(value) : flatbuffers::nullopt;
  };
  const bool custom = a.note.number == IdentityBandwidthNote::CUSTOM;
  return korvanemesh::bandwidth::CreateBandwidthAssignment(
      builder, rate, a.generation, a.valid_for_milliseconds, a.work_quantum_bytes, d.t_cost, d.m_cost, d.p_cost,
      d.n_bits, d.hash_len_chars, d.compression_level, d.compression_type, a.cooperative_pacing,
      explicit_rate(a.assigned_total_bytes_per_second), explicit_rate(a.assigned_upload_bytes_per_second),
      explicit_rate(a.assigned_download_bytes_per_second),
      static_cast<korvanemesh::bandwidth::PolicyNote>(a.note.number), static_cast<std::uint8_t>(d.express),
      custom ? flatbuffers::Optional<std::uint16_t>(a.note.custom_mbps) : flatbuffers::nullopt);
}

std::vector<std::uint8_t> encode_assignment(const BandwidthAssignment& assignment) {
  flatbuffers::FlatBufferBuilder builder(128);
  builder.Finish(write_assignment(builder, assignment));
  return {builder.GetBufferPointer(), builder.GetBufferPointer() + builder.GetSize()};
}

}  // namespace relay_lib::bandwidth
