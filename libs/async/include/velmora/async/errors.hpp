#pragma once
// Error values of the runtime. Each carries its enumeration and a fixed message; a failed send hands the item back.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

namespace velmora::async {

enum class SendErrc {
  closed,  // the receiving side is gone (or closed itself)
  full,    // try_send only: a bounded channel has no free slot
};

constexpr std::string_view message(SendErrc code) {
  switch (code) {
    case SendErrc::closed:
      return "channel closed";
    case SendErrc::full:
      return "channel full";
  }
  return "unknown send error";
}

// A send that did not happen; `item` is the value that was to be sent, returned to the caller.
template <class T>
struct SendError {
  SendErrc code;
  T item;
  std::string_view message() const { return async::message(code); }
};

enum class RecvErrc {
  closed,  // every sender is gone and nothing is left to receive
  empty,   // try_recv only: nothing is there right now
  lagged,  // broadcast only: `missed` items were overwritten before this receiver read them
};

constexpr std::string_view message(RecvErrc code) {
  switch (code) {
    case RecvErrc::closed:
      return "channel closed";
    case RecvErrc::empty:
      return "channel empty";
    case RecvErrc::lagged:
      return "receiver lagged behind";
  }
  return "unknown receive error";
}

struct RecvError {
  RecvErrc code;
  std::uint64_t missed = 0;  // only for RecvErrc::lagged
  std::string_view message() const { return async::message(code); }
  friend bool operator==(const RecvError&, const RecvError&) = default;
};

enum class TaskErrc {
  cancelled,  // the task was cancelled (its handle or set was destroyed, or cancel() was called)
  failed,     // the task ended with an exception; `message` has its what()
};

struct TaskError {
  TaskErrc code;
  std::string message;
};

// The awaited operation did not finish within its time limit and was cancelled.
struct TimedOut {
  std::string_view message() const { return "operation timed out"; }
};

}  // namespace velmora::async
