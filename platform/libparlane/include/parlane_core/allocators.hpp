#pragma once
// The argument-buffer allocators the core exports, and their release once a call has taken a buffer over.

#include "parlane/wire_abi.h"

namespace velmora::platform::parlane {

void take_uint_8_list(wire_uint_8_list* buffer);
void take_int_32_list(wire_int_32_list* buffer);
void take_string_list(wire_StringList* buffer);

}  // namespace velmora::platform::parlane
