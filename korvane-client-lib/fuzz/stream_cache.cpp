// Stream-chunk data packets into the stream cache, as a sequence: chunks on the live path
// and end-to-end encrypted on the direct path, bursts that wrap a stream's queue, repeated
// and empty payloads, arbitrary packet bytes, and identities registered, removed and
// cleared between them. A model of the cache's limits says which pushes succeed; its
// accounting must match the cache's after every step, every stream must hold the model's
// payloads in order, and the charged bytes never fall below the bytes held or rise above
// the limits.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <map>
#include <set>
#include <string>

#include "korvane_client_lib/schema/data_packet_generated.h"
#include "packet/handlers.hpp"
#include "platform/utf8.hpp"
#include "receive_fixture.hpp"
#include "test_support/runtime.hpp"

namespace stream_cache_fuzz {

using namespace receive_fixture;
namespace cache = korvane_client_lib::stream::cache;
namespace packet = korvane_client_lib::packet;
using cache::StreamCacheError;

// Taken from the cache itself, so a changed limit moves the model with it; only the rules for
// applying the limits are written a second time here.
constexpr cache::StreamCacheLimits LIMITS = cache::StreamCache::LIMITS;
// Keys 1 to 4 are engine identities (their chunks can come end-to-end encrypted).
constexpr std::uint8_t ENGINE_IDENTITIES = 4;
// Enough to reach every byte limit and to wrap one stream, within a fraction of a second.
constexpr std::size_t PUSHED_BYTES_PER_INPUT = 20u << 20;
// A budget for all bursts of one input together. A single burst asks for at most 2,200 chunks, so
// after one of that size only 100 are left.
constexpr std::size_t BURST_CHUNKS_PER_INPUT = 2'300;
constexpr std::size_t DECODED_CHUNK_BYTES = 65'536;

// Gives 82 names: picks 0 to 3 are the engine identities of keys 1 to 4, 4 to 79 are plain names
// "id-4" to "id-79", 80 is the empty name and 81 a name of 256 bytes. Larger picks start over, so
// 82 is key 1 again.
std::string identity_name(std::uint8_t pick) {
  const std::uint8_t index = pick % 82;
  if (index < ENGINE_IDENTITIES) return identity_of(static_cast<std::uint8_t>(index + 1));
  if (index == 80) return "";
  if (index == 81) return std::string(256, 'i');
  return "id-" + std::to_string(index);
}
std::string peer_name(std::uint8_t pick) {
  const std::uint8_t index = pick % 34;
  if (index == 32) return "";
  if (index == 33) return std::string(256, 'p');
  return "peer-" + std::to_string(index);
}
// Small sizes mostly; one in sixteen up to a little over the largest payload (4 MiB).
std::size_t payload_size(Program& program) {
  // Raw values from 0xF000 up are 4,096 of 65,536, the one in sixteen. They go in steps of 1,025
  // bytes from 0 to 4,095 * 1,025 = 4,197,375, which is 3,071 bytes over 4 MiB. The others give 0
  // to 2,047.
  const std::uint16_t raw = program.u16();
  return raw >= 0xF000 ? std::size_t{raw & 0x0FFFu} * 1'025 : raw % 2'048;
}

// The cache as its header describes it.
class Model {
 public:
  // The ring counts slots, used or not, so it can be larger than the number of payloads. The
  // retained bytes cover the payloads, every slot of the ring, and the alias with its overhead.
  struct Stream {
    std::deque<Bytes> payloads;
    std::size_t ring = 0;
    std::uint64_t retained = 0;
  };
  struct Peer {
    std::map<std::string, Stream> streams;
    std::uint64_t retained = 0;
  };
  // The usage counts one alias per stream over all of the identity's peers, and its bytes are the
  // sum of what those peers retain.
  struct Identity {
    std::map<std::string, Peer> peers;
    cache::StreamUsage usage;
  };

