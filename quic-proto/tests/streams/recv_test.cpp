// The receive half's checks of STREAM and RESET_STREAM frames against the final size and
// both credits, and the stream-credit rule.

#include "veltra_proto/connection/streams/recv.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace veltra_proto::connection::streams {
namespace {

constexpr std::uint64_t WINDOW = 800;
constexpr std::uint64_t BIG = VARINT_MAX;

frame::Stream stream_frame(std::uint64_t offset, std::size_t length, bool fin = false) {
  return {StreamId(0), offset, fin, Bytes::from_vector(std::vector<std::uint8_t>(length, 7))};
}

struct Step {
  std::uint64_t offset;
  std::size_t length;
  bool fin;
};

struct IngestCase {
  const char* name;
  std::vector<Step> before;  // accepted first
  Step frame;
  std::uint64_t received;  // connection bytes received before the frame
  std::uint64_t max_data;  // connection credit granted
  std::optional<TransportError> error;
};

TEST(Recv, IngestChecksFinalSizeAndCredit) {
  const IngestCase cases[] = {
      {"end at 2^62 fails before any credit check",
       {},
       {VARINT_MAX - 9, 10, false},
       0,
       0,
       TransportError::FLOW_CONTROL_ERROR("maximum stream offset too large")},
      {"end equal to the final size without FIN", {{0, 100, true}}, {90, 10, false}, 100, BIG, std::nullopt},
      {"FIN below the final size",
       {{0, 100, true}},
       {0, 90, true},
       100,
       BIG,
       TransportError::FINAL_SIZE_ERROR("")},
      {"data beyond the final size",
       {{0, 100, true}},
       {95, 10, false},
       100,
       BIG,
       TransportError::FINAL_SIZE_ERROR("")},
      {"a first FIN below data received",
       {{0, 100, false}},
       {0, 50, true},
       100,
       BIG,
       TransportError::FINAL_SIZE_ERROR("")},
      {"end at the stream credit", {}, {700, 100, false}, 0, BIG, std::nullopt},
      {"end above the stream credit", {}, {701, 100, false}, 0, BIG, TransportError::FLOW_CONTROL_ERROR("")},
      {"new bytes reaching the connection credit", {}, {0, 100, false}, 900, 1'000, std::nullopt},
      {"new bytes beyond the connection credit",
       {},
       {0, 101, false},
       900,
       1'000,
       TransportError::FLOW_CONTROL_ERROR("")},
      {"a duplicate needs no connection credit",
       {{0, 100, false}},
       {0, 100, false},
       1'000,
       1'000,
       std::nullopt},
  };
  for (const IngestCase& c : cases) {
    Recv recv(WINDOW);
    std::uint64_t received = 0;
    for (const Step& s : c.before) {
      auto ok = recv.ingest(stream_frame(s.offset, s.length, s.fin), s.length, received, BIG);
      ASSERT_TRUE(ok) << c.name;
      received += ok->new_bytes;
    }
    auto got = recv.ingest(stream_frame(c.frame.offset, c.frame.length, c.frame.fin), c.frame.length,
                           c.received, c.max_data);
    if (c.error) {
      EXPECT_EQ(got, std::unexpected(*c.error)) << c.name;
    } else {
      EXPECT_TRUE(got) << c.name;
    }
  }
}

TEST(Recv, NewBytesCountOnlyBeyondTheHighestOffset) {
  Recv recv(WINDOW);
  EXPECT_EQ(recv.ingest(stream_frame(100, 50), 50, 0, BIG), (IngestOutcome{150, false}));
  EXPECT_EQ(recv.ingest(stream_frame(0, 100), 100, 150, BIG), (IngestOutcome{0, false}));
  EXPECT_EQ(recv.ingest(stream_frame(140, 20), 20, 150, BIG), (IngestOutcome{10, false}));
  EXPECT_EQ(recv.end(), 160u);
}

TEST(Recv, ResetChecksTheFinalSize) {
  struct Case {
    const char* name;
    Step before;
    std::uint64_t final_size;
    std::uint64_t max_data;
    std::expected<bool, TransportError> result;
  };
  const Case cases[] = {
      {"matches the FIN", {0, 100, true}, 100, BIG, true},
      {"differs from the FIN",
       {0, 100, true},
       120,
       BIG,
       std::unexpected(TransportError::FINAL_SIZE_ERROR("inconsistent value"))},
      {"below the highest offset",
       {0, 100, false},
       99,
       BIG,
       std::unexpected(TransportError::FINAL_SIZE_ERROR("lower than high water mark"))},
      {"beyond the stream credit",
       {0, 0, false},
       WINDOW + 1,
       BIG,
       std::unexpected(TransportError::FLOW_CONTROL_ERROR(""))},
      {"beyond the connection credit",
       {0, 100, false},
       300,
       250,
       std::unexpected(TransportError::FLOW_CONTROL_ERROR(""))},
  };
  for (const Case& c : cases) {
    Recv recv(WINDOW);
    ASSERT_TRUE(
        recv.ingest(stream_frame(c.before.offset, c.before.length, c.before.fin), c.before.length, 0, BIG));
    EXPECT_EQ(recv.reset(VarInt::from_u32(9), c.final_size, c.before.length, c.max_data), c.result) << c.name;
  }

  Recv recv(WINDOW);
  ASSERT_TRUE(recv.ingest(stream_frame(0, 100), 100, 0, BIG));
  EXPECT_EQ(recv.reset(VarInt::from_u32(9), 150, 100, BIG), true);
  EXPECT_EQ(recv.assembler().buffered(), 0u);
  EXPECT_EQ(recv.reset(VarInt::from_u32(9), 150, 150, BIG), false);  // repeated: no change
  EXPECT_EQ(recv.reset(VarInt::from_u32(9), 151, 150, BIG),
            std::unexpected(TransportError::FINAL_SIZE_ERROR("inconsistent value")));
  EXPECT_FALSE(recv.receiving());
  EXPECT_FALSE(recv.can_send_flow_control());
}

TEST(Recv, StopReturnsUnreadCreditAndKeepsCountingConnectionCredit) {
  Recv recv(WINDOW);
  ASSERT_TRUE(recv.ingest(stream_frame(0, 100), 100, 0, BIG));
  ASSERT_TRUE(recv.assembler().read(40, true));
  EXPECT_EQ(recv.stop(), (StopOutcome{60, true}));
  EXPECT_EQ(recv.stop(), std::unexpected(ClosedStream{}));
  EXPECT_EQ(recv.assembler().buffered(), 0u);
  // Later frames still count against the connection credit and are not stored; a FIN
  // closes the stopped stream.
  EXPECT_EQ(recv.ingest(stream_frame(100, 50), 50, 100, BIG), (IngestOutcome{50, false}));
  EXPECT_EQ(recv.ingest(stream_frame(150, 10, true), 10, 150, BIG), (IngestOutcome{10, true}));
  EXPECT_EQ(recv.assembler().buffered(), 0u);
  EXPECT_FALSE(recv.final_size());  // a stopped stream does not learn its size

  Recv reset(WINDOW);
  ASSERT_TRUE(reset.reset(VarInt::from_u32(1), 10, 0, BIG));
  EXPECT_EQ(reset.stop(), (StopOutcome{0, false}));  // no STOP_SENDING after a reset
}

TEST(Recv, StreamCreditIsAnnouncedAtOneEighthOfTheWindow) {
  Recv recv(WINDOW);
  ASSERT_TRUE(recv.ingest(stream_frame(0, 200), 200, 0, BIG));
  ASSERT_TRUE(recv.assembler().read(99, true));
  EXPECT_FALSE(recv.should_announce_stream_data(WINDOW));  // 99 < 800 / 8
  ASSERT_TRUE(recv.assembler().read(1, true));
  EXPECT_TRUE(recv.should_announce_stream_data(WINDOW));
  EXPECT_EQ(recv.max_stream_data(WINDOW), 900u);
  recv.record_sent_max_stream_data(900);
  EXPECT_EQ(recv.announced_stream_data(), 900u);
  EXPECT_FALSE(recv.should_announce_stream_data(WINDOW));
  recv.record_sent_max_stream_data(850);  // an older value never lowers it
  EXPECT_EQ(recv.announced_stream_data(), 900u);
}

TEST(Recv, TooManyGapsIsAnInternalError) {
  Recv recv(1'000'000);
  std::expected<IngestOutcome, TransportError> last;
  for (std::uint64_t i = 0; i < 1'100 && last; ++i)
    last = recv.ingest(stream_frame(2 * i + 1, 1), 1'200, 0, BIG);
  EXPECT_EQ(last, std::unexpected(TransportError::INTERNAL_ERROR("too many gaps in stream buffer")));
}

}  // namespace
}  // namespace veltra_proto::connection::streams
