/*
 * Writes trace events for sampled session envelopes and for the streams that carry them. envelope
 * decides packet by packet, and its result tells send_group whether the stream is traced. The
 * connection's stable id then stands for that decision in stream, which reports buffer transitions
 * without parsing the packet again. Both ask packet_path::record for a grant just before writing
 * and put its sequence and time into the event.
 */
#include "transport/batched_uni_sender/path_trace.hpp"

#include <span>
#include <string>
#include <vector>

#include "platform/log.hpp"
#include "relay_lib/api/session_envelope.hpp"
#include "relay_lib/telemetry/packet_path.hpp"

namespace relay_lib::transport::batched_uni_sender::path_trace {

namespace packet_path = telemetry::packet_path;

bool envelope(const veltra::Connection& connection, platform::ByteView bytes, std::string_view stage,
              std::optional<StreamMember> member) {
  if (!packet_path::enabled()) return false;
  const auto parsed = api::SessionEnvelopeRef::from_bytes(bytes);
  if (!parsed || !parsed->has_value()) return false;
  const auto& digest = (*parsed)->block_digest();
  const auto sampled = packet_path::sampled_block(std::span<const std::uint8_t, 32>(digest.data(), 32));
  if (!sampled) return false;
  // The grant is requested last, so packets that do not parse or are not sampled use up none of
  // the record budget.
  const auto grant = packet_path::record();
  if (!grant) return false;
  const std::string fingerprint = packet_path::to_string(*sampled);
  std::vector<platform::log::Field> fields{{"trace_sequence", grant->trace_sequence},
                                           {"trace_us", grant->trace_us},
                                           {"stage", stage},
                                           {"block_digest", fingerprint},
                                           {"stable_connection_id", connection.stable_id()}};
  if (member) {
    fields.emplace_back("stream_id", member->stream_id);
    fields.emplace_back("member_index", member->member_index);
  }
  fields.emplace_back("encoded_bytes", static_cast<std::uint64_t>(bytes.size()));
  platform::log::write(platform::log::Level::Trace, packet_path::TARGET, "encrypted envelope transport",
                       std::span<const platform::log::Field>(fields));
  return true;
}

void stream(std::optional<std::uint64_t> trace, std::uint64_t stream_id, std::uint64_t encoded_bytes,
            std::string_view stage) {
  // An empty trace returns before record is called, so untraced streams cost no budget. A set
  // trace does not guarantee an event, since the budget can run out after the envelope was
  // reported.
  if (!trace) return;
  const auto grant = packet_path::record();
  if (!grant) return;
  platform::log::write(platform::log::Level::Trace, packet_path::TARGET, "QUIC stream buffer transition",
                       {{"trace_sequence", grant->trace_sequence},
                        {"trace_us", grant->trace_us},
                        {"stage", stage},
                        {"stable_connection_id", *trace},
                        {"stream_id", stream_id},
                        {"encoded_bytes", encoded_bytes}});
}

}  // namespace relay_lib::transport::batched_uni_sender::path_trace
