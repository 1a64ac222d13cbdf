#pragma once
// The one way a FlatBuffers record from outside (peer, file, request) is checked before any
// field is read. On top of the FlatBuffers verifier it
//   - refuses a buffer above the caller's byte cap before looking inside it,
//   - refuses a buffer whose file identifier differs from the one required,
//   - applies the depth and table limits,
//   - refuses any string that is not valid UTF-8,
//   - refuses a union whose type is NONE while a value is present, or whose value is
//     absent while a type is set (in single unions and in vectors of unions),
//   - bounds the work spent on buffers that point many times at the same tables,
// and answers with a typed error, never an abort or a read outside the buffer.
//
// The string and union checks walk the buffer with the schema's "mini reflection" tables,
// which flatc emits with --reflect-types (the project's schema compilation passes it), so a
// decoder needs nothing beyond one call:
//
//   auto record = platform::verify_buffer<schema::Directory>(
//       payload, {.max_bytes = DIRECTORY_LIMIT}, platform::FileIdentifier("KMHD"));
//   if (!record) return std::unexpected(DirectoryError::Malformed);
//   const schema::Directory& directory = **record;
//
// Every field the schema declares is checked, deprecated ones included. A union whose type
// is unknown to this build (a newer writer) keeps the FlatBuffers behaviour: it is accepted
// and its value is not looked at; accessors return null for it. Nested FlatBuffers inside a
// [ubyte] field are opaque bytes here: decode them with their own verify_buffer call.

#include <flatbuffers/flatbuffers.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <expected>
#include <memory>
#include <string_view>

#include "platform/bytes.hpp"

namespace platform {

struct VerifyLimits {
  std::size_t max_bytes = 0;                // required: buffers above it are refused unread
  std::uint32_t max_depth = 64;             // nesting of tables (at most 1024)
  std::uint32_t max_tables = 1'000'000;     // table visits in all
  // false lets a single union whose type comes without a value, or a value without a type,
  // pass, for decoders whose own checks must reach that fault in their order: typed
  // accessors then return null, and an untyped value is left unchecked and must not be read.
  bool pair_single_unions = true;
};

enum class VerifyError {
  TooLarge,
  WrongIdentifier,
  Malformed,
  TooDeep,
  TooManyTables,
  TooComplex,
  InvalidUtf8,
  UnionValueWithoutType,
  UnionTypeWithoutValue,
};

std::string_view to_string(VerifyError error);

// A 4-character file identifier, checked when the literal is compiled.
class FileIdentifier {
 public:
  consteval FileIdentifier(const char (&text)[5]) : bytes_{text[0], text[1], text[2], text[3]} {  // NOLINT
    if (text[4] != '\0') throw "a file identifier has exactly four characters";
  }
  std::string_view view() const { return {bytes_, 4}; }

 private:
  char bytes_[4];
};

template <class Root>
class Verified;

namespace flatbuffers_detail {
template <class Root>
std::expected<Verified<Root>, VerifyError> verify(ByteView buffer, const VerifyLimits& limits,
                                                  const FileIdentifier* identifier);
}  // namespace flatbuffers_detail

// A verified root table. The pointer stays valid while this object lives and, unless the
// input had to be copied for alignment, while the input buffer lives.
template <class Root>
class Verified {
 public:
  const Root* get() const { return root_; }
  const Root* operator->() const { return root_; }
  const Root& operator*() const { return *root_; }
  // The bytes that were verified: the input itself, or this object's aligned copy.
  ByteView bytes() const { return bytes_; }

 private:
  friend std::expected<Verified<Root>, VerifyError> flatbuffers_detail::verify<Root>(ByteView, const VerifyLimits&,
                                                                                    const FileIdentifier*);
  struct alignas(16) Block {
    std::uint8_t bytes[16];
  };
  std::unique_ptr<Block[]> copy_;
  ByteView bytes_;
  const Root* root_ = nullptr;
};

namespace flatbuffers_detail {

// Accessors read scalars in place, so the buffer must start at an address aligned for
// the widest of them (16 covers structs with force_align up to 16).
inline constexpr std::size_t BUFFER_ALIGNMENT = 16;

// The checks that do not depend on the C++ type: size, identifier, and the walk over the
// mini reflection tables (bounds, depth, tables, work, UTF-8, unions).
std::expected<void, VerifyError> check_outside(ByteView buffer, const VerifyLimits& limits,
                                               const FileIdentifier* identifier);
std::expected<void, VerifyError> walk(ByteView buffer, const VerifyLimits& limits,
                                      const ::flatbuffers::TypeTable* root_type);
::flatbuffers::Verifier::Options verifier_options(const VerifyLimits& limits);

template <class Root>
std::expected<Verified<Root>, VerifyError> verify(ByteView buffer, const VerifyLimits& limits,
                                                  const FileIdentifier* identifier) {
  if (auto outside = check_outside(buffer, limits, identifier); !outside) {
    return std::unexpected(outside.error());
  }
  Verified<Root> verified;
  verified.bytes_ = buffer;
  if (reinterpret_cast<std::uintptr_t>(buffer.data()) % BUFFER_ALIGNMENT != 0) {
    using Block = typename Verified<Root>::Block;
    verified.copy_ = std::make_unique_for_overwrite<Block[]>((buffer.size() + sizeof(Block) - 1) / sizeof(Block));
    std::memcpy(verified.copy_.get(), buffer.data(), buffer.size());
    verified.bytes_ = ByteView(reinterpret_cast<const std::uint8_t*>(verified.copy_.get()), buffer.size());
  }
  const ByteView bytes = verified.bytes_;
  if (auto walked = walk(bytes, limits, Root::MiniReflectTypeTable()); !walked) {
    return std::unexpected(walked.error());
  }
  ::flatbuffers::Verifier verifier(bytes.data(), bytes.size(), verifier_options(limits));
  if (!verifier.VerifyBuffer<Root>(nullptr)) return std::unexpected(VerifyError::Malformed);
  verified.root_ = ::flatbuffers::GetRoot<Root>(bytes.data());
  return verified;
}

}  // namespace flatbuffers_detail

// Verifies a buffer whose root table is Root, without a file identifier requirement.
template <class Root>
std::expected<Verified<Root>, VerifyError> verify_buffer(ByteView buffer, const VerifyLimits& limits) {
  return flatbuffers_detail::verify<Root>(buffer, limits, nullptr);
}

// Verifies a buffer whose root table is Root and whose file identifier must be identifier.
template <class Root>
std::expected<Verified<Root>, VerifyError> verify_buffer(ByteView buffer, const VerifyLimits& limits,
                                                         FileIdentifier identifier) {
  return flatbuffers_detail::verify<Root>(buffer, limits, &identifier);
}

}  // namespace platform
