#include "userspace_gateway/fair_share.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <list>
#include <mutex>
#include <optional>
#include <unordered_set>
#include <utility>
#include <vector>

#include "platform/log.hpp"
#include "platform/runtime/notify.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/runtime/select.hpp"
#include "platform/runtime/time.hpp"

namespace mesh_vpn::userspace_gateway::fair_share {

namespace fair_share_detail {

namespace rt = platform::runtime;

constexpr const char* LOG_TARGET = "mesh_vpn::userspace_gateway";
// A device opens flows at will: its lines here come at most once a second per device.
constexpr auto LOG_INTERVAL = std::chrono::seconds(1);
// How often a wait looks again while nothing changed: an orphan comes to serve nobody as its
// connection sees its device fall silent or take the rest, which nothing announces here.
constexpr auto ORPHAN_RELOOK = std::chrono::milliseconds(250);

using Recalls = std::list<std::shared_ptr<Recall>>;
using Ticks = std::chrono::steady_clock::rep;

// The runtime's clock where the caller runs on one (virtual in virtual-time tests), else the
// system's: every reading of `active_at` comes from here.
Ticks now_ticks() noexcept {
  const auto runtime = rt::try_current();
  const platform::Clock& clock = runtime ? runtime->clock() : platform::system_clock();
  return clock.now().time_since_epoch().count();
}

// How far a session's exchanges went: traffic both ways twice makes it live.
enum Exchange : std::uint8_t {
  UNANSWERED,  // nothing came back yet
  ANSWERED,    // an answer came back
  LIVE,        // the device spoke again after an answer
};

// A holder whose places go to a new holder, and an orphan's end, to be told outside the gate's
// lock.
struct Asked {
  std::shared_ptr<Recall> recall;
  std::function<void()> give_up;
};

// The gate's request to have a permit back, and what chooses the one to ask.
struct Recall {
  Recall(Hold kind, std::size_t places) : hold(kind), count(places) {}

  Hold hold;                // under the gate's lock: a flow becomes an orphan
  const std::size_t count;  // the places of its permit
  std::atomic<bool> recalled{false};
  // Its places went to another holder of its account (under the gate's lock): its permit gives
  // nothing back.
  bool replaced = false;
  rt::Notify notify;
  // When the holder last carried traffic (a session) or became an orphan; only compared within
  // one account.
  std::atomic<Ticks> active_at{0};
  std::atomic<std::uint8_t> exchange{UNANSWERED};  // a session's
  // An orphan's end, called once it is asked back; under the gate's lock until then.
  std::function<void()> give_up;
  // Whether an orphan still serves its device (Permit::orphan); under the gate's lock.
  Serves serves;
  // Whether a flow's connection is still opening (Account::take); under the gate's lock.
  Opening opening;
  Recalls::iterator position;  // in its account's list while it may be recalled; under the gate's lock
  // Its permit went (under the gate's lock).
  bool released = false;
  // The holders whose places a claim took for this permit, told to give way once its holder is
  // served (Permit::served), and given their places back should it never be; under the gate's
  // lock.
  std::vector<Asked> given_way;
};

struct GateState {
  GateState(std::size_t count, GateOptions gate_options) : places(count), free(count), options(gate_options) {}

  std::mutex lock;
  const std::size_t places;
  // Under the lock, as are the accounts' counts.
  std::size_t free;
  std::unordered_set<AccountState*> active;  // the accounts that hold places or wait
  std::size_t waiting = 0;                   // accounts with a wait
  std::size_t recalling = 0;                 // recalled permits not given back yet
  const GateOptions options;
  // Wakes every wait when places come back or the waits change (the fair shares change).
  rt::Notify changed;
};

struct AccountState {
  AccountState(std::shared_ptr<GateState> shared, platform::net::IpAddr owner)
      : gate(std::move(shared)), device(owner) {}

  const std::shared_ptr<GateState> gate;
  const platform::net::IpAddr device;
  std::size_t held = 0;
  std::size_t orphaned = 0;        // the places of its orphans, those asked back included
  std::size_t waits = 0;           // waits in progress
  std::size_t waiting_places = 0;  // the places they wait for
  Recalls recallable;              // the newest last
  platform::log::RateLimit refusal_line{LOG_INTERVAL};
  platform::log::RateLimit recall_line{LOG_INTERVAL};
  platform::log::RateLimit replace_line{LOG_INTERVAL};
  platform::log::RateLimit wait_line{LOG_INTERVAL};
  platform::log::RateLimit orphan_line{LOG_INTERVAL};
  platform::log::RateLimit reclaim_line{LOG_INTERVAL};
  platform::log::RateLimit unopened_line{LOG_INTERVAL};

