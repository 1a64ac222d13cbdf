// The home resolver's DNS-over-TCP byte stream, handed over in pieces as a socket would, read
// answer by answer as the upstream reader reads it: every answer must be the next frame of a
// plain reading of the stream, and the reading must end with the final result that the
// stream's end calls for. The first input byte sets the piece sizes; the rest is the stream.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "platform/runtime/runtime.hpp"
#include "userspace_gateway/home_dns/framing.hpp"
#include "userspace_gateway/home_dns/tcp/upstream.hpp"

namespace dns_upstream_frames_fuzz {

namespace home_dns = mesh_vpn::userspace_gateway::home_dns;
namespace rt = platform::runtime;
using mesh_vpn::VpnError;
using mesh_vpn::VpnResult;

// The stream in pieces of `piece` bytes at most (smaller where the reader asks for less).
class PieceStream final : public home_dns::DnsStream {
 public:
  PieceStream(platform::ByteView bytes, std::size_t piece) : bytes_(bytes), piece_(piece) {}
  rt::Task<home_dns::IoResult<std::size_t>> read(std::span<std::uint8_t> into) override {
    const std::size_t count = std::min({into.size(), piece_, bytes_.size() - at_});
    std::copy_n(bytes_.begin() + static_cast<std::ptrdiff_t>(at_), count, into.begin());
    at_ += count;
    co_return count;
  }
  rt::Task<home_dns::IoResult<void>> write_all(platform::ByteView) override { co_return home_dns::IoResult<void>(); }
  rt::Task<home_dns::IoResult<void>> flush() override { co_return home_dns::IoResult<void>(); }

 private:
  platform::ByteView bytes_;
  std::size_t piece_;
  std::size_t at_ = 0;
};

class AlwaysLive final : public home_dns::DnsAuthorization {
 public:
  VpnResult<void> ensure_live() const override { return {}; }
  rt::Task<VpnResult<void>> wait_live(rt::Task<VpnResult<void>> operation) const override {
    co_return co_await std::move(operation);
  }
  std::shared_ptr<const mesh_vpn::userspace_gateway::home_mdns::HomeMdnsScope> mdns_scope() const override {
    return nullptr;
  }
  VpnResult<std::unique_ptr<home_dns::DnsQueryObservation>> begin_dns_observation(
      home_dns::DnsQueryTransport) const override {
    return std::unexpected(VpnError::state("Home DNS observation is not applicable"));
  }
};

// What a plain reading of the stream gives: its frames, then the text of the final result.
struct Expected {
  std::vector<std::vector<std::uint8_t>> frames;
  std::string final_result;
};

Expected plain_reading(platform::ByteView stream) {
  Expected out;
  std::size_t at = 0;
  for (;;) {
    const std::size_t left = stream.size() - at;
    if (left == 0) {
      out.final_result = "end of stream";
      return out;
    }
    if (left == 1) {
      out.final_result = "VPN protocol error: strict Home DNS TCP length prefix is incomplete";
      return out;
    }
    const std::size_t length = (std::size_t{stream[at]} << 8) | stream[at + 1];
    if (length == 0) {
      out.final_result = "VPN protocol error: strict Home DNS TCP frame length is invalid";
      return out;
    }
    if (left - 2 < length) {
      out.final_result = "unexpected end of file";
      return out;
    }
    out.frames.emplace_back(stream.begin() + static_cast<std::ptrdiff_t>(at + 2),
                            stream.begin() + static_cast<std::ptrdiff_t>(at + 2 + length));
    at += 2 + length;
  }
}

rt::Task<void> read_all(platform::ByteView stream, std::size_t piece, const Expected& expected) {
  PieceStream source(stream, piece);
  home_dns::BufferedStream reader(source, home_dns::FRAME_READ_BUFFER);
  const AlwaysLive authorization;
  for (std::size_t frame = 0;; ++frame) {
    auto reading = home_dns::tcp::upstream::read_answer(reader, authorization, {});
    auto result = co_await std::move(reading);
    if (const auto* message = std::get_if<std::vector<std::uint8_t>>(&result)) {
      if (frame >= expected.frames.size() || *message != expected.frames[frame]) __builtin_trap();
      continue;
    }
    if (frame != expected.frames.size()) __builtin_trap();
    const std::string text = std::holds_alternative<home_dns::tcp::upstream::EndOfStream>(result)
                                 ? "end of stream"
                                 : mesh_vpn::to_string(std::get<VpnError>(result));
    if (text != expected.final_result) __builtin_trap();
    co_return;
  }
}

}  // namespace dns_upstream_frames_fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace dns_upstream_frames_fuzz;
  if (size == 0) return 0;
  const std::size_t piece = std::size_t{data[0]} % 16 + 1;
  const platform::ByteView stream(data + 1, size - 1);
  const Expected expected = plain_reading(stream);
  auto runtime = rt::Runtime::current_thread();
  runtime.block_on(read_all(stream, piece, expected));
  return 0;
}
