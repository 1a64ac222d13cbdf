#include "veltra_proto/connection/statistics.hpp"

#include "overloaded.hpp"

namespace veltra_proto::connection {

void FrameStats::record(const frame::Frame& frame) {
  std::visit(Overloaded{
                 [](const frame::Padding&) {},
                 [this](const frame::Ping&) { ++ping; },
                 [this](const frame::Ack&) { ++acks; },
                 [this](const frame::ResetStream&) { ++reset_stream; },
                 [this](const frame::StopSending&) { ++stop_sending; },
                 [this](const frame::Crypto&) { ++crypto; },
                 [this](const frame::NewToken&) { ++new_token; },
                 [this](const frame::Stream&) { ++stream; },
                 [this](const frame::MaxData&) { ++max_data; },
                 [this](const frame::MaxStreamData&) { ++max_stream_data; },
                 [this](const frame::MaxStreams& f) { ++(f.dir == Dir::Bi ? max_streams_bidi : max_streams_uni); },
                 [this](const frame::DataBlocked&) { ++data_blocked; },
                 [this](const frame::StreamDataBlocked&) { ++stream_data_blocked; },
                 [this](const frame::StreamsBlocked& f) {
                   ++(f.dir == Dir::Bi ? streams_blocked_bidi : streams_blocked_uni);
                 },
                 [this](const frame::NewConnectionId&) { ++new_connection_id; },
                 [this](const frame::RetireConnectionId&) { ++retire_connection_id; },
                 [this](const frame::PathChallenge&) { ++path_challenge; },
                 [this](const frame::PathResponse&) { ++path_response; },
                 [this](const frame::Close&) { ++connection_close; },
                 [this](const frame::Datagram&) { ++datagram; },
                 [this](const frame::AckFrequency&) { ++ack_frequency; },
                 [this](const frame::ImmediateAck&) { ++immediate_ack; },
                 [this](const frame::HandshakeDone&) { add_handshake_done(); },
             },
             static_cast<const frame::FrameVariant&>(frame));
}

}  // namespace veltra_proto::connection
