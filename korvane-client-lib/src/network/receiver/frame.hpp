#pragma once
// The messages of one completely read stream: the whole payload, or the members of a
// stream batch when the connection negotiated batches and the stream is unidirectional.

#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "platform/bytes.hpp"
#include "relay_lib/transport/stream_batch.hpp"

namespace korvane_client_lib::network::receiver {

struct FrameMessages {
  std::vector<platform::ByteView> messages;  // in batch order; a member's index is its position
  // Keeps the batch's aligned copy, which the views may point into, alive.
  std::optional<relay_lib::transport::stream_batch::StreamBatchRef> batch;
};

// Without batch mode the payload is one message. Errors are the lines the receive task
// reports: "Incoming stream batch rejected: " with the batch error, or "Incoming stream
// batch requires unidirectional delivery".
std::expected<FrameMessages, std::string> split_frame(platform::ByteView payload, bool batch_mode, bool bidirectional);

}  // namespace korvane_client_lib::network::receiver
