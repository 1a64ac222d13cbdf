#pragma once
// UUIDs as their 16 raw bytes in standard (RFC 9562) byte order: the platform's.

#include "platform/uuid.hpp"

namespace relay_lib::device_registry {

using platform::uuid::is_nil;
using platform::uuid::Uuid;

}  // namespace relay_lib::device_registry