  bool is_active() const noexcept { return held > 0 || waits > 0; }
  // A device that holds only orphans serving nobody has vanished: it has no share of the places.
  bool is_live() const noexcept;
};

// Whether an orphan serves nobody, as its connection says: it has nothing left for its device,
// or its device answers nothing. One whose device is alive serves it however long that device
// takes nothing: giving it up would cut that device's answer short.
bool serves_nobody(const Recall& recall) {
  return recall.hold == Hold::Orphan && (!recall.serves || !recall.serves());
}

bool serves_its_device(const Recall& recall) {
  return recall.hold == Hold::Orphan && !serves_nobody(recall);
}

bool AccountState::is_live() const noexcept {
  if (held > orphaned || waits > 0) return true;
  return std::any_of(recallable.begin(), recallable.end(),
                     [](const std::shared_ptr<Recall>& recall) { return serves_its_device(*recall); });
}

// Under the gate's lock, as are the helpers below.
std::size_t fair_share(const GateState& gate, std::size_t devices) {
  return std::max<std::size_t>(1, gate.places / std::max<std::size_t>(1, devices));
}
// The fair share rounded up: the places the division leaves over go to as many devices, each
// holding this many.
std::size_t rounded_up_share(const GateState& gate, std::size_t devices) {
  const std::size_t among = std::max<std::size_t>(1, devices);
  return std::max<std::size_t>(1, (gate.places + among - 1) / among);
}
// The devices the places are divided among: the live ones, and the asking one.
std::size_t sharing_devices(const GateState& gate, const AccountState& asking) {
  std::size_t devices = asking.is_live() ? 0 : 1;
  for (const AccountState* account : gate.active) devices += account->is_live() ? 1 : 0;
  return devices;
}

// Of an account's permits that `fits`, the one active longest ago (the session idle longest, the
// oldest orphan); none without one.
template <class Fits>
Recalls::iterator earliest(Recalls& recallable, Fits fits) {
  auto choice = recallable.end();
  std::chrono::steady_clock::rep since = 0;
  for (auto at = recallable.begin(); at != recallable.end(); ++at) {
    if (!fits(**at)) continue;
    const auto active_at = (*at)->active_at.load(std::memory_order_relaxed);
    if (choice == recallable.end() || active_at < since) {
      choice = at;
      since = active_at;
    }
  }
  return choice;
}

Recalls::iterator idlest_session(Recalls& recallable) {
  return earliest(recallable, [](const Recall& recall) { return recall.hold == Hold::Session; });
}

// Of an account's orphans that serve nobody, the oldest; none without one.
Recalls::iterator oldest_idle_orphan(Recalls& recallable) {
  return earliest(recallable, [](const Recall& recall) { return serves_nobody(recall); });
}

// Whether a flow's connection is still opening: it has served nobody yet, and may never (a SYN
// from a spoofed source, most often).
bool still_opening(const Recall& recall) {
  return recall.hold == Hold::Flow && recall.opening && recall.opening();
}

// The holders of an account that give their places at once to a new holder of its own, as one
// look sees them (what a connection says may change meanwhile): its orphans that serve nobody,
// oldest first, then, for a new holder whose connection has completed its handshake, its flows
// whose connections have not, oldest first.
struct Room {
  std::vector<Recalls::iterator> holders;
  std::size_t places = 0;
};
Room room_for(Recalls& recallable, bool for_opened) {
  std::vector<std::pair<std::pair<bool, Ticks>, Recalls::iterator>> found;
  for (auto at = recallable.begin(); at != recallable.end(); ++at) {
    const bool idle_orphan = serves_nobody(**at);
    if (!idle_orphan && !(for_opened && still_opening(**at))) continue;
    found.emplace_back(std::pair(!idle_orphan, (*at)->active_at.load(std::memory_order_relaxed)), at);
  }
  std::ranges::sort(found, {}, [](const auto& entry) { return entry.first; });
  Room room;
  for (const auto& [order, at] : found) {
    room.holders.push_back(at);
    room.places += (*at)->count;
  }
  return room;
}

// Whether a session may give its place to its own device's new holder at `now`: unless it is a
// live two-way exchange that carried traffic within LIVE_SESSION_IDLE.
bool gives_way(const Recall& recall, Ticks now) {
  if (recall.hold != Hold::Session) return false;
  if (recall.exchange.load(std::memory_order_relaxed) != LIVE) return true;
  const std::chrono::steady_clock::duration idle(now - recall.active_at.load(std::memory_order_relaxed));
  return idle >= LIVE_SESSION_IDLE;
}

// Of an account's sessions that may give way, the one idle longest; none without one.
Recalls::iterator giving_way(Recalls& recallable, Ticks now) {
  auto choice = recallable.end();
  for (auto at = recallable.begin(); at != recallable.end(); ++at) {
    if (!gives_way(**at, now)) continue;
    if (choice == recallable.end() || (*at)->active_at.load(std::memory_order_relaxed) <
                                          (*choice)->active_at.load(std::memory_order_relaxed)) {
      choice = at;
    }
  }
  return choice;
}

// Of the permits of a device over its share, the one to ask back: its oldest orphan, one that
// serves nobody before one that still serves it, else its oldest flow still opening, else the
// session idle longest, else the newest flow. None when it holds nothing.
Recalls::iterator chosen(Recalls& recallable) {
  if (const auto orphan = oldest_idle_orphan(recallable); orphan != recallable.end()) return orphan;
  const auto orphan = earliest(recallable, [](const Recall& recall) { return recall.hold == Hold::Orphan; });
  if (orphan != recallable.end()) return orphan;
  if (const auto opening = earliest(recallable, still_opening); opening != recallable.end()) return opening;
  if (const auto session = idlest_session(recallable); session != recallable.end()) return session;
  for (auto at = recallable.end(); at != recallable.begin();) {
    --at;
    if ((*at)->hold == Hold::Flow) return at;
  }
  return recallable.end();
}

// Places the account's orphans not asked back yet hold, counted up to `needed`.
std::size_t orphan_places(const AccountState& account, std::size_t needed) {
  std::size_t places = 0;
  for (const auto& recall : account.recallable) {
    if (recall->hold == Hold::Orphan) places += recall->count;
    if (places >= needed) break;
  }
  return places;
}

// Places the account's sessions that may give way hold, counted up to `needed`.
std::size_t session_places(const AccountState& account, std::size_t needed, Ticks now) {
  std::size_t places = 0;
  for (const auto& recall : account.recallable) {
    if (gives_way(*recall, now)) places += recall->count;
    if (places >= needed) break;
  }
  return places;
}

enum class Decision : std::uint8_t {
  Take,     // free places
  Reclaim,  // the places of the device's own oldest holders that make room (and free ones while no one waits)
  Replace,  // the places of the device's own sessions that give way (and free ones while no one waits)
  Wait,     // under its fair share: a device above its own gives one back
  WaitOwn,  // at its fair share, while no other device waits, or for its own orphans to end or serve nobody
  Refuse,
  // Refused, unsaid: the new holder's connection is still opening, and it asks again once it
  // has opened, when the device's own flows still opening make room for it.
  NotYet,
};

// Free places the asking take may have: all of them while no other device waits.
std::size_t free_for(const GateState& gate, const AccountState& account) {
  const std::size_t others_waiting = gate.waiting - (account.waits > 0 ? 1 : 0);
  return others_waiting == 0 ? gate.free : 0;
}

// `own_wait`: the asking take is itself one of the account's waits, for `count` places; `opened`:
// its connection, if it has one, has completed its handshake. For Decision::Reclaim, `room`
// holds the account's holders that make room for it.
Decision decide(const GateState& gate, AccountState& account, std::size_t count, bool own_wait, bool opened,
                Room& room, Ticks now) {
  const std::size_t fair = fair_share(gate, sharing_devices(gate, account));
  const std::size_t others_waiting = gate.waiting - (account.waits > 0 ? 1 : 0);
  // What the device would hold, its other waits counted as held: a device under its fair
  // share may wait, but not for more than the share.
  const std::size_t claim = account.held + account.waiting_places - (own_wait ? count : 0) + count;
  const bool within_fair_share = claim <= fair;
  if (gate.free >= count && (others_waiting == 0 || within_fair_share)) return Decision::Take;
  // Its own orphans that serve nobody, and for a connection that has completed its handshake
  // its own flows whose connections have not, make room before anything else is asked or
  // refused: a device's SYNs from spoofed ports never keep its own connections out.
  const std::size_t from_free = std::min(count, free_for(gate, account));
  room = room_for(account.recallable, opened);
  if (room.places >= count - from_free) return Decision::Reclaim;
  if (within_fair_share) return Decision::Wait;
  // At or over its share: its own sessions that are not live make room before it is refused or
  // made to wait.
  if (session_places(account, count - from_free, now) >= count - from_free) return Decision::Replace;
  // As many waits beyond its share as the gate lets a device at its share have: for a place of
  // its own while no other device waits, or for its own orphans, which end or come to serve
  // nobody in time, whoever waits. The others are refused at once, their connections with them,
  // so that one device's waits never hold every connection the stack keeps for the waiting.
  const Decision refused = opened ? Decision::Refuse : Decision::NotYet;
  if (claim > fair + gate.options.waits_at_share) return refused;
  if (orphan_places(account, count - from_free) >= count - from_free) return Decision::WaitOwn;
  if (others_waiting == 0) return Decision::WaitOwn;
  return refused;
}

void count_in(GateState& gate, AccountState& account) {
  if (!account.is_active()) gate.active.insert(&account);
}
void count_out(GateState& gate, AccountState& account) {
  if (!account.is_active()) gate.active.erase(&account);
}

std::shared_ptr<Recall> take_locked(GateState& gate, AccountState& account, std::size_t count, Hold hold,
                                    const Opening& opening) {
  count_in(gate, account);
  gate.free -= count;
  account.held += count;
  auto recall = std::make_shared<Recall>(hold, count);
  recall->active_at.store(now_ticks(), std::memory_order_relaxed);
  recall->opening = opening;
  recall->position = account.recallable.insert(account.recallable.end(), recall);
  return recall;
}

// Hands the places of one of the account's holders (`at`) to its new holder: its permit, when it
// goes, gives nothing back. An orphan's end goes with it.
Asked hand_over(GateState& gate, AccountState& account, Recalls::iterator at) {
  Asked asked{std::move(*at), nullptr};
  account.recallable.erase(at);
  Recall& holder = *asked.recall;
  holder.replaced = true;
  gate.free += holder.count;
  account.held -= holder.count;
  if (holder.hold == Hold::Orphan) {
    account.orphaned -= holder.count;
    asked.give_up = std::move(holder.give_up);
  }
  return asked;
}

// `count` places for a new holder of an account: the holders `next` picks one after another
// (its sessions that give way, idle longest first, for Decision::Replace; its orphans serving
// nobody, then its flows still opening, oldest first, for Decision::Reclaim) give theirs
// (`given_way`), the free ones it may have the rest.
template <class Next>
std::shared_ptr<Recall> take_over_locked(GateState& gate, AccountState& account, std::size_t count, Hold hold,
                                         const Opening& opening, Next next, std::vector<Asked>& given_way) {
  const std::size_t from_free = std::min(count, free_for(gate, account));
  std::size_t freed = 0;
  while (freed < count - from_free) {
    given_way.push_back(hand_over(gate, account, next()));
    freed += given_way.back().recall->count;
  }
  return take_locked(gate, account, count, hold, opening);
}

// Under the gate's lock: the holders whose places went to a new holder are asked for them.
void mark_asked(const std::vector<Asked>& given_way) {
  for (const Asked& asked : given_way) asked.recall->recalled.store(true, std::memory_order_release);
}

void tell_asked(const Asked& asked) {
  if (!asked.recall) return;
  asked.recall->notify.notify_waiters();
  if (asked.give_up) asked.give_up();
}

// Tells the holders whose places went to their account's new holder (marked asked): its sessions
// and flows still opening end, its orphans are given up.
void tell_given_way(AccountState& account, const std::vector<Asked>& given_way) {
  if (given_way.empty()) return;
  bool sessions = false;
  bool orphans = false;
  bool flows = false;
  for (const Asked& asked : given_way) {
    tell_asked(asked);
    const Hold hold = asked.recall->hold;
    (hold == Hold::Orphan ? orphans : hold == Hold::Session ? sessions : flows) = true;
  }
  const GateState& gate = *account.gate;
  if (sessions && gate.options.replaced_line) {
    VLOG_LIMITED_BY(account.replace_line, platform::log::Level::Warn, LOG_TARGET, gate.options.replaced_line,
                    {"device", platform::net::to_string(account.device)}, {"places", gate.places});
  }
  if (orphans && gate.options.reclaimed_line) {
    VLOG_LIMITED_BY(account.reclaim_line, platform::log::Level::Warn, LOG_TARGET, gate.options.reclaimed_line,
                    {"device", platform::net::to_string(account.device)}, {"places", gate.places});
  }
  if (flows && gate.options.unopened_line) {
    VLOG_LIMITED_BY(account.unopened_line, platform::log::Level::Warn, LOG_TARGET, gate.options.unopened_line,
                    {"device", platform::net::to_string(account.device)}, {"places", gate.places});
  }
}

// Under the gate's lock, once `taker`'s permit has given its places back before its holder was
// served: the holders whose places its claim took get them back, as far as the taker's own
// places go. Those it cannot give back to (its places went on to another holder of the account)
// are returned, marked asked, to give way all the same. A device waiting for the taker's places
// asks again.
std::vector<Asked> give_back_unserved(GateState& gate, AccountState& account, Recall& taker) {
  std::vector<Asked> given_way = std::exchange(taker.given_way, {});
  std::vector<Asked> told;
  std::size_t returned = taker.replaced ? 0 : taker.count;
  for (Asked& asked : given_way) {
    Recall& holder = *asked.recall;
    // One that has ended meanwhile left its places free.
    if (holder.released) continue;
    if (holder.count > returned) {
      told.push_back(std::move(asked));
      continue;
    }
    returned -= holder.count;
    gate.free -= holder.count;
    account.held += holder.count;
    if (holder.hold == Hold::Orphan) {
      account.orphaned += holder.count;
      holder.give_up = std::move(asked.give_up);
    }
    holder.replaced = false;
    holder.position = account.recallable.insert(account.recallable.end(), std::move(asked.recall));
  }
  mark_asked(told);
  return told;
}

// Under the gate's lock: an orphan asked back is said with how long it has been one.
void say_recalled(AccountState& account, const Recall& recall, std::size_t share) {
  const GateOptions& options = account.gate->options;
  if (recall.hold == Hold::Orphan && options.orphan_line) {
    const auto orphaned =
        std::chrono::steady_clock::duration(now_ticks() - recall.active_at.load(std::memory_order_relaxed));
    VLOG_LIMITED_BY(account.orphan_line, platform::log::Level::Warn, LOG_TARGET, options.orphan_line,
                    {"device", platform::net::to_string(account.device)}, {"held", account.held},
                    {"fair_share", share},
                    {"orphan_ms", std::chrono::duration_cast<std::chrono::milliseconds>(orphaned).count()});
  } else if (options.unopened_line && still_opening(recall)) {
    VLOG_LIMITED_BY(account.unopened_line, platform::log::Level::Warn, LOG_TARGET, options.unopened_line,
                    {"device", platform::net::to_string(account.device)}, {"places", account.gate->places});
  } else if (options.recalled_line) {
    VLOG_LIMITED_BY(account.recall_line, platform::log::Level::Warn, LOG_TARGET, options.recalled_line,
                    {"device", platform::net::to_string(account.device)}, {"held", account.held},
                    {"fair_share", share});
  }
}

// The shares as a device waiting under its own sees them. A device that holds only orphans has
// no share. Of the others, no more than the places the division leaves over may hold the share
// rounded up and the rest hold the fair share, so that one waiting under its share always finds
// a device above its own while the places are taken.
struct Shares {
  std::size_t fair;
  std::size_t rounded_up;
  bool rounded_up_is_over;  // more devices hold the rounded-up share than there are places left over

