// Display and debug forms of frames, used in error texts and logs.

#include <sstream>

#include "overloaded.hpp"
#include "platform/utf8.hpp"
#include "veltra_proto/frame/frame.hpp"

namespace veltra_proto::frame {
namespace {

void write_bytes_info(std::ostream& out, const Bytes& bytes) { out << bytes.size() << " bytes"; }

}  // namespace

std::string to_string(const ConnectionClose& close) {
  std::string out = transport_error::to_string(close.error_code);
  if (!close.reason.empty()) out += ": " + platform::lossy_utf8(close.reason);
  return out;
}

std::string to_string(const ApplicationClose& close) {
  if (close.reason.empty()) return to_string(close.error_code);
  return platform::lossy_utf8(close.reason) + " (code " + to_string(close.error_code) + ")";
}

std::string debug_string(const Ack& ack) {
  std::ostringstream out;
  out << "Ack { largest: " << ack.largest << ", delay: " << ack.delay << ", ecn: ";
  if (ack.ecn) {
    out << "Some(EcnCounts { ect0: " << ack.ecn->ect0 << ", ect1: " << ack.ecn->ect1 << ", ce: " << ack.ecn->ce
        << " })";
  } else {
    out << "None";
  }
  out << ", ranges: [";
  auto iter = ack.iter();
  bool first = true;
  while (auto range = iter.next()) {
    if (!first) out << ",";
    first = false;
    out << range->start << "..=" << range->end - 1;
  }
  out << "] }";
  return out.str();
}

std::string debug_string(const InvalidFrame& error) {
  std::string out = "InvalidFrame { ty: ";
  out += error.ty ? "Some(" + debug_string(*error.ty) + ")" : std::string("None");
  out += ", reason: \"";
  out += error.reason;
  return out + "\" }";
}

std::string debug_string(const Frame& frame) {
  std::ostringstream out;
  std::visit(
      Overloaded{
          [&](const Padding&) { out << "Padding"; },
          [&](const Ping&) { out << "Ping"; },
          [&](const Ack& ack) { out << "Ack(" << debug_string(ack) << ")"; },
          [&](const ResetStream& f) {
            out << "ResetStream { id: " << f.id << ", error_code: " << f.error_code
                << ", final_offset: " << f.final_offset << " }";
          },
          [&](const StopSending& f) { out << "StopSending { id: " << f.id << ", error_code: " << f.error_code << " }"; },
          [&](const Crypto& f) {
            out << "Crypto { offset: " << f.offset << ", data: ";
            write_bytes_info(out, f.data);
            out << " }";
          },
          [&](const NewToken& f) {
            out << "NewToken { token: ";
            write_bytes_info(out, f.token);
            out << " }";
          },
          [&](const Stream& f) {
            out << "Stream { id: " << f.id << ", offset: " << f.offset << ", fin: " << (f.fin ? "true" : "false")
                << ", data: ";
            write_bytes_info(out, f.data);
            out << " }";
          },
          [&](const MaxData& f) { out << "MaxData(" << f.value << ")"; },
          [&](const MaxStreamData& f) { out << "MaxStreamData { id: " << f.id << ", offset: " << f.offset << " }"; },
          [&](const MaxStreams& f) { out << "MaxStreams { dir: " << f.dir << ", count: " << f.count << " }"; },
          [&](const DataBlocked& f) { out << "DataBlocked { offset: " << f.offset << " }"; },
          [&](const StreamDataBlocked& f) {
            out << "StreamDataBlocked { id: " << f.id << ", offset: " << f.offset << " }";
          },
          [&](const StreamsBlocked& f) { out << "StreamsBlocked { dir: " << f.dir << ", limit: " << f.limit << " }"; },
          [&](const NewConnectionId& f) {
            out << "NewConnectionId { sequence: " << f.sequence << ", retire_prior_to: " << f.retire_prior_to
                << ", id: " << f.id << " }";
          },
          [&](const RetireConnectionId& f) { out << "RetireConnectionId { sequence: " << f.sequence << " }"; },
          [&](const PathChallenge& f) { out << "PathChallenge(" << std::hex << f.value << std::dec << ")"; },
          [&](const PathResponse& f) { out << "PathResponse(" << std::hex << f.value << std::dec << ")"; },
          [&](const Close& f) {
            std::visit(Overloaded{[&](const ConnectionClose& c) { out << "Close(Connection(" << to_string(c) << "))"; },
                                  [&](const ApplicationClose& c) {
                                    out << "Close(Application(" << to_string(c) << "))";
                                  }},
                       f);
          },
          [&](const Datagram& f) {
            out << "Datagram { data: ";
            write_bytes_info(out, f.data);
            out << " }";
          },
          [&](const AckFrequency& f) {
            out << "AckFrequency { sequence: " << f.sequence << ", ack_eliciting_threshold: "
                << f.ack_eliciting_threshold << ", request_max_ack_delay: " << f.request_max_ack_delay
                << ", reordering_threshold: " << f.reordering_threshold << " }";
          },
          [&](const ImmediateAck&) { out << "ImmediateAck"; },
          [&](const HandshakeDone&) { out << "HandshakeDone"; },
      },
      static_cast<const FrameVariant&>(frame));
  return out.str();
}

std::ostream& operator<<(std::ostream& out, const Frame& frame) { return out << debug_string(frame); }
std::ostream& operator<<(std::ostream& out, const InvalidFrame& error) { return out << debug_string(error); }

}  // namespace veltra_proto::frame
