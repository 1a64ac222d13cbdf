#pragma once
// One endpoint of one TCP connection (RFC 9293): window scaling (RFC 7323), selective
// acknowledgements with a sender-side scoreboard (RFC 2018), duplicate-SACK accounting
// (RFC 2883), RFC 6298 retransmission timing at this stack's constants, losses detected by
// time (RACK, RFC 8985; from a peer without SACK, on the third duplicate ACK) and sent again
// in one recovery episode, which DSACKs may show was needless and undo (RFC 3708, RFC 4015),
// a probe for a tail loss no ACK reveals, quick and delayed ACKs, keep-alive, an
// inactivity time-out, a bounded wait for a peer that acknowledges nothing (RFC 1122
// section 4.2.3.5) and TIME-WAIT. No urgent data. The socket is I/O-free: the interface
// hands it segments and the time, and asks it for one segment at a time to send.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>
#include <utility>

#include "brastack/function_ref.hpp"
#include "brastack/socket/context.hpp"
#include "brastack/socket/tcp/delivery.hpp"
#include "brastack/socket/tcp/loss.hpp"
#include "brastack/socket/tcp/sack.hpp"
#include "brastack/socket/tcp/sack_report.hpp"
#include "brastack/storage/assembler.hpp"
#include "brastack/storage/ring_buffer.hpp"
#include "brastack/time.hpp"
#include "brastack/wire/ip_repr.hpp"
#include "brastack/wire/tcp.hpp"

