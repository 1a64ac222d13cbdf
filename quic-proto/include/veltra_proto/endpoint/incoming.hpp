#pragma once
// A pending connection attempt of the server role: a client's first Initial packet that the
// endpoint checked and holds until the caller accepts, refuses or ignores it. Datagrams for
// it that arrive meanwhile wait in the endpoint. An attempt dropped without one of those
// three calls leaks its slot and is logged.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>

#include "platform/clock.hpp"
#include "veltra_proto/bytes_mut.hpp"
#include "veltra_proto/crypto/keys.hpp"
#include "veltra_proto/ecn_codepoint.hpp"
#include "veltra_proto/endpoint/connection_index.hpp"
#include "veltra_proto/packet/header.hpp"
#include "veltra_proto/token/token.hpp"

namespace veltra_proto::endpoint {

class Endpoint;

// Warns when the attempt holding it goes away unanswered.
class IncomingImproperDropWarner {
 public:
  IncomingImproperDropWarner() = default;
  IncomingImproperDropWarner(IncomingImproperDropWarner&& other) noexcept
      : armed_(std::exchange(other.armed_, false)) {}
  IncomingImproperDropWarner& operator=(IncomingImproperDropWarner&& other) noexcept;
  ~IncomingImproperDropWarner();
  void dismiss() { armed_ = false; }

 private:
  bool armed_ = true;
};

class Incoming {
 public:
  Incoming(Incoming&&) noexcept = default;
  Incoming& operator=(Incoming&&) noexcept = default;

  platform::Instant received_at() const { return received_at_; }
  const SocketAddress& remote_address() const { return addresses_.remote; }
  const std::optional<IpAddress>& local_ip() const { return addresses_.local_ip; }
  std::optional<EcnCodepoint> ecn() const { return ecn_; }
  // The client's address was validated with a token.
  bool remote_address_validated() const { return token_.validated; }
  const ConnectionId& orig_dst_cid() const { return token_.orig_dst_cid; }
  std::uint32_t version() const { return header_.version; }

 private:
  friend class Endpoint;
  Incoming() = default;

  platform::Instant received_at_{};
  FourTuple addresses_;
  std::optional<EcnCodepoint> ecn_;
  // The first packet's header, with protection removed.
  packet::InitialHeader header_;
  // The first packet as it arrived, handed to the connection that accepts it.
  BytesMut packet_;
  std::optional<BytesMut> rest_;
  crypto::Keys crypto_;
  IncomingToken token_;
  std::size_t buffer_index_ = 0;
  IncomingImproperDropWarner warner_;
};

}  // namespace veltra_proto::endpoint