  // The limit errors a push may report: empty when it must succeed.
  std::set<StreamCacheError> push(const std::string& identity, const std::string& peer, std::string alias,
                                  const Bytes& payload, bool apply) {
    // The order of these early returns matters, since each names a single error: a bad name for an
    // unregistered identity is InvalidName, not RecipientNotRegistered.
    if (peer.empty() || peer.size() > cache::MAX_NAME_BYTES || alias.size() > cache::MAX_NAME_BYTES) {
      return {StreamCacheError::InvalidName};
    }
    // Replaced before the lookup, so that an empty alias and the default one share a stream, and
    // the default's own length is what gets charged.
    if (alias.empty()) alias = cache::DEFAULT_ALIAS;
    // Also ahead of the identity lookup: an oversized payload for an unknown identity reports
    // ByteCapacity.
    if (payload.size() > LIMITS.bytes_per_peer) return {StreamCacheError::ByteCapacity};
    auto found = identities_.find(identity);
    if (found == identities_.end()) return {StreamCacheError::RecipientNotRegistered};
    Identity& mine = found->second;
    const auto peer_at = mine.peers.find(peer);
    // An empty peer, and below an empty stream, are read in place of missing ones. Using
    // operator[] here would leave entries behind after a refused or trial push.
    const Peer empty_peer;
    const Peer& current = peer_at == mine.peers.end() ? empty_peer : peer_at->second;
    const auto stream_at = current.streams.find(alias);
    const bool new_alias = stream_at == current.streams.end();
    const Stream empty_stream;
    const Stream& stream = new_alias ? empty_stream : stream_at->second;

    // The push is priced before anything changes: evicted is what leaves the stream, cost is what
    // comes in, and every level is later checked and charged with the same two numbers.
    std::uint64_t evicted = 0;
    std::uint64_t cost = payload.size();
    std::size_t ring = stream.ring;
    // Tested before the growth case, because a full stream may also have as many payloads as
    // slots. Its oldest payload then makes room and the ring stays as it is.
    if (stream.payloads.size() == LIMITS.payloads_per_stream) {
      evicted = stream.payloads.front().size();
    } else if (stream.payloads.size() == stream.ring) {
      // Slots double as they run out: 0, 1, 2, 4 and so on, up to the stream's limit. The clamp's
      // lower bound turns 0 * 2 into 1. A third payload finds 2 of 2 slots used, so the ring
      // becomes 4 and two more slots are charged; the fourth payload adds none.
      ring = std::clamp<std::size_t>(stream.ring * 2, 1, LIMITS.payloads_per_stream);
      cost += cache::SLOT_BYTES * (ring - stream.ring);
    }
    // Charged once, when the stream is created. Later payloads under the same alias pay only for
    // themselves and for new slots.
    if (new_alias) cost += alias.size() + cache::ALIAS_OVERHEAD_BYTES;
    const std::uint64_t added = new_alias ? 1 : 0;

    // All limits are tested even after one fails. A push can exceed several at once, and the cache
    // may report whichever it meets first.
    std::set<StreamCacheError> refused;
    if (new_alias && current.streams.size() >= LIMITS.aliases_per_peer) refused.insert(StreamCacheError::AliasCapacity);
    // What is evicted is part of what is retained, so the unsigned subtraction can't wrap when
    // done first. It also lets a full stream at its limit swap payloads: 1,000 retained, 100
    // evicted and 80 added makes 980, not 1,080.
    if (current.retained - evicted + cost > LIMITS.bytes_per_peer) refused.insert(StreamCacheError::ByteCapacity);
    if (mine.usage.aliases + added > LIMITS.aliases_per_identity) refused.insert(StreamCacheError::AliasCapacity);
    if (mine.usage.bytes - evicted + cost > LIMITS.bytes_per_identity) refused.insert(StreamCacheError::ByteCapacity);
    if (totals_.aliases + added > LIMITS.total_aliases) refused.insert(StreamCacheError::AliasCapacity);
    if (totals_.bytes - evicted + cost > LIMITS.total_bytes) refused.insert(StreamCacheError::ByteCapacity);
    // A trial push that would succeed returns here too, with the empty set and the model
    // unchanged.
    if (!refused.empty() || !apply) return refused;

    // Peer and stream entries are created only now that every limit has passed, so a peer in the
    // model has taken at least one payload.
    Peer& target = mine.peers[peer];
    Stream& into = target.streams[alias];
    if (into.payloads.size() == LIMITS.payloads_per_stream) into.payloads.pop_front();
    into.payloads.push_back(payload);
    into.ring = ring;
    // Stream, peer, identity and totals all move by the same difference, which keeps each level
    // the sum of the one below it.
    into.retained = into.retained - evicted + cost;
    target.retained = target.retained - evicted + cost;
    mine.usage = cache::StreamUsage{mine.usage.aliases + added, mine.usage.bytes - evicted + cost};
    totals_ = cache::StreamUsage{totals_.aliases + added, totals_.bytes - evicted + cost};
    return {};
  }

