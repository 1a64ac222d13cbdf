#pragma once
// The context every transfer handler gets from the engine task: the current instant, the
// timings, the deadline queue, and the two ways to send (control frames and chunks) through
// the per-peer send lanes, with one frame builder reused for every frame.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <flatbuffers/flatbuffers.h>

#include "file_transfer/deadline_queue.hpp"
#include "file_transfer/io.hpp"
#include "file_transfer/lanes.hpp"
#include "korvane_client_lib/file_transfer/transfer_network.hpp"
#include "korvane_client_lib/file_transfer/types.hpp"
#include "platform/runtime/mpsc.hpp"
#include "platform/runtime/runtime.hpp"

namespace korvane_client_lib::file_transfer {

class Core {
 public:
  Core(platform::runtime::Handle runtime, std::shared_ptr<TransferNetwork> network,
       std::shared_ptr<const std::string> identity, TransferTimings timings,
       platform::runtime::mpsc::Sender<IoEvent> io_events, PeerSendLanes lanes);

  // Encodes the frame and queues it on the peer's lane (a Chunk is refused and logged);
  // whether the lane took it.
  bool queue_control(const std::string& peer, const TransferId& id, const wire::TransferPayload& payload,
                     ControlOrigin origin);
  // Encodes a Chunk frame and queues it; false when the lane is full or encoding failed.
  bool send_chunk(const std::string& peer, const TransferId& id, std::uint32_t index, platform::ByteView contents);

  std::optional<std::uint64_t> assigned_upload_rate() const;

  Instant now{};  // set by the engine task before it handles each event
  const TransferTimings timings;
  DeadlineQueue<Deadline, DeadlineHash> deadlines;

  const platform::runtime::Handle& runtime() const { return runtime_; }
  const platform::runtime::mpsc::Sender<IoEvent>& io_events() const { return io_events_; }
  PeerSendLanes& lanes() { return lanes_; }

 private:
  platform::runtime::Handle runtime_;
  std::shared_ptr<TransferNetwork> network_;
  std::shared_ptr<const std::string> identity_;
  platform::runtime::mpsc::Sender<IoEvent> io_events_;
  PeerSendLanes lanes_;
  flatbuffers::FlatBufferBuilder builder_;
};

// The frame that carries a reply.
wire::TransferPayload reply_payload(const Reply& reply);

}  // namespace korvane_client_lib::file_transfer
