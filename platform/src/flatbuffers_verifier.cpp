#include "platform/flatbuffers_verifier.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <optional>
#include <vector>

#include "platform/utf8.hpp"

namespace platform {

std::string_view to_string(VerifyError error) {
  switch (error) {
    case VerifyError::TooLarge: return "record is larger than allowed";
    case VerifyError::WrongIdentifier: return "record has the wrong file identifier";
    case VerifyError::Malformed: return "record is not a valid FlatBuffers buffer";
    case VerifyError::TooDeep: return "record nests tables too deeply";
    case VerifyError::TooManyTables: return "record has too many tables";
    case VerifyError::TooComplex: return "record refers to the same data too often";
    case VerifyError::InvalidUtf8: return "record holds a string that is not valid UTF-8";
    case VerifyError::UnionValueWithoutType: return "record holds a union value without a type";
    case VerifyError::UnionTypeWithoutValue: return "record holds a union type without a value";
  }
  return "record is invalid";
}

namespace flatbuffers_detail {

namespace {

using ::flatbuffers::TypeTable;

// A buffer without shared subtrees costs less than one unit of work per byte (each table
// and each offset in a vector occupies at least four bytes); the allowance leaves room for
// legitimate sharing while keeping a buffer that points at one subtree over and over from
// costing quadratic time here and in the FlatBuffers verifier after us.
constexpr std::uint64_t WORK_PER_BYTE = 4;

class Walker {
 public:
  Walker(ByteView buffer, const VerifyLimits& limits)
      : buffer_(buffer),
        max_depth_(std::min(limits.max_depth, DEPTH_CEILING)),
        max_tables_(limits.max_tables),
        pair_single_unions_(limits.pair_single_unions),
        work_left_(std::max<std::uint64_t>(WORK_FLOOR, WORK_PER_BYTE * buffer.size())) {}

  std::expected<void, VerifyError> root(const TypeTable* type) {
    auto table_at = follow(0);
    if (!table_at) return fail(VerifyError::Malformed);
    return table(*table_at, type);
  }

 private:
  using Result = std::expected<void, VerifyError>;
  static Result fail(VerifyError error) { return std::unexpected(error); }

  template <class T>
  std::optional<T> read(std::size_t at) const {
    if (at > buffer_.size() || buffer_.size() - at < sizeof(T)) return std::nullopt;
    T value;
    std::memcpy(&value, buffer_.data() + at, sizeof(T));
    return ::flatbuffers::EndianScalar(value);
  }

  // The position an offset stored at `at` points to; FlatBuffers offsets only point forward.
  std::optional<std::size_t> follow(std::size_t at) const {
    auto offset = read<::flatbuffers::uoffset_t>(at);
    if (!offset || *offset == 0) return std::nullopt;
    const std::size_t target = at + *offset;
    if (target >= buffer_.size()) return std::nullopt;
    return target;
  }

  bool spend(std::uint64_t units) {
    if (units > work_left_) return false;
    work_left_ -= units;
    return true;
  }

  // A table's field i: where its value sits, or nothing when the field is absent.
  struct TableView {
    std::size_t position;
    std::size_t vtable;
    std::uint16_t vtable_size;
  };
  std::optional<std::size_t> field(const TableView& view, std::size_t index) const {
    const std::size_t slot = 4 + 2 * index;
    if (slot + 2 > view.vtable_size) return std::nullopt;
    auto offset = read<::flatbuffers::voffset_t>(view.vtable + slot);
    if (!offset || *offset == 0) return std::nullopt;
    return view.position + *offset;
  }

