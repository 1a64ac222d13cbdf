// Relay control events as the engine applies them (NetworkEngine::handle_control_cmd), as a
// sequence: arrivals, departures and reconnections of peers and relays, signed by the
// connection's relay or by someone else, sent straight or routed, repeated within the
// duplicate window and after it, with odd addresses, home relays and identifiers, relay
// errors fresh and stale, raw blocks, and time passing until peers go stale. A model of the
// graph says where each peer is attached and which peers were sighted; notices that are not
// the connection's relay's own never change anything, notices about the local identity
// never change its record, and a fresh arrival is still applied after everything else.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <list>
#include <map>
#include <optional>
#include <set>
#include <string>

#include "network/control.hpp"
#include "network/engine_internals.hpp"
#include "receive_fixture.hpp"
#include "relay_lib/circuit/topology.hpp"
#include "relay_lib/commands.hpp"
#include "relay_lib/crypto/base64_utils.hpp"
#include "relay_lib/schema/peer_topology_generated.h"
#include "test_support/runtime.hpp"

namespace peer_topology_fuzz {

using namespace receive_fixture;
using korvane_client_lib::network::EngineInternals;
using korvane_client_lib::network::NetworkEngine;
using korvane_client_lib::network::receiver::RelayControlEvent;
using relay_lib::routing::flow_net::FlowNetwork;
namespace control = korvane_client_lib::network::control;

// Key numbers for key_of and identity_of in the fixture. Relays take 40 and 41, tracked peers 50
// to 57, and the two further named peers 58 and 59, so the ranges must stay apart or two roles
// would share one identity.
constexpr std::uint8_t LOCAL = 1;
constexpr std::uint8_t FIRST_RELAY = 40;
constexpr std::uint8_t FIRST_PEER = 50;
// Tied to identity_pick, whose default branch yields peer(0) to peer(7). Raising this needs a
// wider modulus there, or the added peers are tracked but never picked.
constexpr std::uint8_t PEERS = 8;
// Below the duplicate window's capacity, so that its eviction order never matters.
constexpr std::size_t NOTICES_PER_INPUT = 200;
constexpr auto DEDUP_TTL = korvane_client_lib::network::RELAY_EVENT_DEDUP_TTL;
constexpr auto STALE_PEER_AGE = std::chrono::seconds(korvane_client_lib::network::STALE_PEER_SECONDS);

const std::string& local() { return identity_of(LOCAL); }
const std::string& relay(std::uint8_t n) { return identity_of(static_cast<std::uint8_t>(FIRST_RELAY + n)); }
const std::string& peer(std::uint8_t n) { return identity_of(static_cast<std::uint8_t>(FIRST_PEER + n)); }

// Serializes the block as created, with no nonce searched for, unlike mined_block in the fixture;
// the bytes go straight to handle_control_cmd.
Bytes block_bytes(const std::string& author, Bytes data, std::chrono::seconds age = std::chrono::seconds(0)) {
  auto block = relay_lib::block::Block::create(1, {}, relay_lib::pow::MINIMUM_EXPRESS_DIFFICULTY, {}, std::move(data),
                                               author, rt::clock());
  // The timestamp counts nanoseconds, so an age of -3600 seconds moves it back by
  // 3,600,000,000,000.
  block.timestamp += std::chrono::duration_cast<std::chrono::nanoseconds>(age).count();
  auto serialized = block.serialized_buffer();
  expect(serialized.has_value(), "a notice block serializes");
  return Bytes(serialized->GetBufferPointer(), serialized->GetBufferPointer() + serialized->GetSize());
}

// One notice as a relay would send it.
struct Notice {
  std::uint16_t command = relay_lib::commands::PEER_JOINED;
  std::optional<std::string> connection_relay;
  std::string signer;
  bool routed = false;
  std::string pub_key;
  std::uint8_t node_type = relay_lib::dht::routing::CLIENT_NODE;
  std::optional<std::string> address;
  std::optional<std::string> home_relay;
  std::optional<Bytes> event_id;

