/*
 * Parses and checks device segments, maps address-and-port tuples to weak references to their
 * connections, and counts refused SYNs by period for the log. validate_initial_syn tests the
 * ports, then has parse_segment do the full parse. register_tuple puts a tuple in the index and
 * hands back a registration whose destructor takes it out again. refused opens a period and
 * recovered closes it; counts of a period that was not logged carry over to the next one that is.
 * The index guards itself with a mutex, while AdmissionRefusals has no lock, so its calls must not
 * overlap.
 */
#include "tcp/admission.hpp"

#include <limits>

#include "brastack/wire/bytes.hpp"
#include "brastack/wire/ipv4.hpp"
#include "brastack/wire/ipv6.hpp"
#include "brastack/wire/tcp.hpp"
#include "netstack_brastack/tcp/stream.hpp"
#include "platform/log.hpp"
#include "platform/random.hpp"
#include "platform/seeded_hash.hpp"

namespace netstack_brastack::tcp::packet_input {

namespace admission_detail {

constexpr std::string_view LOG_TARGET = "netstack_brastack::tcp::packet_input";

}  // namespace admission_detail

std::optional<DeviceSegment> parse_segment(std::span<const std::uint8_t> packet) {
  using namespace brastack::wire;
  ip::Address source, destination;
  std::span<const std::uint8_t> segment;
  // The version nibble picks the parser: a first byte of 0x45 gives 4. Any other version goes to
  // the IPv6 parser, and so does an empty packet, whose first byte is never read.
  if (!packet.empty() && (packet[0] >> 4) == 4) {
    const auto checked = ipv4::Packet::new_checked(packet);
    if (!checked) return std::nullopt;
    const auto repr = ipv4::Repr::parse(*checked, ChecksumCapabilities{});
    if (!repr || repr->next_header != ip::PROTOCOL_TCP) return std::nullopt;
    source = repr->src_addr;
    destination = repr->dst_addr;
    segment = checked->payload();
  } else {
    const auto checked = ipv6::Packet::new_checked(packet);
    if (!checked) return std::nullopt;
    const auto repr = ipv6::Repr::parse(*checked);
    if (!repr || repr->next_header != ip::PROTOCOL_TCP) return std::nullopt;
    source = repr->src_addr;
    destination = repr->dst_addr;
    segment = checked->payload();
  }
  // The checksum, the control flags and the options.
  auto repr = brastack::wire::tcp::Repr::parse(segment, source, destination, ChecksumCapabilities{});
  if (!repr) return std::nullopt;
  return DeviceSegment{source, destination, *repr};
}

std::optional<DeviceSegment> validate_initial_syn(std::span<const std::uint8_t> packet,
                                                  std::span<const std::uint8_t> segment) {
  // The length check must come first, as the port reads at offsets 0 and 2 rely on it. Both are
  // cheap and spare a bad segment the full parse.
  if (!brastack::wire::tcp::check_len(segment)) return std::nullopt;
  if (brastack::wire::read_u16(segment, 0) == 0 || brastack::wire::read_u16(segment, 2) == 0) return std::nullopt;
  auto parsed = parse_segment(packet);
  if (!parsed) return std::nullopt;
  if (!parsed->destination.is_unicast()) return std::nullopt;
  // An unspecified source cannot be answered: nothing may be admitted for it.
  if (!parsed->source.is_unicast()) return std::nullopt;
  // A SYN without an MSS option passes; only an option that says zero is refused.
  if (parsed->repr.max_seg_size && *parsed->repr.max_seg_size == 0) return std::nullopt;
  return parsed;
}

// Each hasher draws its own random key, so a tuple's hash is of no use outside the map that holds
// this hasher.
SocketTupleHash::SocketTupleHash() noexcept : key_{platform::random_u64(), platform::random_u64()} {}

// An IPv4 end takes 1 + 4 + 2 = 7 bytes and an IPv6 end 19, so a tuple fills 14 bytes or, at most,
// all 38 of the array. The family byte fixes the length of the address after it, so two different
// tuples cannot give the same bytes. Ports go high byte first: 443 becomes 0x01, 0xbb.
TupleBytes tuple_bytes(const SocketTuple& tuple) noexcept {
  TupleBytes input;
  // A reference, so the size grows with each write and is right when the loop ends.
  std::size_t& at = input.size;
  for (const SocketAddress* end : {&tuple.source, &tuple.destination}) {
    input.bytes[at++] = end->ip.is_v4() ? 4 : 6;
    const auto bytes = end->ip.bytes();
    std::copy(bytes.begin(), bytes.end(), input.bytes.begin() + static_cast<std::ptrdiff_t>(at));
    at += bytes.size();
    input.bytes[at++] = static_cast<std::uint8_t>(end->port >> 8);
    input.bytes[at++] = static_cast<std::uint8_t>(end->port);
  }
  return input;
}

std::size_t SocketTupleHash::operator()(const SocketTuple& tuple) const noexcept {
  return static_cast<std::size_t>(platform::siphash_1_3(key_, tuple_bytes(tuple).view()));
}

SocketRegistration& SocketRegistration::operator=(SocketRegistration&& other) noexcept {
  if (this != &other) {
    // The tuple held so far leaves the index before it is overwritten. The moved-from registration
    // is left with a null index, so its destructor removes nothing.
    release();
    tuple_ = other.tuple_;
    index_ = std::move(other.index_);
  }
  return *this;
}

SocketRegistration::~SocketRegistration() {
  release();
}

void SocketRegistration::release() noexcept {
  if (!index_) return;
  // Moving the pointer out makes a second release do nothing, and the local copy keeps the index
  // alive until remove has returned and unlocked its mutex.
  const std::shared_ptr<SocketTuples> index = std::move(index_);
  if (!index->remove(tuple_)) {
    VLOG_ERROR(admission_detail::LOG_TARGET, "TCP socket cleanup lost tuple registration");
  }
}

bool SocketTuples::contains(const SocketTuple& tuple) const {
  std::lock_guard guard(lock_);
  return tuples_.contains(tuple);
}

std::optional<std::shared_ptr<TcpSocketControl>> SocketTuples::find(const SocketTuple& tuple) const {
  std::lock_guard guard(lock_);
  const auto found = tuples_.find(tuple);
  if (found == tuples_.end()) return std::nullopt;
  // The result has two levels: no value means not registered, while a null pointer inside means
  // registered with a connection that is gone or was never given.
  return found->second.lock();
}

std::shared_ptr<TcpSocketControl> SocketTuples::one_in_time_wait() const {
  std::lock_guard guard(lock_);
  for (const auto& [tuple, entry] : tuples_) {
    std::shared_ptr<TcpSocketControl> control = entry.lock();
    if (!control) continue;
    // The index lock is taken before the control's. Code that holds a control's lock must not call
    // into the index, or the two threads could deadlock.
    std::lock_guard control_guard(control->lock);
    if (control->time_wait_rcv_nxt && !control->evicted) return control;
  }
  return nullptr;
}

void SocketTuples::rebind(const SocketTuple& tuple, std::weak_ptr<TcpSocketControl> control) {
  std::lock_guard guard(lock_);
  // An absent tuple stays absent: inserting it here would leave an entry that no registration
  // removes.
  if (const auto found = tuples_.find(tuple); found != tuples_.end()) found->second = std::move(control);
}

std::expected<SocketRegistration, IoError> SocketTuples::register_tuple(
    const std::shared_ptr<SocketTuples>& index, const SocketAddress& source, const SocketAddress& destination,
    std::weak_ptr<TcpSocketControl> control) {
  SocketTuple tuple{source, destination};
  std::lock_guard guard(index->lock_);
  try {
    // On a duplicate, try_emplace leaves the entry in place, so the connection already registered
    // keeps its tuple.
    if (!index->tuples_.try_emplace(tuple, std::move(control)).second)
      return std::unexpected(IoError::other("TCP tuple already registered"));
  } catch (const std::bad_alloc&) {
    return std::unexpected(IoError::other("memory allocation failed"));
  }
  // The mutex is still held here and is not recursive. The temporary moved into the result has a
  // null index by the time it is destroyed, so its release returns before it would lock again.
  return SocketRegistration(std::move(tuple), index);
}

std::size_t SocketTuples::size() const {
  std::lock_guard guard(lock_);
  return tuples_.size();
}

bool SocketTuples::remove(const SocketTuple& tuple) {
  std::lock_guard guard(lock_);
  return tuples_.erase(tuple) == 1;
}

std::string_view to_string(AdmissionQueue queue) {
  switch (queue) {
    case AdmissionQueue::Listener: return "Listener";
    case AdmissionQueue::SocketCreation: return "SocketCreation";
    case AdmissionQueue::SocketLifetime: return "SocketLifetime";
    case AdmissionQueue::SharedLeaseCapacity: return "SharedLeaseCapacity";
    case AdmissionQueue::SharedElasticCapacity: return "SharedElasticCapacity";
  }
  // Reached only by a value outside the enumerators.
  return "Listener";
}

void AdmissionRefusals::refused(AdmissionQueue queue, std::uint64_t capacity,
                                std::chrono::steady_clock::time_point now) {
  // The count stops at its maximum rather than wrap to zero.
  if (refused_ != std::numeric_limits<std::uint64_t>::max()) ++refused_;
  if (exhausted_) return;
  // A flood flips between refusing and admitting many times a second: each flip is counted,
  // and said at most once a second.
  exhausted_ = true;
  ++periods_;
  // Say refusals start at 0 s, 0.5 s and 1.1 s, with a recovery after each. The first is logged;
  // the second is only counted, being 0.5 s after that line; the third is logged, and its end line
  // reports 2 refusals in 2 periods if each period had one.
  if (last_start_line_ && now - *last_start_line_ < LINE_INTERVAL) return;
  last_start_line_ = now;
  said_ = true;
  VLOG_WARN(admission_detail::LOG_TARGET, lines_.start, {"admission_queue", to_string(queue)},
            {"capacity", capacity});
}

void AdmissionRefusals::recovered() {
  if (!exhausted_) return;
  exhausted_ = false;
  // A period whose start was not logged ends silently and keeps its counts for the next end line.
  if (!said_) return;
  said_ = false;
  VLOG_WARN(admission_detail::LOG_TARGET, lines_.end, {lines_.count_field, refused_},
            {lines_.periods_field, periods_});
  refused_ = 0;
  periods_ = 0;
}

}  // namespace netstack_brastack::tcp::packet_input
