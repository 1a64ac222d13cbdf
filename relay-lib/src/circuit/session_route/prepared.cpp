// Session-routed blocks: the onion built over a circuit's hop sessions, its size bound and
// difficulty, and the mined block with one session proof per hop.

#include <algorithm>
#include <limits>

#include <flatbuffers/flatbuffers.h>

#include "platform/blake3.hpp"
#include "relay_lib/block/block.hpp"
#include "relay_lib/circuit/onion.hpp"
#include "relay_lib/circuit/session_offer_guard.hpp"
#include "relay_lib/circuit/session_route.hpp"
#include "relay_lib/crypto/asym_crypt.hpp"
#include "relay_lib/pow/difficulty_scaler.hpp"
#include "relay_lib/schema/circuit_route_generated.h"

namespace relay_lib::circuit::session_route {
namespace prepared_route_detail {

namespace fb = korvanemesh::circuit_route;
using Bytes = std::vector<std::uint8_t>;
using RouteKind = mining::SessionRouteError::Kind;

std::unexpected<mining::SessionRouteError> failure(RouteKind kind) {
  return std::unexpected(mining::SessionRouteError(kind));
}

std::unexpected<mining::SessionRouteError> block_failure(const block::BlockError& error) {
  return std::unexpected(mining::SessionRouteError(RouteKind::Block, block::to_string(error)));
}

// A template because sealing a layer and finishing a proof both report through it, each with its
// own error value.
template <class SessionError>
std::unexpected<mining::SessionRouteError> session_failure(const SessionError& error) {
  return std::unexpected(mining::SessionRouteError(RouteKind::Session, crypto::session::to_string(error)));
}

// What build keeps for a hop until its proof can be made: the signer that came out of sealing the
// layer, and the digest of the finished hop record. The proof also covers the block digest, which
// exists only after mining.
struct HopProofInput {
  crypto::session::SessionRecordSigner signer;
  std::uint16_t hop_index = 0;
  crypto::session::Digest layer_digest{};
};

// A CircuitHop written into the (cleared) builder: the encrypted layer, no signature, the
// hop index and the hop's session id.
void write_circuit_hop(flatbuffers::FlatBufferBuilder& builder, platform::ByteView encrypted_layer,
                       std::uint16_t hop_index, const crypto::session::SessionId& id) {
  // Clear recycles the buffer, so encrypted_layer must not be a view into this same builder.
  builder.Clear();
  const auto layer = builder.CreateVector(encrypted_layer.data(), encrypted_layer.size());
  const auto session = builder.CreateVector(id.data(), id.size());
  builder.Finish(fb::CreateCircuitHop(builder, layer, 0, hop_index, session));
}

// The view borrows the builder's memory and is good only until the builder is next cleared or
// written.
platform::ByteView finished_view(const flatbuffers::FlatBufferBuilder& builder) {
  return {builder.GetBufferPointer(), builder.GetSize()};
}

// An unmined block together with what its proofs need. It shares ownership of the session set, so
// the live flag can still be read after mining, however long that takes.
class HopSessionBlock final : public mining::SessionRoutedBlock {
 public:
  HopSessionBlock(block::Block block, std::vector<HopProofInput> inputs, std::shared_ptr<const ActiveHopSessionSet> sessions)
      : block_(std::move(block)), inputs_(std::move(inputs)), sessions_(std::move(sessions)) {}

