/*
 * Carries method calls between the UI end and the host end of a messenger, with both the call and
 * its reply queued on the scheduler. A channel's invoke_method goes to Messenger::send, which
 * posts deliver; deliver looks up the receiving end's handler and hands it a ReplySink, whose
 * first reply is posted back to the caller. The shared handler table also serves as the sign of
 * life: queued work holds it weakly and does nothing once the messenger has gone.
 */
#include "velmora/ui/runtime/method_channel.hpp"

#include <QtGlobal>
#include <mutex>

#include "velmora/ui/runtime/completer.hpp"

namespace velmora::ui::runtime {

ReplySink::ReplySink(std::function<void(Reply)> deliver) : state_(std::make_shared<State>()) {
  state_->deliver = std::move(deliver);
}

bool ReplySink::send(Reply reply) {
  // The atomic exchange lets exactly one reply through even when two threads answer at once. A
  // sink without state, such as one that was moved from, refuses too.
  if (!state_ || state_->replied.exchange(true)) {
    qWarning("method channel: a second reply to one call was dropped");
    return false;
  }
  // Without a deliver function the reply still counts as sent.
  if (state_->deliver) state_->deliver(std::move(reply));
  return true;
}

bool ReplySink::replied() const { return state_ && state_->replied.load(); }

struct Messenger::Handlers {
  mutable std::mutex handlers_mutex;  // guards both tables; handlers are called without it
  std::map<std::string, MethodCallHandler, std::less<>> ui;
  std::map<std::string, MethodCallHandler, std::less<>> host;

  std::map<std::string, MethodCallHandler, std::less<>>& table(MessengerEnd end) {
    return end == MessengerEnd::kUi ? ui : host;
  }
};

Messenger::Messenger(Scheduler& scheduler) : scheduler_(scheduler), handlers_(std::make_shared<Handlers>()) {}

Messenger::~Messenger() = default;

// Replaces the channel's handler at that end; an empty handler removes the entry, and removing an
// absent one does nothing.
void Messenger::set_handler(MessengerEnd receiver, std::string_view channel, MethodCallHandler handler) {
  std::lock_guard lock(handlers_->handlers_mutex);
  auto& table = handlers_->table(receiver);
  if (handler) {
    table.insert_or_assign(std::string(channel), std::move(handler));
  } else if (auto it = table.find(channel); it != table.end()) {
    table.erase(it);
  }
}

bool Messenger::has_handler(MessengerEnd receiver, std::string_view channel) const {
  std::lock_guard lock(handlers_->handlers_mutex);
  const auto& table = handlers_->table(receiver);
  return table.find(channel) != table.end();
}

void Messenger::send(MessengerEnd sender, std::string channel, MethodCall call,
                     std::function<void(Reply)> on_reply) {
  // Calls go to the opposite end, so a handler at the sender's own end does not see them.
  const MessengerEnd receiver = sender == MessengerEnd::kUi ? MessengerEnd::kHost : MessengerEnd::kUi;
  // The posted delivery holds the handler table weakly: a messenger destroyed in between drops the call.
  std::weak_ptr<Handlers> weak = handlers_;
  scheduler_.post([this, weak, receiver, channel = std::move(channel), call = std::move(call),
                   on_reply = std::move(on_reply)]() mutable {
    // This test must come before any use of `this`, which the closure holds as a plain pointer.
    if (weak.expired()) return;
    deliver(receiver, channel, std::move(call), std::move(on_reply));
  });
}

void Messenger::deliver(MessengerEnd receiver, const std::string& channel, MethodCall call,
                        std::function<void(Reply)> on_reply) {
  std::weak_ptr<Handlers> weak = handlers_;
  Scheduler& scheduler = scheduler_;
  // Replies travel back queued as well, whichever thread the handler answers from.
  ReplySink sink([weak, &scheduler, on_reply = std::move(on_reply)](Reply reply) mutable {
    // A reply after the messenger went is dropped; its scheduler may be gone with it. Replies from other threads
    // must come while the window lives (the host answers from its main queue).
    if (!on_reply || weak.expired()) return;
    scheduler.post([weak, on_reply = std::move(on_reply), reply = std::move(reply)]() mutable {
      if (!weak.expired()) on_reply(std::move(reply));
    });
  });
  // Copied out so that it runs without the lock: a handler may call set_handler, even to replace
  // itself, which would otherwise lock the mutex twice.
  MethodCallHandler handler;
  {
    std::lock_guard lock(handlers_->handlers_mutex);
    auto& table = handlers_->table(receiver);
    if (auto it = table.find(channel); it != table.end()) handler = it->second;
  }
  if (!handler) {
    // Goes through the sink like a handler's answer, so the caller gets it queued as well.
    sink.not_implemented();
    return;
  }
  handler(call, std::move(sink));
}

MethodChannel::MethodChannel(Messenger& messenger, MessengerEnd local_end, std::string name)
    : messenger_(messenger), local_end_(local_end), name_(std::move(name)) {}

void MethodChannel::set_method_call_handler(MethodCallHandler handler) {
  messenger_.set_handler(local_end_, name_, std::move(handler));
}

Task<Reply> MethodChannel::invoke_method(std::string method, Value arguments) {
  Completer<Reply> reply(messenger_.scheduler());
  Task<Reply> waiting = reply.task();
  // The callback holds a copy of the completer, since this function returns before the reply
  // arrives.
  invoke_method(std::move(method), std::move(arguments), [reply](Reply answer) { reply.complete(std::move(answer)); });
  return waiting;
}

void MethodChannel::invoke_method(std::string method, Value arguments, std::function<void(Reply)> on_reply) {
  messenger_.send(local_end_, name_, MethodCall{std::move(method), std::move(arguments)}, std::move(on_reply));
}

}  // namespace velmora::ui::runtime
