// Circuit traffic through the relay: routed blocks (a plain envelope whose block route is
// a signed onion hop; the hop this relay opens is the envelope's circuit hop), with the
// relay's answers to circuit setup (command 36) added to what earlier relays answered, and
// session envelopes at a relay stage, opened with the relay's hop sessions. A layer whose
// next hop is a linked relay goes on to it with the inner hop as its circuit hop.

#include <algorithm>
#include <ranges>
#include <span>
#include <utility>

#include "platform/blake3.hpp"
#include "relay_lib/api/packager.hpp"
#include "relay_lib/api/session_envelope.hpp"
#include "relay_lib/block/block.hpp"
#include "relay_lib/circuit/session_offer_guard.hpp"
#include "relay_lib/commands.hpp"
#include "relay_lib/crypto/asym_crypt.hpp"
#include "relay_lib/transport/stream_batch.hpp"
#include "test_relay/circuit_setup.hpp"
#include "test_relay/relay_core.hpp"

namespace test_relay {
namespace circuit_routing_detail {

namespace api = relay_lib::api;
namespace session = relay_lib::crypto::session;
using relay_lib::circuit::session_setup::SetupReceipt;

// The block re-serialized with the next nonce that still meets its difficulty: the same
// content and commitment, another block digest.
std::expected<Bytes, std::string> remined(platform::ByteView block_bytes) {
  auto block = relay_lib::block::Block::from_bytes(block_bytes);
  if (!block) return std::unexpected(relay_lib::block::to_string(block.error()));
  // Starts one past the block's own nonce, so the result differs from the input: nonce 41 tries 42
  // first, and a block without a nonce starts at 1. The loop has no limit, so its length depends
  // on the block's difficulty.
  for (std::uint64_t nonce = block->nonce.value_or(0) + 1;; ++nonce) {
    block->nonce = nonce;
    auto buffer = block->serialized_buffer();
    if (!buffer) return std::unexpected(relay_lib::block::to_string(buffer.error()));
    Bytes bytes(buffer->GetBufferPointer(), buffer->GetBufferPointer() + buffer->GetSize());
    // The proof is checked on the serialized bytes rather than on the block object, so what is
    // returned is exactly what passed.
    auto view = relay_lib::block::BlockRef::from_bytes(bytes);
    if (view && view->verify_pow()) return bytes;
  }
}

}  // namespace circuit_routing_detail

// Returns the reason for refusing the block, or nothing when it may pass. The caller puts the text
// in the message's note.
std::optional<std::string> RelayCore::check_routed_block(const relay_lib::block::BlockRef& block) const {
  if (!relay_lib::circuit::session_offer_guard::signed_timestamp_is_fresh(static_cast<std::uint64_t>(block.timestamp()),
                                                                          clock_.system_now())) {
    return "routed block timestamp is stale";
  }
  // Without a configured routed difficulty no minimum applies. With one, the block must state a
  // difficulty, and a claim equal to the minimum is enough.
  if (config_.routed_difficulty) {
    auto claimed = block.difficulty();
    if (!claimed || claimed->integer_work() < config_.routed_difficulty->integer_work()) {
      return "routed block carries too little work";
    }
  }
  return std::nullopt;
}

// Checks the block, opens this relay's layer and then takes one of three ways: a setup gets this
// relay's answer added, other traffic for a linked relay goes on with the inner hop, and the rest
// is delivered to an attached client. Each refusal leaves its reason in entry.note and returns
// before anything is forwarded.
void RelayCore::route_circuit_block(const CheckedMessage& message, MessageRecord& entry, Actions& actions) {
  namespace api = circuit_routing_detail::api;
  auto envelope = api::Packager::unpack_verified_within(message.bytes, config_.pow_ceiling);
  if (!envelope) {
    entry.note = relay_lib::api::to_string(envelope.error());
    return;
  }
  const relay_lib::block::BlockRef& block = envelope->block;
  if (auto refused = check_routed_block(block)) {
    entry.note = *refused;
    return;
  }
  auto commitment = block.circuit_commitment();
  if (!commitment) {
    entry.note = relay_lib::block::to_string(commitment.error());
    return;
  }
  const auto& fields = envelope->fields;
  // The envelope's hop comes first because an earlier relay puts the inner layer there while the
  // block keeps its original outer route. Reading the block first would make a second relay try
  // the layer meant for the first.
  const std::optional<platform::ByteView> hop = fields.circuit_hop ? fields.circuit_hop : block.outer_route();
  if (!hop) {
    entry.note = "routed block has no circuit hop";
    return;
  }
  auto layer = peel_signed_hop(*hop, config_.identity, envelope->signer, *commitment);
  if (!layer) {
    entry.note = layer.error();
    return;
  }
  auto next = attachments_.find(layer->next_hop);
  // An attached client wins over a linked relay of the same identity. A link only counts when
  // there is an inner layer to carry on, so a linked next hop with an empty inner layer ends in
  // the note below.
  const bool to_relay = next == attachments_.end() && linked(layer->next_hop) && !layer->inner.empty();
  if (next == attachments_.end() && !to_relay) {
    entry.note = "next hop is not attached";
    return;
  }
  entry.target = layer->next_hop;
  std::optional<platform::ByteView> inner;
  // Only a view, so `layer` has to stay alive until the envelope has been serialized.
  if (to_relay) inner = platform::ByteView(layer->inner);
  if (fields.cmd == relay_lib::commands::CIRCUIT_SETUP) {
    auto bundle = answer_setup(*envelope, *commitment, *layer, fields.circuit_proof);
    if (!bundle) {
      entry.note = bundle.error();
      return;
    }
    // Tested after answer_setup has run, so the registry has already handled the offer or finish.
    // The drop loses the answer and leaves the relay's session state as it is.
    if (bundle->fault == SetupFault::Drop) {
      entry.note = "setup answer dropped";
      return;
    }
    platform::ByteView data = fields.data;
    // Declared outside the `if` because `data` may point into it until the envelope below is
    // serialized.
    Bytes remined;
    if (bundle->fault == SetupFault::RemineBlock) {
      auto other = circuit_routing_detail::remined(data);
      if (!other) {
        entry.note = other.error();
        return;
      }
      remined = std::move(*other);
      data = remined;
    }
    // The sender's key, signatures, command and target are passed through as they came. The
    // circuit part is what this relay replaces: the inner hop, if any, and the new proof.
    const auto answer = api::Serializer::serialize_data_with_pk_str_and_circuit_owned(
        fields.pub_key, fields.sig, data, fields.target, api::CommandPart{fields.csig, fields.cpub, fields.cmd},
        fields.ttl, api::CircuitPart{inner, platform::ByteView(bundle->proof)});
    if (to_relay) {
      // The slice looks into `answer`, which ends with this block, so the linked relay is handed
      // bytes of its own.
      const platform::ByteView bytes = answer.as_slice();
      forward_to_relay(layer->next_hop, Bytes(bytes.begin(), bytes.end()), entry, actions);
    } else {
      forward(next->second, answer.as_slice(), entry, actions);
    }
    return;
  }
  // For commands other than setup the relay adds nothing to the proof: the carried one goes on
  // unchanged, with the inner layer as the next circuit hop.
  if (to_relay) {
    const auto passed = api::Serializer::serialize_data_with_pk_str_and_circuit_owned(
        fields.pub_key, fields.sig, fields.data, fields.target, api::CommandPart{fields.csig, fields.cpub, fields.cmd},
        fields.ttl, api::CircuitPart{inner, fields.circuit_proof});
    const platform::ByteView bytes = passed.as_slice();
    forward_to_relay(layer->next_hop, Bytes(bytes.begin(), bytes.end()), entry, actions);
    return;
  }
  // This relay is the last: the next hop is the block's target, which receives the envelope
  // addressed to it, without the hop.
  if (!layer->inner.empty()) {
    entry.note = "routed block continues past the last relay";
    return;
  }
  const auto delivered = api::Serializer::serialize_data_with_pk_str_and_circuit_owned(
      fields.pub_key, fields.sig, fields.data, layer->next_hop, api::CommandPart{fields.csig, fields.cpub, fields.cmd},
      fields.ttl, api::CircuitPart{std::nullopt, fields.circuit_proof});
  forward(next->second, delivered.as_slice(), entry, actions);
}

// Gathers the answer from three sources: receipts of earlier relays, this relay's own receipt, and
// the endpoint proof. The fault in effect is returned with it, because Drop and RemineBlock are
// applied by route_circuit_block while the other faults are applied here.
std::expected<RelayCore::SetupAnswer, std::string> RelayCore::answer_setup(
    const relay_lib::api::VerifiedUnpackedData& envelope, const Digest32& commitment, const PeeledLayer& layer,
    std::optional<platform::ByteView> carried) {
  namespace session = circuit_routing_detail::session;
  const auto payload = envelope.block.payload();
  if (!payload) return std::unexpected(std::string("setup block has no request"));
  auto request = relay_lib::circuit::verification::parse_verification_request(*payload);
  if (!request) return std::unexpected(relay_lib::circuit::to_string(request.error()));
  // Taken from the block as it arrived. A RemineBlock fault changes the block only afterwards, so
  // the challenge response then refers to another digest than that of the block sent on.
  const Digest32 block_digest = platform::blake3::hash(envelope.fields.data);
  // Without a fault phase the fault applies to every request. With one set to the finish phase,
  // for example, an offer is answered with SetupFault::None.
  const SetupFault fault = !faults_.setup_fault_phase || *faults_.setup_fault_phase == request->setup_phase
                               ? faults_.setup
                               : SetupFault::None;

  std::vector<SetupReceipt> receipts;
  std::optional<Bytes> carried_proof;
  // The carried proof has two forms. In a phased setup it is a bundle of receipts with an optional
  // endpoint proof, while under PHASE_NONE the bytes are the endpoint proof itself and must not be
  // parsed as a bundle.
  if (carried && request->setup_phase != relay_lib::circuit::verification::PHASE_NONE) {
    auto bundle = relay_lib::circuit::session_setup::parse_proof_bundle(*carried);
    if (!bundle)
      return std::unexpected("carried proof bundle: " + relay_lib::circuit::to_string(bundle.error()));
    receipts = std::move(bundle->receipts);
    carried_proof = std::move(bundle->endpoint_proof);
  } else if (carried) {
    carried_proof = Bytes(carried->begin(), carried->end());
  }
  if (layer.setup) {
    auto action = parse_setup_action(*layer.setup);
    if (!action) return std::unexpected(action.error());
    // Offer and finish build the key from the same parts, so a finish with another context, signer
    // or request id gives a different key from the one its offer was challenged under.
    session::RequestKey key;
    key.binding = session::SessionBinding{session::SessionRole::Hop, action->context};
    key.owner = envelope.signer.as_bytes();
    key.request_id = action->request_id;
    SetupReceipt receipt{action->request_id, {}};
    if (action->phase == relay_lib::circuit::session_setup::PHASE_OFFER) {
      auto token = registry_->challenge_key(envelope.signer, key);
      if (!token) return std::unexpected(session::to_string(token.error()));
      auto response = hop_challenge_response(config_.identity, envelope.signer, *action, *token, block_digest);
      if (!response) return std::unexpected(response.error());
      receipt.response = std::move(*response);
    } else if (action->phase == relay_lib::circuit::session_setup::PHASE_FINISH && action->establishment) {
      // The finish hands the client's establishment to the registry, and the receiver confirmation
      // that comes back becomes the receipt's response. A finish without an establishment falls
      // through to the error below.
      auto accepted =
          registry_->accept_with_policy(key, *action->establishment, session::SessionAcceptPolicy::ReplaceEndpoint);
      if (!accepted) return std::unexpected(session::to_string(accepted.error()));
      receipt.response.assign(accepted->receiver_confirmation.begin(), accepted->receiver_confirmation.end());
    } else {
      return std::unexpected(std::string("setup action has no usable phase"));
    }
    // Altered only after the registry has used the real id, so the relay's state stays correct and
    // just the receipt is wrong. The XOR flips all bits of the byte and so always changes it: 0x12
    // becomes 0xED.
    if (fault == SetupFault::WrongRequestId) receipt.request_id[0] ^= 0xFF;
    receipts.push_back(receipt);
    // The receipt above was pushed as a copy so that it can be reused here. The bundle then holds
    // two receipts with the same response whose request ids differ in the second byte.
    if (fault == SetupFault::ExtraReceipt) {
      receipt.request_id[1] ^= 0xFF;
      receipts.push_back(std::move(receipt));
    }
  }
  std::optional<Bytes> proof = std::move(carried_proof);
  // When the request ends at this relay, its own proof replaces whatever was carried. BadSignature
  // flips one bit in a copy of the commitment, so the proof is made over a commitment that is not
  // the block's.
  if (request->endpoint == identity_text_) {
    Digest32 signed_commitment = commitment;
    if (fault == SetupFault::BadSignature) signed_commitment[0] ^= 1;
    proof = endpoint_proof(config_.identity, identity_text_, *request, signed_commitment);
  }
  if (request->setup_phase == relay_lib::circuit::verification::PHASE_NONE) {
    if (!proof) return std::unexpected(std::string("phase-none request does not end here"));
    // Passed on unchanged until it returns to its owner.
    return SetupAnswer{std::move(*proof), fault};
  }
  // A relay before the endpoint may have no endpoint proof yet. The bundle then carries the
  // receipts alone.
  std::optional<platform::ByteView> proof_view;
  if (proof) proof_view = platform::ByteView(*proof);
  return SetupAnswer{proof_bundle(proof_view, receipts), fault};
}

// True means that the entry was moved into the held batches and will be recorded by
// flush_recipient_batches, so the caller must not use it again. False leaves the entry with the
// caller, both after a failure and after a forward that was made at once.
bool RelayCore::route_session(const CheckedMessage& message, MessageRecord& entry, Actions& actions) {
  namespace api = circuit_routing_detail::api;
  namespace session = circuit_routing_detail::session;
  auto parsed = api::SessionEnvelopeRef::from_bytes(message.bytes);
  if (!parsed || !*parsed) {
    entry.note = "not a session envelope";
    return false;
  }
  const api::SessionEnvelopeRef& envelope = **parsed;
  if (!envelope.circuit_hop()) {
    entry.note = "session envelope is not at the first-hop stage";
    return false;
  }
  auto hop = read_hop(*envelope.circuit_hop());
  // The length is checked here because the copy below writes as many bytes as the hop supplies
  // into an array of fixed size.
  if (!hop || !hop->session_id || hop->session_id->size() != session::SESSION_ID_LEN) {
    entry.note = "circuit hop names no hop session";
    return false;
  }
  session::SessionId id;
  std::copy(hop->session_id->begin(), hop->session_id->end(), id.begin());
  auto receiver = registry_->get(id);
  if (!receiver) {
    entry.note = session::to_string(receiver.error());
    return false;
  }
  // Proofs stand in hop order, and hop_index says how many to skip: index 0 reads the first, index
  // 2 skips two and reads the third.
  auto proofs = envelope.proofs();
  for (std::uint16_t i = 0; i < hop->hop_index; ++i) proofs.next();
  auto proof = proofs.next();
  if (!proof || !*proof) {
    entry.note = "session envelope has no proof for this hop";
    return false;
  }
  const Digest32 layer_digest = platform::blake3::hash(*envelope.circuit_hop());
  // The proof is checked against the block digest, the digest of the whole hop as received and the
  // hop index, so it does not fit another block, layer or position. Decryption is a call on this
  // result and cannot come first.
  auto authenticated = (*receiver)->authenticate(
      **proof, session::SessionRecordContext::hop(envelope.block_digest(), layer_digest, hop->hop_index));
  if (!authenticated) {
    entry.note = session::to_string(authenticated.error());
    return false;
  }
  auto decrypted = authenticated->decrypt(hop->encrypted_layer);
  if (!decrypted) {
    entry.note = session::to_string(decrypted.error());
    return false;
  }
  auto owned = std::move(*decrypted).into_owned(*receiver);
  if (!owned) {
    entry.note = session::to_string(owned.error());
    return false;
  }
  auto plaintext = std::move(*owned).commit();
  if (!plaintext) {
    entry.note = session::to_string(plaintext.error());
    return false;
  }
  // Fills in the next hop and the inner layer of `hop` from the plaintext, so the lookup below has
  // to wait for it.
  if (auto read = read_layer(*plaintext, *hop); !read) {
    entry.note = read.error();
    return false;
  }
  auto next = attachments_.find(hop->next_hop);
  const bool to_relay = next == attachments_.end() && linked(hop->next_hop) && !hop->inner.empty();
  if (next == attachments_.end() && !to_relay) {
    entry.note = "next hop is not attached";
    return false;
  }
  if (!to_relay && !hop->inner.empty()) {
    entry.note = "session envelope continues past the last relay";
    return false;
  }
  // The envelope is rebuilt with the same owner and block. It gets either a circuit hop for the
  // next relay or a target for the recipient, never both.
  api::SessionEnvelope delivered;
  delivered.owner = std::string(envelope.owner_text());
  delivered.block.assign(envelope.block().begin(), envelope.block().end());
  // A new iterator, because `proofs` already stands past this hop's entry. Every proof is kept,
  // including the one just used: the next relay counts from the start, and dropping one would
  // shift its index.
  for (auto it = envelope.proofs(); auto each = it.next();) {
    if (!*each) {
      entry.note = api::to_string(each->error());
      return false;
    }
    delivered.proofs.push_back(**each);
  }
  if (to_relay) {
    delivered.circuit_hop = hop->inner;
  } else {
    delivered.target = hop->next_hop;
  }
  auto bytes = delivered.serialize();
  if (!bytes) {
    entry.note = api::to_string(bytes.error());
    return false;
  }
  entry.target = hop->next_hop;
  const platform::ByteView serialized = bytes->as_slice();
  if (to_relay) {
    forward_to_relay(hop->next_hop, Bytes(serialized.begin(), serialized.end()), entry, actions);
    return false;
  }
  return deliver_at_recipient_stage(next->second, Bytes(serialized.begin(), serialized.end()), entry, actions);
}

bool RelayCore::deliver_at_recipient_stage(ConnectionId target, Bytes envelope, MessageRecord& entry,
                                           Actions& actions) {
  // A target not known to accept batches gets the envelope on a stream of its own right away, and
  // the entry stays with the caller.
  if (batches_streams(target) != true) {
    forward(target, envelope, entry, actions);
    return false;
  }
  held_for_batches_[target].push_back({std::move(envelope), std::move(entry)});
  return true;
}

// Sends what deliver_at_recipient_stage held back, target by target and in the order it was held.
// Neighbouring envelopes are packed greedily into as few streams as the message and size limits
// allow, and each entry is recorded here.
void RelayCore::flush_recipient_batches(Actions& actions) {
  namespace stream_batch = relay_lib::transport::stream_batch;
  // What framing adds to the members' bytes, generously: the batch's header and tables.
  constexpr std::size_t BATCH_FRAME = 256;
  // Three envelopes of 1,000 bytes are counted as 256 + 3 * (1,000 + 64) = 3,448 bytes against the
  // payload limit.
  constexpr std::size_t MEMBER_FRAME = 64;
  // The member is emptied before anything is sent, so no envelope can go out twice on a later
  // flush.
  auto held = std::exchange(held_for_batches_, {});
  for (auto& [target, envelopes] : held) {
    std::size_t next = 0;
    while (next < envelopes.size()) {
      std::size_t end = next;
      std::size_t bytes = BATCH_FRAME;
      // Stops at the first envelope that does not fit and never looks past it, which keeps the
      // order. If even the first is too large, `end` stays at `next` and the envelope goes alone
      // below.
      while (end < envelopes.size() && end - next < stream_batch::MAX_MESSAGES &&
             bytes + envelopes[end].bytes.size() + MEMBER_FRAME <= stream_batch::MAX_PAYLOAD_BYTES) {
        bytes += envelopes[end].bytes.size() + MEMBER_FRAME;
        ++end;
      }
      std::optional<stream_batch::EncodedStreamBatch> encoded;
      // With seal_forwarded set nothing is batched. A failed encoding also leaves `encoded` empty:
      // then just the first envelope goes alone, and the others are grouped afresh in the next
      // round.
      if (end - next >= stream_batch::MIN_MESSAGES && !faults_.seal_forwarded) {
        auto members = std::span<const HeldEnvelope>(envelopes.data() + next, end - next) |
                       std::views::transform([](const HeldEnvelope& each) { return platform::ByteView(each.bytes); });
        if (auto batch = stream_batch::encode_stream_batch(members)) encoded = std::move(*batch);
      }
      if (!encoded) {
        // A lone envelope, or one too large to share a batch, goes on a stream of its own.
        end = next + 1;
        // forward writes the outcome into the record, so the record may be moved away only
        // afterwards.
        forward(target, envelopes[next].bytes, envelopes[next].record, actions);
        record(std::move(envelopes[next].record));
      } else {
        // The knobs act on the batch's stream; every member's record shows the outcome.
        MessageRecord stream;
        forward(target, encoded->as_ref(), stream, actions);
        for (std::size_t i = next; i < end; ++i) {
          MessageRecord& member = envelopes[i].record;
          // There was one forward for the whole batch, so its copy count goes to each member. With
          // no note from the stream, members of a batch of three read "in a stream batch of 3".
          member.forwarded_copies = stream.forwarded_copies;
          member.note = stream.note.empty() ? "in a stream batch of " + std::to_string(end - next) : stream.note;
          record(std::move(member));
        }
      }
      // Both branches leave `end` past `next`, so each round consumes at least one envelope and
      // the loop ends.
      next = end;
    }
  }
}

}  // namespace test_relay