  std::expected<mining::FinishedSessionBlock, mining::SessionRouteError>
      mine_and_finish(const pow::AbandonFlag& abandon) && override {
    // A packet is of use only while its signed timestamp is fresh: mining stops there.
    const platform::SystemTime signed_at{std::chrono::duration_cast<platform::SystemTime::duration>(
        std::chrono::nanoseconds(block_.timestamp))};
    // Must be worked out before the next statement moves block_ away, since it derives from the
    // block's timestamp.
    const pow::SearchDeadline deadline{signed_at + session_offer_guard::SIGNED_TIMESTAMP_WINDOW,
                                       platform::system_clock()};
    auto mined = block::MinedBlock::mine_before(std::move(block_), abandon, deadline);
    if (!mined) return block_failure(mined.error());
    auto buffer = mined->block.serialized_buffer();
    if (!buffer) return block_failure(buffer.error());
    mining::FinishedSessionBlock finished;
    finished.block.assign(buffer->GetBufferPointer(), buffer->GetBufferPointer() + buffer->GetSize());
    // Validation runs on the copied bytes, the same ones that are hashed below and handed to the
    // caller.
    if (auto valid = mined->validate_serialization(finished.block); !valid)
      return block_failure(valid.error());
    // Mining takes time, and the sessions may have been invalidated meanwhile. build made the same
    // test, but that answer is old by now.
    if (!sessions_->live.load(std::memory_order_acquire)) {
      return failure(RouteKind::SessionsInvalidated);
    }
    finished.block_digest = platform::blake3::hash(finished.block);
    finished.hop_proofs.reserve(inputs_.size() + 1);  // the packer appends the endpoint's proof
    for (const HopProofInput& input : inputs_) {
      // Each proof ties one hop's record and index to this block's digest, so a proof can't be
      // made before the bytes are final. The inputs are in hop order, and so are the proofs.
      auto proof = input.signer.finish(
          crypto::session::SessionRecordContext::hop(finished.block_digest, input.layer_digest, input.hop_index));
      // One failed signer drops the whole result; a block with some of its proofs is not returned.
      if (!proof) return session_failure(proof.error());
      finished.hop_proofs.push_back(*proof);
    }
    return finished;
  }

 private:
  block::Block block_;
  std::vector<HopProofInput> inputs_;
  std::shared_ptr<const ActiveHopSessionSet> sessions_;
};

// Checked u64 sums; the text names the step that overflowed.
class CheckedSum {
 public:
  explicit CheckedSum(std::uint64_t value = 0) : value_(value) {}
  bool add(std::uint64_t more) {
    // Subtracting from the maximum keeps the test itself from wrapping: with 5 left below the
    // maximum, adding 6 is refused and the value stays unchanged.
    if (more > std::numeric_limits<std::uint64_t>::max() - value_) return false;
    value_ += more;
    return true;
  }
  std::uint64_t value() const { return value_; }