  // True implies that connection_relay holds a value, which apply relies on when it dereferences
  // it later.
  bool authentic() const { return connection_relay && signer == *connection_relay && !routed; }
  Bytes data() const {
    // FlatBuffers forbids building a string or vector while a table is open, so every child is
    // created before the event. A null offset leaves its field out, which keeps an absent address,
    // home relay or id distinct from an empty one.
    flatbuffers::FlatBufferBuilder builder;
    const auto key = builder.CreateString(pub_key);
    const auto addr = address ? builder.CreateString(*address) : flatbuffers::Offset<flatbuffers::String>();
    const auto home = home_relay ? builder.CreateString(*home_relay) : flatbuffers::Offset<flatbuffers::String>();
    const auto id = event_id ? builder.CreateVector(*event_id) : flatbuffers::Offset<flatbuffers::Vector<std::uint8_t>>();
    builder.Finish(korvanemesh::topology::CreatePeerTopologyEvent(builder, key, node_type, addr, home, id));
    return Bytes(builder.GetBufferPointer(), builder.GetBufferPointer() + builder.GetSize());
  }
  // The duplicate window's key, as the engine forms it.
  std::string dedup_key() const {
    const std::string_view name = command == relay_lib::commands::PEER_JOINED ? "JOINED"
                                  : command == relay_lib::commands::PEER_LEFT ? "LEFT"
                                                                              : "RECONNECTED";
    // An absent id and an empty one give the same key. So do a missing home relay and one that
    // names the signer outright.
    const std::string id = event_id ? relay_lib::crypto::base64_utils::bytes_to_base64(*event_id) : std::string();
    return std::string(name) + ":" + pub_key + ":" + home_relay.value_or(signer) + ":" + signer + ":" + id;
  }
};

// What one peer's record should look like, while the model can tell.
struct Attachment {
  std::set<std::string> anchors;
  // Kept apart from anchors because the two can differ: when an anchor's own record goes, apply
  // drops the link from the model but leaves the peer present.
  bool present = false;
};

// The graph as far as the fuzzed notices decide it.
struct Snapshot {
  // The totals catch changes around names the fuzzer spelled itself, which have no entry in named.
  // Two equal snapshots therefore mean equal counts and equal named records, not a link-by-link
  // comparison.
  std::size_t nodes = 0;
  std::size_t edges = 0;
  std::map<std::string, std::pair<bool, std::size_t>> named;  // presence and outgoing links
  bool operator==(const Snapshot&) const = default;
};

// Drives one engine through the input and keeps a model beside it: tracked_ for attachments,
// dedup_ for the duplicate window, sightings_ for last-seen times. Each notice is bracketed by two
// snapshots, and the model moves only once the notice has passed the same gates the engine should
// apply. Where the model can no longer predict, it forgets entries instead of guessing, so the
// remaining checks stay exact.
class Session {
 public:
  explicit Session(std::shared_ptr<NetworkEngine> engine) : engine_(std::move(engine)) {
    // Indexing creates an empty, absent attachment, which is the state of each peer before its
    // first notice.
    for (std::uint8_t n = 0; n < PEERS; ++n) tracked_[peer(n)];
    names_ = {local(), relay(0), relay(1)};
    for (std::uint8_t n = 0; n < PEERS + 2; ++n) names_.insert(peer(n));
  }

  rt::Task<void> run(Program& program) {
    std::size_t notices = 0;
    while (!program.done()) {
      const std::uint8_t op = program.u8() % 8;
      // Operations 0 to 4 count towards the limit, sleeps do not. The 201st ends the loop, and the
      // final arrival below is still checked.
      if (op <= 4 && ++notices > NOTICES_PER_INPUT) break;
      switch (op) {
        case 0:
        case 1:
        case 2: apply(notice(program), program); break;
        case 3: raw(program); break;
        case 4: relay_error(program); break;
        case 5: co_await rt::sleep(std::chrono::seconds(program.u16())); break;
        default: {
          // Sleeps past the limit by 0 to 119 seconds, so inputs land both on the boundary and
          // beyond it.
          co_await rt::sleep(STALE_PEER_AGE + std::chrono::seconds(program.u16() % 120));
          // tracked_ is left as it is, so later attachment checks also require that expiry drops
          // sightings without touching the graph.
          engine_->expire_stale_peers();
          // Ages are floored to whole seconds and compared strictly: a peer seen exactly
          // STALE_PEER_AGE ago stays, even with a fraction of a second more, and goes at one full
          // second beyond.
          std::erase_if(sightings_, [now = rt::now()](const auto& entry) {
            return std::chrono::floor<std::chrono::seconds>(now - entry.second) > STALE_PEER_AGE;
          });
          break;
        }
      }
      // Runs after plain sleeps too, so passing time alone must not remove a sighting before
      // expire_stale_peers is called.
      check_sightings();
    }
    // Whatever came before, a fresh arrival from the connection's relay is applied.
    Notice fresh;
    fresh.connection_relay = relay(0);
    fresh.signer = relay(0);
    // Key 59 lies outside what identity_pick selects by number, so earlier notices do not normally
    // touch this peer and its key in the duplicate window is new.
    fresh.pub_key = peer(PEERS + 1);
    fresh.event_id = Bytes{0xF0, 0x0D};
    deliver(fresh, block_bytes(fresh.signer, fresh.data()));
    const bool attached = engine_->circuit_manager()->read_relay_graph([&](const FlowNetwork& graph) {
      return graph.node(fresh.pub_key) != nullptr && graph.edge(fresh.pub_key, relay(0)) != nullptr &&
             graph.edge(relay(0), fresh.pub_key) != nullptr;
    });
    expect(attached, "a fresh arrival after garbage is applied");
  }

