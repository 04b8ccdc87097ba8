#pragma once
// Runs prepared core calls in their three modes: asynchronous (one reply on a one-shot port), synchronous (a
// WireSyncReturn decoded and freed at once) and stream.

#include <string>
#include <type_traits>
#include <utility>

#include "velmora/ui/bridge/core_error.hpp"
#include "velmora/ui/bridge/core_stream.hpp"
#include "velmora/ui/bridge/core_task.hpp"
#include "velmora/ui/bridge/parlane_wire.hpp"
#include "velmora/ui/bridge/reply_message.hpp"
#include "velmora/ui/bridge/window_binding.hpp"
#include "velmora/ui/runtime/completer.hpp"
#include "velmora/ui/runtime/task.hpp"

namespace velmora::ui::bridge {

// The pending result of an asynchronous core function; it completes on the window's UI thread. There is no
// time-out: a reply that never comes leaves it pending until it is destroyed, which closes its port.
template <class T>
using CoreFuture = runtime::Task<CoreResult<T>>;

// Turns a success payload into the result, or the decoder's complaint into a failure.
template <class T>
CoreResult<T> decode_payload(const WireValue& payload, Decoder<T> decoder, const std::string& fn) {
  auto decoded = decoder(payload);
  if (!decoded) return velmora::err(CoreCallError{kDecodeFailed, std::move(decoded).error(), fn});
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return std::move(decoded).value();
  }
}

// Reads a WireSyncReturn: it must be an array [payload, success]. A failure the core reports is EXECUTE_SYNC with
// its message; anything else that goes wrong is EXECUTE_SYNC_ABORT.
template <class T>
CoreResult<T> decode_sync_return(WireSyncReturn raw, Decoder<T> decoder, const std::string& fn) {
  auto value = to_wire_value(raw);
  if (!value) return velmora::err(CoreCallError{kExecuteSyncAbort, std::move(value).error(), fn});
  const WireValue::List* pair = value->as_list();
  if (pair == nullptr || pair->size() != 2 || (*pair)[1].as_bool() == nullptr) {
    return velmora::err(CoreCallError{kExecuteSyncAbort,
                                      "expected [payload, success] but got " + value->debug_string(), fn});
  }
  if (!*(*pair)[1].as_bool()) {
    const std::string* message = (*pair)[0].as_string();
    return velmora::err(CoreCallError{kExecuteSync, message ? *message : (*pair)[0].debug_string(), fn});
  }
  auto decoded = decode_payload<T>((*pair)[0], decoder, fn);
  if (!decoded) return velmora::err(sync_abort(std::move(decoded).error()));
  return decoded;
}

class CoreExecutor {
 public:
  CoreExecutor(WindowBinding& window, ParlaneWire& wire) : window_(window), wire_(wire) {}

  WindowBinding& window() { return window_; }

  template <class T>
  CoreFuture<T> execute_async(CoreTask<T> task) {
    runtime::Completer<WireValue> reply(window_.scheduler());
    PortHandle port = window_.open_port(true, [reply](WireValue message) { reply.complete(std::move(message)); });
    task.native_call(port.id());
    return await_reply<T>(std::move(port), reply.task(), task.decoder, task.meta.debugName);
  }

  template <class T>
  CoreResult<T> execute_sync(CoreSyncTask<T> task) {
    // Bound before the call: a result that cannot be freed must not be asked for.
    auto free_fn = wire_.bind_free_WireSyncReturn();
    if (!free_fn) return velmora::err(sync_abort(std::move(free_fn).error()));
    WireSyncReturn raw = task.native_call();
    if (raw == nullptr) {
      return velmora::err(CoreCallError{kExecuteSyncAbort, "the core returned no result", task.meta.debugName});
    }
    CoreResult<T> result = decode_sync_return<T>(raw, task.decoder, task.meta.debugName);
    (*free_fn)(raw);  // exactly once, whatever the decoding found
    return result;
  }

  template <class T>
  CoreStream<T> execute_stream(CoreTask<T> task) {
    return CoreStream<T>(window_, std::move(task));
  }

  template <class T>
  CoreFuture<T> failed_future(CoreCallError error) {
    return ready<T>(std::move(error));
  }

  template <class T>
  CoreStream<T> failed_stream(CoreCallError error) {
    return CoreStream<T>::failed(window_, std::move(error));
  }

 private:
  template <class T>
  static CoreFuture<T> ready(CoreCallError error) {
    co_return velmora::err(std::move(error));
  }

  template <class T>
  static CoreFuture<T> await_reply(PortHandle port, runtime::Task<WireValue> reply, Decoder<T> decoder,
                                   std::string fn) {
    WireValue message = co_await std::move(reply);
    port.close();
    ReplyMessage read = read_reply_message(message);
    switch (read.action) {
      case ReplyMessage::Action::kSuccess:
        co_return decode_payload<T>(read.payload, decoder, fn);
      case ReplyMessage::Action::kEnd:
        co_return velmora::err(CoreCallError{kEndOfStream, "end of stream", fn});
      case ReplyMessage::Action::kFailure:
      case ReplyMessage::Action::kUnsupported:
        break;
    }
    co_return velmora::err(std::move(read.error));
  }

  WindowBinding& window_;
  ParlaneWire& wire_;
};

}  // namespace velmora::ui::bridge
