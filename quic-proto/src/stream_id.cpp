#include "veltra_proto/stream_id.hpp"

namespace veltra_proto {

std::string_view debug_name(Side side) { return side == Side::Client ? "Client" : "Server"; }
std::string_view debug_name(Dir dir) { return dir == Dir::Bi ? "Bi" : "Uni"; }
std::string_view to_string(Dir dir) { return dir == Dir::Bi ? "bidirectional" : "unidirectional"; }
std::ostream& operator<<(std::ostream& out, Side side) { return out << debug_name(side); }
std::ostream& operator<<(std::ostream& out, Dir dir) { return out << debug_name(dir); }

std::string to_string(StreamId id) {
  std::string out = id.initiator() == Side::Client ? "client " : "server ";
  out += id.dir() == Dir::Bi ? "bi" : "uni";
  out += "directional stream ";
  out += std::to_string(id.index());
  return out;
}

std::string debug_string(StreamId id) { return "StreamId(" + std::to_string(id.value()) + ")"; }

std::ostream& operator<<(std::ostream& out, StreamId id) { return out << debug_string(id); }

}  // namespace veltra_proto
