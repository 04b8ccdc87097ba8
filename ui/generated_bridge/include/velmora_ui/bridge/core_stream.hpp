#pragma once
// The stream that a stream-mode core function answers: items, then the core's end message (or a failure).

#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "velmora_ui/bridge/core_error.hpp"
#include "velmora_ui/bridge/core_task.hpp"
#include "velmora_ui/bridge/reply_message.hpp"
#include "velmora_ui/bridge/window_binding.hpp"

namespace velmora::ui::bridge {

template <class T>
class CoreStream {
 public:
  using ItemFn = std::function<void(T item)>;
  using ErrorFn = std::function<void(const CoreCallError& error)>;
  using DoneFn = std::function<void()>;

  CoreStream() = default;
  CoreStream(WindowBinding& window, CoreTask<T> task) : state_(std::make_shared<State>(window, std::move(task))) {}
  // A stream that fails as soon as it is listened to.
  static CoreStream failed(WindowBinding& window, CoreCallError error) {
    CoreStream stream;
    stream.state_ = std::make_shared<State>(window, std::move(error));
    return stream;
  }

  // Starts the stream: opens its port and runs the native call. Items, the failure and the end are delivered on
  // the UI thread in arrival order; the items that queued up while the UI thread was busy are handed over in one
  // turn. After the failure or the end nothing more comes. A stream is listened to once: a second call changes
  // nothing and answers false. UI thread only.
  bool listen(ItemFn on_item, ErrorFn on_error = {}, DoneFn on_done = {}) {
    if (!state_ || state_->started) return false;
    state_->started = true;
    state_->on_item = std::move(on_item);
    state_->on_error = std::move(on_error);
    state_->on_done = std::move(on_done);
    if (state_->failure) {
      state_->window.scheduler().post([weak = std::weak_ptr<State>(state_)] {
        if (auto state = weak.lock()) state->fail(*state->failure);
      });
      return true;
    }
    std::weak_ptr<State> weak = state_;
    runtime::Scheduler& scheduler = state_->window.scheduler();
    // One posted turn per burst instead of one per message: the core's thread only queues, and posts a turn when
    // none is waiting to start. A turn takes the messages one at a time, so a handler that spins a nested event
    // loop still sees the later messages (through the turn posted meanwhile) in order.
    state_->port = state_->window.open_port(false, [weak, &scheduler, inbox = state_->inbox](WireValue message) {
      {
        std::lock_guard lock(inbox->mutex);
        inbox->messages.push_back(std::move(message));
        if (inbox->turn_posted) return;
        inbox->turn_posted = true;
      }
      scheduler.post([weak, inbox] {
        inbox->mark_turn_started();
        while (auto state = weak.lock()) {
          std::optional<WireValue> next = inbox->take();
          if (!next) return;
          state->receive(std::move(*next));
        }
      });
    });
    state_->task.native_call(state_->port.id());
    return true;
  }

  bool started() const { return state_ && state_->started; }
  bool ended() const { return state_ && state_->ended; }
  // The port the stream listens on (0 before it starts and after it ended).
  int64_t port_id() const { return state_ ? state_->port.id() : 0; }

  // Dropping the stream (or closing it) stops delivery and closes its port; the UI does so only when the window
  // or the session that listens goes away, never to end a core stream of its own accord.
  void close() {
    if (state_) state_->finish();
  }

 private:
  // Messages the core posted that the UI thread has not taken yet. Shared with the port's sink, which may run on
  // the core's thread while the stream is being dropped.
  struct Inbox {
    std::mutex mutex;  // guards messages and turn_posted
    std::deque<WireValue> messages;
    bool turn_posted = false;  // a turn is queued on the scheduler and has not started
    // The messages taken over by the UI thread and not yet handed on (UI thread only). Every turn, nested ones
    // included, hands them on from here first, so they keep their order whichever turn delivers them.
    std::deque<WireValue> taken;

    void mark_turn_started() {
      std::lock_guard lock(mutex);
      turn_posted = false;
    }
    std::optional<WireValue> take() {
      if (taken.empty()) {
        // All that queued up since the last look, under one lock rather than one per message.
        std::lock_guard lock(mutex);
        taken.swap(messages);
      }
      if (taken.empty()) return std::nullopt;
      std::optional<WireValue> next(std::move(taken.front()));
      taken.pop_front();
      return next;
    }
  };

  struct State {
    State(WindowBinding& w, CoreTask<T> t) : window(w), task(std::move(t)) {}
    State(WindowBinding& w, CoreCallError error)
        : window(w), task{empty_meta(), {}, nullptr}, failure(std::move(error)) {}

    static const CoreTaskMeta& empty_meta() {
      static const CoreTaskMeta meta{};
      return meta;
    }

    void receive(WireValue message) {
      if (ended) return;
      ReplyMessage reply = read_reply_message(std::move(message));
      switch (reply.action) {
        case ReplyMessage::Action::kSuccess: {
          auto item = task.decoder(reply.payload);
          if (!item) {
            fail(CoreCallError{kDecodeFailed, std::move(item).error(), task.meta.debugName});
            return;
          }
          if (on_item) on_item(std::move(item).value());
          return;
        }
        case ReplyMessage::Action::kEnd:
          finish();
          if (on_done) on_done();
          return;
        case ReplyMessage::Action::kFailure:
        case ReplyMessage::Action::kUnsupported:
          fail(reply.error);
          return;
      }
    }

    void fail(const CoreCallError& error) {
      if (ended) return;
      finish();
      if (on_error) on_error(error);
      if (on_done) on_done();
    }

    void finish() {
      ended = true;
      port.close();
    }

    WindowBinding& window;
    CoreTask<T> task;
    std::optional<CoreCallError> failure;
    PortHandle port;
    std::shared_ptr<Inbox> inbox = std::make_shared<Inbox>();
    ItemFn on_item;
    ErrorFn on_error;
    DoneFn on_done;
    bool started = false;
    bool ended = false;
  };

  std::shared_ptr<State> state_;
};

}  // namespace velmora::ui::bridge