  Shares(const GateState& gate, const AccountState& asking) {
    const std::size_t devices = sharing_devices(gate, asking);
    fair = fair_share(gate, devices);
    rounded_up = rounded_up_share(gate, devices);
    std::size_t at_rounded_up = 0;
    for (const AccountState* account : gate.active) {
      if (account->is_live() && account->held >= rounded_up) ++at_rounded_up;
    }
    rounded_up_is_over = rounded_up > fair && at_rounded_up > gate.places % devices;
  }

  // How far above its share `account` is, or 0.
  std::size_t above(const AccountState& account) const {
    if (!account.is_live()) return account.held;
    const bool over = account.held > rounded_up || (account.held == rounded_up && rounded_up_is_over);
    return over ? account.held - fair : 0;
  }
};

// A permit of a device above its share, marked recalled: one whose orphan, or flow still opening,
// it asks first, then the one furthest above; one at a time, so that a wait never takes more than
// one holder's places from the others. A device at its share is never asked.
Asked recall_one(GateState& gate, const AccountState& asking, std::size_t needed) {
  if (gate.free >= needed || gate.recalling > 0) return {};
  const Shares shares(gate, asking);
  AccountState* furthest = nullptr;
  Recalls::iterator at;
  bool furthest_unserving = false;
  std::size_t furthest_above = 0;
  for (AccountState* account : gate.active) {
    const std::size_t above = shares.above(*account);
    if (above == 0) continue;
    const auto candidate = chosen(account->recallable);
    if (candidate == account->recallable.end()) continue;
    const bool unserving = (*candidate)->hold == Hold::Orphan || still_opening(**candidate);
    if (furthest && std::pair(unserving, above) <= std::pair(furthest_unserving, furthest_above)) continue;
    furthest = account;
    at = candidate;
    furthest_unserving = unserving;
    furthest_above = above;
  }
  if (!furthest) return {};
  const std::size_t share = furthest->is_live() ? shares.fair : 0;
  Asked asked{std::move(*at), nullptr};
  furthest->recallable.erase(at);
  asked.recall->recalled.store(true, std::memory_order_release);
  asked.give_up = std::move(asked.recall->give_up);
  ++gate.recalling;
  say_recalled(*furthest, *asked.recall, share);
  return asked;
}

void say_refused(AccountState& account) {
  const GateState& gate = *account.gate;
  if (!gate.options.refused_line) return;
  VLOG_LIMITED_BY(account.refusal_line, platform::log::Level::Warn, LOG_TARGET, gate.options.refused_line,
                  {"device", platform::net::to_string(account.device)}, {"places", gate.places});
}

void say_waited_in_vain(AccountState& account, platform::Duration waited) {
  const GateState& gate = *account.gate;
  if (!gate.options.waited_line) return;
  VLOG_LIMITED_BY(account.wait_line, platform::log::Level::Warn, LOG_TARGET, gate.options.waited_line,
                  {"device", platform::net::to_string(account.device)},
                  {"waited_ms", std::chrono::duration_cast<std::chrono::milliseconds>(waited).count()});
}

// One look at the gate for `count` places, under its lock: the permit when the device may have
// one now, and the holders whose places it took, to be told now (Telling::AtOnce) or kept with
// the permit until its holder is served.
struct Look {
  Decision decision = Decision::Refuse;
  std::shared_ptr<Recall> taken;
  std::vector<Asked> given_way;
};

Look look_locked(GateState& gate, AccountState& account, std::size_t count, Hold hold, const Opening& opening,
                 bool own_wait, Telling telling) {
  const Ticks now = now_ticks();
  const bool opened = !opening || !opening();
  Room room;
  Look look{decide(gate, account, count, own_wait, opened, room, now), nullptr, {}};
  if (look.decision == Decision::Take) look.taken = take_locked(gate, account, count, hold, opening);
  if (look.decision == Decision::Reclaim) {
    auto next = room.holders.begin();
    look.taken = take_over_locked(
        gate, account, count, hold, opening, [&next] { return *next++; }, look.given_way);
  }
  if (look.decision == Decision::Replace) {
    const auto session = [&account, now] { return giving_way(account.recallable, now); };
    look.taken = take_over_locked(gate, account, count, hold, opening, session, look.given_way);
  }
  if (telling == Telling::OnceServed) {
    if (look.taken) look.taken->given_way = std::exchange(look.given_way, {});
  } else {
    mark_asked(look.given_way);
  }
  return look;
}

std::expected<Permit, Shortfall> try_take(const std::shared_ptr<AccountState>& state, std::size_t count, Hold hold,
                                          Telling telling) {
  GateState& gate = *state->gate;
  Look look;
  {
    const std::lock_guard guard(gate.lock);
    look = look_locked(gate, *state, count, hold, {}, false, telling);
  }
  tell_given_way(*state, look.given_way);
  if (look.taken) return Permit(state, count, std::move(look.taken));
  if (look.decision == Decision::Wait || look.decision == Decision::WaitOwn) return std::unexpected(Shortfall::Wait);
  say_refused(*state);
  return std::unexpected(Shortfall::Refused);
}

// One wait of an account, counted from its creation (under the gate's lock) to its end.
class WaitRecord {
 public:
  WaitRecord(AccountState& account, std::size_t count) : account_(account), count_(count) {
    GateState& gate = *account_.gate;
    count_in(gate, account_);
    if (account_.waits++ == 0) ++gate.waiting;
    account_.waiting_places += count_;
  }
  WaitRecord(const WaitRecord&) = delete;
  WaitRecord& operator=(const WaitRecord&) = delete;
  ~WaitRecord() {
    GateState& gate = *account_.gate;
    {
      const std::lock_guard hold(gate.lock);
      account_.waiting_places -= count_;
      if (--account_.waits == 0) --gate.waiting;
      count_out(gate, account_);
    }
    gate.changed.notify_waiters();
  }