namespace brastack::socket::tcp {

using time::Duration;
using time::Instant;
using wire::tcp::SeqNumber;

enum class State : std::uint8_t {
  Closed = 0,
  Listen = 1,
  SynSent = 2,
  SynReceived = 3,
  Established = 4,
  FinWait1 = 5,
  FinWait2 = 6,
  CloseWait = 7,
  Closing = 8,
  LastAck = 9,
  TimeWait = 10
};
// "CLOSED", "LISTEN", ... "TIME-WAIT"
std::string_view to_string(State state);
// "Closed", "Listen", ... "TimeWait"
std::string_view short_name(State state);

enum class ListenError : std::uint8_t { InvalidState, Unaddressable };
enum class RecvError : std::uint8_t { InvalidState, Finished };
struct SendError {};
std::string_view to_string(ListenError error);
std::string_view to_string(RecvError error);
std::string_view to_string(SendError error);  // "InvalidState"

using SocketBuffer = storage::RingBuffer<std::uint8_t>;

inline constexpr Duration DEFAULT_ACK_DELAY = Duration::from_millis(10);
inline constexpr Duration CLOSE_DELAY = Duration::from_secs(10);
inline constexpr Duration CHALLENGE_ACK_INTERVAL = Duration::from_secs(1);
inline constexpr std::size_t DEFAULT_MSS = 536;
// The least MSS taken from a peer: a smaller one is raised to it, as a kernel raises it, so
// that no peer makes the host send a packet for every byte or two.
inline constexpr std::size_t MIN_PEER_MSS = 64;
inline constexpr std::size_t MAX_RX_CAPACITY = std::size_t{1} << 30;
inline constexpr std::uint8_t MAX_WINDOW_SHIFT = 14;  // RFC 7323 section 2.3
// SYN|ACKs sent again before a half-open connection is given up, as Linux's default.
inline constexpr std::uint8_t SYN_ACK_RETRIES = 5;
// How far above an old connection's SND.NXT a connection that replaces it may start: a
// random step below 2^30 keeps the new ISS hard to guess, and far enough from 2^31 that it
// reads as ahead of the old sequence numbers, not behind them.
inline constexpr std::uint32_t REOPENED_ISS_SPREAD = std::uint32_t{1} << 30;
// How long a connection waits for a peer that acknowledges nothing, counted from the first
// re-send that went unanswered, before it is reset: RFC 1122 section 4.2.3.5's R2, which
// must be at least 100 s. Five minutes, some thirty re-sends at the RTO's ceiling, leave a
// device whose path went away for a while (a phone changing networks) time to come back.
// Data none of which is in flight (held back by the device's send allowance, which its
// other connections fill) waits as long once neither the peer nor its device takes anything.
inline constexpr Duration SILENT_PEER_LIMIT = Duration::from_secs(300);
// How long an orphaned connection (see Socket::set_orphaned) waits for a peer that takes
// none of what is left to send before it is reset: one that keeps its window closed on it,
// answering every probe, or one that acknowledges nothing at all. About as long as a
// kernel's probes or re-sends of an orphan take to back off to their longest interval
// (120 s) and give up. The wait counts from when the window closed on that data, in the
// socket or still with its writer, and starts again only when the peer opens its window and
// takes more of it than a probe's byte; or from when the peer last took anything.
inline constexpr Duration ORPHAN_CLOSED_WINDOW_LIMIT = Duration::from_secs(120);
// How long an orphaned connection waits in FIN-WAIT-2 for the peer's FIN, however readily
// the peer answers keep-alives: as long as Linux keeps an orphan there (tcp_fin_timeout).
inline constexpr Duration ORPHAN_FIN_WAIT_2_LIMIT = Duration::from_secs(60);
// What a zero-window probe carries.
inline constexpr std::size_t WINDOW_PROBE_BYTES = 1;
// The longest that data held back as too small for the peer's window waits before it goes
// anyway (RFC 1122 section 4.2.3.4's override, 0.1 to 1 s). It waits one RTO, as a kernel's
// probe timer sends such data, which leaves a peer that opens its window bit by bit a round
// trip to open it a full segment's worth; the RTO's floor of 200 ms lies within that range.
inline constexpr Duration SEND_OVERRIDE_LIMIT = Duration::from_secs(1);
// Why the socket gave up a connection that nobody ended.
enum class GiveUpReason : std::uint8_t {
  PeerSilent,
  PeerTookNothing,
  OrphanNothingTaken,
  OrphanWindowClosed,
  OrphanFinWait2
};
std::string_view to_string(GiveUpReason reason);
// A connection the socket gave up: why, in which state, and its peer's endpoint.
struct GivenUp {
  GiveUpReason reason;
  State state;
  wire::ip::Endpoint peer;
};
// Those bounds, as one socket keeps them.
struct OrphanLimits {
  Duration closed_window = ORPHAN_CLOSED_WINDOW_LIMIT;
  Duration fin_wait_2 = ORPHAN_FIN_WAIT_2_LIMIT;
};

// The window shift that lets a 16-bit field describe a receive buffer of `bytes`, as large
// as it may grow, and never above 14 (RFC 7323 section 2.3).
std::uint8_t window_shift_for(std::size_t bytes) noexcept;

// A SYN that was answered without a socket, by a SYN|ACK that kept its state in its own
// sequence number and timestamp (a SYN cookie, RFC 4987 section 3.6): what the SYN asked for
// and what the SYN|ACK announced, as recovered from the ACK that answers it.
struct AnsweredSyn {
  wire::ip::Endpoint local;
  wire::ip::Endpoint remote;
  SeqNumber irs;  // the peer's initial sequence number
  SeqNumber iss;  // ours, which the SYN|ACK carried
  std::uint16_t peer_mss = DEFAULT_MSS;
  // Window scaling, both ways, only where the SYN and the SYN|ACK both carried the option.
  std::optional<std::uint8_t> peer_window_scale;
  std::uint8_t own_window_shift = 0;
  bool sack_permitted = false;
  // Timestamps were agreed: every segment carries them from here on (RFC 7323 section 3.2),
  // from the socket's TSval generator.
  bool timestamps = false;
};

// RFC 6298 in whole milliseconds, between 200 ms and 10 s, starting at 700 ms; a back-off
// doubles the expired timer's delay, and three expiries in a row restart the estimate.
class RttEstimator {
 public:
  static constexpr std::uint32_t INITIAL_RTO_MS = 700;
  static constexpr std::uint32_t MIN_RTO_MS = 200;
  static constexpr std::uint32_t MAX_RTO_MS = 10000;
  static constexpr std::uint32_t MIN_MARGIN_MS = 5;
  static constexpr std::uint8_t BACKOFF_RESET = 3;

