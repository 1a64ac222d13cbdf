/*
 * Builds the messages a relay sends under its own key and reads such messages back. A payload,
 * such as the FlatBuffers one made by encode_topology_notice, goes into a block whose nonce and
 * hash are settled before the packager packs it with the signer's key. Reading runs the other way,
 * from packed bytes through verification to owned fields. No state is kept between calls, and
 * signing and reading report failure as the library's error text.
 */
#include "test_relay/relay_messages.hpp"

#include "platform/random.hpp"
#include "relay_lib/api/packager.hpp"
#include "relay_lib/block/block.hpp"
#include "relay_lib/schema/peer_topology_generated.h"

namespace test_relay {

namespace relay_messages_detail {
constexpr std::size_t PREVIOUS_HASH_LEN = 32;
constexpr std::size_t EVENT_ID_LEN = 16;
}  // namespace relay_messages_detail

std::expected<std::vector<std::uint8_t>, std::string> sign_relay_message(const RelaySigner& signer,
                                                                         std::vector<std::uint8_t> data,
                                                                         std::uint16_t command,
                                                                         std::optional<std::string_view> target,
                                                                         platform::Duration age) {
  namespace block = relay_lib::block;
  block::Block authored =
      block::Block::create(0, block::Bytes(relay_messages_detail::PREVIOUS_HASH_LEN, 0), signer.difficulty, {},
                           std::move(data), std::string(signer.identity), signer.clock);
  // Backdates the block, so an age of 5 seconds takes off 5,000,000,000 ns. This comes before
  // hashing or mining so that both work on the final timestamp.
  authored.timestamp -= std::chrono::duration_cast<std::chrono::nanoseconds>(age).count();
  // Skips the search: the block keeps its stated difficulty but has nonce 0 and whatever hash that
  // gives.
  if (!signer.mine) {
    authored.nonce = 0;
    // Computed before the block is moved into the MinedBlock on the next line.
    const auto hash = authored.compute_hash();
    const block::MinedBlock claimed{std::move(authored), 0, hash, std::nullopt};
    auto packed =
        relay_lib::api::Packager::pack_block(signer.key, true, claimed, target, command, false, std::nullopt);
    if (!packed) return std::unexpected(relay_lib::api::to_string(packed.error()));
    return std::move(*packed);
  }
  // Nothing sets this flag, so the call blocks until mining ends by itself.
  relay_lib::pow::AbandonFlag running{false};
  auto mined = block::MinedBlock::mine_until_abandoned(std::move(authored), running);
  if (!mined) return std::unexpected(relay_lib::block::to_string(mined.error()));
  auto packed =
      relay_lib::api::Packager::pack_block(signer.key, true, *mined, target, command, false, std::nullopt);
  if (!packed) return std::unexpected(relay_lib::api::to_string(packed.error()));
  return std::move(*packed);
}

std::vector<std::uint8_t> encode_topology_notice(const TopologyNotice& notice) {
  namespace wire = korvanemesh::topology;
  flatbuffers::FlatBufferBuilder builder(256);
  auto pub_key = builder.CreateString(notice.pub_key);
  // A null offset leaves the field out of the table. Strings are created before the table because
  // FlatBuffers does not allow building them inside one.
  flatbuffers::Offset<flatbuffers::String> address;
  if (notice.address) address = builder.CreateString(*notice.address);
  flatbuffers::Offset<flatbuffers::String> home_relay;
  if (notice.home_relay) home_relay = builder.CreateString(*notice.home_relay);
  // Drawn anew on each call, so encoding the same notice twice gives different bytes.
  const auto event_id = platform::random_array<relay_messages_detail::EVENT_ID_LEN>();
  auto id = builder.CreateVector(event_id.data(), event_id.size());
  builder.Finish(wire::CreatePeerTopologyEvent(builder, pub_key, notice.node_type, address, home_relay, id));
  // Copied out because the builder frees its buffer on return.
  return {builder.GetBufferPointer(), builder.GetBufferPointer() + builder.GetSize()};
}

std::expected<RelayMessage, std::string> read_relay_message(platform::ByteView bytes) {
  auto unpacked = relay_lib::api::Packager::unpack_verified(bytes);
  if (!unpacked) return std::unexpected(relay_lib::api::to_string(unpacked.error()));
  RelayMessage message;
  message.signer = std::string(unpacked->fields.pub_key);
  message.command = unpacked->fields.cmd;
  if (unpacked->fields.target) message.target = std::string(*unpacked->fields.target);
  // A block without a readable payload is no error; block_data just stays empty.
  if (auto payload = unpacked->block.payload()) message.block_data.assign(payload->begin(), payload->end());
  return message;
}

}  // namespace test_relay
