#pragma once
// Posts the core's messages to the UI's reply ports from a thread of the core, in the order they were queued, the
// way the real core answers from its own threads.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <set>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "velmora/platform/parlane/wire_abi.h"
#include "velmora/platform/parlane/core_value.hpp"

namespace velmora::platform::parlane {

class Poster {
 public:
  Poster();
  ~Poster();
  Poster(const Poster&) = delete;
  Poster& operator=(const Poster&) = delete;

  // The UI's post function (store_ui_post_cobject); null until a window binds the core.
  void set_post_function(WirePostCObjectFn fn);

  // Queues one message for `port`; returns at once.
  void post(int64_t port, CoreValue message);
  // Posts one message for `port` on the calling thread when nothing is queued or being posted, as a decoder thread
  // of the core posts its frame's notice itself (one handover to the UI thread instead of two, and no wake-up of
  // the posting thread); queues it behind what came first otherwise, or while held or before the UI bound.
  void post_from_caller(int64_t port, CoreValue message);
  // Queues the stream item of one session event, [0, [0, text]], for `port`. The message is one an earlier event
  // went in, kept once it was posted (a bounded number, with short texts): a steady stream of short events then
  // allocates nothing for its messages, and no thread frees blocks another one allocated.
  void post_event_text(int64_t port, std::string_view text);

  // The ports of the streams that stay open for a window's life (the global event streams). A watched port whose
  // post the UI refused (its window went) is reported once by take_refused, so that the core stops posting to it.
  void watch(int64_t port);
  void unwatch(int64_t port);
  std::vector<int64_t> take_refused();

  // Waits until every queued message was handed to the post function; false on time-out (also while held).
  bool flush(std::chrono::milliseconds timeout);
  // While held, messages are queued but not handed on: a test lets an answer arrive after what it does meanwhile.
  void hold(bool held);

 private:
  struct Queued {
    int64_t port = 0;
    CoreValue message;
    bool event_text = false;  // shaped [0, [0, text]] by post_event_text
  };
  void enqueue(Queued item);
  void run();

  // The posting threads and the worker swap whole vectors that keep their capacity: a steady flow allocates no
  // queue memory, and no thread frees queue memory another one allocated.
  struct Queue {
    std::vector<Queued> messages;
    // Posted event messages waiting to take the next events; bounded in number and in the text they keep.
    std::vector<CoreValue> event_shells;
    std::size_t in_flight = 0;
    bool stopping = false;
    bool worker_waiting = false;  // the worker sleeps until a message comes
    bool held = false;
    bool caller_posting = false;  // post_from_caller hands a message on outside the lock
    std::size_t flush_waiters = 0;
    WirePostCObjectFn post_fn = nullptr;
  };
  std::mutex queue_mutex_;
  std::condition_variable work_ready_;  // the worker's: a message or the stop
  std::condition_variable drained_;     // flush's: the queue ran empty
  Queue queue_;
  // Bounded by the open streams: a port leaves `watched_` when it is refused and `refused_` when it is taken.
  std::mutex watch_mutex_;
  std::set<int64_t> watched_;
  std::vector<int64_t> refused_;
  std::thread worker_;
};

Poster& poster();

// A list of the given values, moved in (a braced list would copy each of them, nested lists and texts included).
template <class... Values>
CoreValue list_of(Values&&... values) {
  CoreList list;
  list.reserve(sizeof...(Values));
  (list.emplace_back(std::forward<Values>(values)), ...);
  return list;
}

// Reply messages of the call protocol.
inline CoreValue reply_success(CoreValue payload) { return list_of(int32_t{0}, std::move(payload)); }
inline CoreValue reply_error(std::string code, std::string message, CoreValue details) {
  return list_of(int32_t{1}, std::move(code), std::move(message), std::move(details));
}
inline CoreValue reply_end() { return list_of(int32_t{2}); }

}  // namespace velmora::platform::parlane
