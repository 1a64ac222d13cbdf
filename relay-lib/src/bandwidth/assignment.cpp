#include "relay_lib/bandwidth/assignment.hpp"

#include <algorithm>

#include "assignment_table.hpp"
#include "platform/flatbuffers_verifier.hpp"
#include "relay_lib/pow/difficulty_scaler.hpp"
#include "relay_lib/schema/bandwidth_generated.h"

namespace relay_lib::bandwidth {
namespace {

using BandwidthKind = BandwidthError::Kind;
using Wire = korvanemesh::bandwidth::BandwidthAssignment;

constexpr unsigned MAX_DEPTH = 64;
constexpr unsigned MAX_TABLES = 1'000'000;
constexpr std::size_t MAX_ASSIGNMENT_BYTES = std::size_t{1} << 31;

}  // namespace

std::expected<BandwidthAssignment, BandwidthError> decode_assignment(platform::ByteView bytes) {
  if (bytes.size() < sizeof(flatbuffers::uoffset_t)) return assignment_table::invalid_advertisement();
  // The verifier's own description is not kept: every structural fault reads the same.
  auto verified = platform::verify_buffer<Wire>(
      bytes, {.max_bytes = MAX_ASSIGNMENT_BYTES, .max_depth = MAX_DEPTH, .max_tables = MAX_TABLES});
  if (!verified) return assignment_table::invalid_advertisement();
  return assignment_table::read(**verified);
}

std::expected<void, BandwidthError> BandwidthAssignment::validate_bounds() const {
  if (auto valid = difficulty.validate_runtime(); !valid) {
    return std::unexpected(BandwidthError{BandwidthKind::InvalidDifficulty, pow::to_string(valid.error())});
  }
  if (valid_for_milliseconds == 0 || work_quantum_bytes == 0) return assignment_table::invalid_advertisement();
  if (cooperative_pacing && !assignment_table::sum_equals(assigned_upload_bytes_per_second,
                                                          assigned_download_bytes_per_second,
                                                          assigned_total_bytes_per_second)) {
    return assignment_table::invalid_advertisement();
  }

  const pow::Work assigned = difficulty.integer_work();
  if (difficulty.is_express()) {
    const pow::Work maximum = pow::two_to_the(pow::MAX_EXPRESS_N_BITS);
    if (assigned <= maximum) return {};
    return std::unexpected(BandwidthError{BandwidthKind::AssignmentAboveMaximum, {}, assigned, maximum});
  }
  const pow::Work maximum = pow::maximum_scaled_difficulty().integer_work();
  if (static_cast<double>(assigned) > static_cast<double>(maximum))
    return std::unexpected(BandwidthError{BandwidthKind::AssignmentAboveMaximum, {}, assigned, maximum});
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
