// Mailbox delivery attempts from a relay: the decoder never crashes, and an accepted
// attempt's identifier round-trips through a receipt.
#include <cstdint>
#include <cstdlib>

#include "relay_lib/mailbox/delivery.hpp"
#include "relay_lib/schema/mailbox_generated.h"

using namespace relay_lib::mailbox;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto decoded = decode_delivery_attempt(platform::ByteView(data, size));
  if (!decoded) {
    if (to_string(decoded.error()).empty()) std::abort();
    return 0;
  }
  auto receipt = encode_delivery_receipt(decoded->message_id);
  const auto* root = flatbuffers::GetRoot<korvanemesh::mailbox::DeliveryReceipt>(receipt.data());
  if (root->message_id() == nullptr || !std::ranges::equal(*root->message_id(), decoded->message_id.bytes())) {
    std::abort();
  }
  return 0;
}
