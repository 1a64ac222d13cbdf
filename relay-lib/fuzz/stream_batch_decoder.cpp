// Received stream payloads: the splitter never crashes, and every batch it accepts
// encodes again from its members.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "relay_lib/transport/stream_batch.hpp"

using namespace relay_lib::transport::stream_batch;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto decoded = decode_stream_payload(platform::ByteView(data, size));
  if (!decoded) {
    if (to_string(decoded.error()).empty()) std::abort();
    return 0;
  }
  const auto* batch = std::get_if<StreamBatchRef>(&*decoded);
  if (batch == nullptr) return 0;
  std::vector<platform::ByteView> members;
  for (std::size_t i = 0; i < batch->size(); ++i) members.push_back(batch->payload(i));
  auto encoded = encode_stream_batch(members);
  if (!encoded) {
    // Only the framing of an accepted batch may push it over the limit.
    if (encoded.error().kind != StreamBatchErrorKind::PayloadTooLarge) std::abort();
    return 0;
  }
  auto again = decode_stream_payload(encoded->as_ref());
  if (!again || std::get<StreamBatchRef>(*again).size() != members.size()) std::abort();
  return 0;
}