  Duration retransmission_timeout() const noexcept { return Duration::from_millis(rto_ms_); }
  std::optional<SeqNumber> max_seq_sent() const noexcept { return max_seq_sent_; }
  bool has_measurement() const noexcept { return have_measurement_; }
  std::uint32_t smoothed_rtt_ms() const noexcept { return rtt_ms_; }
  std::uint8_t backoff_count() const noexcept { return backoff_count_; }

  void on_send(Instant now, SeqNumber seq) noexcept;
  // Ends a running sample that the ACK reaches; the measured RTT.
  std::optional<Duration> on_ack(Instant now, SeqNumber ack) noexcept;
  void on_retransmit() noexcept;
  void on_rto(Duration expired_delay) noexcept;
  void reset() noexcept { *this = RttEstimator(); }
  // The estimator's update for one sample in milliseconds.
  void sample(std::uint32_t rtt_ms) noexcept;

 private:
  std::optional<std::pair<Instant, SeqNumber>> running_;
  std::optional<SeqNumber> max_seq_sent_;
  std::uint32_t rtt_ms_ = 0;
  std::uint32_t rttvar_ms_ = 0;
  std::uint32_t rto_ms_ = INITIAL_RTO_MS;
  bool have_measurement_ = false;
  std::uint8_t backoff_count_ = 0;
};

class Timer {
 public:
  enum class Kind : std::uint8_t { Idle, Retransmit, FastRetransmit, Close };

  Kind kind() const noexcept { return kind_; }
  std::optional<Instant> keep_alive_at() const noexcept { return keep_alive_at_; }
  Instant expires_at() const noexcept { return expires_at_; }
  Duration delay() const noexcept { return delay_; }
  bool is_idle() const noexcept { return kind_ == Kind::Idle; }

  void set_for_idle(Instant now, std::optional<Duration> keep_alive) noexcept;
  // From idle, fast retransmit, or a retransmit timer that is due; otherwise unchanged.
  void set_for_retransmit(Instant now, Duration delay) noexcept;
  void set_for_fast_retransmit() noexcept { kind_ = Kind::FastRetransmit; }
  void set_for_close(Instant now) noexcept;
  // A keep-alive configured on an idle timer without a keep-alive time is due at once.
  void set_keep_alive(std::optional<Duration> interval) noexcept;
  // The retransmit timer has fallen due; fast retransmit counts as due.
  bool retransmit_due(Instant now) const noexcept;
  bool keep_alive_due(Instant now) const noexcept {
    return kind_ == Kind::Idle && keep_alive_at_ && now >= *keep_alive_at_;
  }

 private:
  Kind kind_ = Kind::Idle;
  std::optional<Instant> keep_alive_at_;
  Instant expires_at_;
  Duration delay_;
};

struct Tuple {
  wire::ip::Endpoint local;
  wire::ip::Endpoint remote;
  friend bool operator==(const Tuple&, const Tuple&) noexcept = default;
};

// When a socket next needs its interface.
struct PollAt {
  enum class Kind : std::uint8_t { Now, Time, Ingress } kind = Kind::Ingress;
  Instant at;
};

struct Segment {
  wire::ip::Repr ip;
  wire::tcp::Repr tcp;
};

// The device had no room for the segment; nothing counts as sent.
struct EmitError {};
using EmitFn = FunctionRef<std::expected<void, EmitError>(const Segment&)>;

class Socket {
 public:
  // A receive buffer above 1 GiB is a usage error.
  Socket(SocketBuffer rx_buffer, SocketBuffer tx_buffer);