  Result table(std::size_t at, const TypeTable* type) {
    if (++depth_ > max_depth_) return fail(VerifyError::TooDeep);
    if (++tables_ > max_tables_) return fail(VerifyError::TooManyTables);
    if (!spend(1)) return fail(VerifyError::TooComplex);
    auto to_vtable = read<::flatbuffers::soffset_t>(at);
    if (!to_vtable) return fail(VerifyError::Malformed);
    const std::int64_t vtable = static_cast<std::int64_t>(at) - *to_vtable;
    if (vtable < 0) return fail(VerifyError::Malformed);
    auto vtable_size = read<::flatbuffers::voffset_t>(static_cast<std::size_t>(vtable));
    if (!vtable_size || static_cast<std::size_t>(vtable) + *vtable_size > buffer_.size()) {
      return fail(VerifyError::Malformed);
    }
    const TableView view{at, static_cast<std::size_t>(vtable), *vtable_size};

    for (std::size_t i = 0; i < type->num_elems; ++i) {
      const auto code = type->type_codes[i];
      const TypeTable* ref = code.sequence_ref >= 0 ? type->type_refs[code.sequence_ref]() : nullptr;
      const bool vector = code.is_repeating != 0;
      const auto at_field = field(view, i);
      Result checked;
      if (code.base_type == ::flatbuffers::ET_STRING) {
        if (!at_field) continue;
        checked = vector ? vector_of(*at_field, [&](std::size_t e) { return string_at_offset(e); })
                         : string_at_offset(*at_field);
      } else if (code.base_type == ::flatbuffers::ET_SEQUENCE && ref != nullptr && ref->st == ::flatbuffers::ST_TABLE) {
        if (!at_field) continue;
        auto element = [&](std::size_t e) -> Result {
          auto target = follow(e);
          if (!target) return fail(VerifyError::Malformed);
          return table(*target, ref);
        };
        checked = vector ? vector_of(*at_field, element) : element(*at_field);
      } else if (code.base_type == ::flatbuffers::ET_SEQUENCE && ref != nullptr && ref->st == ::flatbuffers::ST_UNION) {
        // flatc always places the type field right before its union field.
        if (i == 0) return fail(VerifyError::Malformed);
        const auto at_type = field(view, i - 1);
        checked = vector ? union_vector(at_type, at_field, ref) : single_union(at_type, at_field, ref);
      } else {
        continue;  // scalars, enums, structs and union type fields hold no strings or offsets
      }
      if (!checked) return checked;
    }
    --depth_;
    return {};
  }

  // Calls check(position of element) for each element of the vector the offset at `at`
  // points to; elements are 4-byte offsets.
  template <class Check>
  Result vector_of(std::size_t at, Check&& check) {
    auto start = follow(at);
    if (!start) return fail(VerifyError::Malformed);
    auto count = read<::flatbuffers::uoffset_t>(*start);
    if (!count || (buffer_.size() - *start - 4) / 4 < *count) return fail(VerifyError::Malformed);
    if (!spend(*count)) return fail(VerifyError::TooComplex);
    for (std::size_t k = 0; k < *count; ++k) {
      if (auto checked = check(*start + 4 + 4 * k); !checked) return checked;
    }
    return {};
  }

  Result string_at_offset(std::size_t at) {
    auto start = follow(at);
    if (!start) return fail(VerifyError::Malformed);
    return string(*start);
  }

  Result string(std::size_t at) {
    // Strings are 4-aligned in a valid buffer, which lets one bit per 4-byte slot remember
    // which ones were checked: a string referenced many times is scanned once.
    if (at % 4 != 0) return fail(VerifyError::Malformed);
    auto length = read<::flatbuffers::uoffset_t>(at);
    if (!length || buffer_.size() - at - 4 <= *length) return fail(VerifyError::Malformed);  // + terminator
    const std::size_t slot = at / 4;
    std::uint64_t& word = checked_strings()[slot / 64];
    const std::uint64_t bit = std::uint64_t{1} << (slot % 64);
    if ((word & bit) != 0) return {};
    if (!is_valid_utf8(buffer_.subspan(at + 4, *length))) return fail(VerifyError::InvalidUtf8);
    word |= bit;
    return {};
  }

