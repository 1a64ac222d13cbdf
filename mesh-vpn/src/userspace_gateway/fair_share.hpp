#pragma once
// Places that the devices share fairly: a fixed number of them (the host's descriptors, the
// shared gateway's TCP connections, its UDP sessions, its DNS queries), each device holding
// its own through an account.
//
// An orphan (a flow ended while its connection lives on) serves its device while its connection
// has something left to hand over to a device that is alive (it acknowledges, with its window
// open or closed), however long that device takes nothing, until the stack's own orphan bounds
// end it; one with nothing left, or whose device answers nothing, serves nobody. The
// connection says which (Serves): the gate keeps no clock of its own for it. While no other
// device waits, a device takes whatever is free. Once the places run out:
// - a device that holds orphans serving nobody gives its own oldest such orphan for the new
//   holder, at once; and a device whose new flow's connection has completed its handshake
//   gives it, at once, the place of its own oldest flow whose connection has not (Opening), so
//   that SYNs from its address (a flood's, from spoofed ports) never keep its own connections
//   out, while a new flow still opening takes no place of another still opening;
// - a device under its fair share (the places divided among the live devices: those that hold
//   more than orphans serving nobody, or wait) waits for one: no device at or over its own fair
//   share may take what is given back while it waits, and a device above its own share is
//   asked to give one back (its oldest orphan first, one serving nobody before one that serves,
//   then its oldest flow still opening, then its UDP session idle longest, else its newest
//   flow), one at a time, a device with an orphan or a flow still opening to give first, else
//   the one furthest above. A device that holds only orphans serving nobody has vanished and
//   has no share; of the others, no more devices than the places the division leaves over may
//   hold the share rounded up, so that one waiting under its share always finds one above; a
//   device at its share is never asked, and its orphans that serve it give way to no flow;
// - a device at or over its fair share gives its new holder, at once, the place of one of its
//   own UDP sessions that is not a live two-way exchange (one that never carried traffic both
//   ways twice, or one idle for LIVE_SESSION_IDLE), idle longest first, as a NAT table's
//   early drop spares its assured entries; a live session never gives way to its device's own;
// - else it is refused at once, unless the gate lets a device at its share wait
//   (GateOptions::waits_at_share), asking no device: for a place given back while no other
//   device waits, or for its own orphans to end or come to serve nobody whoever waits.
// The device's own orphans and sessions whose places go to a claim's new holder give way only
// once that holder is served (Claim, Permit::served).

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <utility>

#include "platform/clock.hpp"
#include "platform/net/ip.hpp"
#include "platform/runtime/task.hpp"

namespace mesh_vpn::userspace_gateway::fair_share {

// How a holder is asked for its place back.
enum class Hold : std::uint8_t {
  Flow,     // a TCP flow or a query: the newest is asked first
  Session,  // a UDP session: asked before any flow, the one idle longest first
  Orphan,   // a flow ended while its connection lives on (Permit::orphan): asked before any
            // session, the oldest first
};

// Which way a session's datagram went.
enum class Direction : std::uint8_t {
  FromDevice,
  ToDevice,
};

// A session that carried traffic both ways twice stays live while it is idle for less than
// this: a keep-alive every 25 s keeps it, as it keeps a NAT's mapping.
inline constexpr platform::Duration LIVE_SESSION_IDLE = std::chrono::seconds(30);
// Whether an orphan's connection still serves its device: something is left for the device to
// take, and the device is alive. Asked under the gate's lock: it may take only leaf locks.
using Serves = std::function<bool()>;
// Whether a flow's connection is still opening: the device's SYN was answered and the ACK that
// completes the handshake has not come. Asked under the gate's lock: it may take only leaf
// locks.
using Opening = std::function<bool()>;

// Why a place was not taken at once.
enum class Shortfall : std::uint8_t {
  Wait,     // the device may wait for one
  Refused,  // the device holds all it may
};

struct GateOptions {
  // Said when a device is refused (at most once a second per device); none: the caller says it.
  const char* refused_line = nullptr;
  // Said when a device is asked to give a place back (at most once a second per device).
  const char* recalled_line = nullptr;
  // Said when a device's session gives its place to the device's own new holder (at most once
  // a second per device).
  const char* replaced_line = nullptr;
  // Said when a device's wait for a place ends in vain (at most once a second per device).
  const char* waited_line = nullptr;
  // Said when a device's orphan is asked back, and so given up, for another device (at most
  // once a second per device); none: the recall's line.
  const char* orphan_line = nullptr;
  // Said when a device's orphan gives its place to the device's own new holder, and so is given
  // up (at most once a second per device).
  const char* reclaimed_line = nullptr;
  // Said when a device's flow whose connection is still opening gives its place to a new flow,
  // its device's own or another's, and so ends (at most once a second per device); none: the
  // recall's line, or nothing.
  const char* unopened_line = nullptr;
  // Places a device at its fair share may wait for (a place given back while no other device
  // waits, or its own orphans' places), beyond which its flows are refused; 0: refused at once.
  std::size_t waits_at_share = 0;
};

namespace fair_share_detail {
struct GateState;
struct AccountState;
struct Recall;
// When the holders whose places a new holder takes are told to give way: at once, or once the
// new holder is served (a claim's, Permit::served).
enum class Telling : std::uint8_t { AtOnce, OnceServed };
}  // namespace fair_share_detail

// Places one holder took; given back to the gate and the device's account when dropped.
class Permit {
 public:
  Permit() noexcept = default;
  Permit(std::shared_ptr<fair_share_detail::AccountState> account, std::size_t count,
         std::shared_ptr<fair_share_detail::Recall> recall) noexcept
      : account_(std::move(account)), count_(count), recall_(std::move(recall)) {}
  Permit(Permit&& other) noexcept
      : account_(std::move(other.account_)),
        count_(std::exchange(other.count_, 0)),
        recall_(std::move(other.recall_)) {}
  Permit& operator=(Permit&& other) noexcept;
  ~Permit() { release(); }