 private:
  // Of twelve outcomes, 0 to 7 are peers, 8 and 9 relays, 10 the local identity, and 11 free text
  // of up to 255 bytes, possibly empty. Only the last consumes further input.
  std::string identity_pick(std::uint8_t pick, Program& program) {
    switch (pick % 12) {
      case 8: return relay(0);
      case 9: return relay(1);
      case 10: return local();
      case 11: return program.text(program.u8());
      default: return peer(pick % 12);
    }
  }

  Notice notice(Program& program) {
    Notice built;
    static constexpr std::uint16_t COMMANDS[] = {relay_lib::commands::PEER_JOINED,
                                                 relay_lib::commands::PEER_LEFT,
                                                 relay_lib::commands::PEER_RECONNECTED, 24};
    // The entry 24 stands for a command outside the topology set, which deliver expects the engine
    // to leave unconsumed.
    built.command = COMMANDS[program.u8() % 4];
    // One byte decides connection, signer and routing. 0 gives relay(0) for both, sent straight,
    // hence authentic; 4 gives relay(1) for both (4 % 3 = 1, 4 / 3 % 4 = 1); 132 gives relay(0)
    // for both but has the top bit set, so it is routed and not authentic.
    const std::uint8_t provenance = program.u8();
    if (provenance % 3 < 2) built.connection_relay = relay(provenance % 3);
    switch (provenance / 3 % 4) {
      case 0: built.signer = relay(0); break;
      case 1: built.signer = relay(1); break;
      case 2: built.signer = peer(0); break;
      default: built.signer = local(); break;
    }
    built.routed = (provenance & 0x80) != 0;
    built.pub_key = identity_pick(program.u8(), program);
    built.node_type = program.u8() % 3;
    switch (program.u8() % 4) {
      case 1: built.address = "198.51.100.7:4433"; break;
      case 2: built.address = "[2001:db8::1]:443"; break;
      case 3: built.address = program.text(program.u8()); break;
      default: break;
    }
    const std::uint8_t home = program.u8();
    switch (home % 6) {
      case 1: built.home_relay = relay(0); break;
      case 2: built.home_relay = relay(1); break;
      // A peer as home relay makes that peer an anchor, the case in which apply stops tracking it.
      case 3: built.home_relay = peer(1); break;
      case 4: built.home_relay = program.text(program.u8()); break;
      default: break;
    }
    // Three quarters of the values pick one of four one-byte ids, so repeats within the duplicate
    // window are frequent. 192 to 223 read an id of any length up to 255, and 224 upwards leave it
    // out.
    const std::uint8_t id = program.u8();
    if (id < 192) {
      built.event_id = Bytes{static_cast<std::uint8_t>(id % 4)};
    } else if (id < 224) {
      built.event_id = program.counted();
    }
    return built;
  }

  Snapshot snapshot() const {
    // Everything is read inside one callback, so the counts and the named entries describe the
    // same state of the graph.
    return engine_->circuit_manager()->read_relay_graph([&](const FlowNetwork& graph) {
      Snapshot shot{graph.node_count(), graph.edge_count(), {}};
      for (const auto& name : names_) {
        const auto* edges = graph.edges(name);
        shot.named[name] = {graph.node(name) != nullptr, edges == nullptr ? 0 : edges->size()};
      }
      return shot;
    });
  }

  void deliver(const Notice& built, const Bytes& block) {
    // The connection relay is passed as a view into built, which must outlive the call.
    const RelayControlEvent event{built.command, block, built.signer,
                                  built.connection_relay ? std::optional<std::string_view>(*built.connection_relay)
                                                         : std::nullopt,
                                  built.routed};
    const bool consumed = engine_->handle_control_cmd(event);
    expect(consumed == (built.command != 24), "exactly the topology commands are consumed");
  }

  // A notice that a model entry does not survive: the peer's record is no longer the
  // model's to predict.
  void untrack(const std::string& name) { tracked_.erase(name); }