  std::expected<void, StreamCacheError> register_identity(const std::string& identity) {
    if (identity.empty() || identity.size() > cache::MAX_NAME_BYTES) return std::unexpected(StreamCacheError::InvalidName);
    // Registering a known identity again succeeds and keeps its streams. This comes before the
    // capacity test, so it works even when no further identity fits.
    if (identities_.contains(identity)) return {};
    if (identities_.size() >= LIMITS.identities) return std::unexpected(StreamCacheError::IdentityCapacity);
    identities_[identity];
    return {};
  }
  // Takes the identity's whole usage off the totals before erasing it; the usage is gone with the
  // entry. An unknown identity changes nothing.
  void remove_identity(const std::string& identity) {
    auto found = identities_.find(identity);
    if (found == identities_.end()) return;
    totals_.aliases -= found->second.usage.aliases;
    totals_.bytes -= found->second.usage.bytes;
    identities_.erase(found);
  }
  void clear() {
    identities_.clear();
    totals_ = {};
  }

  const cache::StreamUsage& totals() const { return totals_; }
  const std::map<std::string, Identity>& identities() const { return identities_; }

 private:
  std::map<std::string, Identity> identities_;
  cache::StreamUsage totals_;
};

// The declared length is written as given, even when it differs from the media type's real size,
// so the parser may split the bytes at another place than the caller did.
Bytes chunk_bytes(const Bytes& media_type, std::uint8_t declared, const Bytes& chunk) {
  Bytes out{declared};
  out.insert(out.end(), media_type.begin(), media_type.end());
  out.insert(out.end(), chunk.begin(), chunk.end());
  return out;
}

// A DataPacket record as a peer would send it, read back as the receive path reads it. The
// decoder copies a record's data byte by byte, which under the fuzzer's instrumentation
// costs more than everything else here: larger chunks come as the decoder would give them.
packet::DataPacket stream_chunk_packet(const Bytes& data) {
  if (data.size() > DECODED_CHUNK_BYTES) return packet::DataPacket{packet::DataPacket::Kind::StreamChunk, data, 0, {}};
  flatbuffers::FlatBufferBuilder builder;
  // The vector has to be finished before the table is started: a FlatBufferBuilder does not allow
  // one object to be built inside another.
  const auto vector = builder.CreateVector(data);
  korvanemesh::packet::DataPacketBuilder table(builder);
  table.add_packet_type(3);
  table.add_data(vector);
  builder.Finish(table.Finish());
  auto decoded = packet::DataPacket::from_fb_bytes(platform::ByteView(builder.GetBufferPointer(), builder.GetSize()));
  expect(decoded && decoded->kind == packet::DataPacket::Kind::StreamChunk, "a built stream chunk decodes");
  return std::move(*decoded);
}

// Runs the cache and the model side by side. Each step asks the model for its prediction, performs
// the same operation on the cache and compares the results, so every change to one must be made to
// the other.
class Session {
 public:
  explicit Session(std::shared_ptr<korvane_client_lib::network::NetworkEngine> engine) : engine_(std::move(engine)) {}