  // --- settings ---
  void set_timeout(std::optional<Duration> timeout) noexcept { timeout_ = timeout; }
  void set_keep_alive(std::optional<Duration> interval) noexcept;
  void set_ack_delay(std::optional<Duration> delay) noexcept { ack_delay_ = delay; }
  void set_nagle_enabled(bool enabled) noexcept { nagle_ = enabled; }
  void set_quick_ack_count(std::uint8_t count) noexcept;
  void set_hop_limit(std::optional<std::uint8_t> hop_limit) noexcept { hop_limit_ = hop_limit; }
  void set_tsval_generator(std::optional<wire::tcp::TsvalGenerator> generator) {
    tsval_generator_ = std::move(generator);
  }
  // How far the receive buffer may grow as the peer's rate asks (at most 1 GiB); set before
  // the handshake, since the window scale it needs is announced then.
  void set_receive_buffer_limit(std::size_t limit) noexcept;
  // How far the send buffer may grow as the path asks (send auto-tuning).
  void set_send_buffer_limit(std::size_t limit) noexcept { tx_limit_ = limit; }
  // Shorter bounds for an orphan than the defaults serve tests that run against a real
  // peer and cannot wait minutes.
  void set_orphan_limits(OrphanLimits limits) noexcept { orphan_limits_ = limits; }
  // And a shorter bound than SILENT_PEER_LIMIT for a peer that takes nothing, for the same tests.
  void set_silent_peer_limit(Duration limit) noexcept { silent_peer_limit_ = limit; }
  // A floor below MIN_PEER_MSS serves tests of the segments a smaller MSS shapes; set before
  // the handshake.
  void set_min_peer_mss(std::size_t floor) noexcept { min_peer_mss_ = floor; }
  // The bytes this socket's buffers took from the context's growth budget and still hold, to
  // be given back when the socket goes.
  std::size_t buffer_growth() const noexcept { return rx_grown_ + tx_grown_; }
  std::size_t receive_growth() const noexcept { return rx_grown_; }
  std::size_t send_growth() const noexcept { return tx_grown_; }

  // --- binding and state ---
  std::expected<void, ListenError> listen_once(wire::ip::Endpoint local, wire::ip::Endpoint remote);
  // Opens the connection of a SYN answered without a socket: a closed socket (or one in
  // TIME-WAIT) enters SYN-RECEIVED as though it had taken the SYN and sent the SYN|ACK itself,
  // and the ACK that answered it then completes the handshake through process() as any
  // other. Nothing is sent before that ACK comes.
  std::expected<void, ListenError> open_answered(const AnsweredSyn& syn);
  // The connection this one opens in place of one in TIME-WAIT starts above that one's
  // SND.NXT (`old_snd_nxt`), so that none of its old segments still in the network can
  // land in the new one (RFC 1122 section 4.2.2.13, RFC 6191 section 2). Set after
  // listen_once.
  void set_initial_sequence_above(SeqNumber old_snd_nxt) noexcept { iss_above_ = old_snd_nxt; }
  void close() noexcept;
  void abort() noexcept;
  // The application has let go of the connection: it reads nothing more, and what it wrote
  // is all that is left to send. New data from the peer then resets the connection (RFC 1122
  // section 4.2.2.13); a peer that keeps its window closed on the data still to send, or
  // takes none of what is left, is given up ORPHAN_CLOSED_WINDOW_LIMIT after `now` or after
  // the window closed or the peer last took something, whichever is later; and one that
  // never sends its FIN, ORPHAN_FIN_WAIT_2_LIMIT after `now` or after the connection
  // reached FIN-WAIT-2 (or the bounds set by set_orphan_limits).
  void set_orphaned(Instant now) noexcept {
    if (!orphaned_at_) orphaned_at_ = now;
  }
  bool orphaned() const noexcept { return orphaned_at_.has_value(); }
  void reset() noexcept;
  void set_state(State state) noexcept;
  State state() const noexcept { return state_; }
  // CLOSED was reached by the orderly end: both FINs exchanged and ours acknowledged (the
  // ACK in LAST-ACK, or TIME-WAIT run out), not by a reset, a time-out or an abort.
  bool closed_in_order() const noexcept { return closed_in_order_; }
  const std::optional<Tuple>& tuple() const noexcept { return tuple_; }

