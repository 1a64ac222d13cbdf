#pragma once
// SYN admission: the checks of a device's initial SYN, the index of the connections that
// exist (so a retransmitted SYN reaches its socket instead of making a second one), and the
// records of SYNs refused and of SYNs answered with cookies, which say when such a period
// starts and when it ends, at most once a second.

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string_view>
#include <unordered_map>

#include "brastack/wire/ip.hpp"
#include "brastack/wire/tcp.hpp"
#include "netstack_brastack/io_error.hpp"
#include "netstack_brastack/socket_address.hpp"
#include "platform/runtime/mpsc.hpp"

namespace netstack_brastack::tcp {
struct TcpSocketControl;
}  // namespace netstack_brastack::tcp

namespace netstack_brastack::tcp::packet_input {

// A device's TCP segment: its IP addresses and the segment, the IP header, the TCP header,
// its options and its checksum checked. The payload lies in the packet.
struct DeviceSegment {
  brastack::wire::ip::Address source;
  brastack::wire::ip::Address destination;
  brastack::wire::tcp::Repr repr;
};
std::optional<DeviceSegment> parse_segment(std::span<const std::uint8_t> packet);

// Whether a segment with SYN set and ACK clear may open a connection: the IP header
// parses, both addresses are unicast (an unspecified source cannot be answered, so it is
// refused too), the TCP header and checksum are sound, the ports are nonzero, SYN comes
// without FIN or RST, and the options parse with a nonzero MSS. The SYN, parsed, when it may.
std::optional<DeviceSegment> validate_initial_syn(std::span<const std::uint8_t> packet,
                                                  std::span<const std::uint8_t> segment);

struct SocketTuple {
  SocketAddress source;       // the device's end
  SocketAddress destination;  // where it wants to go
  friend bool operator==(const SocketTuple&, const SocketTuple&) noexcept = default;
};

// The tuple as the input of a keyed hash: each end's family, address and port.
struct TupleBytes {
  std::array<std::uint8_t, 2 * (1 + 16 + 2)> bytes{};
  std::size_t size = 0;
  std::span<const std::uint8_t> view() const noexcept { return {bytes.data(), size}; }
};
TupleBytes tuple_bytes(const SocketTuple& tuple) noexcept;

// Keyed hashing: peers choose the tuples.
class SocketTupleHash {
 public:
  SocketTupleHash() noexcept;
  std::size_t operator()(const SocketTuple& tuple) const noexcept;

 private:
  std::array<std::uint64_t, 2> key_;
};

class SocketTuples;

// Proof that a tuple is in the index; dropping it removes the tuple.
class SocketRegistration {
 public:
  SocketRegistration(SocketTuple tuple, std::shared_ptr<SocketTuples> index) noexcept
      : tuple_(std::move(tuple)), index_(std::move(index)) {}
  SocketRegistration(SocketRegistration&&) noexcept = default;
  SocketRegistration& operator=(SocketRegistration&& other) noexcept;
  ~SocketRegistration();

  const SocketTuple& tuple() const noexcept { return tuple_; }

 private:
  void release() noexcept;
  SocketTuple tuple_;
  std::shared_ptr<SocketTuples> index_;
};

class SocketTuples {
 public:
  bool contains(const SocketTuple& tuple) const;
  // Nothing when the tuple is not registered; else the control of its connection, while it
  // lives (one look where contains and a second look would take two).
  std::optional<std::shared_ptr<TcpSocketControl>> find(const SocketTuple& tuple) const;
  // "TCP tuple already registered" (other) when the tuple is there.
  static std::expected<SocketRegistration, IoError> register_tuple(
      const std::shared_ptr<SocketTuples>& index, const SocketAddress& source,
      const SocketAddress& destination, std::weak_ptr<TcpSocketControl> control = {});
  // A connection that takes the place of the registered one keeps its registration.
  void rebind(const SocketTuple& tuple, std::weak_ptr<TcpSocketControl> control);
  // A connection in TIME-WAIT that no new connection took yet, if there is one.
  std::shared_ptr<TcpSocketControl> one_in_time_wait() const;
  std::size_t size() const;
  // Removes a tuple as a registration does; false when it was not there.
  bool remove(const SocketTuple& tuple);

 private:
  mutable std::mutex lock_;
  std::unordered_map<SocketTuple, std::weak_ptr<TcpSocketControl>, SocketTupleHash> tuples_;
};

// Which resource refused a SYN.
enum class AdmissionQueue : std::uint8_t {
  Listener = 0,
  SocketCreation = 1,
  SocketLifetime = 2,
  SharedLeaseCapacity = 3,
  SharedElasticCapacity = 4
};
std::string_view to_string(AdmissionQueue queue);

// What the record of a kind of period says.
struct AdmissionLines {
  std::string_view start;          // with the queue that refused and its capacity
  std::string_view end;            // with the counts since the last end said
  std::string_view count_field;
  std::string_view periods_field;
};
// SYNs refused: dropped, the device sends them again.
inline constexpr AdmissionLines REFUSAL_LINES{"TCP admission capacity exhausted; new SYN refused",
                                              "TCP admission capacity restored", "refused_syns",
                                              "refusal_periods"};

class AdmissionRefusals {
 public:
  explicit AdmissionRefusals(AdmissionLines lines = REFUSAL_LINES) noexcept : lines_(lines) {}

  // A free slot of the channel, nothing (refused and counted), or "TCP admission receiver
  // closed" (broken pipe).
  template <class T>
  std::expected<std::optional<platform::runtime::mpsc::Permit<T>>, IoError> try_reserve(
      const platform::runtime::mpsc::Sender<T>& sender, AdmissionQueue queue) {
    auto slot = sender.try_reserve();
    if (slot) return std::optional<platform::runtime::mpsc::Permit<T>>(std::move(*slot));
    if (slot.error() == platform::runtime::mpsc::TrySendErrorKind::Closed) {
      return std::unexpected(IoError::broken_pipe("TCP admission receiver closed"));
    }
    refused(queue, sender.max_capacity());
    return std::optional<platform::runtime::mpsc::Permit<T>>();
  }
  // Counts every refusal; the first of a period of refusals is said unless the last such line
  // is under a second old.
  void refused(AdmissionQueue queue, std::uint64_t capacity,
               std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());
  // Ends a period of refusals; its end is said when its start was, with every refusal and
  // period since the last such line, so the log never leaves capacity exhausted when it is not.
  void recovered();
  std::uint64_t count() const noexcept { return refused_; }

 private:
  static constexpr std::chrono::seconds LINE_INTERVAL{1};

  AdmissionLines lines_;
  bool exhausted_ = false;  // in a period of refusals
  bool said_ = false;       // its start was said
  std::uint64_t refused_ = 0;  // refusals since the last end said
  std::uint64_t periods_ = 0;  // periods of refusals since the last end said
  std::optional<std::chrono::steady_clock::time_point> last_start_line_;
};

}  // namespace netstack_brastack::tcp::packet_input
