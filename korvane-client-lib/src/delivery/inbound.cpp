/*
 * Each incoming chat passes a fixed sequence: key lookup, decryption, payload decoding, token
 * rules, record parsing, the duplicate ledger and last the application. Every early exit is
 * therefore also a decision on redelivery, made by the boolean it returns. An admitted message
 * holds a ledger reservation while the application is asked; completing it makes the message
 * known, and dropping it on another exit lets a later copy in. Acknowledgement follows that
 * completion, or comes at once for a known duplicate.
 */
#include "delivery/inbound.hpp"

#include "delivery/message_payload.hpp"
#include "delivery/preview.hpp"
#include "korvane_client_lib/delivery/acknowledgement.hpp"
#include "relay_lib/crypto/asym_crypt.hpp"

namespace korvane_client_lib::delivery::inbound {

namespace inbound_detail {

namespace runtime = platform::runtime;

std::string text(std::string_view value) { return std::string(preview(value)); }

// " {message id} from {sender}", as every delivery line names them.
std::string message_from(std::string_view message_id, std::string_view sender) {
  return text(message_id) + " from " + text(sender);
}

}  // namespace inbound_detail

std::shared_ptr<const relay_lib::crypto::SigningKey> resolve_decrypt_key(const DeliveryHost& host,
                                                                         std::string_view recipient) {
  // Decryption needs the key of one particular identity, so an empty recipient, which stands for
  // every identity when listeners are addressed, can have none.
  if (recipient.empty()) return nullptr;
  return host.signing_key(recipient);
}

platform::runtime::Task<bool> deliver_message_to_app(const DeliveryHost& host, events::InboundChat chat) {
  // Copied first because the call below also moves chat: argument evaluation order is unspecified,
  // so chat.recipient passed directly could be read after the move.
  const std::string recipient = chat.recipient;
  return host.notifier().ask_listeners(recipient, std::move(chat));
}

bool deliver_data_to_app(const DeliveryHost& host, std::string_view recipient, std::string sender,
                         std::vector<std::uint8_t> payload, std::uint64_t signed_timestamp) {
  events::InboundData data{std::move(sender), std::move(payload), signed_timestamp};
  if (host.notifier().dispatch_to_listeners(recipient, events::notification::data(std::move(data)))) return true;
  host.notifier().notify_peer_log("RX: data callback dropped for target " + inbound_detail::text(recipient));
  return false;
}

// The host pointer and the strings are taken by value so that the coroutine frame owns them;
// references into the caller could dangle once the wait for the application suspends.
platform::runtime::Task<bool> handle_chat_message(std::shared_ptr<DeliveryHost> host, std::string sender,
                                                  std::string recipient, std::vector<std::uint8_t> ciphertext,
                                                  std::uint64_t signed_timestamp, bool dedup_every_message) {
  using inbound_detail::text;
  const events::Notifier& notifier = host->notifier();
  if (host->live_only()) {
    // Never accepted by this profile: dealt with for good, so a stored copy is receipted
    // instead of coming again for ever.
    notifier.notify_peer_log("CHAT DROP: live-only engine does not accept chat from=" + text(sender));
    co_return true;
  }
  const auto key = resolve_decrypt_key(*host, recipient);
  // Nothing can be judged about the message without the key, so it stays open for another copy,
  // for example after the identity has been registered.
  if (!key) {
    notifier.notify_peer_log("CHAT DROP: no decrypt key for target=" + text(recipient) + " from=" + text(sender));
    co_return false;
  }
  auto plaintext = relay_lib::crypto::AsymCrypt::decrypt_e2e(*key, ciphertext);
  if (!plaintext) {
    notifier.notify_peer_log("CHAT DROP: E2E decrypt failed for target=" + text(recipient) +
                             " from=" + text(sender) + " len=" + std::to_string(ciphertext.size()) + ": " +
                             relay_lib::crypto::to_string(plaintext.error()));
    co_return true;
  }
  auto payload = decode_message_payload(*plaintext);
  if (!payload) {
    notifier.notify_peer_log("CHAT DROP: MessagePayload parse failed from=" + text(sender) + ": " + payload.error());
    co_return true;
  }
  // An absent token and one that does not parse as a UUID both become nullopt here; the checks
  // below go back to payload->ack where the difference matters.
  const std::optional<platform::uuid::Uuid> token =
      payload->ack ? platform::uuid::parse(*payload->ack) : std::nullopt;
  if (!payload->msg) {
    if (token) {
      settle_acknowledgement(*host, *token, sender, recipient);
    } else {
      notifier.notify_peer_log("ACK DROP: receipt token is missing or invalid");
    }
    co_return true;
  }
  // Past this check a set rack implies a set token. The acknowledge lambda dereferences the token
  // without testing it, so it may be called only when rack is set.
  if (payload->rack && !token) {
    notifier.notify_peer_log("CHAT DROP: acknowledgement token is missing or invalid");
    co_return false;
  }
  // Tests the raw text and not the parsed token, so even an unparsable token is refused when no
  // acknowledgement was requested.
  if (!payload->rack && payload->ack) {
    notifier.notify_peer_log("CHAT DROP: unrequested acknowledgement token");
    co_return false;
  }
  auto record = chat::ChatMessage::from_fb_bytes(*payload->msg);
  if (!record) {
    notifier.notify_peer_log("CHAT DROP: malformed chat message from=" + text(sender) + ": " + chat::to_string(record.error()));
    co_return true;
  }
  const std::string line_subject = inbound_detail::message_from(record->id, sender);
  const auto acknowledge = [&] {
    spawn_acknowledgement(host, Acknowledgement{sender, record->id, recipient, *token});
  };

  // Stays empty for a message that neither asks for an acknowledgement nor falls under
  // dedup_every_message; the ledger does not remember such a chat, and each copy reaches the
  // application.
  std::optional<DeliveryReservation> reservation;
  if (payload->rack || dedup_every_message) {
    AdmitOutcome admitted = host->seen_messages().admit(sender, platform::as_bytes(record->id), record->body);
    switch (admitted.kind) {
      case AdmitKind::Admitted:
        reservation.emplace(std::move(*admitted.reservation));
        break;
      case AdmitKind::Duplicate:
        notifier.notify_peer_log("RX DEDUP: already seen msg " + line_subject);
        // Acknowledged again because the earlier acknowledgement may not have reached the sender,
        // who would otherwise keep sending copies.
        if (payload->rack) acknowledge();
        co_return true;
      case AdmitKind::Conflict:
        notifier.notify_peer_log("CHAT DROP: message ID " + text(record->id) + " reused with different content by " +
                            text(sender));
        co_return false;
      // The application can still refuse the copy being delivered, so acknowledging this one could
      // confirm a message that is never kept.
      case AdmitKind::InFlight:
        notifier.notify_peer_log("RX DEDUP: msg " + line_subject + " is still being delivered; not acknowledged");
        co_return false;
      case AdmitKind::Saturated:
        notifier.notify_peer_log("RX HOLD: dedup ledger saturated; msg " + line_subject + " left for redelivery");
        co_return false;
    }
  }
  events::InboundChat chat{record->body, record->id, sender, recipient, signed_timestamp};
  const bool kept = co_await deliver_message_to_app(*host, std::move(chat));
  if (!kept) {
    // Released with the reservation: the next copy is admitted again.
    notifier.notify_peer_log("RX HOLD: application did not persist msg " + line_subject + "; awaiting redelivery");
    co_return false;
  }
  // Completed before the acknowledgement is spawned, so a copy arriving from then on is answered
  // as a duplicate and not as in flight.
  if (reservation) std::move(*reservation).complete();
  if (payload->rack) {
    notifier.notify_peer_log("RX: ACK requested for msg " + line_subject);
    acknowledge();
  }
  co_return true;
}

}  // namespace korvane_client_lib::delivery::inbound