  // Nothing refills tracked_ or sets sightings_known_ again, so attachment and sighting checks are
  // off for the rest of the input. The before-and-after snapshot checks carry on.
  void untrack_all() {
    tracked_.clear();
    sightings_known_ = false;
  }

  // The checks run in a fixed order: command, provenance, readability, then duplicates. Each early
  // return stands for a notice that must have had no effect, so the model is updated only after
  // the last of them.
  void apply(const Notice& built, Program& program) {
    Bytes block = block_bytes(built.signer, built.data());
    mutate(block, program);
    const Snapshot before = snapshot();
    const std::size_t sightings_before = EngineInternals::peer_sightings(*engine_).size();
    deliver(built, block);
    const Snapshot after = snapshot();
    if (built.command == 24) {
      expect(after == before, "a command that is no topology notice changes nothing");
      return;
    }
    if (!built.authentic()) {
      expect(after == before && EngineInternals::peer_sightings(*engine_).size() == sightings_before,
             "a notice not sent straight by the connection's relay changes nothing");
      return;
    }
    if (built.pub_key == local()) {
      expect(after.named.at(local()) == before.named.at(local()), "a notice about the local identity leaves its record");
    }
    // Reads the bytes as delivered, after mutate, not the notice as built. A change outside the
    // data leaves the same notice, and the model goes on following it.
    const auto carried = relay_lib::block::Block::from_bytes(block);
    if (!carried || !relay_lib::circuit::topology::PeerTopologyEvent::decode(0, carried->data)) {
      expect(after == before, "an undecodable notice changes nothing");
      return;
    }
    // An altered block that still reads as a notice is another notice: the model stops here.
    if (carried->data != built.data()) return untrack_all();
    const std::string key = built.dedup_key();
    // A repeat returns before the time is stored, so the window runs from the copy that was
    // applied and repeats do not extend it. At exactly DEDUP_TTL the notice counts as new.
    if (auto seen = dedup_.find(key); seen != dedup_.end() && rt::now() - seen->second < DEDUP_TTL) {
      expect(after == before, "a repeated notice within the duplicate window changes nothing");
      return;
    }
    dedup_[key] = rt::now();

    const std::string anchor = built.home_relay.value_or(*built.connection_relay);
    // A peer that serves as another's home relay gains links the model does not follow.
    untrack(anchor);
    const bool leaving = built.command == relay_lib::commands::PEER_LEFT;
    // Precedes the local-identity return because such a notice is sighted as well. Nothing is
    // awaited since deliver, so the virtual clock still reads the instant the engine recorded.
    if (!leaving) sightings_[built.pub_key] = rt::now();
    if (built.pub_key == local()) return;
    // Asks the engine's graph, since the model does not know the links of every name. A peer on
    // both relays that leaves relay(0) keeps one link and its sighting; leaving relay(1) too
    // removes both.
    if (leaving && !has_links(built.pub_key)) {
      // The departed record went, and with it every link towards it.
      sightings_.erase(built.pub_key);
      for (auto& [name, model] : tracked_) model.anchors.erase(built.pub_key);
    }
    if (built.node_type == relay_lib::dht::routing::RELAY_NODE) {
      // A relay's departure may detach it from everyone: no peer anchored there is followed.
      if (leaving) {
        std::erase_if(tracked_, [&](const auto& entry) { return entry.second.anchors.contains(built.pub_key); });
      }
      untrack(built.pub_key);
      return;
    }
    auto tracked = tracked_.find(built.pub_key);
    // A peer dropped earlier is not taken up again, as its links from the untracked time are
    // unknown.
    if (tracked == tracked_.end()) return;
    Attachment& model = tracked->second;
    if (leaving) {
      model.anchors.erase(anchor);
      // With anchors relay(0) and relay(1), a departure through relay(0) leaves the peer present,
      // and one through relay(1) then makes it absent.
      model.present = !model.anchors.empty();
    } else {
      if (anchor != built.pub_key) model.anchors.insert(anchor);
      model.present = true;
    }
    check_attachment(built.pub_key, model);
  }

  bool has_links(const std::string& name) const {
    return engine_->circuit_manager()->read_relay_graph([&](const FlowNetwork& graph) {
      const auto* edges = graph.edges(name);
      return edges != nullptr && !edges->empty();
    });
  }

