/*
 * Checks a set of transfer timings, turns transfer errors into text and keeps a smoothed transfer
 * rate. An error has two renderings, a sentence for people and a short kind name, and in both the
 * errno detail appears for the Io kind alone. The rate lives in the progress record itself, so
 * each sample builds on the byte count and instant stored by the one before.
 */
#include "korvane_client_lib/file_transfer/types.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>
#include <system_error>

namespace korvane_client_lib::file_transfer {

bool TransferTimings::valid() const {
  constexpr Duration LONGEST = std::chrono::seconds(86'400);
  const std::array<Duration, 10> all = {offer_ack_timeout, decision_timeout, commit_timeout, idle_timeout,
                                        initial_rto,       min_rto,          max_rto,        ack_delay,
                                        tombstone_ttl,     publish_interval};
  // Both bounds are inclusive, so zero passes here for each entry. The return below then demands a
  // positive min_rto, and its ordering makes the other two rto values positive as well.
  if (std::any_of(all.begin(), all.end(), [&](Duration d) { return d < Duration::zero() || d > LONGEST; })) return false;
  return min_rto > Duration::zero() && min_rto <= initial_rto && initial_rto <= max_rto;
}

std::string to_string(const TransferError& error) {
  using Kind = TransferError::Kind;
  switch (error.kind) {
    case Kind::UnknownPeer:
      return "peer is not in the current transfer peer set";
    case Kind::PeerBusy:
      return "peer already has the maximum number of transfers";
    case Kind::Capacity:
      return "file transfer capacity is exhausted";
    case Kind::TooLarge:
      return "file exceeds the transfer size limit";
    case Kind::InvalidName:
      return "file name or media type is not transferable";
    case Kind::NotSeekable:
      return "file is not a seekable regular file";
    case Kind::UnknownTransfer:
      return "transfer is unknown";
    case Kind::InvalidState:
      return "transfer is not in a state that permits this operation";
    case Kind::Stopped:
      return "file transfer engine has stopped";
    case Kind::InvalidTimings:
      return "file transfer timings are inconsistent or out of range";
    case Kind::Io:
      return "file access failed: " + std::generic_category().message(error.io_errno);
  }
  return "file access failed";
}

std::string debug_name(const TransferError& error) {
  using Kind = TransferError::Kind;
  switch (error.kind) {
    case Kind::UnknownPeer:
      return "UnknownPeer";
    case Kind::PeerBusy:
      return "PeerBusy";
    case Kind::Capacity:
      return "Capacity";
    case Kind::TooLarge:
      return "TooLarge";
    case Kind::InvalidName:
      return "InvalidName";
    case Kind::NotSeekable:
      return "NotSeekable";
    case Kind::UnknownTransfer:
      return "UnknownTransfer";
    case Kind::InvalidState:
      return "InvalidState";
    case Kind::Stopped:
      return "Stopped";
    case Kind::InvalidTimings:
      return "InvalidTimings";
    case Kind::Io: {
      // A number without a symbolic name yields null and is printed in decimal instead. The
      // temporary string behind c_str() lives until the full expression ends, after its text has
      // been copied.
      const char* name = ::strerrorname_np(error.io_errno);
      return std::string("Io(") + (name != nullptr ? name : std::to_string(error.io_errno).c_str()) + ")";
    }
  }
  return "Io";
}

void ProgressRecord::sample(Instant now) {
  // A repeated or earlier instant is ignored, which also keeps the divisor below above zero.
  if (now <= sampled_at) return;
  const auto elapsed = static_cast<unsigned __int128>((now - sampled_at).count());
  // A byte count that fell since the last sample counts as no progress; the unsigned subtraction
  // would otherwise wrap to a huge value.
  const std::uint64_t delta = bytes_done > bytes_at_sample ? bytes_done - bytes_at_sample : 0;
  // The product needs 128 bits, as it passes 64 bits once delta exceeds about 18.4 billion. With
  // nanosecond ticks, 5,000,000 bytes in 500,000,000 ticks give 10,000,000 bytes per second.
  const unsigned __int128 measured = static_cast<unsigned __int128>(delta) * 1'000'000'000u / elapsed;
  const std::uint64_t sample = measured > std::numeric_limits<std::uint64_t>::max()
                                   ? std::numeric_limits<std::uint64_t>::max()
                                   : static_cast<std::uint64_t>(measured);
  // Zero stands for no rate yet, so the first nonzero measurement is taken whole.
  if (rate == 0) {
    rate = sample;
  } else {
    // A quarter of the signed gap, truncated toward zero.
    const auto gap = static_cast<__int128>(sample) - static_cast<__int128>(rate);
    // From a rate of 1000, a sample of 2000 gives 1250 and a sample of 0 gives 750. A gap smaller
    // than four changes nothing.
    rate = static_cast<std::uint64_t>(static_cast<__int128>(rate) + gap / 4);
  }
  bytes_at_sample = bytes_done;
  sampled_at = now;
}

}  // namespace korvane_client_lib::file_transfer
