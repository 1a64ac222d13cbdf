/*
 * Folds events into a running 64-bit digest and renders them as text. Every event is mixed in
 * field by field, followed by its payload, so the digest depends on the order of events as well as
 * their content. Payload bytes affect only the digest; the kept events hold just their size.
 */
#include "quic_sim/trace.hpp"

#include <cinttypes>
#include <cstdio>
#include <cstring>

namespace quic_sim {

namespace trace_detail {

// Takes the value a byte at a time, lowest first, by shifting, so the result does not depend on
// the machine's byte order.
void mix(std::uint64_t& digest, std::uint64_t value) {
  for (int i = 0; i < 8; ++i) {
    digest ^= (value >> (8 * i)) & 0xff;
    digest *= 0x100000001b3ULL;
  }
}

}  // namespace trace_detail

std::string_view to_string(TraceKind kind) {
  switch (kind) {
    case TraceKind::Sent:
      return "send";
    case TraceKind::Delivered:
      return "deliver";
    case TraceKind::Lost:
      return "lose";
    case TraceKind::DroppedMtu:
      return "drop-mtu";
    case TraceKind::DroppedQueue:
      return "drop-queue";
    case TraceKind::DroppedDown:
      return "drop-down";
    case TraceKind::Unroutable:
      return "unroutable";
    case TraceKind::Timeout:
      return "timeout";
  }
  return "?";
}

std::string to_string(const TraceEvent& event) {
  // The count is read as nanoseconds: 1,000,000,250,000 splits into 1000 and 250,000, and zero
  // padding to nine digits gives 1000.000250000.
  const auto ns = event.at.time_since_epoch().count();
  char text[128];
  std::snprintf(text, sizeof text, "%" PRId64 ".%09" PRId64 " %.*s ", static_cast<std::int64_t>(ns / 1'000'000'000),
                static_cast<std::int64_t>(ns % 1'000'000'000), static_cast<int>(to_string(event.kind).size()),
                to_string(event.kind).data());
  std::string out = text;
  const auto node = [](std::size_t index) { return index == NO_NODE ? std::string("?") : std::to_string(index); };
  if (event.kind == TraceKind::Timeout) return out + node(event.from);
  out += node(event.from) + "->" + node(event.to) + " " + std::to_string(event.size) + " B";
  if (event.ecn) out += " " + std::string(veltra_proto::to_string(*event.ecn));
  return out;
}

void Trace::record(const TraceEvent& event, platform::ByteView payload) {
  ++count_;
  trace_detail::mix(digest_, static_cast<std::uint64_t>(event.at.time_since_epoch().count()));
  trace_detail::mix(digest_, static_cast<std::uint64_t>(event.kind));
  trace_detail::mix(digest_, event.from);
  trace_detail::mix(digest_, event.to);
  trace_detail::mix(digest_, event.size);
  // ecn_bits receives the optional itself, so a datagram without ECN is mixed in as well.
  trace_detail::mix(digest_, veltra_proto::ecn_bits(event.ecn));
  // Eight bytes at a time: payloads are most of what a long run digests.
  std::size_t at = 0;
  for (; at + 8 <= payload.size(); at += 8) {
    std::uint64_t word;
    std::memcpy(&word, payload.data() + at, 8);
    digest_ = (digest_ ^ word) * 0x100000001b3ULL;
    // Multiplication carries changes only towards higher bits; this shift brings them back down
    // before the next word.
    digest_ ^= digest_ >> 29;
  }
  // Takes the bytes left after the last full word: a payload of 1203 bytes is 150 words and 3
  // single bytes.
  for (; at < payload.size(); ++at) digest_ = (digest_ ^ payload[at]) * 0x100000001b3ULL;
  if (keep_) events_.push_back(event);
}

}  // namespace quic_sim