 private:
  std::uint64_t value_;
};

constexpr std::uint64_t MAX_BLOCK_BYTES = 1'048'576;
constexpr std::uint64_t MAX_PACKET_BYTES = 1'049'088;
constexpr std::uint64_t MAX_BLOCK_BOUND = std::uint64_t{1} << 31;
constexpr std::uint64_t MAX_HOP_SESSIONS = 12;

}  // namespace prepared_route_detail

// The set is good only as long as its shortest-lived session, hence the minimum. An empty set
// yields nullopt.
std::optional<Instant> ActiveHopSessionSet::expires_at() const {
  std::optional<Instant> earliest;
  for (const auto& session : sessions) {
    const Instant expiry = session->state().expires();
    if (!earliest || expiry < *earliest) earliest = expiry;
  }
  return earliest;
}

// The first size asked for is cached for good. If that was 1000, later calls with 1000 reuse the
// answer, while calls with 2000 compute it each time and leave the cache alone. The pair is
// written only inside call_once, so this method reads it without a lock.
pow::Difficulty PreparedSessionRoute::mining_difficulty(std::size_t size) const {
  std::call_once(difficulty_once_, [&] {
    cached_difficulty_ = {size, pow::effective_relay_difficulty(minimum_difficulty_, first_hop_difficulty_, work_quantum_, size)};
  });
  if (cached_difficulty_.first == size) return cached_difficulty_.second;
  return pow::effective_relay_difficulty(minimum_difficulty_, first_hop_difficulty_, work_quantum_, size);
}

// Keeps two tallies: raw adds 92 bytes per hop to the next id's length, bound adds 33 + 132. The
// raw one is held against the size caps, the larger one gives the result. For one hop, a 44-byte
// target and owner and a 1000-byte payload, raw is 136 and bound 209; the raw block is 1285, the
// raw packet 1593, the block bound 1494 and the returned total 2059.
std::expected<std::uint64_t, mining::SessionRouteError> PreparedSessionRoute::first_hop_packet_size_bound(
    std::size_t payload, std::size_t owner_len) const {
  namespace detail = prepared_route_detail;
  const auto& sessions = sessions_->sessions;
  const std::size_t n = sessions.size();
  detail::CheckedSum raw;
  detail::CheckedSum bound;
  for (std::size_t i = n; i-- > 0;) {
    // The first path entry is the owner and hop i sits at path[i + 1], so its layer names path[i +
    // 2]. With three path entries, hop 0 names path[2] and hop 1, the last, names the target.
    // build uses the same rule, and the two must agree.
    const std::uint64_t next_len = i + 2 < sessions_->path.size() ? sessions_->path[i + 2].id.size() : target_.size();
    if (!raw.add(next_len) || !raw.add(92)) return detail::failure(detail::RouteKind::OnionRawOverflow);
    if (!bound.add(next_len) || !bound.add(33))
      return detail::failure(detail::RouteKind::OnionLayerBoundOverflow);
    if (!bound.add(132)) return detail::failure(detail::RouteKind::OnionHopBoundOverflow);
  }
  // Each hop adds at least 165, so zero can only mean that there were no sessions.
  if (bound.value() == 0) return detail::failure(detail::RouteKind::NoActiveHops);
  detail::CheckedSum ciphertext(payload);
  if (!ciphertext.add(60)) return detail::failure(detail::RouteKind::CiphertextBoundOverflow);
  detail::CheckedSum raw_block(raw.value());
  if (!raw_block.add(ciphertext.value()) || !raw_block.add(owner_len) || !raw_block.add(45)) {
    return detail::failure(detail::RouteKind::BlockRawOverflow);
  }
  if (raw_block.value() > detail::MAX_BLOCK_BYTES) {
    return detail::failure(detail::RouteKind::BlockRawTooLarge);
  }
  detail::CheckedSum raw_packet(raw_block.value());
  if (!raw_packet.add(owner_len) || !raw_packet.add(raw.value()) || !raw_packet.add(64 * (n + 1))) {
    return detail::failure(detail::RouteKind::PacketRawOverflow);
  }
  // This cap is just 512 bytes above the block cap. With 12 hops the proofs alone take 64 * 13 =
  // 832 bytes, so a block within its own cap can still be refused here.
  if (raw_packet.value() > detail::MAX_PACKET_BYTES) {
    return detail::failure(detail::RouteKind::PacketRawTooLarge);
  }
  detail::CheckedSum block_bound(bound.value());
  if (!block_bound.add(ciphertext.value()) || !block_bound.add(owner_len) || !block_bound.add(181) ||
      block_bound.value() > detail::MAX_BLOCK_BOUND) {
    return detail::failure(detail::RouteKind::BlockBoundOverflow);
  }
  if (n > detail::MAX_HOP_SESSIONS) {
    // The reported count includes the endpoint's proof, so 13 hops are reported as 14.
    mining::SessionRouteError error(detail::RouteKind::ProofCount);
    error.count = n + 1;
    return std::unexpected(std::move(error));
  }
  detail::CheckedSum total(block_bound.value());
  // The owner text and the hop bytes are counted a second time here, on top of their share in the
  // block bound.
  if (!total.add(owner_len) || !total.add(bound.value()) || !total.add(64 * (n + 1)) || !total.add(104) ||
      !total.add(40 * (n + 1))) {
    return detail::failure(detail::RouteKind::EnvelopeSizeOverflow);
  }
  return total.value();
}

std::expected<std::unique_ptr<mining::SessionRoutedBlock>, mining::SessionRouteError>
PreparedSessionRoute::build(std::vector<std::uint8_t> payload, const crypto::SigningKey& author) const {
  const std::string author_text = crypto::AsymCrypt::verifying_key_to_string(author.verifying_key());
  return build(std::move(payload), author, author_text);
}

// Wraps the payload's route in one sealed layer per hop and returns a block that still has to be
// mined. The payload itself goes into the block as given; the layers hold only routing data.
std::expected<std::unique_ptr<mining::SessionRoutedBlock>, mining::SessionRouteError>
PreparedSessionRoute::build(std::vector<std::uint8_t> payload, const crypto::SigningKey& author,
                            std::string_view author_text) const {
  namespace detail = prepared_route_detail;
  const ActiveHopSessionSet& set = *sessions_;
  // Refuses early, before any sealing or mining is spent on a retired set.
  if (!set.live.load(std::memory_order_acquire)) return detail::failure(detail::RouteKind::SessionsRetired);
  const crypto::VerifyingKey& author_key = author.verifying_key();
  // The block's author must own each session that will sign for it. An empty set passes this loop
  // and is caught by the check after it.
  for (const auto& session : set.sessions) {
    if (!(session->state().owner() == author_key))
      return detail::failure(detail::RouteKind::SessionOwnerMismatch);
  }
  if (set.sessions.empty()) return detail::failure(detail::RouteKind::NoSessionHops);

  std::vector<detail::HopProofInput> inputs;
  inputs.reserve(set.sessions.size());
  // One builder serves every layer and every hop in turn: a layer is sealed straight from
  // it, and only the finished hops are copied out, each into the next layer.
  std::size_t longest_next = target_.size();
  for (const Node& node : set.path) longest_next = std::max(longest_next, node.id.size());
  // Only a starting capacity; the builder grows when a layer needs more.
  flatbuffers::FlatBufferBuilder builder(longest_next + set.sessions.size() * 256 + 256);
  detail::Bytes layer_payload;
  // Runs from the last hop to the first because each layer encloses the finished record of the hop
  // after it. The last hop starts with an empty layer_payload.
  for (std::size_t i = set.sessions.size(); i-- > 0;) {
    const std::string& next = i + 2 < set.path.size() ? set.path[i + 2].id : target_;
    onion::write_layer(builder, next, layer_payload, std::nullopt);
    // Has to finish before write_circuit_hop clears the builder that this view points into.
    auto sealed = set.sessions[i]->encrypt(detail::finished_view(builder));
    if (!sealed) return detail::session_failure(sealed.error());
    // Checked before narrowing: 65,535 still fits, while 65,536 would become hop 0.
    if (i > std::numeric_limits<std::uint16_t>::max())
      return detail::failure(detail::RouteKind::HopIndexOutOfRange);
    const auto hop_index = static_cast<std::uint16_t>(i);
    detail::write_circuit_hop(builder, sealed->payload, hop_index, set.sessions[i]->state().session_id());
    const platform::ByteView hop = detail::finished_view(builder);
    // The digest covers the whole hop record, index and session id included, not just the
    // encrypted layer.
    inputs.push_back({std::move(sealed->signer), hop_index, platform::blake3::hash(hop)});
    layer_payload.assign(hop.begin(), hop.end());
  }
  // Sealing collected the inputs last hop first; this restores hop order for the proofs.
  std::reverse(inputs.begin(), inputs.end());
  // The size must be read here, before the payload is moved into the block.
  const pow::Difficulty difficulty = mining_difficulty(payload.size());
  std::vector<detail::Bytes> route;
  // After the loop layer_payload holds the first hop's record, which encloses the others, so the
  // route has a single entry.
  route.push_back(std::move(layer_payload));
  block::Block block = block::Block::create(0, detail::Bytes(32, 0), difficulty, std::move(route), std::move(payload),
                                            std::string(author_text));
  return std::make_unique<detail::HopSessionBlock>(std::move(block), std::move(inputs), sessions_);
}

}  // namespace relay_lib::circuit::session_route
