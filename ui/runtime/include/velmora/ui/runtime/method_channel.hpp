#pragma once
// Method channels between a window's UI code and the app host, over the window's own messenger.
//
// A call carries a method name and one argument value and gets exactly one reply (success value, error, or not
// implemented). Each window has one `Messenger` with two ends, the UI end and the host end; a channel is a name on
// it, with a handler on each end for the calls that the other end sends. Delivery is always queued: the handler
// runs on a later turn of the window's scheduler, never inside the sender's call, and so does the reply callback.
// A call to a channel that has no handler on the receiving end is answered "not implemented".

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "velmora/ui/runtime/scheduler.hpp"
#include "velmora/ui/runtime/task.hpp"
#include "velmora/ui/runtime/value.hpp"

namespace velmora::ui::runtime {

struct MethodCall {
  std::string method;
  Value arguments;
};

// Sends the one reply of a call. Move-only; it can be handed to another thread or queue and answered from there
// (the reply is still delivered on the sender's UI thread). The first reply wins; later ones are dropped and
// reported as false. A sink destroyed without a reply leaves the caller waiting, as a handler that never answers
// does.
class ReplySink {
 public:
  ReplySink() = default;
  explicit ReplySink(std::function<void(Reply)> deliver);
  ReplySink(ReplySink&&) noexcept = default;
  ReplySink& operator=(ReplySink&&) noexcept = default;
  ReplySink(const ReplySink&) = delete;
  ReplySink& operator=(const ReplySink&) = delete;

  bool send(Reply reply);
  bool success(Value value = {}) { return send(Reply::success(std::move(value))); }
  bool error(std::string code, std::string message, Value details = {}) {
    return send(Reply::error(std::move(code), std::move(message), std::move(details)));
  }
  bool not_implemented() { return send(Reply::not_implemented()); }

  // True once a reply went out (through this sink or a sink it was moved from).
  bool replied() const;

 private:
  struct State {
    std::function<void(Reply)> deliver;
    std::atomic<bool> replied{false};
  };
  std::shared_ptr<State> state_;
};

using MethodCallHandler = std::function<void(const MethodCall& call, ReplySink reply)>;

enum class MessengerEnd { kUi, kHost };

class Messenger {
 public:
  // The scheduler of the window's UI thread; it must outlive the messenger.
  explicit Messenger(Scheduler& scheduler);
  ~Messenger();
  Messenger(const Messenger&) = delete;
  Messenger& operator=(const Messenger&) = delete;

  // Installs the handler of `channel` on the `receiver` end, replacing an earlier one; an empty handler removes it.
  // UI thread only.
  void set_handler(MessengerEnd receiver, std::string_view channel, MethodCallHandler handler);
  bool has_handler(MessengerEnd receiver, std::string_view channel) const;

  // Sends `call` from the `sender` end to the other end's handler of `channel`. `on_reply` runs on the UI thread
  // with the reply, unless the messenger is gone by then. Callable from any thread.
  void send(MessengerEnd sender, std::string channel, MethodCall call, std::function<void(Reply)> on_reply);

  Scheduler& scheduler() const { return scheduler_; }

 private:
  struct Handlers;
  void deliver(MessengerEnd receiver, const std::string& channel, MethodCall call,
               std::function<void(Reply)> on_reply);

  Scheduler& scheduler_;
  std::shared_ptr<Handlers> handlers_;
};

class MethodChannel {
 public:
  MethodChannel(Messenger& messenger, MessengerEnd local_end, std::string name);

  const std::string& name() const { return name_; }

  // Handles calls that the other end sends on this channel.
  void set_method_call_handler(MethodCallHandler handler);

  // Calls `method` on the other end; the task yields its reply. UI thread only (tasks are).
  Task<Reply> invoke_method(std::string method, Value arguments = {});

  // The same with a callback; callable from any thread. An empty callback sends without waiting for the reply.
  void invoke_method(std::string method, Value arguments, std::function<void(Reply)> on_reply);

 private:
  Messenger& messenger_;
  MessengerEnd local_end_;
  std::string name_;
};

}  // namespace velmora::ui::runtime
