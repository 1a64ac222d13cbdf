#include "veltra_proto/transport_error.hpp"

#include <gtest/gtest.h>

namespace veltra_proto {
namespace {

using transport_error::Code;

TEST(TransportErrorCode, NamesAndTexts) {
  struct Case {
    Code code;
    std::string_view debug;
    std::string_view display;
  };
  for (const Case& c : {
           Case{Code::NO_ERROR, "NO_ERROR", "the connection is being closed abruptly in the absence of any error"},
           Case{Code::KEY_UPDATE_ERROR, "KEY_UPDATE_ERROR", "key update error"},
           Case{Code::NO_VIABLE_PATH, "NO_VIABLE_PATH", "no viable network path exists"},
           Case{Code(0x178), "Code::crypto(78)", "the cryptographic handshake failed: error 120"},
           Case{Code::crypto(0), "Code::crypto(00)", "the cryptographic handshake failed: error 0"},
           Case{Code(0x11), "Code(11)", "unknown error"},
           Case{Code(0x200), "Code(200)", "unknown error"},
       }) {
    EXPECT_EQ(debug_string(c.code), c.debug);
    EXPECT_EQ(to_string(c.code), c.display);
  }
  EXPECT_EQ(Code::crypto(120), Code(0x178));
}

TEST(TransportError, DisplayJoinsCodeFrameAndReason) {
  TransportError with_frame{Code::FRAME_ENCODING_ERROR, FrameType::CONNECTION_CLOSE, "malformed"};
  EXPECT_EQ(to_string(with_frame), "received a frame that was badly formatted in CONNECTION_CLOSE: malformed");
  EXPECT_EQ(to_string(TransportError::KEY_UPDATE_ERROR("")), "key update error");
  TransportError violation = TransportError::PROTOCOL_VIOLATION("reserved bits set");
  EXPECT_EQ(violation.code, Code::PROTOCOL_VIOLATION);
  EXPECT_FALSE(violation.frame);
  EXPECT_EQ(to_string(TransportError{Code(0x30), FrameType(0x2a), ""}), "unknown error in <unknown 2a>");
}

}  // namespace
}  // namespace veltra_proto
