#include "velmora/ui/bridge/core_error.hpp"

namespace velmora::ui::bridge {

CoreCallError symbol_missing(const char* symbol) {
  return CoreCallError{kSymbolNotFound, std::string("Failed to lookup symbol '") + symbol + "'", std::string(symbol)};
}

CoreCallError sync_abort(CoreCallError cause) {
  // The cause's code travels in the details, where the UI keeps where a failure arose.
  return CoreCallError{kExecuteSyncAbort, std::move(cause.message),
                       cause.details.is_null() ? WireValue(cause.code) : WireValue(cause.code + " " + cause.details.debug_string())};
}

}  // namespace velmora::ui::bridge
