#include "velmora/platform/parlane/poster.hpp"

#include <string>
#include <variant>

#include "velmora/platform/parlane/counters.hpp"
#include "velmora/platform/parlane/worker_pool.hpp"

namespace velmora::platform::parlane {

namespace {
constexpr std::size_t kKeptCapacity = 4096;
constexpr std::size_t kKeptShells = 1024;
constexpr std::size_t kKeptShellText = 1024;

// The text inside a message shaped [0, [0, text]]; null for any other shape.
std::string* event_text_of(CoreValue& message) {
  auto* outer = std::get_if<CoreList>(&message.v);
  if (outer == nullptr || outer->size() != 2) return nullptr;
  auto* item = std::get_if<CoreList>(&(*outer)[1].v);
  if (item == nullptr || item->size() != 2) return nullptr;
  return std::get_if<std::string>(&(*item)[1].v);
}
}  // namespace

Counters& counters() {
  static Counters instance;
  return instance;
}

Poster& poster() {
  // The core is one per process; so is the thread that answers for it.
  static Poster instance;
  return instance;
}

Poster::Poster() : worker_([this] { run(); }) {}

Poster::~Poster() {
  {
    std::lock_guard lock(queue_mutex_);
    queue_.stopping = true;
  }
  work_ready_.notify_all();
  worker_.join();
}

void Poster::set_post_function(WirePostCObjectFn fn) {
  std::lock_guard lock(queue_mutex_);
  queue_.post_fn = fn;
}

void Poster::post(int64_t port, CoreValue message) { enqueue(Queued{port, std::move(message), false}); }

void Poster::post_from_caller(int64_t port, CoreValue message) {
  WirePostCObjectFn post_fn = nullptr;
  {
    std::lock_guard lock(queue_mutex_);
    if (!queue_.messages.empty() || queue_.in_flight > 0 || queue_.caller_posting || queue_.held || queue_.stopping ||
        queue_.post_fn == nullptr) {
      queue_.messages.push_back(Queued{port, std::move(message), false});
      if (std::exchange(queue_.worker_waiting, false)) work_ready_.notify_one();
      return;
    }
    // Messages queued meanwhile wait behind it (the worker does not start), and a flush waits for it.
    queue_.caller_posting = true;
    post_fn = queue_.post_fn;
  }
  // One builder per posting thread: its blocks are kept for the next notice, so a stream of them allocates none.
  thread_local PostedMessageBuilder builder;
  WireCObject* tree = builder.build(message);
  if (post_fn(port, tree)) {
    counters().posts.fetch_add(1);
  } else {
    builder.release_external_buffers();
    counters().failed_posts.fetch_add(1);
    std::lock_guard watch_lock(watch_mutex_);
    if (watched_.erase(port) > 0) refused_.push_back(port);
  }
  std::lock_guard lock(queue_mutex_);
  queue_.caller_posting = false;
  if (!queue_.messages.empty()) {
    if (std::exchange(queue_.worker_waiting, false)) work_ready_.notify_one();
  } else if (queue_.flush_waiters > 0) {
    drained_.notify_all();
  }
}

void Poster::watch(int64_t port) {
  std::lock_guard lock(watch_mutex_);
  watched_.insert(port);
}

void Poster::unwatch(int64_t port) {
  std::lock_guard lock(watch_mutex_);
  watched_.erase(port);
  std::erase(refused_, port);
}

std::vector<int64_t> Poster::take_refused() {
  std::lock_guard lock(watch_mutex_);
  return std::exchange(refused_, {});
}

void Poster::post_event_text(int64_t port, std::string_view text) {
  CoreValue message;
  {
    std::lock_guard lock(queue_mutex_);
    if (!queue_.event_shells.empty()) {
      message = std::move(queue_.event_shells.back());
      queue_.event_shells.pop_back();
    }
  }
  // The text is copied outside the lock: an event may be large.
  if (std::string* kept = event_text_of(message)) {
    kept->assign(text);
  } else {
    message = reply_success(list_of(int32_t{0}, std::string(text)));
  }
  enqueue(Queued{port, std::move(message), true});
}

void Poster::enqueue(Queued item) {
  bool wake = false;
  {
    std::lock_guard lock(queue_mutex_);
    queue_.messages.push_back(std::move(item));
    // A busy worker finds the message when it comes back for more: only a sleeping one is woken.
    wake = std::exchange(queue_.worker_waiting, false);
  }
  if (wake) work_ready_.notify_one();
}

bool Poster::flush(std::chrono::milliseconds timeout) {
  std::unique_lock lock(queue_mutex_);
  ++queue_.flush_waiters;
  const bool drained =
      drained_.wait_for(lock, timeout, [&] { return queue_.messages.empty() && queue_.in_flight == 0 && !queue_.caller_posting; });
  --queue_.flush_waiters;
  return drained;
}

void Poster::hold(bool held) {
  {
    std::lock_guard lock(queue_mutex_);
    queue_.held = held;
  }
  if (!held) work_ready_.notify_one();
}

void Poster::run() {
  name_this_thread("parlane-post");
  std::unique_lock lock(queue_mutex_);
  std::vector<Queued> batch;
  PostedMessageBuilder messages;
  for (;;) {
    while (!queue_.stopping && (queue_.messages.empty() || queue_.held || queue_.caller_posting)) {
      queue_.worker_waiting = true;
      work_ready_.wait(lock);
    }
    queue_.worker_waiting = false;
    // At process exit the UI may already be gone: what is still queued is dropped, not posted.
    if (queue_.stopping) return;
    // Everything queued so far goes in one pass, in order, without taking the lock per message.
    batch.swap(queue_.messages);
    queue_.in_flight = batch.size();
    WirePostCObjectFn post_fn = queue_.post_fn;
    lock.unlock();
    for (Queued& item : batch) {
      WireCObject* tree = messages.build(item.message);
      if (post_fn != nullptr && post_fn(item.port, tree)) {
        counters().posts.fetch_add(1);
      } else {
        messages.release_external_buffers();
        counters().failed_posts.fetch_add(1);
        std::lock_guard watch_lock(watch_mutex_);
        if (watched_.erase(item.port) > 0) refused_.push_back(item.port);
      }
    }
    lock.lock();
    // The posted event messages are kept to take the next events (the receiver copied them; they are ours again
    // once the post function returned).
    for (Queued& item : batch) {
      if (!item.event_text || queue_.event_shells.size() >= kKeptShells) continue;
      if (const std::string* text = event_text_of(item.message); text != nullptr && text->capacity() <= kKeptShellText) {
        queue_.event_shells.push_back(std::move(item.message));
      }
    }
    lock.unlock();
    batch.clear();
    // A long burst does not keep its memory for the rest of the process.
    if (batch.capacity() > kKeptCapacity) batch = {};
    lock.lock();
    queue_.in_flight = 0;
    if (queue_.flush_waiters > 0 && queue_.messages.empty()) drained_.notify_all();
  }
}

}  // namespace velmora::platform::parlane
