/*
 * Encodes transfer payloads into frames and pushes them onto a peer's lane, with separate routes
 * for control frames and chunks. Both routes write through the same builder, so calls on one Core
 * must not overlap. A false result means that nothing was queued; encoding failures are logged
 * here, a refusal by the lane is not. reply_payload builds the payload of a closing reply, which
 * can then go out as a control frame.
 */
#include "file_transfer/core.hpp"

#include "platform/log.hpp"
#include "relay_lib/file_transfer/codec.hpp"

namespace korvane_client_lib::file_transfer {

namespace core_detail {

constexpr std::string_view CONTEXT_TARGET = "korvane_client_lib::file_transfer::context";
// Position of Chunk among the payload alternatives; it must follow any reordering of that variant.
constexpr std::size_t CHUNK_PAYLOAD_INDEX = 4;

// ControlKind has no value for a chunk, so later indexes move down by one: 3 stays 3 and 5 becomes
// 4. A chunk's own index would also give 3, which is why queue_control turns chunks away first.
ControlKind control_kind_of(const wire::TransferPayload& payload) {
  const std::size_t index = payload.index();
  return static_cast<ControlKind>(index < CHUNK_PAYLOAD_INDEX ? index : index - 1);
}

std::optional<TransferStop> stop_of(std::uint8_t reason) { return TransferStop::from_value(reason); }

}  // namespace core_detail

Core::Core(platform::runtime::Handle runtime, std::shared_ptr<TransferNetwork> network,
           std::shared_ptr<const std::string> identity, TransferTimings timings_in,
           platform::runtime::mpsc::Sender<IoEvent> io_events, PeerSendLanes lanes)
    : timings(timings_in),
      runtime_(std::move(runtime)),
      network_(std::move(network)),
      identity_(std::move(identity)),
      io_events_(std::move(io_events)),
      lanes_(std::move(lanes)),
      builder_(wire::MAX_FRAME_BYTES) {
  // Uses the member because the `runtime` parameter has already been moved from.
  now = runtime_.clock().now();
}

bool Core::queue_control(const std::string& peer, const TransferId& id, const wire::TransferPayload& payload,
                         ControlOrigin origin) {
  if (payload.index() == core_detail::CHUNK_PAYLOAD_INDEX) {
    VLOG_WARN(core_detail::CONTEXT_TARGET, "file transfer chunk routed as a control frame",
              {"message", "file transfer chunk routed as a control frame"}, {"transfer", id.to_string()});
    return false;
  }
  auto encoded = wire::encode_transfer_frame(builder_, wire::TypedTransferFrame{id, payload});
  if (!encoded) {
    VLOG_WARN(core_detail::CONTEXT_TARGET, "file transfer control frame encoding failed",
              {"message", "file transfer control frame encoding failed"}, {"transfer", id.to_string()},
              {"error", wire::to_string(encoded.error())});
    return false;
  }
  return lanes_.push_control(peer, id, core_detail::control_kind_of(payload), origin, std::move(*encoded));
}

// `contents` is a view, so its bytes must stay valid during the call.
bool Core::send_chunk(const std::string& peer, const TransferId& id, std::uint32_t index,
                      platform::ByteView contents) {
  auto encoded = wire::encode_transfer_frame(builder_, wire::TypedTransferFrame{id, wire::Chunk{index, contents}});
  if (!encoded) {
    VLOG_WARN(core_detail::CONTEXT_TARGET, "file transfer chunk encoding failed",
              {"message", "file transfer chunk encoding failed"}, {"transfer", id.to_string()}, {"chunk", index},
              {"error", wire::to_string(encoded.error())});
    return false;
  }
  return lanes_.try_push_chunk(peer, id, index, std::move(*encoded));
}

std::optional<std::uint64_t> Core::assigned_upload_rate() const { return network_->assigned_upload_rate(*identity_); }

wire::TransferPayload reply_payload(const Reply& reply) {
  const auto reason = core_detail::stop_of(reply.reason);
  switch (reply.kind) {
    case ReplyKind::Refuse:
      // Refuse and Stop must carry a reason, so a byte that from_value does not recognise becomes
      // SHUTDOWN. The fallback is evaluated even when unused, so from_value must accept SHUTDOWN.
      return wire::Refuse{reason.value_or(*TransferStop::from_value(stop_reason::SHUTDOWN))};
    case ReplyKind::Stop:
      return wire::Stop{reason.value_or(*TransferStop::from_value(stop_reason::SHUTDOWN))};
    case ReplyKind::Verdict:
      // A verdict may go without a reason, so here an unrecognised byte is passed on as none.
      return wire::Verdict{reason};
  }
  // Reached only by a kind outside the enumerators above.
  return wire::Stop{*TransferStop::from_value(stop_reason::SHUTDOWN)};
}

}  // namespace korvane_client_lib::file_transfer
