// Channel handshakes and peer-session control frames written by independent code
// (tools/golden/records.py): each decodes to the fields it was written from, and encoding
// those fields gives the same bytes.

#include <gtest/gtest.h>

#include "../api/records_vectors.hpp"
#include "relay_lib/transport/channel_handshake.hpp"
#include "relay_lib/transport/peer_authentication/control.hpp"

namespace relay_lib::transport {
namespace {

using Bytes = std::vector<std::uint8_t>;

template <std::size_t N>
std::array<std::uint8_t, N> fixed(const nlohmann::json& hex_text) {
  const Bytes bytes = test::record_bytes(hex_text);
  std::array<std::uint8_t, N> out{};
  EXPECT_EQ(bytes.size(), N);
  std::copy_n(bytes.begin(), std::min(N, bytes.size()), out.begin());
  return out;
}

channel_handshake::ChannelHandshake expected_handshake(const nlohmann::json& v) {
  using namespace channel_handshake;
  ChannelHandshake h;
  h.phase = static_cast<Phase>(v["phase"].get<int>());
  h.role = static_cast<Role>(v["role"].get<int>());
  h.identity = v["identity"];
  h.exporter_binding = fixed<BINDING_LEN>(v["exporter_binding"]);
  h.challenge = fixed<CHALLENGE_LEN>(v["challenge"]);
  if (!v["peer_challenge"].is_null()) h.peer_challenge = fixed<CHALLENGE_LEN>(v["peer_challenge"]);
  if (!v["expected_peer"].is_null()) h.expected_peer = v["expected_peer"].get<std::string>();
  if (!v["announcement"].is_null()) {
    h.relay_announcement = RelayAnnouncement{v["announcement"]["publicly_discoverable"],
                                             v["announcement"]["listening_port"].get<std::uint16_t>()};
  }
  if (!v["client_max_bytes_per_second"].is_null()) h.client_max_bytes_per_second = v["client_max_bytes_per_second"];
  if (!v["assignment"].is_null()) {
    const auto& a = v["assignment"];
    const auto& d = a["difficulty"];
    bandwidth::BandwidthAssignment assignment;
    assignment.difficulty = pow::Difficulty{d["t_cost"],           d["m_cost"],
                                            d["p_cost"],           d["n_bits"],
                                            d["hash_len_chars"],   d["compression_level"],
                                            d["compression_type"], d["express"] == 1 ? pow::PowMode::Express
                                                                                     : pow::PowMode::Normal};
    assignment.assigned_total_bytes_per_second = a["total"];
    assignment.assigned_upload_bytes_per_second = a["upload"];
    assignment.assigned_download_bytes_per_second = a["download"];
    assignment.generation = a["generation"];
    assignment.valid_for_milliseconds = a["valid_for_milliseconds"];
    assignment.work_quantum_bytes = a["work_quantum_bytes"];
    assignment.cooperative_pacing = a["cooperative_pacing"];
    h.initial_bandwidth_assignment = assignment;
  }
  return h;
}

TEST(TransportRecordsGolden, ChannelHandshakes) {
  for (const auto& v : test::records_vectors()["channel_handshakes"]) {
    SCOPED_TRACE(v["name"].get<std::string>());
    const Bytes buffer = test::record_bytes(v["buffer"]);
    auto decoded = channel_handshake::decode_channel_handshake(buffer);
    ASSERT_TRUE(decoded && *decoded) << (decoded ? "none" : to_string(decoded.error()));
    EXPECT_EQ(**decoded, expected_handshake(v));
    auto encoded = channel_handshake::encode_channel_handshake(**decoded);
    ASSERT_TRUE(encoded.has_value());
    EXPECT_EQ(*encoded, buffer);
  }
}

TEST(TransportRecordsGolden, PeerSessionControlFrames) {
  using namespace peer_authentication::control;
  for (const auto& v : test::records_vectors()["peer_session_controls"]) {
    SCOPED_TRACE(v["name"].get<std::string>());
    const Bytes frame = test::record_bytes(v["frame"]);
    const Bytes payload = test::record_bytes(v["payload"]);
    auto decoded = decode(frame);
    ASSERT_TRUE(decoded.has_value()) << to_string(decoded.error());
    EXPECT_EQ(decoded->request_id, fixed<32>(v["request_id"]));
    const int phase = v["phase"];
    ASSERT_EQ(decoded->body.index(), static_cast<std::size_t>(phase));
    ControlBody expected = Request{};
    if (phase == 1) expected = Challenge{fixed<32>(v["payload"])};
    if (phase == 2) expected = Establishment{payload};
    if (phase == 3) expected = Confirmation{fixed<32>(v["payload"])};
    EXPECT_EQ(decoded->body, expected);
    EXPECT_EQ(encode(decoded->request_id, decoded->body), frame);
  }
}

}  // namespace
}  // namespace relay_lib::transport
