/*
 * Connects one client stack to the file-transfer engine's network interface. Outgoing payloads
 * pass straight to the stack after an identity check. Incoming ones are read by a spawned task,
 * which forwards the transfer frames to the engine's channel until it is stopped or the stack's
 * deliveries end. The object and the task share the counters, which are atomic because both sides
 * update them.
 */
#include "transfer_live/live_session_network.hpp"

#include "platform/runtime/runtime.hpp"
#include "relay_lib/file_transfer/codec.hpp"

namespace transfer_live {

namespace rt = platform::runtime;
using korvane_client_lib::file_transfer::InboundFrame;

namespace live_session_network_detail {

// Holds its own shares of the stack and the counters but none of the network object, so the
// running task does not keep that object from being destroyed.
rt::Task<void> deliver(std::shared_ptr<client_stack::ClientStack> stack, rt::mpsc::Sender<InboundFrame> frames,
                       std::shared_ptr<DeliveryCounters> counters) {
  for (;;) {
    auto received = co_await stack->delivered().recv();
    if (!received) co_return;
    if (!relay_lib::file_transfer::is_transfer_frame(received->payload)) {
      counters->other.fetch_add(1);
      continue;
    }
    InboundFrame frame{std::move(received->sender), std::move(received->payload)};
    // Does not wait for room: a slow engine loses frames instead of stalling the reading of the
    // stack's deliveries.
    if (frames.try_send(std::move(frame))) {
      counters->frames.fetch_add(1);
    } else {
      counters->overflowed.fetch_add(1);
    }
  }
}

}  // namespace live_session_network_detail

std::shared_ptr<LiveSessionNetwork> LiveSessionNetwork::create(std::shared_ptr<client_stack::ClientStack> stack) {
  // The constructor is private, so std::make_shared cannot reach it.
  return std::shared_ptr<LiveSessionNetwork>(new LiveSessionNetwork(std::move(stack)));
}

LiveSessionNetwork::~LiveSessionNetwork() { stop(); }

void LiveSessionNetwork::deliver_to(rt::mpsc::Sender<InboundFrame> frames) {
  delivery_.emplace(rt::spawn(live_session_network_detail::deliver(stack_, std::move(frames), counters_)));
}

void LiveSessionNetwork::stop() {
  // With no delivery running this does nothing, so the destructor may follow an explicit stop.
  if (delivery_) delivery_->abort();
  delivery_.reset();
}

rt::Task<std::expected<void, korvane_client_lib::file_transfer::NetworkSendError>> LiveSessionNetwork::send_live_session(
    std::string own, std::string peer, std::vector<std::uint8_t> payload) {
  // A stack sends under its own identity alone; another one fails here before the stack is asked.
  if (own != stack_->identity()) {
    counters_->send_failures.fetch_add(1);
    co_return std::unexpected(
        korvane_client_lib::file_transfer::NetworkSendError::send("live session identity is not registered"));
  }
  auto sent = co_await stack_->send_live(std::move(peer), std::move(payload));
  if (!sent) {
    counters_->send_failures.fetch_add(1);
    co_return std::unexpected(korvane_client_lib::file_transfer::NetworkSendError::send(sent.error().message()));
  }
  co_return std::expected<void, korvane_client_lib::file_transfer::NetworkSendError>();
}

// Empty both for a foreign identity and for a stack without an effective policy.
std::optional<std::uint64_t> LiveSessionNetwork::assigned_upload_rate(std::string_view own) const {
  if (own != stack_->identity()) return std::nullopt;
  auto policy = stack_->bandwidth().upload->effective_policy();
  if (!policy) return std::nullopt;
  return policy->bytes_per_second;
}

}  // namespace transfer_live
