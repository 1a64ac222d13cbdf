#pragma once
// The configuration readers' TOML layer: the platform's reader over toml++, whose failures
// carry our own fixed wording, the failing key's path and its place in the text.

#include "platform/toml_text/reader.hpp"
#include "relay_lib/config/read_error.hpp"

namespace relay_lib::config {

using platform::toml_text::checked;
using platform::toml_text::child_path;
using platform::toml_text::element_path;
using platform::toml_text::error_at;
using platform::toml_text::FieldReader;
using platform::toml_text::invalid_type;
using platform::toml_text::MAX_DOCUMENT_BYTES;
using platform::toml_text::MAX_NESTING_DEPTH;
using platform::toml_text::parse_document;
using platform::toml_text::position_of;
using platform::toml_text::read_bool;
using platform::toml_text::read_f64;
using platform::toml_text::read_table_array;
using platform::toml_text::read_text;
using platform::toml_text::read_text_list;
using platform::toml_text::read_u16;
using platform::toml_text::read_u32;
using platform::toml_text::read_u64;
using platform::toml_text::read_u8;

}  // namespace relay_lib::config
