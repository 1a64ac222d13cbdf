/*
 * Routes a parsed data packet to the application or to the stream cache and reports whether it got
 * there. Call signals become chat texts on both paths and need no key. For data and stream chunks
 * the paths differ in one step: the direct one first decrypts with the recipient's key, while the
 * live one uses the packet's data as it is. After that both deliver data through the same inbound
 * call and push chunks through the same helper.
 */
#include "packet/handlers.hpp"

#include <utility>

#include "delivery/inbound.hpp"
#include "relay_lib/crypto/asym_crypt.hpp"

namespace korvane_client_lib::packet {

namespace handlers_detail {

// The payload must already be plaintext. A malformed chunk and a refusal by the cache, such as an
// unregistered recipient or a spent byte budget, both come back as false, so callers cannot tell
// them apart.
bool push_stream_chunk(stream::cache::StreamCache& cache, std::string_view recipient, std::string_view sender,
                       platform::ByteView payload) {
  const auto chunk = parse_stream_chunk(payload);
  if (!chunk) return false;
  const std::string_view alias = chunk->media_type.empty() ? stream::cache::DEFAULT_ALIAS : chunk->media_type;
  return cache.push(recipient, sender, alias, chunk->chunk).has_value();
}

}  // namespace handlers_detail

platform::runtime::Task<bool> deliver_signal_to_app(const delivery::DeliveryHost& engine, std::string recipient,
                                                    std::string sender, CallSignal signal,
                                                    std::uint64_t signed_timestamp) {
  // The signal travels as an inbound chat, so it takes the same delivery route as a message and
  // keeps the signed timestamp of its envelope.
  events::InboundChat chat{signal_text(signal), std::string(), std::move(sender), std::move(recipient),
                           signed_timestamp};
  co_return co_await delivery::inbound::deliver_message_to_app(engine, std::move(chat));
}

platform::runtime::Task<bool> handle_data_packet(const delivery::DeliveryHost& engine, stream::cache::StreamCache& cache,
                                                 DataPacket packet, std::string recipient, std::string sender,
                                                 std::uint64_t signed_timestamp) {
  switch (packet.kind) {
    // Handled before the key lookup: a signal has no data to decrypt, so it is delivered even when
    // no key is found for the recipient.
    case DataPacket::Kind::CallSignal:
      co_return co_await deliver_signal_to_app(engine, std::move(recipient), std::move(sender), packet.signal,
                                               signed_timestamp);
    case DataPacket::Kind::Media: co_return false;
    case DataPacket::Kind::Data:
    // Both kinds carry encrypted data and share the decryption below; they part again once the
    // plaintext is there.
    case DataPacket::Kind::StreamChunk: break;
  }
  const auto key = delivery::inbound::resolve_decrypt_key(engine, recipient);
  if (!key) co_return false;
  auto plaintext = relay_lib::crypto::AsymCrypt::decrypt_e2e(*key, packet.data);
  if (!plaintext) co_return false;
  if (packet.kind == DataPacket::Kind::StreamChunk) {
    co_return handlers_detail::push_stream_chunk(cache, recipient, sender, *plaintext);
  }
  // The recipient is passed on unmoved, the sender and plaintext are handed over, as nothing uses
  // them afterwards.
  co_return delivery::inbound::deliver_data_to_app(engine, recipient, std::move(sender), std::move(*plaintext),
                                                   signed_timestamp);
}

// Packets must arrive here already decrypted. Sending one through handle_data_packet instead would
// try to decrypt plaintext, and sending an encrypted one here would deliver ciphertext as data.
platform::runtime::Task<bool> handle_authenticated_data_packet(const delivery::DeliveryHost& engine,
                                                               stream::cache::StreamCache& cache, DataPacket packet,
                                                               std::string recipient, std::string sender,
                                                               std::uint64_t signed_timestamp) {
  switch (packet.kind) {
    case DataPacket::Kind::Data:
      co_return delivery::inbound::deliver_data_to_app(engine, recipient, std::move(sender), std::move(packet.data),
                                                       signed_timestamp);
    case DataPacket::Kind::StreamChunk:
      co_return handlers_detail::push_stream_chunk(cache, recipient, sender, packet.data);
    case DataPacket::Kind::CallSignal:
      co_return co_await deliver_signal_to_app(engine, std::move(recipient), std::move(sender), packet.signal,
                                               signed_timestamp);
    case DataPacket::Kind::Media: break;
  }
  co_return false;
}

}  // namespace korvane_client_lib::packet
