// The client's control lane over a pool's incoming lanes: control payloads come out with
// their sender and endpoint, control first; packet data met on the way goes to the data
// handler in its order, and the lane ends once the pool's lanes close.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "mesh/payloads.hpp"
#include "platform/clock.hpp"
#include "service/adapters/pool_adapters.hpp"
#include "test_support/co_assert.hpp"
#include "test_support/runtime.hpp"

namespace mesh_vpn::service::adapters {
namespace {

namespace rt = platform::runtime;

// Builds four zero bytes, the identifier from offset 4, and the number as the last byte. With
// "KMVC" and 2 that is nine bytes, and the test reads the 2 back from the end.
std::vector<std::uint8_t> lane_bytes(std::string_view identifier, std::uint8_t number) {
  std::vector<std::uint8_t> bytes = {0, 0, 0, 0};
  bytes.insert(bytes.end(), identifier.begin(), identifier.end());
  bytes.push_back(number);
  return bytes;
}

TEST(PoolControlLaneTest, ControlComesOutFirstAndDataGoesToItsHandler) {
  test_support::run_on_virtual_clock([]() -> rt::Task<void> {
    auto telemetry = telemetry::Telemetry::create(platform::system_clock());
    auto [senders, payloads] = mesh::payload_lanes();
    struct Arrival {
      std::string sender;
      std::string_view identifier;
      std::uint8_t number;
    };
    // The KMVP arrivals are data and the KMVC ones control, sent alternately so that arrival order
    // and delivery order differ. The number goes into both the payload and the session id, which
    // would expose a payload paired with another's endpoint.
    const Arrival arrivals[] = {{"a", "KMVP", 1}, {"b", "KMVC", 2}, {"a", "KMVP", 3}, {"c", "KMVC", 4}};
    for (const Arrival& arrival : arrivals) {
      mesh::AuthenticatedEndpoint endpoint;
      endpoint.session_id.fill(arrival.number);
      EXPECT_TRUE(mesh::dispatch_received_payload(arrival.sender, lane_bytes(arrival.identifier, arrival.number),
                                                  endpoint, senders, *telemetry));
    }
    std::vector<std::string> data;
    PoolControlLane lane(payloads, [&data](mesh::ReceivedPayload payload) {
      data.push_back(payload.sender + std::to_string(payload.payload.back()));
    });
    std::vector<std::string> control;
    // Two receives match the two control arrivals. A third would find no control left and, with
    // the senders still open, no end of the lane either.
    for (int i = 0; i < 2; ++i) {
      auto receiving = lane.recv();
      std::optional<home::ControlPayload> received = co_await std::move(receiving);
      CO_ASSERT_TRUE(received.has_value() && received->endpoint.has_value());
      EXPECT_EQ(received->endpoint->session_id[0], received->bytes.back()) << "its own endpoint";
      control.push_back(received->sender + std::to_string(received->bytes.back()));
    }
    EXPECT_EQ(control, (std::vector<std::string>{"b2", "c4"}));
    EXPECT_TRUE(data.empty()) << "data stays in its lane while control waits";

    { mesh::IncomingSenders closed = std::move(senders); }
    // The senders were moved into a block that has just closed, so the lanes are closed too. This
    // receive first hands the two waiting data payloads to the handler, a1 before a3, and only
    // then reports the end.
    auto ending = lane.recv();
    std::optional<home::ControlPayload> ended = co_await std::move(ending);
    EXPECT_FALSE(ended.has_value());
    EXPECT_EQ(data, (std::vector<std::string>{"a1", "a3"}));
  });
}

}  // namespace
}  // namespace mesh_vpn::service::adapters
