#pragma once
// The failure a bridge call raises, and the result types of the three call modes.

#include <optional>
#include <string>

#include "velmora/base/result.hpp"
#include "velmora/ui/bridge/wire_value.hpp"

namespace velmora::ui::bridge {

// Codes of failures the UI itself produces (the core's own failures carry the core's code).
inline constexpr const char* kExecuteSync = "EXECUTE_SYNC";              // a synchronous function reported failure
inline constexpr const char* kExecuteSyncAbort = "EXECUTE_SYNC_ABORT";   // a synchronous call failed in the UI
inline constexpr const char* kSymbolNotFound = "SYMBOL_NOT_FOUND";       // the process lacks the core function
inline constexpr const char* kInvalidArgument = "INVALID_ARGUMENT";      // an argument could not be encoded
inline constexpr const char* kDecodeFailed = "DECODE_FAILED";            // a payload of the wrong kind
inline constexpr const char* kUnsupportedMessage = "UNSUPPORTED_MESSAGE";  // a reply with an unknown action
inline constexpr const char* kEndOfStream = "END_OF_STREAM";             // an end message answered a one-shot call
inline constexpr const char* kAlreadyBound = "ALREADY_BOUND";            // a second binding in one window

struct CoreCallError {
  std::string code;
  std::string message;
  WireValue details;  // the core's details, or where in the UI the failure arose

  friend bool operator==(const CoreCallError&, const CoreCallError&) = default;
};

template <class T>
using CoreResult = velmora::Result<T, CoreCallError>;

CoreCallError symbol_missing(const char* symbol);
// The failure of a synchronous call that failed in the UI before or after the core's return.
CoreCallError sync_abort(CoreCallError cause);

}  // namespace velmora::ui::bridge
