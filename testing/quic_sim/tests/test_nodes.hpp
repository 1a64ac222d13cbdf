/*
 * Two scripted endpoints for driving the simulator and checking what it delivers. One node emits
 * datagrams led by a running sequence number and notes each send time; the other logs arrivals
 * and, if asked, queues them and returns their leading bytes one per poll. Since a reply keeps the
 * sequence number, a test can match the sender's echo log to its send times by using that number
 * as an index.
 */
#pragma once
// Small nodes for the simulator's own tests: a sender that emits numbered datagrams on a
// schedule, and a receiver that records what arrives and can echo it back.

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <deque>
#include <vector>

#include "quic_sim/simulator.hpp"

namespace quic_sim::test_nodes {

using namespace std::chrono_literals;

// The fixed prefix is a block reserved for documentation, so only the last octet tells hosts
// apart.
inline SocketAddress address_v4(std::uint8_t last, std::uint16_t port) {
  return {IpAddress::v4({192, 0, 2, last}), port};
}

// Reads the number in host byte order, as Sender writes it. A payload under 8 bytes fills only the
// first bytes of `seq`; the rest stay zero.
inline std::uint64_t sequence_of(ByteView payload) {
  std::uint64_t seq = 0;
  std::memcpy(&seq, payload.data(), std::min(payload.size(), sizeof seq));
  return seq;
}

// Sends `count` datagrams of `size` bytes (at least 8: the sequence number leads), `batch`
// per transmit, one transmit every `interval` from `start`.
class Sender final : public Node {
 public:
  struct Plan {
    SocketAddress to{};
    std::uint64_t count = 1;
    std::size_t size = 1000;
    Duration interval{};
    std::size_t batch = 1;
    std::optional<EcnCodepoint> ecn{};
    Instant start{};
  };

  explicit Sender(Plan plan) : plan_(plan), next_time_(plan.start) {}

  void handle_datagram(Instant now, const Datagram& datagram) override {
    echoes_.push_back({now, sequence_of(datagram.payload)});
  }
  std::optional<Transmit> poll_transmit(Instant now, std::size_t max_datagrams,
                                        std::vector<std::uint8_t>& buffer) override {
    if (sent_ == plan_.count || now < next_time_) return std::nullopt;
    // The last batch may be short: count 10 with batch 4 goes out as 4, 4 and 2.
    const std::uint64_t segments = std::min<std::uint64_t>({plan_.batch, max_datagrams, plan_.count - sent_});
    for (std::uint64_t i = 0; i < segments; ++i) {
      const std::uint64_t seq = sent_++;
      const std::size_t at = buffer.size();
      // The filler is the low byte of the sequence number (257 fills with 1); the number itself
      // then overwrites the first 8 bytes.
      buffer.resize(at + plan_.size, static_cast<std::uint8_t>(seq));
      std::memcpy(buffer.data() + at, &seq, sizeof seq);
      send_times_.push_back(now);
    }
    // Advances from the planned time, not from `now`, so a late poll doesn't shift later sends.
    next_time_ += plan_.interval;
    Transmit transmit{plan_.to, plan_.ecn, buffer.size(), std::nullopt, std::nullopt};
    if (segments > 1) transmit.segment_size = plan_.size;
    return transmit;
  }
  std::optional<Instant> poll_timeout() override {
    // With everything sent there is no deadline left to report.
    if (sent_ == plan_.count) return std::nullopt;
    return next_time_;
  }
  // Nothing to do here, as poll_transmit compares the time itself.
  void handle_timeout(Instant) override {}

  struct Echo {
    Instant at;
    std::uint64_t seq;
  };
  const std::vector<Echo>& echoes() const { return echoes_; }
  const std::vector<Instant>& send_times() const { return send_times_; }

 private:
  Plan plan_;
  Instant next_time_;
  std::uint64_t sent_ = 0;
  std::vector<Echo> echoes_;
  std::vector<Instant> send_times_;
};

// Records every arrival; with `echo`, sends the first 8 bytes back to the sender.
class Receiver final : public Node {
 public:
  explicit Receiver(bool echo = false) : echo_(echo) {}

  struct Got {
    Instant at;
    std::uint64_t seq;
    Datagram datagram;
  };

  void handle_datagram(Instant now, const Datagram& datagram) override {
    got_.push_back({now, sequence_of(datagram.payload), datagram});
    if (echo_) replies_.push_back(datagram);
  }
  std::optional<Transmit> poll_transmit(Instant, std::size_t, std::vector<std::uint8_t>& buffer) override {
    if (replies_.empty()) return std::nullopt;
    const Datagram reply = std::move(replies_.front());
    replies_.pop_front();
    // Replaces the buffer's contents, where Sender appends; a shorter payload is returned whole.
    buffer.assign(reply.payload.begin(), reply.payload.begin() + std::min<std::size_t>(8, reply.payload.size()));
    return Transmit{reply.source, reply.ecn, buffer.size(), std::nullopt, reply.destination.ip};
  }
  std::optional<Instant> poll_timeout() override { return std::nullopt; }
  void handle_timeout(Instant) override {}

  const std::vector<Got>& got() const { return got_; }

 private:
  bool echo_;
  std::vector<Got> got_;
  std::deque<Datagram> replies_;
};

}  // namespace quic_sim::test_nodes
