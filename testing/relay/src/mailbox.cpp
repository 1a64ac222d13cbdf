// The relay's mailbox hand-over: a stored message goes to its recipient on a bidirectional
// stream of its own, wrapped in a delivery the relay signs (command 34), and the recipient's
// answer on that stream is kept for the test to read.

#include <flatbuffers/flatbuffers.h>

#include "relay_lib/commands.hpp"
#include "relay_lib/schema/mailbox_generated.h"
#include "test_relay/relay_core.hpp"
#include "test_relay/relay_messages.hpp"

namespace test_relay {

std::expected<Actions, RelayCoreError> RelayCore::deliver_stored(std::string_view recipient,
                                                                 const std::array<std::uint8_t, 32>& message_id,
                                                                 platform::ByteView stored_envelope) {
  auto where = attachments_.find(recipient);
  if (where == attachments_.end()) return std::unexpected(RelayCoreError::UnknownIdentity);
  flatbuffers::FlatBufferBuilder builder(stored_envelope.size() + 128);
  const auto id = builder.CreateVector(message_id.data(), message_id.size());
  const auto payload = builder.CreateVector(stored_envelope.data(), stored_envelope.size());
  builder.Finish(korvanemesh::mailbox::CreateDeliveryAttempt(builder, id, payload));
  Bytes attempt(builder.GetBufferPointer(), builder.GetBufferPointer() + builder.GetSize());
  const RelaySigner signer{config_.identity, identity_text_, config_.relay_difficulty, clock_};
  auto bytes = sign_relay_message(signer, std::move(attempt), relay_lib::commands::STORED_MESSAGE, recipient);
  if (!bytes) return std::unexpected(RelayCoreError::Signing);
  return Actions{DeliverStored{where->second, std::move(*bytes)}};
}

void RelayCore::stored_answer_received(ConnectionId connection, Bytes answer) {
  stored_answers_.push_back(StoredAnswer{connection, std::move(answer)});
}

}  // namespace test_relay
