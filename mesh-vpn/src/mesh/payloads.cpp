/*
 * Builds the bounded lanes of one mesh pool, sorts each received payload onto one of them, and
 * merges control and packet data again on the receiving side. dispatch_received_payload stamps an
 * arrival number before sorting, and choose later compares those numbers to tell which of two
 * waiting payloads is older. The sending and receiving halves share one SharingGateway:
 * take_sharing binds it on the receiving side, and dispatch reads it to filter senders.
 */
#include "mesh/payloads.hpp"

#include <cstring>
#include <limits>

#include "mesh_vpn/control.hpp"
#include "platform/runtime/select.hpp"
#include "relay_lib/file_transfer/codec.hpp"
#include "relay_lib/host_pairing/host_pairing_challenge.hpp"
#include "relay_lib/metrics/relay_metrics.hpp"
#include "relay_lib/vpn_management/codec.hpp"

namespace mesh_vpn::mesh {

namespace rt = platform::runtime;

namespace payload_dispatch_detail {

// A FlatBuffers identifier occupies bytes 4 to 7, after the four-byte root offset. The size test
// must come first: a payload of 7 bytes is refused without memcmp reading past its end.
bool has_directory_identifier(const std::vector<std::uint8_t>& bytes) {
  return bytes.size() >= 8 && std::memcmp(bytes.data() + 4, "KMHD", 4) == 0;
}

// A lane written through a permit taken without waiting: a full lane counts a drop, a
// closed one discards silently.
template <class T>
void offer_with_permit(const rt::mpsc::Sender<T>& lane, T value, telemetry::Telemetry& telemetry) {
  auto permit = lane.try_reserve();
  if (permit) {
    std::move(*permit).send(std::move(value));
  } else if (permit.error() == rt::mpsc::TrySendErrorKind::Full) {
    telemetry.record_drop();
  }
}

}  // namespace payload_dispatch_detail

bool SharingGateway::set(std::string identity) {
  std::lock_guard guard(lock_);
  // The lock makes this test and the write below one step, so of two concurrent callers exactly
  // one binds its identity.
  if (identity_) return false;
  identity_.emplace(std::move(identity));
  // The release store follows the write and pairs with the acquire load in get. A reader that sees
  // true therefore also sees the finished string.
  bound_.store(true, std::memory_order_release);
  return true;
}

const std::string* SharingGateway::get() const {
  if (!bound_.load(std::memory_order_acquire)) return nullptr;
  // The pointer is handed out without the lock. That works because the string is not written again
  // after bound_ is set, and it lives as long as the gateway.
  return &*identity_;
}

SharingLanes sharing_lanes() {
  // Both halves hold the same object, so an identity set through the receivers takes effect in
  // dispatch at once.
  auto gateway = std::make_shared<SharingGateway>();
  auto [directory_sender, directory_receiver] = rt::mpsc::channel<ReceivedPayload>(DIRECTORY_LANE_CAPACITY);
  auto [frame_sender, frame_receiver] = rt::mpsc::channel<InboundFrame>(FRAME_LANE_CAPACITY);
  return SharingLanes{
      .senders = SharingLaneSenders{gateway, std::move(directory_sender), std::move(frame_sender)},
      .receivers = SharingLaneReceivers{gateway, std::move(directory_receiver), std::move(frame_receiver)},
  };
}

std::pair<IncomingSenders, IncomingPayloads> payload_lanes() {
  auto [data_sender, data_receiver] = rt::mpsc::channel<ReceivedPayload>(DATA_LANE_CAPACITY);
  auto [control_sender, control_receiver] = rt::mpsc::channel<ReceivedPayload>(CONTROL_LANE_CAPACITY);
  auto [management_sender, management_receiver] = rt::mpsc::channel<ReceivedPayload>(MANAGEMENT_LANE_CAPACITY);
  SharingLanes sharing = sharing_lanes();
  // The arrival counter sits behind a shared pointer, so copies of the senders continue one
  // numbering instead of each starting at 0.
  IncomingSenders senders{
      .management = std::move(management_sender),
      .control = std::move(control_sender),
      .data = std::move(data_sender),
      .arrivals = std::make_shared<std::atomic<std::uint64_t>>(0),
      .sharing = std::move(sharing.senders),
  };
  IncomingPayloads payloads(std::move(control_receiver), std::move(data_receiver), std::move(management_receiver),
                            std::move(sharing.receivers));
  return {std::move(senders), std::move(payloads)};
}

bool dispatch_received_payload(std::string sender, std::vector<std::uint8_t> payload,
                               const AuthenticatedEndpoint& endpoint, const IncomingSenders& lanes,
                               telemetry::Telemetry& telemetry) {
  using namespace payload_dispatch_detail;
  // This view points into the payload's buffer, so each identifier test has to run before the
  // payload is moved onto a lane.
  const platform::ByteView bytes(payload.data(), payload.size());
  // The number is taken before sorting, so dropped and sharing payloads use numbers too. The gaps
  // do no harm, since choose only asks which number is smaller.
  ReceivedPayload received{
      .sender = std::move(sender),
      .payload = {},
      .endpoint = endpoint,
      .receive_phase = std::nullopt,
      .sequence = lanes.arrivals->fetch_add(1, std::memory_order_relaxed),
  };
  // Pairing challenges have no lane here. They count as drops, and the result is still true
  // because no lane was found closed.
  if (relay_lib::host_pairing::is_host_pairing_challenge(bytes)) {
    telemetry.record_drop();
    return true;
  }
  if (relay_lib::file_transfer::is_transfer_frame(bytes)) {
    // Before the gateway filter: frames are the file-transfer engine's to judge.
    InboundFrame frame{.peer = std::move(received.sender), .bytes = std::move(payload)};
    offer_with_permit(lanes.sharing.frames, std::move(frame), telemetry);
    return true;
  }
  // While no gateway is bound, nothing is filtered. Once one is, directory, management, control
  // and packet data from other senders are dropped; frames have already left above.
  if (const std::string* gateway = lanes.sharing.gateway->get(); gateway != nullptr && *gateway != received.sender) {
    telemetry.record_drop();
    return true;
  }
  if (has_directory_identifier(payload)) {
    received.payload = std::move(payload);
    offer_with_permit(lanes.sharing.directory, std::move(received), telemetry);
    return true;
  }
  if (relay_lib::vpn_management::codec::is_management_record(bytes)) {
    received.payload = std::move(payload);
    offer_with_permit(lanes.management, std::move(received), telemetry);
    return true;
  }
  if (control::has_control_identifier(bytes)) {
    received.payload = std::move(payload);
    // try_send is used instead of offer_with_permit because a closed control lane must be told
    // apart and reported as false.
    auto sent = lanes.control.try_send(std::move(received));
    if (sent) return true;
    if (sent.error().kind == rt::mpsc::TrySendErrorKind::Full) {
      telemetry.record_drop();
      return true;
    }
    return false;
  }
  // The phase starts just before queueing. It ends in choose when the packet is handed out, or
  // below when the lane refuses it.
  received.receive_phase = relay_lib::metrics::METRICS->start_receive_phase(
      relay_lib::metrics::ReceivePhase::VpnDataQueueResidence);
  if (received.receive_phase) {
    using Counters = relay_lib::metrics::receive_phases::ReceivePhaseCounters;
    // Both saturate and mark the guard as overflowed themselves.
    received.receive_phase->add(&Counters::frames, 1);
    received.receive_phase->add(&Counters::encoded_bytes, payload.size());
  }
  received.payload = std::move(payload);
  auto sent = lanes.data.try_send(std::move(received));
  if (sent) return true;
  // A refused payload comes back inside the error, so its phase guard is still reachable and can
  // be ended as failed.
  ReceivedPayload& dropped = sent.error().value;
  if (dropped.receive_phase) dropped.receive_phase->fail();
  if (sent.error().kind == rt::mpsc::TrySendErrorKind::Full) {
    telemetry.record_drop();
    return true;
  }
  return false;
}

IncomingPayloads::IncomingPayloads(rt::mpsc::Receiver<ReceivedPayload> control,
                                   rt::mpsc::Receiver<ReceivedPayload> data,
                                   rt::mpsc::Receiver<ReceivedPayload> management, SharingLaneReceivers sharing)
    : control_(std::move(control)),
      data_(std::move(data)),
      management_(std::move(management)),
      sharing_(std::move(sharing)) {}

// Control may overtake older data only CONTROL_STREAK_LIMIT times. With data number 5 waiting and
// control 6 to 14 arriving, control 6 to 13 go first and raise the streak to 8; then data 5 goes
// and the streak returns to 0.
std::optional<ReceivedPayload> IncomingPayloads::choose(bool control_allowed) {
  const auto saturating_increment = [](std::uint64_t value) {
    return value == std::numeric_limits<std::uint64_t>::max() ? value : value + 1;
  };
  std::optional<ReceivedPayload> chosen;
  const bool control_ready = control_allowed && control_slot_.has_value();
  if (control_ready && data_slot_ && data_slot_->sequence < control_slot_->sequence) {
    if (control_streak_ < CONTROL_STREAK_LIMIT) {
      chosen = std::exchange(control_slot_, std::nullopt);
      control_streak_ = saturating_increment(control_streak_);
    } else {
      chosen = std::exchange(data_slot_, std::nullopt);
      control_streak_ = 0;
    }
  } else if (control_ready) {
    chosen = std::exchange(control_slot_, std::nullopt);
    // Here control is the older one or no data waits. It goes first whatever the streak, but still
    // adds to it while data is waiting.
    control_streak_ = data_slot_ ? saturating_increment(control_streak_) : 0;
  } else if (data_slot_) {
    chosen = std::exchange(data_slot_, std::nullopt);
    control_streak_ = 0;
  }
  if (chosen && chosen->receive_phase) {
    chosen->receive_phase->succeed();
    chosen->receive_phase.reset();
  }
  return chosen;
}

rt::Task<std::optional<ReceivedPayload>> IncomingPayloads::recv_control_first(bool control_allowed) {
  for (;;) {
    // Both slots are filled without waiting before choosing, so that the heads of the two lanes
    // can be compared by arrival.
    if (control_allowed && !control_slot_) {
      if (auto taken = control_.try_recv()) control_slot_.emplace(std::move(*taken));
    }
    if (!data_slot_) {
      if (auto taken = data_.try_recv()) data_slot_.emplace(std::move(*taken));
    }
    if (auto chosen = choose(control_allowed)) co_return chosen;
    if (control_allowed) {
      // Reaching this point means both slots are empty, so the arrival overwrites nothing. It goes
      // into its slot and the loop runs again, giving the other lane a chance to be compared.
      auto first = rt::select_in_order(control_.recv(), data_.recv());
      auto arrived = co_await std::move(first);
      std::optional<ReceivedPayload>& got = arrived.index() == 0 ? std::get<0>(arrived) : std::get<1>(arrived);
      if (!got) co_return std::nullopt;
      (arrived.index() == 0 ? control_slot_ : data_slot_).emplace(std::move(*got));
    } else {
      // A control payload taken earlier may still be in its slot here. It stays there until a call
      // allows control again.
      auto waiting = data_.recv();
      auto got = co_await std::move(waiting);
      if (!got) co_return std::nullopt;
      data_slot_.emplace(std::move(*got));
    }
  }
}

std::optional<std::pair<rt::mpsc::Receiver<ReceivedPayload>, rt::mpsc::Receiver<InboundFrame>>>
IncomingPayloads::take_sharing(std::optional<std::string> gateway) {
  if (!sharing_) return std::nullopt;
  SharingLaneReceivers receivers = std::move(*sharing_);
  // Moving out of an optional leaves it engaged, so the reset is what makes a second call return
  // none.
  sharing_.reset();
  if (gateway) (void)receivers.gateway->set(std::move(*gateway));
  return std::make_pair(std::move(receivers.directory), std::move(receivers.frames));
}

}  // namespace mesh_vpn::mesh
