// Display and debug forms of frames, used in error texts and logs.

#include <sstream>

#include "overloaded.hpp"
#include "veltra_proto/frame/frame.hpp"

namespace veltra_proto::frame {
namespace {

constexpr std::string_view REPLACEMENT = "\xef\xbf\xbd";

// Length of the valid UTF-8 sequence at the front of bytes, or 0 when it is invalid; on
// an invalid sequence, *bad is the length of its maximal invalid prefix (at least 1).
std::size_t valid_sequence(ByteView bytes, std::size_t* bad) {
  std::uint8_t lead = bytes[0];
  std::size_t need;
  std::uint8_t low = 0x80, high = 0xbf;
  if (lead < 0x80) return 1;
  if (lead >= 0xc2 && lead <= 0xdf) need = 1;
  else if (lead >= 0xe0 && lead <= 0xef) {
    need = 2;
    if (lead == 0xe0) low = 0xa0;
    if (lead == 0xed) high = 0x9f;
  } else if (lead >= 0xf0 && lead <= 0xf4) {
    need = 3;
    if (lead == 0xf0) low = 0x90;
    if (lead == 0xf4) high = 0x8f;
  } else {
    *bad = 1;
    return 0;
  }
  for (std::size_t i = 1; i <= need; ++i) {
    std::uint8_t lo = i == 1 ? low : 0x80, hi = i == 1 ? high : 0xbf;
    if (i >= bytes.size() || bytes[i] < lo || bytes[i] > hi) {
      *bad = i;
      return 0;
    }
  }
  return need + 1;
}

void write_bytes_info(std::ostream& out, const Bytes& bytes) { out << bytes.size() << " bytes"; }

}  // namespace

std::string lossy_utf8(ByteView bytes) {
  std::string out;
  out.reserve(bytes.size());
  while (!bytes.empty()) {
    std::size_t bad = 0;
    std::size_t len = valid_sequence(bytes, &bad);
    if (len > 0) {
      out.append(reinterpret_cast<const char*>(bytes.data()), len);
      bytes = bytes.subspan(len);
    } else {
      out += REPLACEMENT;
      bytes = bytes.subspan(bad);
    }
  }
  return out;
}

std::string to_string(const ConnectionClose& close) {
  std::string out = transport_error::to_string(close.error_code);
  if (!close.reason.empty()) out += ": " + lossy_utf8(close.reason);
  return out;
}

std::string to_string(const ApplicationClose& close) {
  if (close.reason.empty()) return to_string(close.error_code);
  return lossy_utf8(close.reason) + " (code " + to_string(close.error_code) + ")";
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