  // The bitmap, cleared on first use. Records of up to 8 MiB share one per thread, so that
  // verifying them on a receive path does not allocate once the thread is warm.
  std::vector<std::uint64_t>& checked_strings() {
    if (checked_strings_ == nullptr) {
      constexpr std::size_t REUSED_WORDS = 8192;
      thread_local std::vector<std::uint64_t> reused;
      const std::size_t words = buffer_.size() / 4 / 64 + 1;
      checked_strings_ = words <= REUSED_WORDS ? &reused : &own_checked_strings_;
      checked_strings_->assign(words, 0);
    }
    return *checked_strings_;
  }

  // The member a union type selects, or nothing for NONE or a type this build does not know.
  static std::optional<std::size_t> member_index(std::uint8_t tag, const TypeTable* type) {
    if (tag == 0) return std::nullopt;
    if (type->values == nullptr) {
      if (tag >= type->num_elems) return std::nullopt;
      return tag;
    }
    for (std::size_t k = 0; k < type->num_elems; ++k) {
      if (type->values[k] == tag) return k;
    }
    return std::nullopt;
  }

  // The union value whose offset sits at `at`, of the member the tag selects.
  Result union_value(std::uint8_t tag, std::size_t at, const TypeTable* type) {
    auto target = follow(at);
    if (!target) return fail(VerifyError::Malformed);
    auto member = member_index(tag, type);
    if (!member) return {};  // from a newer schema: left unread, as FlatBuffers does
    const auto code = type->type_codes[*member];
    if (code.base_type == ::flatbuffers::ET_STRING) return string(*target);
    if (code.base_type == ::flatbuffers::ET_SEQUENCE && code.sequence_ref >= 0) {
      const TypeTable* ref = type->type_refs[code.sequence_ref]();
      if (ref->st == ::flatbuffers::ST_TABLE) return table(*target, ref);
    }
    return {};  // structs hold no strings or offsets
  }

  Result single_union(std::optional<std::size_t> at_type, std::optional<std::size_t> at_value,
                      const TypeTable* type) {
    std::uint8_t tag = 0;
    if (at_type) {
      auto read_tag = read<std::uint8_t>(*at_type);
      if (!read_tag) return fail(VerifyError::Malformed);
      tag = *read_tag;
    }
    if (tag == 0) return at_value && pair_single_unions_ ? fail(VerifyError::UnionValueWithoutType) : Result{};
    if (!at_value) return pair_single_unions_ ? fail(VerifyError::UnionTypeWithoutValue) : Result{};
    return union_value(tag, *at_value, type);
  }

  Result union_vector(std::optional<std::size_t> at_types, std::optional<std::size_t> at_values,
                      const TypeTable* type) {
    if (!at_types && !at_values) return {};
    if (!at_types) return fail(VerifyError::UnionValueWithoutType);
    if (!at_values) return fail(VerifyError::UnionTypeWithoutValue);
    auto types = follow(*at_types);
    auto values = follow(*at_values);
    if (!types || !values) return fail(VerifyError::Malformed);
    auto type_count = read<::flatbuffers::uoffset_t>(*types);
    auto value_count = read<::flatbuffers::uoffset_t>(*values);
    if (!type_count || !value_count || *type_count != *value_count) return fail(VerifyError::Malformed);
    if (buffer_.size() - *types - 4 < *type_count || (buffer_.size() - *values - 4) / 4 < *value_count) {
      return fail(VerifyError::Malformed);
    }
    if (!spend(*value_count)) return fail(VerifyError::TooComplex);
    for (std::size_t k = 0; k < *value_count; ++k) {
      const std::uint8_t tag = buffer_[*types + 4 + k];
      const std::size_t at = *values + 4 + 4 * k;
      const bool present = read<::flatbuffers::uoffset_t>(at).value_or(0) != 0;
      if (tag == 0) {
        if (present) return fail(VerifyError::UnionValueWithoutType);
        continue;
      }
      if (!present) return fail(VerifyError::UnionTypeWithoutValue);
      if (auto checked = union_value(tag, at, type); !checked) return checked;
    }
    return {};
  }

