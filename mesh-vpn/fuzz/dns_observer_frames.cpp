// The passive DNS observer's reading of a device's DNS-over-TCP stream, cut into pieces as the
// proxy hands them over: the frames reassembled must be exactly those a plain reading of the
// stream gives (a frame of length 0 is skipped, not the end), and each frame is read as the
// observer reads queries and responses. The first input byte sets the piece sizes; the rest
// is the stream.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "userspace_gateway/home_dns/correlation.hpp"
#include "userspace_gateway/home_forwarder/dns_observer.hpp"
#include "userspace_stack/dns_message.hpp"

namespace dns_observer_frames_fuzz {

std::vector<std::vector<std::uint8_t>> plain_frames(platform::ByteView stream) {
  std::vector<std::vector<std::uint8_t>> out;
  std::size_t at = 0;
  while (stream.size() - at >= 2) {
    const std::size_t length = (std::size_t{stream[at]} << 8) | stream[at + 1];
    if (stream.size() - at - 2 < length) break;
    if (length > 0) {
      out.emplace_back(stream.begin() + static_cast<std::ptrdiff_t>(at + 2),
                       stream.begin() + static_cast<std::ptrdiff_t>(at + 2 + length));
    }
    at += 2 + length;
  }
  return out;
}

}  // namespace dns_observer_frames_fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace observer = mesh_vpn::userspace_gateway::home_forwarder::dns_observer;
  namespace home_dns = mesh_vpn::userspace_gateway::home_dns;
  if (size < 1) return 0;
  const std::size_t piece = std::size_t{data[0]} + 1;
  const platform::ByteView stream(data + 1, size - 1);
  const auto expected = dns_observer_frames_fuzz::plain_frames(stream);

  observer::FrameDecoder decoder;
  std::vector<std::vector<std::uint8_t>> frames;
  for (std::size_t at = 0; at < stream.size(); at += piece) {
    decoder.feed(stream.subspan(at, std::min(piece, stream.size() - at)), [&](platform::ByteView message) {
      if (message.empty() || message.size() > observer::FRAME_BUFFER_BYTES - 2) std::abort();
      frames.emplace_back(message.begin(), message.end());
      // As a query, then as a response: the observer's readings never fail hard.
      if (mesh_vpn::userspace_stack::dns_message::validate_query(message)) {
        (void)home_dns::correlation_key(message, false);
      }
      if (home_dns::correlation_key(message, true)) (void)home_dns::observed_correlated_response(message);
      return true;
    });
  }
  if (frames != expected) std::abort();
  return 0;
}
