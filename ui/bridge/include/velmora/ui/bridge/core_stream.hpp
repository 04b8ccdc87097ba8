#pragma once
// The stream that a stream-mode core function answers: items, then the core's end message (or a failure).

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "velmora/ui/bridge/core_error.hpp"
#include "velmora/ui/bridge/core_task.hpp"
#include "velmora/ui/bridge/reply_message.hpp"
#include "velmora/ui/bridge/window_binding.hpp"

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
    // The core's thread reads each message into what it carries (an item, the end or a failure) and only queues
    // that, so the UI thread neither decodes nor frees the message; it posts a turn when none is waiting to start,
    // one per burst instead of one per message. A turn hands the deliveries on one at a time, so a handler that
    // spins a nested event loop still sees the later ones (through the turn posted meanwhile) in order.
    state_->port = state_->window.open_port(
        false, [weak, &scheduler, inbox = state_->inbox, decoder = state_->task.decoder,
                meta = &state_->task.meta](WireValue message) {
          Delivery delivery = read_delivery(std::move(message), decoder, *meta);
          {
            std::lock_guard lock(inbox->mutex);
            inbox->deliveries.push_back(std::move(delivery));
            if (inbox->turn_posted) return;
            inbox->turn_posted = true;
          }
          scheduler.post([weak, inbox] {
            inbox->mark_turn_started();
            while (auto state = weak.lock()) {
              std::optional<Delivery> next = inbox->take();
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
  // One message of the core as the UI thread takes it: an item, the end of the stream, or its failure.
  struct Delivery {
    ReplyMessage::Action action = ReplyMessage::Action::kUnsupported;
    std::optional<T> item;
    CoreCallError error;
  };

  static Delivery read_delivery(WireValue message, const Decoder<T>& decoder, const CoreTaskMeta& meta) {
    ReplyMessage reply = read_reply_message(std::move(message));
    Delivery delivery;
    delivery.action = reply.action;
    switch (reply.action) {
      case ReplyMessage::Action::kSuccess: {
        auto item = decoder(reply.payload);
        if (item) {
          delivery.item.emplace(std::move(item).value());
        } else {
          delivery.action = ReplyMessage::Action::kFailure;
          delivery.error = CoreCallError{kDecodeFailed, std::move(item).error(), meta.debugName};
        }
        break;
      }
      case ReplyMessage::Action::kEnd:
        break;
      case ReplyMessage::Action::kFailure:
      case ReplyMessage::Action::kUnsupported:
        delivery.error = std::move(reply.error);
        break;
    }
    return delivery;
  }

  // Deliveries the core's thread queued that the UI thread has not handed on yet. Shared with the port's sink,
  // which may run on the core's thread while the stream is being dropped. The two threads swap whole vectors that
  // keep their capacity, so a steady stream allocates no queue memory and neither thread frees the other's.
  struct Inbox {
    static constexpr std::size_t kKeptCapacity = 4096;
    std::mutex mutex;  // guards deliveries and turn_posted
    std::vector<Delivery> deliveries;
    bool turn_posted = false;  // a turn is queued on the scheduler and has not started
    // The deliveries taken over by the UI thread, handed on from `next_taken` (UI thread only). Every turn, nested
    // ones included, hands them on from here first, so they keep their order whichever turn delivers them.
    std::vector<Delivery> taken;
    std::size_t next_taken = 0;

    void mark_turn_started() {
      std::lock_guard lock(mutex);
      turn_posted = false;
    }
    std::optional<Delivery> take() {
      if (next_taken == taken.size()) {
        // All that queued up since the last look, under one lock rather than one per message.
        taken.clear();
        next_taken = 0;
        // A long burst while the UI thread was busy does not keep its memory for the rest of the stream.
        if (taken.capacity() > kKeptCapacity) taken = std::vector<Delivery>();
        std::lock_guard lock(mutex);
        taken.swap(deliveries);
      }
      if (taken.empty()) return std::nullopt;
      return std::optional<Delivery>(std::move(taken[next_taken++]));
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

    void receive(Delivery delivery) {
      if (ended) return;
      switch (delivery.action) {
        case ReplyMessage::Action::kSuccess:
          if (on_item) on_item(std::move(*delivery.item));
          return;
        case ReplyMessage::Action::kEnd:
          finish();
          if (on_done) on_done();
          return;
        case ReplyMessage::Action::kFailure:
        case ReplyMessage::Action::kUnsupported:
          fail(delivery.error);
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