  rt::Task<void> run(Program& program) {
    // Goes up with every step and is written into the payloads, so that payloads of nearby steps
    // differ and a wrong order in a stream shows up.
    std::uint32_t serial = 0;
    while (!program.done()) {
      const std::uint8_t op = program.u8() % 8;
      ++serial;
      switch (op) {
        case 0: register_identity(identity_name(program.u8())); break;
        case 1: {
          const std::string identity = identity_name(program.u8());
          cache_.remove_identity(identity);
          model_.remove_identity(identity);
          break;
        }
        case 2:
          cache_.clear();
          model_.clear();
          break;
        case 3: co_await live_chunk(program, serial); break;
        case 4: co_await direct_chunk(program, serial); break;
        case 5: co_await burst(program, serial); break;
        case 6: co_await raw_packet(program); break;
        default: direct_push(program, serial); break;
      }
      check_totals();
    }
    // Done once, as it walks all combinations of names, peers and aliases used. It has to come
    // before the clearing below, which would leave nothing to compare.
    check_contents();
    // Whatever came before, an emptied cache takes a chunk for a registered identity.
    cache_.clear();
    model_.clear();
    // Clearing dropped the registrations as well; without this one the last chunk would be refused
    // for an unknown recipient.
    register_identity(identity_of(1));
    const Bytes chunk = chunk_bytes({}, 0, Bytes(16, 0xAB));
    packet::DataPacket last = stream_chunk_packet(chunk);
    // The model is not told about this chunk, so no comparison with it can follow.
    auto handling = packet::handle_authenticated_data_packet(*engine_->delivery_host(), cache_, std::move(last),
                                                             identity_of(1), "peer-0", 1);
    expect(co_await std::move(handling), "a chunk after garbage is still cached");
  }

 private:
  void register_identity(const std::string& identity) {
    auto registered = cache_.register_identity(identity);
    auto predicted = model_.register_identity(identity);
    expect(registered.has_value() == predicted.has_value(), "registration succeeds as the model says");
    if (!registered) expect(registered.error() == predicted.error(), "registration fails as the model says");
    // Names stay in this set after a removal or a clear, so that the final check can also see that
    // removed identities are really gone.
    if (registered) names_.insert(identity);
  }

  // Whether the model takes the chunk as the handlers read it, applied when it does.
  bool model_chunk(const std::string& identity, const std::string& peer, const Bytes& data, bool apply) {
    // The handlers' own parser splits the data, so the model judges the same media type and
    // payload as they do. Data that does not parse counts as refused.
    const auto chunk = packet::parse_stream_chunk(data);
    if (!chunk) return false;
    // Recorded before the outcome is known: the final check then also looks for traces that a
    // refused chunk may have left.
    peers_.insert(peer);
    aliases_.insert(std::string(chunk->media_type));
    const Bytes payload(chunk->chunk.begin(), chunk->chunk.end());
    return model_.push(identity, peer, std::string(chunk->media_type), payload, apply).empty();
  }

  Bytes payload_of(std::size_t size, std::uint32_t serial) {
    // A payload that would pass the input's budget becomes empty instead of being cut short, and
    // costs nothing. With 20,971,000 of 20,971,520 bytes spent, a size of 1,000 gives an empty
    // payload, while a later 500 still fits.
    if (pushed_ + size > PUSHED_BYTES_PER_INPUT) size = 0;
    pushed_ += size;
    Bytes payload(size);
    // The first eight bytes hold the serial twice, lowest byte first: serial 0x0102 gives 02 01 00
    // 00 02 01 00 00. The rest stays zero.
    for (std::size_t i = 0; i < std::min<std::size_t>(size, 8); ++i) payload[i] = static_cast<std::uint8_t>(serial >> (i % 4 * 8));
    return payload;
  }