  // --- segments in ---
  bool accepts(const Context& cx, const wire::ip::Repr& ip, const wire::tcp::Repr& repr) const noexcept;
  std::optional<Segment> process(Context& cx, const wire::ip::Repr& ip, const wire::tcp::Repr& repr);
  Segment ack_reply(const wire::ip::Repr& ip, const wire::tcp::Repr& repr);
  static Segment rst_reply(const wire::ip::Repr& ip, const wire::tcp::Repr& repr);

  // --- segments out (one per call) ---
  // True when a segment went out.
  std::expected<bool, EmitError> dispatch(Context& cx, EmitFn emit);
  PollAt poll_at(const Context& cx) const noexcept;
  bool seq_to_transmit(const Context& cx) const noexcept;
  bool ack_to_transmit() const noexcept;
  bool immediate_ack_to_transmit() const noexcept;
  bool window_to_update() const noexcept;
  void update_retransmit_timer_after_ack(Instant now, std::size_t acked, bool all_acknowledged,
                                         bool sampled) noexcept;

  // --- expiry ---
  bool expire_timeout(Instant now) noexcept;
  bool expire_close(Instant now) noexcept;
  // The give-up of the connection, once: the socket says nothing of it itself, so that its
  // owner can say it with what it knows of the others.
  std::optional<GivenUp> take_given_up() noexcept { return std::exchange(given_up_, std::nullopt); }
  std::optional<Instant> state_expiration_at() const noexcept;
  // Runs out what is due at cx.now: the inactivity time-out, a give-up and TIME-WAIT.
  void poll_state_expiration(Context& cx) noexcept;

  // --- application ---
  // The consumer sees the contiguous readable bytes and returns how many it took.
  std::expected<std::size_t, RecvError> recv(
      FunctionRef<std::size_t(std::span<const std::uint8_t>)> consumer);
  // The producer fills the contiguous free space and returns how many bytes it wrote.
  std::expected<std::size_t, SendError> send(FunctionRef<std::size_t(std::span<std::uint8_t>)> producer);
  std::size_t recv_queue() const noexcept { return rx_buffer_.len(); }
  std::size_t send_queue() const noexcept { return tx_buffer_.len(); }
  // Bytes of the send buffer the peer has SACKed: held until the cumulative ACK passes
  // them, but no longer in the network.
  std::size_t sacked_bytes() const noexcept;
  // Bytes of the send buffer that the peer's closed window holds back: not in the network
  // until the window opens.
  std::size_t window_held_bytes() const noexcept;
  std::size_t recv_capacity() const noexcept { return rx_buffer_.capacity(); }
  std::size_t send_capacity() const noexcept { return tx_buffer_.capacity(); }
  bool may_recv() const noexcept { return !rx_buffer_.is_empty(); }
  // The peer's FIN came: nothing follows what the receive buffer holds. It stays known once
  // the connection has ended, also by a later reset.
  bool fin_received() const noexcept { return rx_fin_received_; }
  bool send_buffer_full() const noexcept { return tx_buffer_.is_full(); }
  // Gives the receive buffer's growth back once the peer's FIN has ended what can arrive and
  // the application has read everything (also done whenever the socket sends).
  void release_receive_growth(Context& cx) noexcept;
  // Send auto-tuning: room for `wanted` more bytes, the buffer grown within its limit and the
  // context's growth budget as far as that takes; and the growth given back once the buffer
  // is empty (the flow went quiet).
  void grow_send_buffer(Context& cx, std::size_t wanted) noexcept;
  void shrink_send_buffer(Context& cx) noexcept;

  // --- delivery-model hooks ---
  delivery::Result<> bind_delivery_group(delivery::GroupHandle handle);
  delivery::Result<> detach_delivery_group(delivery::Groups& groups);
  // Stores whether the writer waits, refreshes readiness; (RTO in µs, effective MSS).
  delivery::Result<std::pair<std::uint64_t, std::uint64_t>> update_delivery_readiness(Context& cx,
                                                                                      bool writer_waiting);
  delivery::Result<> refresh_delivery_readiness(delivery::Groups& groups);
  void observe_recovery_transition(delivery::Groups& groups, const delivery::RecoveryTransition& transition,
                                   Instant now);
  const delivery::Flow& flow() const noexcept { return flow_; }

