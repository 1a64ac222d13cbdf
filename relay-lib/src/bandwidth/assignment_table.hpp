#pragma once
// Reads a bandwidth assignment out of its verified table. The assignment record and the
// copy the channel handshake carries share one layout, slot for slot, so both readers go
// through here.

#include <algorithm>
#include <cstdint>
#include <expected>
#include <string>

#include <flatbuffers/flatbuffers.h>

#include "relay_lib/bandwidth/assignment.hpp"
#include "relay_lib/pow/difficulty.hpp"

namespace relay_lib::bandwidth::assignment_table {

inline bool sum_equals(std::uint64_t a, std::uint64_t b, std::uint64_t total) {
  std::uint64_t sum = 0;
  return !__builtin_add_overflow(a, b, &sum) && sum == total;
}

inline std::unexpected<BandwidthError> invalid_advertisement() {
  return std::unexpected(BandwidthError{BandwidthError::Kind::InvalidAdvertisement, {}});
}

// Table: a generated table type with the assignment's accessors and slot constants.
template <class Table>
std::expected<BandwidthAssignment, BandwidthError> read(const Table& wire) {
  BandwidthAssignment assignment;
  auto mode = pow::pow_mode_from_byte(wire.express());
  if (!mode)
    return std::unexpected(
        BandwidthError{BandwidthError::Kind::InvalidDifficulty, pow::to_string(mode.error())});
  assignment.difficulty = pow::Difficulty{wire.t_cost(),        wire.m_cost(),
                                          wire.p_cost(),        wire.n_bits(),
                                          wire.hash_len_chars(), wire.compression_level(),
                                          wire.compression_type(), *mode};
  if (auto valid = assignment.difficulty.validate_runtime(); !valid) {
    return std::unexpected(
        BandwidthError{BandwidthError::Kind::InvalidDifficulty, pow::to_string(valid.error())});
  }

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

  // The generated accessor of an enum slot narrows the byte to the enum; read it raw so an
  // out-of-range note is seen as such.
  const auto note = reinterpret_cast<const flatbuffers::Table&>(wire).template GetField<std::uint8_t>(Table::VT_NOTE, 0);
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

}  // namespace relay_lib::bandwidth::assignment_table
