#pragma once
// How this library's record decoders verify a FlatBuffers buffer: through the platform's
// verifier (size cap first, then depth, table, UTF-8 and union checks), keeping the views
// they hand out valid. The platform verifier reads records that are not 16-byte aligned
// from an aligned copy; the decoded views then point into that copy, which `storage`
// keeps alive and which every copy of a view shares. Aligned input is read in place and
// `storage` stays empty. Beside it, the two small readers the decoders share: byte-list
// fields as views, and the file-identifier peek that routes a buffer before verifying it.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <flatbuffers/flatbuffers.h>

#include "platform/bytes.hpp"
#include "platform/flatbuffers_verifier.hpp"

namespace relay_lib::util {

// The limits every reader uses unless its record says otherwise.
inline constexpr std::size_t DEFAULT_MAX_BYTES = std::size_t{1} << 31;

template <class Root>
struct VerifiedRecord {
  const Root* root = nullptr;
  platform::ByteView bytes;               // the bytes the views point into
  std::shared_ptr<const void> storage;  // the aligned copy, when one was needed
};

template <class Root>
std::expected<VerifiedRecord<Root>, platform::VerifyError> verify_record(
    platform::ByteView bytes, const platform::VerifyLimits& limits,
    std::optional<platform::FileIdentifier> identifier = std::nullopt) {
  auto verified = identifier ? platform::verify_buffer<Root>(bytes, limits, *identifier)
                             : platform::verify_buffer<Root>(bytes, limits);
  if (!verified) return std::unexpected(verified.error());
  VerifiedRecord<Root> record{verified->get(), verified->bytes(), nullptr};
  if (record.bytes.data() != bytes.data()) {
    // Moving the verifier's result keeps its copy (and so root and bytes) where it is.
    record.storage = std::make_shared<platform::Verified<Root>>(std::move(*verified));
  }
  return record;
}

// A byte-list field as a view into its buffer; an absent field reads as no bytes.
inline platform::ByteView byte_view(const flatbuffers::Vector<std::uint8_t>* field) {
  if (field == nullptr) return {};
  return {field->data(), field->size()};
}

// True when the buffer is long enough to carry a file identifier and carries this one
// (bytes 4 to 7); nothing else is looked at.
inline bool has_file_identifier(platform::ByteView bytes, std::string_view identifier) {
  return bytes.size() >= 8 && platform::as_text(bytes.subspan(4, 4)) == identifier;
}

}  // namespace relay_lib::util
