/*
 * Splits the payload of one fully read stream into views of its messages; the views may point into
 * the caller's payload or into the batch kept in the result, so both must outlive them.
 */
#include "network/receiver/frame.hpp"

namespace korvane_client_lib::network::receiver {

std::expected<FrameMessages, std::string> split_frame(platform::ByteView payload, bool batch_mode, bool bidirectional) {
  namespace stream_batch = relay_lib::transport::stream_batch;
  FrameMessages frame;
  if (!batch_mode) {
    frame.messages.push_back(payload);
    return frame;
  }
  auto decoded = stream_batch::decode_stream_payload(payload);
  if (!decoded) return std::unexpected("Incoming stream batch rejected: " + stream_batch::to_string(decoded.error()));
  // Checked before the stream's direction, so a lone message passes on either kind of stream.
  if (const auto* single = std::get_if<stream_batch::Single>(&*decoded)) {
    frame.messages.push_back(single->payload);
    return frame;
  }
  // A batch needs a unidirectional stream: a bidirectional one is answered per message.
  if (bidirectional) return std::unexpected(std::string("Incoming stream batch requires unidirectional delivery"));
  auto& batch = std::get<stream_batch::StreamBatchRef>(*decoded);
  frame.messages.reserve(batch.size());
  for (std::size_t i = 0; i < batch.size(); ++i) frame.messages.push_back(batch.payload(i));
  // Moved last, because the loop above still reads the batch.
  frame.batch.emplace(std::move(batch));
  return frame;
}

}  // namespace korvane_client_lib::network::receiver
