#include "veltra_proto/connection/streams/errors.hpp"

namespace veltra_proto::connection::streams {

namespace stream_errors_detail {

constexpr const char* CLOSED_STREAM = "closed stream";

std::string with_code(const char* text, VarInt code) {
  return std::string(text) + std::to_string(code.into_inner());
}

}  // namespace stream_errors_detail

std::string to_string(ClosedStream) {
  return stream_errors_detail::CLOSED_STREAM;
}

std::string to_string(const StreamWriteError& error) {
  switch (error.kind) {
    case StreamWriteError::Kind::Blocked: return "blocked";
    case StreamWriteError::Kind::Stopped:
      return stream_errors_detail::with_code("stopped by peer: error ", error.error_code);
    case StreamWriteError::Kind::ClosedStream: break;
  }
  return stream_errors_detail::CLOSED_STREAM;
}

std::string to_string(const StreamFinishError& error) {
  if (error.kind == StreamFinishError::Kind::Stopped) {
    return stream_errors_detail::with_code("stopped by peer: error ", error.error_code);
  }
  return stream_errors_detail::CLOSED_STREAM;
}

std::string to_string(StreamReadableError error) {
  return error == StreamReadableError::IllegalOrderedRead ? "ordered read after unordered read"
                                                          : stream_errors_detail::CLOSED_STREAM;
}

std::string to_string(const StreamReadError& error) {
  if (error.kind == StreamReadError::Kind::Reset) {
    return stream_errors_detail::with_code("reset by peer: error ", error.error_code);
  }
  return "blocked";
}

std::ostream& operator<<(std::ostream& out, ClosedStream error) {
  return out << to_string(error);
}
std::ostream& operator<<(std::ostream& out, const StreamWriteError& error) {
  return out << to_string(error);
}
std::ostream& operator<<(std::ostream& out, const StreamFinishError& error) {
  return out << to_string(error);
}
std::ostream& operator<<(std::ostream& out, StreamReadableError error) {
  return out << to_string(error);
}
std::ostream& operator<<(std::ostream& out, const StreamReadError& error) {
  return out << to_string(error);
}

}  // namespace veltra_proto::connection::streams
