#pragma once
// The failure of reading a configuration document: which key, what is wrong, and where
// (the platform's TOML layer reports it).

#include "platform/toml_text/read_error.hpp"

namespace relay_lib::config {

using platform::toml_text::ReadError;
using platform::toml_text::ReadResult;
using platform::toml_text::TextPosition;
using platform::toml_text::to_string;

}  // namespace relay_lib::config
