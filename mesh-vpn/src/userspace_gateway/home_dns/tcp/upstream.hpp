#pragma once
// The upstream side of a device's DNS-over-TCP connection: one TCP connection to the home
// resolver, opened by the first query that needs it and reused until the exchange closes
// it, with a reader task that reads the resolver's framed answers one at a time, only as
// many as it was admitted to read and never ahead of the exchange. Each new connection gets
// the next generation; the exchange drops answers of any other.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <variant>
#include <vector>

#include "mesh_vpn/error.hpp"
#include "platform/net/ip.hpp"
#include "platform/runtime/cancellation.hpp"
#include "platform/runtime/join_handle.hpp"
#include "platform/runtime/mpsc.hpp"
#include "platform/runtime/notify.hpp"
#include "platform/runtime/semaphore.hpp"
#include "platform/runtime/task.hpp"
#include "userspace_gateway/home_dns/authorization.hpp"
#include "userspace_gateway/home_dns/stream.hpp"

namespace mesh_vpn::userspace_gateway::home_dns::tcp::upstream {

// How long the reader waits for the first byte of an answer once admitted.
inline constexpr platform::Duration ANSWER_WAIT = std::chrono::seconds(10);

struct EndOfStream {};

// One response message, the end of the stream at a frame boundary (after which every query
// still awaited is written once more, RFC 7766 section 6.2.1), or what went wrong; all but
// a message are final.
using ReadResult = std::variant<std::vector<std::uint8_t>, EndOfStream, VpnError>;

struct UpstreamResponse {
  ReadResult result;
  std::uint64_t generation = 0;
};

// Reads one framed answer as the reader does once admitted: the first byte within
// ANSWER_WAIT (the end of the stream, or a reset, before it ends the stream at a frame
// boundary), the rest of the length within 5 s ("strict Home DNS TCP length prefix is
// incomplete" when the stream ends in it), a length of 0 refused ("strict Home DNS TCP frame
// length is invalid"), the message within 5 s (an early end is Io "unexpected end of file").
platform::runtime::Task<ReadResult> read_answer(BufferedStream& reader, const DnsAuthorization& authorization,
                                                platform::runtime::CancellationToken cancellation);

struct RemoteConnection {
  platform::runtime::JoinHandle<void> reader;
  platform::runtime::Notify consumed;              // one stored notification at most
  platform::runtime::Semaphore read_admission{0};  // one permit per answer the reader may read
  std::shared_ptr<SocketStream> writer;
};

class RemoteState {
 public:
  RemoteState();
  // A state dropped without close stops its reader all the same.
  ~RemoteState();
  RemoteState(const RemoteState&) = delete;
  RemoteState& operator=(const RemoteState&) = delete;

  // Connects when there is no connection (the resolvers in order, each within 5 s; the
  // last one's error when none accepts, State "Home DNS has no configured resolver" for an
  // empty list, "Home DNS upstream generation exhausted"), grants one read admission and
  // writes the framed query, then flushes. Does not close on failure.
  platform::runtime::Task<VpnResult<void>> send(platform::ByteView query,
                                                std::span<const platform::net::SocketAddr> resolvers,
                                                std::shared_ptr<const DnsAuthorization> authorization,
                                                platform::runtime::CancellationToken cancellation);
  // Aborts the reader and waits for it, lets the connection go, and discards every queued
  // response. Never fails.
  platform::runtime::Task<void> close();

  bool connected() const { return connection_.has_value(); }
  std::uint64_t generation() const { return generation_; }
  platform::runtime::mpsc::Receiver<UpstreamResponse>& responses() { return receiver_; }
  // One more answer the reader may read (a tolerated unmatched answer).
  void admit_read();
  // The exchange has handled the last response: the reader goes on.
  void signal_consumed();

  // For the tests: where the generation counter stands.
  void set_generation_for_test(std::uint64_t generation) { generation_ = generation; }

 private:
  using Channel = std::pair<platform::runtime::mpsc::Sender<UpstreamResponse>,
                            platform::runtime::mpsc::Receiver<UpstreamResponse>>;
  explicit RemoteState(Channel channel)
      : sender_(std::move(channel.first)), receiver_(std::move(channel.second)) {}

  std::uint64_t generation_ = 0;
  platform::runtime::mpsc::Sender<UpstreamResponse> sender_;
  platform::runtime::mpsc::Receiver<UpstreamResponse> receiver_;
  std::optional<RemoteConnection> connection_;
};

}  // namespace mesh_vpn::userspace_gateway::home_dns::tcp::upstream
