#pragma once
// A relay's bandwidth assignment for one client identity: the rates it may use, how long
// they hold, and the proof of work each quantum of bytes costs. The host only receives,
// checks and obeys assignments.

#include <cstdint>
#include <expected>
#include <vector>

#include <flatbuffers/flatbuffers.h>

#include "platform/bytes.hpp"
#include "relay_lib/bandwidth/error.hpp"
#include "relay_lib/pow/difficulty.hpp"

namespace korvanemesh::bandwidth {
struct BandwidthAssignment;
}

namespace relay_lib::bandwidth {

// The note of the identity's policy: a plain note 0 to 4, or note 5 with a custom rate.
struct IdentityBandwidthNote {
  static constexpr std::uint8_t CUSTOM = 5;

  std::uint8_t number = 0;
  std::uint16_t custom_mbps = 0;  // nonzero with note 5, else unused

  static IdentityBandwidthNote plain(std::uint8_t number) { return {number, 0}; }
  static IdentityBandwidthNote custom(std::uint16_t mbps) { return {CUSTOM, mbps}; }

  bool operator==(const IdentityBandwidthNote& other) const {
    return number == other.number && (number != CUSTOM || custom_mbps == other.custom_mbps);
  }
};

struct BandwidthAssignment {
  pow::Difficulty difficulty;
  std::uint64_t assigned_total_bytes_per_second = 0;
  std::uint64_t assigned_upload_bytes_per_second = 0;
  std::uint64_t assigned_download_bytes_per_second = 0;
  std::uint64_t generation = 0;
  std::uint32_t valid_for_milliseconds = 0;  // nonzero once decoded
  std::uint32_t work_quantum_bytes = 0;      // nonzero once decoded
  IdentityBandwidthNote note;
  bool cooperative_pacing = false;

  // Run before adopting an assignment: a valid difficulty, nonzero validity and quantum,
  // consistent shares under cooperative pacing, and work no greater than the maximum
  // scaled difficulty's.
  std::expected<void, BandwidthError> validate_bounds() const;

  bool operator==(const BandwidthAssignment&) const = default;
};

// Verifies and normalises a buffer whose root is the assignment table.
std::expected<BandwidthAssignment, BandwidthError> decode_assignment(platform::ByteView bytes);

// Writes the table so that decoding gives the record back: the explicit shares only with
// cooperative pacing, custom_mbps only with note 5.
flatbuffers::Offset<korvanemesh::bandwidth::BandwidthAssignment> write_assignment(
    flatbuffers::FlatBufferBuilder& builder, const BandwidthAssignment& assignment);
std::vector<std::uint8_t> encode_assignment(const BandwidthAssignment& assignment);

}  // namespace relay_lib::bandwidth
