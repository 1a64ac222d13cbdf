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
// Every string and union the schema declares is checked, deprecated ones included. A union
// whose type is unknown to this build (a newer writer) keeps the FlatBuffers behaviour: it is
// accepted and its value is not looked at; accessors return null for it. Nested FlatBuffers
// inside a [ubyte] field are opaque bytes here: decode them with their own verify_buffer call.
//
// A schema whose tables hold no strings and no unions (within a table limit of at most 2,048)
// leaves the walk nothing to refuse that the FlatBuffers verifier accepts, so the walk runs
// only after the verifier refused, to name the fault exactly as it would have first. Its
// deprecated fields are then left unread, as the generated code leaves them.
//
// verify_buffer hands back the root through the generated accessors, which need an aligned
// buffer, so a misaligned one is copied. A decoder on a hot path that reads the few fields it
// needs with unaligned loads itself calls verify_in_place, which checks an aligned buffer where
// it lies and a misaligned one in storage the thread keeps, so neither allocates per call.

#include <flatbuffers/flatbuffers.h>

#include <algorithm>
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
// Recursion goes one level per table, so the depth is capped whatever the caller asks.
inline constexpr std::uint32_t DEPTH_CEILING = 1024;
// The walk's allowance of work units for the smallest buffers (see the walk).
inline constexpr std::uint64_t WORK_FLOOR = 4096;

// The checks that do not depend on the C++ type: size, identifier, and the walk over the
// mini reflection tables (bounds, depth, tables, work, UTF-8, unions).
std::expected<void, VerifyError> check_outside(ByteView buffer, const VerifyLimits& limits,
                                               const FileIdentifier* identifier);
std::expected<void, VerifyError> walk(ByteView buffer, const VerifyLimits& limits,
                                      const ::flatbuffers::TypeTable* root_type);
// This thread's copy of buffer at BUFFER_ALIGNMENT, in storage that grows to the largest
// buffer copied and lives as long as the thread.
ByteView aligned_scratch_copy(ByteView buffer);
// Whether a table reachable from the root type holds a string or a union (or the schema is too
// large to tell).
bool holds_strings_or_unions(const ::flatbuffers::TypeTable* root_type);

// Whether the walk can refuse a buffer that the FlatBuffers verifier accepts, and so must run.
inline bool walk_required(bool strings_or_unions, const VerifyLimits& limits) {
  // Without strings and unions the walk checks bounds, depth, tables and work. The verifier
  // checks the first three as strictly, and a buffer it accepts costs the walk one unit per
  // table and one per offset in a vector of tables: at most twice the table limit.
  return strings_or_unions || std::uint64_t{limits.max_tables} * 2 > WORK_FLOOR;
}

inline ::flatbuffers::Verifier::Options verifier_options(const VerifyLimits& limits) {
  ::flatbuffers::Verifier::Options options;
  options.max_depth = std::min(limits.max_depth, DEPTH_CEILING);
  options.max_tables = limits.max_tables;
  options.check_alignment = true;
  return options;
}

// The walk and the FlatBuffers verifier over the bytes in place, after check_outside.
template <class Root>
std::expected<void, VerifyError> check_inside(ByteView bytes, const VerifyLimits& limits) {
  static const bool strings_or_unions = holds_strings_or_unions(Root::MiniReflectTypeTable());
  const bool walk_first = walk_required(strings_or_unions, limits);
  if (walk_first) {
    if (auto walked = walk(bytes, limits, Root::MiniReflectTypeTable()); !walked) return walked;
  }
  ::flatbuffers::Verifier verifier(bytes.data(), bytes.size(), verifier_options(limits));
  if (verifier.VerifyBuffer<Root>(nullptr)) return {};
  if (!walk_first) {
    if (auto walked = walk(bytes, limits, Root::MiniReflectTypeTable()); !walked) return walked;
  }
  return std::unexpected(VerifyError::Malformed);
}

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
  if (auto checked = check_inside<Root>(bytes, limits); !checked) return std::unexpected(checked.error());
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

// The checks of verify_buffer with no root handed back: the caller reads the fields itself
// with unaligned loads (memcpy), so the buffer may lie at any address. The FlatBuffers
// verifier reads with plain loads, which the language allows only at aligned addresses, so a
// buffer that does not start at BUFFER_ALIGNMENT is checked in this thread's aligned scratch
// copy (the same offsets, so the verdict is the same); its storage is kept for the thread's
// next misaligned buffer. The limits are constants and the checks one function, so that the
// limits fold into the verifier's checks and its counters stay in registers.
template <class Root, VerifyLimits LIMITS>
[[gnu::flatten]] std::expected<void, VerifyError> verify_in_place(ByteView buffer) {
  if (auto outside = flatbuffers_detail::check_outside(buffer, LIMITS, nullptr); !outside) return outside;
  if (reinterpret_cast<std::uintptr_t>(buffer.data()) % flatbuffers_detail::BUFFER_ALIGNMENT == 0) {
    return flatbuffers_detail::check_inside<Root>(buffer, LIMITS);
  }
  return flatbuffers_detail::check_inside<Root>(flatbuffers_detail::aligned_scratch_copy(buffer), LIMITS);
}

}  // namespace platform