  std::size_t count() const noexcept { return count_; }
  // Completes once the gate asks for the places back: the holder should end. Never for an
  // empty permit.
  platform::runtime::Task<void> recalled() const;
  // A session's datagram going `direction`: the session has been idle since now, and it is a
  // live two-way exchange once the device speaks again after an answer.
  void touch(Direction direction) const noexcept;
  // The holder of a claim's permit has every place it needs: the holders whose places the claim
  // took for it give way now. Until then they go on; should the permit go first, they keep
  // their places as far as the gate still has them.
  void served();
  // The holder's flow has ended while its connection lives on (an orphan), still taking its
  // places. While `serves` says it still serves its device, it is asked back for no holder and
  // keeps its device's share; once it serves nobody (at once, without `serves`), the gate asks
  // for its places before any session or flow of the device, the oldest such orphan first, by
  // calling `give_up` (once, on the asking thread, outside the gate's lock), which should end
  // the connection and so the permit; the device's own new holder, when no place is free,
  // takes it the same way. One asked back already calls `give_up` at once.
  void orphan(std::function<void()> give_up, Serves serves);

 private:
  void release() noexcept;

  std::shared_ptr<fair_share_detail::AccountState> account_;
  std::size_t count_ = 0;
  std::shared_ptr<fair_share_detail::Recall> recall_;
};

// Completes once any of `permits` is asked back; never for none. It waits on their recalls,
// not on the permits, which may move or go meanwhile.
platform::runtime::Task<void> any_recalled(std::span<const Permit* const> permits);

// One device's place at a gate. Copies are the same account.
class Account {
 public:
  explicit Account(std::shared_ptr<fair_share_detail::AccountState> state) noexcept : state_(std::move(state)) {}

  // `count` places without waiting, or why not (a refusal is said as the gate's options say).
  std::expected<Permit, Shortfall> try_take(std::size_t count = 1, Hold hold = Hold::Flow) const;
  // `count` places: at once when the device may take them, after a wait while it may wait, or
  // nothing at once (said as above) when it is refused. The caller bounds the wait. A flow
  // whose connection is still opening says so through `opening`, for as long as it holds its
  // places: until it has opened, it gives them to its device's own new flow that has, and it
  // takes the place of none still opening itself; refused meanwhile, it hears nothing said,
  // and may ask again once its connection has opened.
  platform::runtime::Task<std::optional<Permit>> take(std::size_t count = 1, Hold hold = Hold::Flow,
                                                      Opening opening = {}) const;
  // The same within `limit`: nothing, said as the gate's options say, when the wait ends in vain.
  platform::runtime::Task<std::optional<Permit>> take_within(platform::Duration limit, std::size_t count = 1,
                                                             Hold hold = Hold::Flow) const;

  // Places the device holds now.
  std::size_t held() const;

 private:
  friend class Claim;

  std::shared_ptr<fair_share_detail::AccountState> state_;
};

// A place a dispatcher that never waits found for a new holder: taken at once, or one the
// holder's own task may wait for. The device's own holders whose places it takes (its sessions
// that give way, its orphans that serve nobody) give way only once the new holder, with every
// place it needs, is served (Permit::served): nothing is given up for a holder refused by a
// later gate or budget.
class Claim {
 public:
  // Nothing when the device is refused.
  static std::optional<Claim> make(const Account& account, std::size_t count = 1, Hold hold = Hold::Flow);

  // The permit: the one taken at once, else one waited for within `limit`; nothing when the
  // wait ends in vain (said as the gate's options say) or the device is refused meanwhile.
  platform::runtime::Task<std::optional<Permit>> take(platform::Duration limit) &&;
  // The permit taken at once, which its holder must give back when asked even before it takes
  // it; none while the claim waits.
  const Permit* taken() const noexcept { return taken_ ? &*taken_ : nullptr; }

 private:
  Claim(Account account, std::size_t count, Hold hold, std::optional<Permit> taken)
      : account_(std::move(account)), count_(count), hold_(hold), taken_(std::move(taken)) {}

  Account account_;
  std::size_t count_;
  Hold hold_;
  std::optional<Permit> taken_;
};

// The places of the devices' share. Copies are the same gate.
class Gate {
 public:
  Gate(std::size_t places, GateOptions options);

  // A new device's account; `device` names it in the gate's lines.
  Account account(platform::net::IpAddr device) const;
  // Places no device holds now.
  std::size_t available() const;
  std::size_t places() const noexcept;

 private:
  std::shared_ptr<fair_share_detail::GateState> state_;
};

}  // namespace mesh_vpn::userspace_gateway::fair_share