  ByteView buffer_;
  std::uint32_t max_depth_;
  std::uint64_t max_tables_;
  bool pair_single_unions_;
  std::uint64_t work_left_;
  std::uint32_t depth_ = 0;
  std::uint64_t tables_ = 0;
  std::vector<std::uint64_t>* checked_strings_ = nullptr;  // one bit per 4-byte slot, made on first use
  std::vector<std::uint64_t> own_checked_strings_;
};

}  // namespace

std::expected<void, VerifyError> check_outside(ByteView buffer, const VerifyLimits& limits,
                                               const FileIdentifier* identifier) {
  if (buffer.size() > limits.max_bytes || buffer.size() >= FLATBUFFERS_MAX_BUFFER_SIZE) {
    return std::unexpected(VerifyError::TooLarge);
  }
  if (identifier != nullptr) {
    // The identifier sits right after the root offset.
    constexpr std::size_t AT = sizeof(::flatbuffers::uoffset_t);
    if (buffer.size() < AT + ::flatbuffers::kFileIdentifierLength ||
        as_text(buffer.subspan(AT, ::flatbuffers::kFileIdentifierLength)) != identifier->view()) {
      return std::unexpected(VerifyError::WrongIdentifier);
    }
  }
  return {};
}

ByteView aligned_scratch_copy(ByteView buffer) {
  struct alignas(BUFFER_ALIGNMENT) Block {
    std::uint8_t bytes[BUFFER_ALIGNMENT];
  };
  thread_local std::unique_ptr<Block[]> scratch;
  thread_local std::size_t blocks = 0;
  const std::size_t needed = (buffer.size() + BUFFER_ALIGNMENT - 1) / BUFFER_ALIGNMENT;
  if (needed > blocks) {
    scratch = std::make_unique_for_overwrite<Block[]>(needed);
    blocks = needed;
  }
  auto* copy = reinterpret_cast<std::uint8_t*>(scratch.get());
  if (!buffer.empty()) std::memcpy(copy, buffer.data(), buffer.size());
  return ByteView(copy, buffer.size());
}

std::expected<void, VerifyError> walk(ByteView buffer, const VerifyLimits& limits,
                                      const ::flatbuffers::TypeTable* root_type) {
  return Walker(buffer, limits).root(root_type);
}

bool holds_strings_or_unions(const ::flatbuffers::TypeTable* root_type) {
  // Breadth first over the table types; schemas are small, so a short list of the types seen
  // does, and a larger schema counts as holding them.
  constexpr std::size_t TYPES_FOLLOWED = 64;
  std::array<const TypeTable*, TYPES_FOLLOWED> seen{root_type};
  std::size_t count = 1;
  for (std::size_t next = 0; next < count; ++next) {
    const TypeTable* type = seen[next];
    for (std::size_t i = 0; i < type->num_elems; ++i) {
      const auto code = type->type_codes[i];
      if (code.base_type == ::flatbuffers::ET_STRING || code.base_type == ::flatbuffers::ET_UTYPE) return true;
      if (code.base_type != ::flatbuffers::ET_SEQUENCE || code.sequence_ref < 0) continue;
      const TypeTable* ref = type->type_refs[code.sequence_ref]();
      if (ref->st == ::flatbuffers::ST_UNION) return true;
      if (ref->st != ::flatbuffers::ST_TABLE) continue;  // structs hold no offsets
      if (std::find(seen.begin(), seen.begin() + count, ref) != seen.begin() + count) continue;
      if (count == seen.size()) return true;
      seen[count++] = ref;
    }
  }
  return false;
}

}  // namespace flatbuffers_detail
}  // namespace platform