  void check_attachment(const std::string& name, const Attachment& model) const {
    engine_->circuit_manager()->read_relay_graph([&](const FlowNetwork& graph) {
      expect((graph.node(name) != nullptr) == model.present, "a peer is recorded exactly while the model holds it");
      const auto* edges = graph.edges(name);
      // The equal count rules out extra links, and the loop below rules out missing ones.
      expect((edges == nullptr ? 0 : edges->size()) == model.anchors.size(), "a peer links to exactly its relays");
      for (const auto& anchor : model.anchors) {
        expect(graph.edge(name, anchor) != nullptr && graph.edge(anchor, name) != nullptr,
               "a peer and its relay link both ways");
      }
    });
  }

  void raw(Program& program) {
    static constexpr std::uint16_t COMMANDS[] = {
        relay_lib::commands::PEER_JOINED, relay_lib::commands::PEER_LEFT,
        relay_lib::commands::PEER_RECONNECTED, relay_lib::commands::RELAY_ERROR};
    const std::uint16_t command = COMMANDS[program.u8() % 4];
    const Bytes block = program.bytes(program.u16() % 2'048);
    const Snapshot before = snapshot();
    // Signer and connection are both relay(0) and the event is not routed, so provenance cannot be
    // what stops it and the outcome rests on the block alone.
    const RelayControlEvent event{command, block, relay(0), relay(0), false};
    expect(engine_->handle_control_cmd(event), "a topology command is consumed whatever it carries");
    const auto carried = relay_lib::block::Block::from_bytes(block);
    // A relay error's payload is no topology event, so for that command a readable block is enough
    // to end the model's predictions.
    if (!carried || (command != relay_lib::commands::RELAY_ERROR &&
                     !relay_lib::circuit::topology::PeerTopologyEvent::decode(0, carried->data))) {
      expect(snapshot() == before, "a block that does not read changes nothing");
      return;
    }
    untrack_all();
  }

  void relay_error(Program& program) {
    // Bit 0 picks the connection's relay, bit 1 the signer, bit 2 whitespace around the hop, bit 3
    // a block one hour old, bit 4 routing. For example, 11 is an hour-old error signed by relay(1)
    // on its own connection.
    const std::uint8_t provenance = program.u8();
    const std::string& connection = relay(provenance % 2);
    const std::string& signer = (provenance & 2) != 0 ? relay(1) : relay(0);
    std::string next_hop = identity_pick(program.u8(), program);
    if ((provenance & 4) != 0) next_hop = " \t" + next_hop + "\n";
    const auto age = std::chrono::seconds((provenance & 8) != 0 ? -3'600 : 0);
    const Bytes block = block_bytes(signer, Bytes(next_hop.begin(), next_hop.end()), age);
    const Snapshot before = snapshot();
    const RelayControlEvent event{relay_lib::commands::RELAY_ERROR, block, signer, connection,
                                  (provenance & 16) != 0};
    expect(engine_->handle_control_cmd(event), "a relay error is consumed");
    // The sighting check that follows in run also holds relay errors to leaving sightings alone,
    // as the model does not change here.
    expect(snapshot() == before, "a relay error leaves the relay graph");
  }

  void check_sightings() const {
    if (!sightings_known_) return;
    const auto& engine_sightings = EngineInternals::peer_sightings(*engine_);
    // Equal sizes plus a match for each model entry mean that the engine holds no sighting the
    // model lacks.
    expect(engine_sightings.size() == sightings_.size(), "the engine sights exactly the peers the model does");
    for (const auto& [name, seen] : sightings_) {
      const auto found = engine_sightings.get(name);
      expect(found && *found == seen, "a peer is sighted when the model saw it last");
    }
  }

  std::shared_ptr<NetworkEngine> engine_;
  std::set<std::string> names_;
  std::map<std::string, Attachment> tracked_;
  // Entries are not removed when they age; apply compares their time instead and overwrites them.
  std::map<std::string, platform::Instant> dedup_;
  std::map<std::string, platform::Instant> sightings_;
  bool sightings_known_ = true;
};

// One input, as a task on its own runtime. (A named coroutine: g++ 12 emits a coroutine
// lambda inside an extern "C" function twice.)
rt::Task<void> one_input(const std::uint8_t* data, std::size_t size) {
  // Made inside the coroutine because make_engine takes the current runtime. A new engine and
  // Session per input keep one input's state out of the next.
  auto engine = make_engine(korvane_client_lib::network::EngineProfile::Messaging);
  register_with(*engine, LOCAL, std::make_shared<RecordingListener>());
  Program program(data, size);
  Session session(engine);
  co_await session.run(program);
  // Awaited so that the engine has shut down before the task, and with it the runtime's work for
  // this input, ends.
  co_await engine->shutdown();
}

}  // namespace peer_topology_fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  test_support::run_on_virtual_clock([data, size] { return peer_topology_fuzz::one_input(data, size); });
  return 0;
}