  Bytes chunk_from(Program& program, std::uint32_t serial) {
    const std::uint8_t declared = program.u8();
    // On an even byte the media type is read with its declared length; on an odd one another byte
    // sets the length, so that the two can disagree.
    const Bytes media_type = program.bytes(program.u8() % 2 == 0 ? declared : program.u8());
    return chunk_bytes(media_type, declared, payload_of(payload_size(program), serial));
  }

  rt::Task<void> live_chunk(Program& program, std::uint32_t serial) {
    const std::string identity = identity_name(program.u8());
    const std::string peer = peer_name(program.u8());
    const Bytes data = chunk_from(program, serial);
    const bool predicted = model_chunk(identity, peer, data, true);
    packet::DataPacket carried = stream_chunk_packet(data);
    auto handling = packet::handle_authenticated_data_packet(*engine_->delivery_host(), cache_, std::move(carried),
                                                             identity, peer, serial);
    expect(co_await std::move(handling) == predicted, "a live chunk is cached exactly when the model takes it");
  }

  // The model is only asked at first and changed at the end, once the cache has answered, because
  // for an altered ciphertext it can't be said beforehand whether it will open.
  rt::Task<void> direct_chunk(Program& program, std::uint32_t serial) {
    const std::string identity = identity_name(program.u8());
    const std::string peer = peer_name(program.u8());
    const Bytes data = chunk_from(program, serial);
    // Sealed for the recipient's key: only the engine's identities can open it.
    const std::uint8_t sealed_for = program.u8() % (ENGINE_IDENTITIES + 1) + 1;
    auto recipient_key = relay_lib::crypto::AsymCrypt::verifying_key_from_string(identity_of(sealed_for));
    auto sealed = relay_lib::crypto::AsymCrypt::encrypt_e2e(*recipient_key, data);
    expect(sealed.has_value(), "end-to-end encryption of a chunk");
    Bytes ciphertext = std::move(*sealed);
    // Kept for comparison, since mutate may also leave the bytes as they were.
    const Bytes original = ciphertext;
    mutate(ciphertext, program);
    packet::DataPacket carried = stream_chunk_packet(ciphertext);
    // Key 5 belongs to no identity of the engine. For keys 1 to 4 the chunk must also be delivered
    // to the very identity it was sealed for.
    const bool opens = sealed_for <= ENGINE_IDENTITIES && identity == identity_of(sealed_for);
    const bool predicted = opens && ciphertext == original && model_chunk(identity, peer, data, false);
    auto handling = packet::handle_data_packet(*engine_->delivery_host(), cache_, std::move(carried), identity, peer, serial);
    const bool cached = co_await std::move(handling);
    if (ciphertext == original) {
      expect(cached == predicted, "a sealed chunk is cached exactly when its recipient can open it");
    } else if (cached) {
      // An altered ciphertext that still opened can only hold the chunk it was made from.
      expect(opens && model_chunk(identity, peer, data, false), "an altered sealed chunk opened to something else");
    }
    // The trial has already said yes in both branches that get here, so this push goes through and
    // brings the model level with the cache.
    if (cached) model_chunk(identity, peer, data, true);
  }

