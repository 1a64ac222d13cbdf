#pragma once
// Data packets handed to the application: a packet that came straight from a relay in a
// signed envelope (its data end-to-end encrypted for the recipient), one that came through
// an authenticated live peer session (already decrypted), and call signals as "SIGNAL:"
// texts. Each answers whether the packet was delivered; a missing key, a decryption
// failure, a malformed stream chunk and a media packet answer false without a line.

#include <cstdint>
#include <string>
#include <string_view>

#include "korvane_client_lib/delivery/delivery_host.hpp"
#include "korvane_client_lib/packet/data_packet.hpp"
#include "korvane_client_lib/stream/cache.hpp"
#include "platform/runtime/task.hpp"

namespace korvane_client_lib::packet {

platform::runtime::Task<bool> deliver_signal_to_app(const delivery::DeliveryHost& engine, std::string recipient,
                                                    std::string sender, CallSignal signal,
                                                    std::uint64_t signed_timestamp);

// The direct path: `recipient` is the envelope's target (empty without one).
platform::runtime::Task<bool> handle_data_packet(const delivery::DeliveryHost& engine, stream::cache::StreamCache& cache,
                                                 DataPacket packet, std::string recipient, std::string sender,
                                                 std::uint64_t signed_timestamp);

// The live path.
platform::runtime::Task<bool> handle_authenticated_data_packet(const delivery::DeliveryHost& engine,
                                                               stream::cache::StreamCache& cache, DataPacket packet,
                                                               std::string recipient, std::string sender,
                                                               std::uint64_t signed_timestamp);

}  // namespace korvane_client_lib::packet