  // --- inspection ---
  const RttEstimator& rtt() const noexcept { return rtte_; }
  const Timer& timer() const noexcept { return timer_; }
  const sack::Scoreboard& scoreboard() const noexcept { return sack_; }
  const loss::Recovery& loss_recovery() const noexcept { return recovery_; }
  const loss::Probe& loss_probe() const noexcept { return probe_; }
  const loss::RestartWindow& restart_window() const noexcept { return restart_; }
  const loss::Rack& rack() const noexcept { return rack_; }
  const loss::SpuriousRecovery& spurious_recovery() const noexcept { return spurious_; }
  std::optional<SeqNumber> recovery_point() const noexcept { return recovery_point_; }
  std::uint8_t duplicate_acks() const noexcept { return dup_acks_; }
  std::size_t peer_window() const noexcept { return remote_win_len_; }
  // Since the first re-send, or zero-window probe, that the peer has left unanswered; nothing
  // while it answers.
  std::optional<Instant> silent_since() const noexcept { return silent_since_; }
  std::size_t peer_mss() const noexcept { return remote_mss_; }
  std::optional<std::uint8_t> peer_window_scale() const noexcept { return remote_win_scale_; }
  bool peer_sack_permitted() const noexcept { return remote_has_sack_; }
  std::uint8_t own_window_shift() const noexcept { return remote_win_shift_; }
  SeqNumber snd_una() const noexcept { return local_seq_no_; }
  SeqNumber snd_nxt() const noexcept { return remote_last_seq_; }
  SeqNumber rcv_nxt() const noexcept { return remote_seq_no_ + rx_buffer_.len(); }
  std::size_t effective_mss(const Context& cx) const noexcept;
  const storage::Assembler& assembler() const noexcept { return assembler_; }

 private:
  enum class AckTimer : std::uint8_t { Idle, Waiting, Immediate };

