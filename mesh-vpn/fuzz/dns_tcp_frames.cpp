// A device's DNS-over-TCP byte stream, cut into pieces as the stack hands them over: the
// frames reassembled must be exactly those a plain reading of the stream gives, a zero
// length must end the stream, and every reservation must travel with exactly one query.
// The first input byte sets the piece sizes; the rest is the stream.

#include <cstddef>
#include <algorithm>
#include <cstdint>
#include <vector>

#include "userspace_gateway/home_dns/tcp/local_io.hpp"

namespace dns_tcp_frames_fuzz {

struct Reservation {
  explicit Reservation(int* live) : live_(live) { ++*live_; }
  Reservation(Reservation&& other) noexcept : live_(other.live_) { other.live_ = nullptr; }
  Reservation& operator=(Reservation&&) = delete;
  ~Reservation() {
    if (live_ != nullptr) --*live_;
  }
  int* live_;
};

struct Expected {
  std::vector<std::vector<std::uint8_t>> frames;
  bool zero_length = false;
};

Expected plain_reading(platform::ByteView stream) {
  Expected out;
  std::size_t at = 0;
  while (stream.size() - at >= 2) {
    const std::size_t length = (std::size_t{stream[at]} << 8) | stream[at + 1];
    if (length == 0) {
      out.zero_length = true;
      return out;
    }
    if (stream.size() - at - 2 < length) return out;
    out.frames.emplace_back(stream.begin() + static_cast<std::ptrdiff_t>(at + 2),
                            stream.begin() + static_cast<std::ptrdiff_t>(at + 2 + length));
    at += 2 + length;
  }
  return out;
}

}  // namespace dns_tcp_frames_fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace local_io = mesh_vpn::userspace_gateway::home_dns::tcp::local_io;
  using dns_tcp_frames_fuzz::Reservation;
  if (size < 1) return 0;
  const std::size_t piece = std::size_t{data[0]} + 1;
  const platform::ByteView stream(data + 1, size - 1);
  const auto expected = dns_tcp_frames_fuzz::plain_reading(stream);

  int live = 0;
  std::size_t frames = 0;
  bool zero_length = false;
  {
    local_io::InputFrame<Reservation> frame;
    std::size_t at = 0;
    while (at < stream.size()) {
      if (!frame.has_reservation()) frame.reserve(Reservation(&live));
      const std::size_t length = std::min(piece, stream.size() - at);
      auto step = frame.advance(stream.subspan(at, length), platform::Instant{});
      if (!step) {
        zero_length = true;
        break;
      }
      if (step->taken == 0 || step->taken > length) __builtin_trap();
      at += step->taken;
      if (!step->admitted) continue;
      if (live != 1 || frames >= expected.frames.size() || step->admitted->query != expected.frames[frames]) {
        __builtin_trap();
      }
      ++frames;
    }
  }
  if (live != 0 || frames != expected.frames.size() || zero_length != expected.zero_length) __builtin_trap();
  return 0;
}