 private:
  AccountState& account_;
  const std::size_t count_;
};

rt::Task<void> wait_recalled(std::shared_ptr<Recall> recall) {
  for (;;) {
    rt::Notified notified = recall->notify.notified();
    notified.enable();
    if (recall->recalled.load(std::memory_order_acquire)) co_return;
    co_await notified;
  }
}

rt::Task<std::optional<Permit>> within(std::shared_ptr<AccountState> account, platform::Duration limit,
                                       rt::Task<std::optional<Permit>> taking) {
  auto taken = co_await rt::timeout(limit, std::move(taking));
  if (!taken) {
    say_waited_in_vain(*account, limit);
    co_return std::nullopt;
  }
  co_return std::move(*taken);
}

rt::Task<std::optional<Permit>> ready(Permit permit) { co_return std::move(permit); }

rt::Task<void> never() {
  const rt::Notify none;
  auto waiting = none.notified();
  co_await std::move(waiting);
}

rt::Task<void> either(rt::Task<void> first, rt::Task<void> second) {
  (void)co_await rt::select_in_order(std::move(first), std::move(second));
}

// Every recall's wait made before it returns, so the permits themselves are not needed later.
rt::Task<void> recalled_from(std::span<const Permit* const> permits) {
  if (permits.empty()) return never();
  if (permits.size() == 1) return permits.front()->recalled();
  return either(permits.front()->recalled(), recalled_from(permits.subspan(1)));
}

rt::Task<std::optional<Permit>> take(std::shared_ptr<AccountState> state, std::size_t count, Hold hold,
                                     Opening opening, Telling telling) {
  GateState& gate = *state->gate;
  std::optional<WaitRecord> waiting;
  for (;;) {
    // Registered before the look, so that places given back in between are seen.
    rt::Notified changed = gate.changed.notified();
    changed.enable();
    Look look;
    Asked asked;
    bool began_waiting = false;
    {
      const std::lock_guard guard(gate.lock);
      look = look_locked(gate, *state, count, hold, opening, waiting.has_value(), telling);
      if (look.decision == Decision::Wait || look.decision == Decision::WaitOwn) {
        if (!waiting) {
          waiting.emplace(*state, count);
          began_waiting = true;
        }
        // Only a device under its fair share makes another give back.
        if (look.decision == Decision::Wait) asked = recall_one(gate, *state, count);
      }
    }
    tell_asked(asked);
    tell_given_way(*state, look.given_way);
    if (look.taken) co_return Permit(state, count, std::move(look.taken));
    if (look.decision == Decision::NotYet) co_return std::nullopt;
    if (look.decision == Decision::Refuse) {
      say_refused(*state);
      co_return std::nullopt;
    }
    // The other waits look again: a device that waited at its own share gives way now.
    if (began_waiting) gate.changed.notify_waiters();
    // An orphan comes to serve nobody unannounced: the wait looks again now and then.
    co_await rt::select(std::move(changed), rt::sleep(ORPHAN_RELOOK));
  }
}

}  // namespace fair_share_detail

namespace rt = platform::runtime;
using fair_share_detail::Decision;

Permit& Permit::operator=(Permit&& other) noexcept {
  if (this != &other) {
    release();
    account_ = std::move(other.account_);
    count_ = std::exchange(other.count_, 0);
    recall_ = std::move(other.recall_);
  }
  return *this;
}

void Permit::release() noexcept {
  if (!account_) return;
  fair_share_detail::GateState& gate = *account_->gate;
  bool given_back = false;
  std::vector<fair_share_detail::Asked> told;
  {
    const std::lock_guard hold(gate.lock);
    recall_->released = true;
    // A replaced permit's places went to its account's new holder already.
    if (!recall_->replaced) {
      if (recall_->recalled.load(std::memory_order_acquire)) {
        --gate.recalling;
      } else {
        account_->recallable.erase(recall_->position);
      }
      gate.free += count_;
      account_->held -= count_;
      if (recall_->hold == Hold::Orphan) account_->orphaned -= count_;
      given_back = true;
    }
    // Its holder was never served: those whose places its claim took keep them.
    if (!recall_->given_way.empty()) {
      told = fair_share_detail::give_back_unserved(gate, *account_, *recall_);
      given_back = true;
    }
    fair_share_detail::count_out(gate, *account_);
  }
  if (given_back) gate.changed.notify_waiters();
  fair_share_detail::tell_given_way(*account_, told);
  account_.reset();
  recall_.reset();
  count_ = 0;
}

void Permit::served() {
  if (!account_) return;
  std::vector<fair_share_detail::Asked> given_way;
  {
    const std::lock_guard hold(account_->gate->lock);
    given_way = std::exchange(recall_->given_way, {});
    fair_share_detail::mark_asked(given_way);
  }
  fair_share_detail::tell_given_way(*account_, given_way);
}

rt::Task<void> Permit::recalled() const {
  return fair_share_detail::wait_recalled(recall_ ? recall_
                                                  : std::make_shared<fair_share_detail::Recall>(Hold::Flow, 0));
}

void Permit::touch(Direction direction) const noexcept {
  if (!recall_) return;
  recall_->active_at.store(fair_share_detail::now_ticks(), std::memory_order_relaxed);
  // An answer, then the device again: the exchange goes on both ways.
  std::uint8_t before = direction == Direction::ToDevice ? fair_share_detail::UNANSWERED : fair_share_detail::ANSWERED;
  const std::uint8_t after = direction == Direction::ToDevice ? fair_share_detail::ANSWERED : fair_share_detail::LIVE;
  recall_->exchange.compare_exchange_strong(before, after, std::memory_order_relaxed);
}

void Permit::orphan(std::function<void()> give_up, Serves serves) {
  if (!account_) return;
  fair_share_detail::GateState& gate = *account_->gate;
  bool asked = false;
  {
    const std::lock_guard hold(gate.lock);
    asked = recall_->recalled.load(std::memory_order_acquire);
    if (!asked) {
      if (recall_->hold != Hold::Orphan) account_->orphaned += count_;
      recall_->hold = Hold::Orphan;
      recall_->active_at.store(fair_share_detail::now_ticks(), std::memory_order_relaxed);
      recall_->give_up = std::move(give_up);
      recall_->serves = std::move(serves);
    }
  }
  // The waits look again: a device left with orphans that serve nobody no longer shares the
  // places.
  if (!asked) gate.changed.notify_waiters();
  if (asked && give_up) give_up();
}

std::expected<Permit, Shortfall> Account::try_take(std::size_t count, Hold hold) const {
  return fair_share_detail::try_take(state_, count, hold, fair_share_detail::Telling::AtOnce);
}

rt::Task<std::optional<Permit>> Account::take(std::size_t count, Hold hold, Opening opening) const {
  return fair_share_detail::take(state_, count, hold, std::move(opening), fair_share_detail::Telling::AtOnce);
}

rt::Task<std::optional<Permit>> Account::take_within(platform::Duration limit, std::size_t count, Hold hold) const {
  return fair_share_detail::within(state_, limit, take(count, hold));
}

rt::Task<void> any_recalled(std::span<const Permit* const> permits) {
  return fair_share_detail::recalled_from(permits);
}

std::size_t Account::held() const {
  const std::lock_guard guard(state_->gate->lock);
  return state_->held;
}

std::optional<Claim> Claim::make(const Account& account, std::size_t count, Hold hold) {
  auto taken = fair_share_detail::try_take(account.state_, count, hold, fair_share_detail::Telling::OnceServed);
  if (taken) return Claim(account, count, hold, std::move(*taken));
  if (taken.error() == Shortfall::Refused) return std::nullopt;
  return Claim(account, count, hold, std::nullopt);
}

rt::Task<std::optional<Permit>> Claim::take(platform::Duration limit) && {
  if (taken_) return fair_share_detail::ready(std::move(*taken_));
  return fair_share_detail::within(
      account_.state_, limit,
      fair_share_detail::take(account_.state_, count_, hold_, {}, fair_share_detail::Telling::OnceServed));
}

Gate::Gate(std::size_t places, GateOptions options)
    : state_(std::make_shared<fair_share_detail::GateState>(places, options)) {}

Account Gate::account(platform::net::IpAddr device) const {
  return Account(std::make_shared<fair_share_detail::AccountState>(state_, device));
}

std::size_t Gate::available() const {
  const std::lock_guard guard(state_->lock);
  return state_->free;
}

std::size_t Gate::places() const noexcept { return state_->places; }

}  // namespace mesh_vpn::userspace_gateway::fair_share