  std::uint8_t compute_window_shift() const noexcept;
  // The MSS the peer announced, raised to the floor.
  void take_peer_mss(std::size_t announced) noexcept { remote_mss_ = std::max(announced, min_peer_mss_); }
  // The window field of the next ACK: the free receive space in units of the window
  // scale, or more where that would move the right edge announced before to the left.
  std::uint16_t scaled_window() const noexcept;
  // An ACK-bearing segment went out: the window it announced, and the right edge.
  void window_sent(const wire::tcp::Repr& repr) noexcept;
  // New data from `next` that the peer's window lets go: none, now, or held back as less
  // than a segment (RFC 1122 section 4.2.3.4) until the override timer runs out.
  enum class NewData : std::uint8_t { None, Now, Held };
  NewData new_data_at(const Context& cx, SeqNumber next) const noexcept;
  // Arms the override timer for data held back, and disarms it once none is.
  void update_send_override(const Context& cx) noexcept;
  bool seq_to_transmit_at(const Context& cx, SeqNumber next) const noexcept;
  // What one segment's payload may take: the effective MSS less the options every segment
  // carries (RFC 6691); SACK blocks give way to it. Nothing, where no data can ever go.
  std::size_t payload_room(const Context& cx) const noexcept;
  bool sends_data() const noexcept;
  // Our FIN is queued or sent and not yet acknowledged.
  bool fin_queued() const noexcept;
  // Unacknowledged bytes below `next` that the peer has not SACKed.
  std::size_t outstanding_below(SeqNumber next) const noexcept;
  // The highest sequence number sent so far: after a rewind to SND.UNA, the first send's.
  SeqNumber highest_sent() const noexcept;
  // After data went out or an ACK came: when the probe is next due.
  void rearm_probe(const Context& cx, bool progress) noexcept;
  // Where a retransmission is due now, and whether it is a probe.
  std::optional<std::pair<SeqNumber, bool>> retransmission_due(const Context& cx) const noexcept;
  // Whether a new recovery episode may start at this ACK: not before the cumulative ACK
  // passes the last recovery point, or reaches it with SACKed data beyond.
  bool may_start_recovery(SeqNumber ack) const noexcept;
  // The SACK blocks of an outgoing ACK, as many as fit beside its other options.
  void write_sack_blocks(wire::tcp::Repr& repr) const;
  // An ACK went out: what it reported, and whether another is owed.
  void sack_blocks_sent(const wire::tcp::Repr& repr) noexcept;
  Segment ack_reply_reporting(const wire::ip::Repr& ip, const wire::tcp::Repr& repr,
                              std::optional<std::pair<SeqNumber, SeqNumber>> duplicate);
  bool window_update_due() const noexcept;
  // Bytes wait to be sent and the peer's window is closed (RFC 9293 section 3.8.6.1).
  bool window_closed_on_data() const noexcept;
  void update_window_probe(Instant now) noexcept;
  // When, and why, the socket gives up a connection nobody ended: its peer acknowledged
  // nothing for too long, or took nothing, nor its device, while data waited to be sent; or
  // an orphan's peer took none of what is left, kept its window closed on it or never sent
  // its FIN; nothing while none of these holds it.
  struct GiveUp {
    Instant at;
    GiveUpReason reason;
  };
  std::optional<GiveUp> give_up() const noexcept;
  // Data waits to be sent, the peer's window open on it, with nothing of it in flight.
  bool data_waiting() const noexcept;
  // Brings the clocks that give_up() reads up to cx.now: since when data has waited, and when
  // the device last took anything on any of its connections.
  void track_waiting(Context& cx) noexcept;
  bool window_probe_due(Instant now) const noexcept;
  void ack_timer_on_data(Instant now) noexcept;
  // Receive-buffer auto-tuning: what the application took per receiver round trip, and the
  // buffer grown to twice that.
  void measure_receive_rtt(Instant now) noexcept;
  void adjust_receive_buffer(Context& cx) noexcept;
  // Sets the reply to an ACK unless one went out within the last second.
  void challenge_ack(Context& cx, const wire::ip::Repr& ip, const wire::tcp::Repr& repr,
                     std::optional<Segment>& reply);
  void process_listen_syn(Context& cx, const wire::ip::Repr& ip, const wire::tcp::Repr& repr);
  void reset_flow() noexcept;
  // A recovery episode starts (fast retransmit, time-out or probe): what it will send again
  // is judged from here, and what the delivery group has resent so far is noted.
  void begin_episode(Context& cx) noexcept;
  // The episode proved needless: the window it took is given back (RFC 4015).
  void undo_episode(Context& cx) noexcept;
  Segment base_segment(const Context& cx) const;
  delivery::Group* flow_group(delivery::Groups& groups) noexcept;

  State state_ = State::Closed;
  std::optional<Tuple> tuple_;
  wire::ip::ListenEndpoint listen_endpoint_;
  std::optional<wire::ip::Endpoint> expected_remote_;
  SocketBuffer rx_buffer_;
  SocketBuffer tx_buffer_;
  std::size_t rx_limit_ = 0;   // 0: the buffer keeps its size
  std::size_t rx_grown_ = 0;   // taken from the context's growth budget
  std::size_t tx_limit_ = 0;   // 0: the buffer keeps its size
  std::size_t tx_grown_ = 0;   // taken from the context's growth budget
  std::size_t rcv_space_ = 0;  // the most the application took in one receiver round trip
  std::optional<Instant> rcv_space_time_;
  SeqNumber rcv_space_base_;
  std::optional<Duration> rcv_rtt_;  // time to receive one window (RFC 7323 section 4 without timestamps)
  std::optional<std::pair<Instant, SeqNumber>> rcv_rtt_probe_;
  storage::Assembler assembler_;
  bool rx_fin_received_ = false;
  bool closed_in_order_ = false;
  // Closed by the application in SYN-RECEIVED: the FIN follows the handshake.
  bool close_after_handshake_ = false;
  std::uint8_t syn_ack_retries_ = 0;
  std::optional<SeqNumber> iss_above_;

