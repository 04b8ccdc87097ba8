#pragma once
// Where every generated export hands its call: the call log, scripted replies, the handler, or the error that names
// a function this stand-in does not provide.

#include <cstdint>

#include "parlane/wire_abi.h"
#include "parlane_core/call_args.hpp"

namespace velmora::platform::parlane {

// Asynchronous functions and streams answer on their port; a call of a function that saves to the configuration
// files, and every asynchronous call after it until those saves are done, is answered on the core's ordered lane.
void dispatch_async(CallArgs args, int64_t port);
void dispatch_stream(CallArgs args, int64_t port);
// Synchronous functions answer on the calling thread, after the saves of the calls before them.
WireSyncReturn dispatch_sync(CallArgs args);

// Waits until the saves of the asynchronous calls made so far are done (at once when none is pending), so that
// what reads the core's state next finds them. Never with state_mutex held.
void wait_for_saves();

// The text of the error every function without a handler answers.
std::string not_provided_message(std::string_view fn);

}  // namespace velmora::platform::parlane
