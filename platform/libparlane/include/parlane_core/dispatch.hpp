#pragma once
// Where every generated export hands its call: the call log, scripted replies, the handler, or the error that names
// a function this stand-in does not provide.

#include <cstdint>

#include "parlane/wire_abi.h"
#include "parlane_core/call_args.hpp"

namespace velmora::platform::parlane {

void dispatch_async(CallArgs args, int64_t port);
void dispatch_stream(CallArgs args, int64_t port);
WireSyncReturn dispatch_sync(CallArgs args);

// The text of the error every function without a handler answers.
std::string not_provided_message(std::string_view fn);

}  // namespace velmora::platform::parlane