  SeqNumber local_seq_no_;                    // SND.UNA; the send buffer starts here
  SeqNumber remote_seq_no_;                   // the receive base; RCV.NXT = base + bytes held
  SeqNumber remote_last_seq_;                 // SND.NXT
  std::optional<SeqNumber> remote_last_ack_;  // last ACK sent
  std::uint16_t remote_last_win_ = 0;         // last window sent, as written
  std::optional<SeqNumber> rcv_wnd_edge_;     // the highest right edge announced
  std::uint8_t remote_win_shift_ = 0;         // our own window shift
  std::size_t remote_win_len_ = 0;            // peer window, scaled
  std::size_t max_peer_window_ = 0;           // the largest window the peer offered (MAX.SND.WND)
  std::optional<std::uint8_t> remote_win_scale_;
  bool remote_has_sack_ = false;
  std::size_t remote_mss_ = DEFAULT_MSS;
  std::size_t min_peer_mss_ = MIN_PEER_MSS;
  std::optional<wire::tcp::TsvalGenerator> tsval_generator_;
  std::uint32_t last_remote_tsval_ = 0;
  std::optional<SeqNumber> local_rx_last_ack_;  // last ACK received
  std::uint8_t dup_acks_ = 0;
  std::optional<SeqNumber> recovery_point_;
  Instant challenge_ack_timer_;
  std::uint8_t quick_ack_count_ = 0;
  std::uint8_t quick_ack_budget_ = 0;
  std::optional<std::uint8_t> hop_limit_;

  Timer timer_;
  RttEstimator rtte_;
  std::optional<Duration> ack_delay_ = DEFAULT_ACK_DELAY;
  AckTimer ack_timer_ = AckTimer::Idle;
  Instant ack_deadline_;
  std::optional<Duration> keep_alive_;
  // Zero-window probes: when the next is due, and the back-off delay that led to it.
  std::optional<Instant> window_probe_at_;
  Duration window_probe_delay_;
  // When data held back as less than a segment goes anyway.
  std::optional<Instant> send_override_at_;
  // Since when the peer's window has held back data left to send (here or with the writer):
  // from when it first closed on that data until the peer takes more of it than a probe's
  // byte. A window that opens on data the peer then takes none of, or only a byte of, or
  // that the flight fills, leaves the clock running.
  std::optional<Instant> window_stalled_since_;
  std::optional<Instant> fin_wait_2_since_;
  // Since the first re-send, or zero-window probe, that the peer has left unanswered: its
  // ACK takes none of what was sent, and its window is open.
  std::optional<Instant> silent_since_;
  // When the peer last acknowledged data or our FIN that it had not before.
  std::optional<Instant> peer_took_at_;
  // Since when data_waiting() has held.
  std::optional<Instant> waiting_since_;
  // When the peer's device last acknowledged data on any of its connections (the delivery
  // group's), as last seen while data waited.
  std::optional<Instant> device_took_at_;
  std::optional<Duration> timeout_;
  std::optional<Instant> last_activity_;
  bool nagle_ = true;
  bool writer_waiting_ = false;
  std::optional<Instant> orphaned_at_;
  std::optional<GivenUp> given_up_;
  OrphanLimits orphan_limits_;
  Duration silent_peer_limit_ = SILENT_PEER_LIMIT;

  sack::Scoreboard sack_;
  loss::Recovery recovery_;
  loss::Probe probe_;
  loss::RestartWindow restart_;
  loss::Rack rack_;
  loss::SpuriousRecovery spurious_;
  std::uint64_t episode_group_resent_ = 0;  // the delivery group's resent bytes at the episode's start
  bool rto_without_progress_ = false;  // the last expiry has seen no new ACK since
  // SACK ranges that an ACK had no room for owe another on the next egress pass.
  bool sack_ack_due_ = false;
  sack::Report sack_report_;
  delivery::Flow flow_;
};

}  // namespace brastack::socket::tcp
