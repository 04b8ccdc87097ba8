#pragma once
// One prepared core call: the native call, the decoder of its result kind, and its constant description.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "velmora/platform/parlane/wire_abi.h"
#include "velmora/ui/bridge/decoders.hpp"

namespace velmora::ui::bridge {

// Shared by every call of one core function.
struct CoreTaskMeta {
  std::string debugName;              // the core function's name without "wire_"
  std::vector<std::string> argNames;  // in the core's order
  friend bool operator==(const CoreTaskMeta&, const CoreTaskMeta&) = default;
};

// Asynchronous and stream calls: the native call is given the reply port's number.
template <class T>
struct CoreTask {
  const CoreTaskMeta& meta;
  std::function<void(int64_t port)> native_call;
  Decoder<T> decoder;
};

// Synchronous calls: the native call returns the core's WireSyncReturn.
template <class T>
struct CoreSyncTask {
  const CoreTaskMeta& meta;
  std::function<WireSyncReturn()> native_call;
  Decoder<T> decoder;
};

}  // namespace velmora::ui::bridge