  rt::Task<void> burst(Program& program, std::uint32_t serial) {
    const std::string identity = identity_name(program.u8());
    const std::string peer = peer_name(program.u8());
    // With the budget used up the count is 0, and the burst only consumes its input bytes.
    const std::size_t count = std::min<std::size_t>(program.u16() % 2'200 + 1, BURST_CHUNKS_PER_INPUT - burst_chunks_);
    burst_chunks_ += count;
    // At most 255 bytes each, so a burst fills a stream's queue long before the byte budget: 2,200
    // chunks take at most 561,000 bytes.
    const std::uint8_t size = program.u8();
    const Bytes media_type = program.counted();
    for (std::size_t i = 0; i < count; ++i) {
      const Bytes data = chunk_bytes(media_type, static_cast<std::uint8_t>(media_type.size()),
                                     payload_of(size, serial + static_cast<std::uint32_t>(i)));
      // Predicted chunk by chunk, as a limit can be reached in the middle of a burst.
      const bool predicted = model_chunk(identity, peer, data, true);
      // Built as the decoder would give it: the record's own path is the other operations'.
      packet::DataPacket carried{packet::DataPacket::Kind::StreamChunk, data, 0, {}};
      auto handling = packet::handle_authenticated_data_packet(*engine_->delivery_host(), cache_, std::move(carried),
                                                               identity, peer, serial);
      expect(co_await std::move(handling) == predicted, "a burst chunk is cached exactly when the model takes it");
    }
  }

  // Any record at all: a stream chunk goes by the model, anything else leaves the cache alone.
  rt::Task<void> raw_packet(Program& program) {
    const std::string identity = identity_name(program.u8());
    const std::string peer = peer_name(program.u8());
    const Bytes record = program.bytes(program.u16() % 4'096);
    auto decoded = packet::DataPacket::from_fb_bytes(record);
    if (!decoded) co_return;
    // Kind and prediction are worked out before the packet is moved into the handler, after which
    // its data may be gone.
    const bool is_chunk = decoded->kind == packet::DataPacket::Kind::StreamChunk;
    const bool predicted = is_chunk && model_chunk(identity, peer, decoded->data, true);
    const cache::StreamUsage before = cache_.totals();
    auto handling = packet::handle_authenticated_data_packet(*engine_->delivery_host(), cache_, std::move(*decoded),
                                                             identity, peer, 7);
    const bool taken = co_await std::move(handling);
    if (is_chunk) {
      expect(taken == predicted, "a received chunk record is cached exactly when the model takes it");
    } else {
      expect(cache_.totals() == before, "a record that is no chunk leaves the cache alone");
    }
  }

  // The cache's own door, with names the handlers never pass.
  void direct_push(Program& program, std::uint32_t serial) {
    const std::string identity = identity_name(program.u8());
    const std::string peer = program.u8() % 2 == 0 ? peer_name(program.u8()) : program.text(program.u16() % 300);
    const std::string alias = program.text(program.u16() % 300);
    const Bytes payload = payload_of(payload_size(program), serial);
    const auto refused = model_.push(identity, peer, alias, payload, true);
    peers_.insert(peer);
    // The model files an empty alias under the default name, so that name is recorded. Otherwise
    // the final check would miss the stream and its sums would fall short.
    aliases_.insert(alias.empty() ? std::string(cache::DEFAULT_ALIAS) : alias);
    auto pushed = cache_.push(identity, peer, alias, payload);
    expect(pushed.has_value() == refused.empty(), "a push succeeds exactly when the model takes it");
    // Any exceeded limit is accepted as the answer, because the model does not say in which order
    // the cache tests them.
    if (!pushed) expect(refused.contains(pushed.error()), "a refused push names a limit the model saw exceeded");
  }

  void check_totals() const {
    const cache::StreamUsage totals = cache_.totals();
    expect(totals == model_.totals(), "the cache's totals are the model's");
    expect(totals.bytes <= LIMITS.total_bytes && totals.aliases <= LIMITS.total_aliases, "totals within their limits");
  }

  // Asks for every combination of recorded names, peers and aliases, including those never pushed
  // together, so that stray entries are found. On the way back up it adds streams into peers,
  // peers into identities and identities into the totals.
  void check_contents() const {
    cache::StreamUsage summed;
    for (const auto& name : names_) {
      const auto found = model_.identities().find(name);
      const auto usage = cache_.usage(name);
      if (found == model_.identities().end()) {
        expect(!usage, "a removed identity has no usage");
        continue;
      }
      expect(usage && *usage == found->second.usage, "an identity's usage is the model's");
      summed.aliases += usage->aliases;
      summed.bytes += usage->bytes;
      std::uint64_t peers_total = 0;
      for (const auto& peer : peers_) {
        const auto model_peer = found->second.peers.find(peer);
        const auto retained = cache_.peer_retained_bytes(name, peer);
        if (model_peer == found->second.peers.end()) {
          expect(!retained, "a peer that never pushed has no streams");
          continue;
        }
        expect(retained && *retained == model_peer->second.retained, "a peer's retained bytes are the model's");
        peers_total += *retained;
        std::uint64_t streams_total = 0;
        for (const auto& alias : aliases_) {
          const auto model_stream = model_peer->second.streams.find(alias);
          const auto contents = cache_.contents(name, peer, alias);
          if (model_stream == model_peer->second.streams.end()) {
            expect(!contents, "an alias that never took a payload has no stream");
            continue;
          }
          expect(contents.has_value(), "a stream the model holds exists");
          const Model::Stream& expected = model_stream->second;
          expect(std::ranges::equal(contents->payloads, expected.payloads), "a stream holds the model's payloads in order");
          expect(contents->ring_capacity == expected.ring, "a stream's ring is the model's");
          expect(contents->retained_bytes == expected.retained, "a stream's retained bytes are the model's");
          // Computed from the cache's own contents rather than the model's figures. A 4-byte alias
          // with three 10-byte payloads has a ring of 4, which makes 4 + ALIAS_OVERHEAD_BYTES + 4
          // * SLOT_BYTES + 30.
          std::uint64_t held = alias.size() + cache::ALIAS_OVERHEAD_BYTES + cache::SLOT_BYTES * contents->ring_capacity;
          for (const auto& payload : contents->payloads) held += payload.size();
          expect(contents->retained_bytes == held, "a stream is charged for exactly what it holds");
          streams_total += contents->retained_bytes;
        }
        // Also catches a stream under an alias nobody recorded: its bytes would be in the peer's
        // figure but not in this sum. Each new way of pushing must therefore add its names to the
        // sets.
        expect(streams_total == *retained, "a peer is charged the sum of its streams");
      }
      expect(peers_total == usage->bytes, "an identity is charged the sum of its peers");
    }
    expect(summed == cache_.totals(), "the totals are the sum of the identities");
  }

  std::shared_ptr<korvane_client_lib::network::NetworkEngine> engine_;
  cache::StreamCache cache_;
  Model model_;
  std::set<std::string> names_;
  std::set<std::string> peers_;
  std::set<std::string> aliases_;
  // This and the burst count last for the whole input and are not reset when the cache is cleared,
  // which bounds the work one input can cause.
  std::size_t pushed_ = 0;
  std::size_t burst_chunks_ = 0;
};

// One input, as a task on its own runtime. (A named coroutine: g++ 12 emits a coroutine
// lambda inside an extern "C" function twice.)
rt::Task<void> one_input(const std::uint8_t* data, std::size_t size) {
  auto engine = make_engine(korvane_client_lib::network::EngineProfile::Messaging);
  // Registers the keys with the engine only. The session's cache starts empty, and an identity
  // must be registered there by its own operation before it can take chunks.
  for (std::uint8_t n = 1; n <= ENGINE_IDENTITIES; ++n) {
    register_with(*engine, n, std::make_shared<RecordingListener>());
  }
  Program program(data, size);
  {
    // The inner scope ends the session, with its cache and its hold on the engine, before the
    // engine is shut down.
    Session session(engine);
    co_await session.run(program);
  }
  co_await engine->shutdown();
}

}  // namespace stream_cache_fuzz

// The data belongs to libFuzzer and is valid only during this call, so the whole run has to end
// before it returns. Zero is the ordinary result; failures are reported through expect.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  test_support::run_on_virtual_clock([data, size] { return stream_cache_fuzz::one_input(data, size); });
  return 0;
}
