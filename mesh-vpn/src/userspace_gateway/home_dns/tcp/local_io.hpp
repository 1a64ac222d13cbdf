#pragma once
// The device side of a DNS-over-TCP connection (RFC 7766 section 8): two-byte big-endian
// lengths, each followed by one DNS message. InputFrame reassembles one frame from the
// pieces the device's stream hands over, never taking a byte of the next frame.

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "mesh_vpn/error.hpp"
#include "platform/bytes.hpp"
#include "platform/clock.hpp"
#include "userspace_gateway/home_dns/tcp/pending.hpp"

namespace mesh_vpn::userspace_gateway::home_dns::tcp::local_io {

// A frame must be complete this long after its first bytes were taken.
inline constexpr platform::Duration FRAME_TIMEOUT = std::chrono::seconds(5);

// Protocol "Home DNS TCP frame is incomplete or has an invalid length".
VpnError invalid_frame();
VpnError frame_without_reservation();  // State "Home DNS input has no query reservation"
VpnError frame_lost_reservation();     // State "Home DNS input lost query reservation"

template <class Reservation>
struct FrameAdvance {
  std::size_t taken = 0;
  std::optional<pending::BasicAdmittedQuery<Reservation>> admitted;  // when the frame became complete
};

template <class Reservation>
class InputFrame {
 public:
  bool has_reservation() const { return reservation_.has_value(); }
  // The reservation for the next frame, taken before its first byte is read.
  void reserve(Reservation reservation) { reservation_.emplace(std::move(reservation)); }
  // Set once the frame's first bytes were taken; cleared when it is complete.
  std::optional<platform::Instant> deadline() const { return deadline_; }
  std::size_t header_filled() const { return header_filled_; }

  // Takes bytes from the front of `bytes` into the frame: at most up to the frame's end.
  std::expected<FrameAdvance<Reservation>, VpnError> advance(platform::ByteView bytes, platform::Instant now) {
    if (!reservation_) return std::unexpected(frame_without_reservation());
    if (!deadline_) deadline_ = now + FRAME_TIMEOUT;
    FrameAdvance<Reservation> result;
    while (header_filled_ < 2 && result.taken < bytes.size()) header_[header_filled_++] = bytes[result.taken++];
    if (header_filled_ < 2) return result;
    if (body_.empty()) {
      const std::size_t length = (std::size_t{header_[0]} << 8) | header_[1];
      if (length == 0) return std::unexpected(invalid_frame());
      body_.assign(length, 0);
    }
    const std::size_t copy = std::min(body_.size() - body_filled_, bytes.size() - result.taken);
    std::copy_n(bytes.begin() + static_cast<std::ptrdiff_t>(result.taken), copy,
                body_.begin() + static_cast<std::ptrdiff_t>(body_filled_));
    body_filled_ += copy;
    result.taken += copy;
    return complete_if_full(std::move(result));
  }

  // Once the frame's length is in, the rest of its message: a read at least as large as the
  // stream's buffer goes straight into it, so a large frame is not carried over the buffer.
  std::span<std::uint8_t> body_room() {
    if (header_filled_ < 2) return {};
    return std::span<std::uint8_t>(body_).subspan(body_filled_);
  }
  // `count` bytes were read into body_room().
  std::expected<FrameAdvance<Reservation>, VpnError> advance_in_place(std::size_t count) {
    if (!reservation_) return std::unexpected(frame_without_reservation());
    body_filled_ += std::min(count, body_.size() - body_filled_);
    return complete_if_full(FrameAdvance<Reservation>{});
  }

 private:
  std::expected<FrameAdvance<Reservation>, VpnError> complete_if_full(FrameAdvance<Reservation> result) {
    if (body_.empty() || body_filled_ < body_.size()) return result;
    if (!reservation_) return std::unexpected(frame_lost_reservation());
    header_filled_ = 0;
    body_filled_ = 0;
    deadline_.reset();
    result.admitted.emplace(pending::BasicAdmittedQuery<Reservation>{std::move(*reservation_), std::move(body_)});
    reservation_.reset();
    body_ = {};
    return result;
  }

  std::optional<Reservation> reservation_;
  std::vector<std::uint8_t> body_;  // sized to the announced length once both length bytes are in
  std::optional<platform::Instant> deadline_;
  std::size_t header_filled_ = 0;
  std::size_t body_filled_ = 0;
  std::uint8_t header_[2] = {0, 0};
};

}  // namespace mesh_vpn::userspace_gateway::home_dns::tcp::local_io
