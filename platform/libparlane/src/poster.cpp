#include "parlane_core/poster.hpp"

#include "parlane_core/counters.hpp"

namespace parlane {

namespace {
constexpr std::size_t kKeptCapacity = 4096;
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

void Poster::post(int64_t port, CoreValue message) {
  bool wake = false;
  {
    std::lock_guard lock(queue_mutex_);
    queue_.messages.emplace_back(port, std::move(message));
    // A busy worker finds the message when it comes back for more: only a sleeping one is woken.
    wake = std::exchange(queue_.worker_waiting, false);
  }
  if (wake) work_ready_.notify_one();
}

bool Poster::flush(std::chrono::milliseconds timeout) {
  std::unique_lock lock(queue_mutex_);
  ++queue_.flush_waiters;
  const bool drained =
      drained_.wait_for(lock, timeout, [&] { return queue_.messages.empty() && queue_.in_flight == 0; });
  --queue_.flush_waiters;
  return drained;
}

void Poster::run() {
  std::unique_lock lock(queue_mutex_);
  std::vector<std::pair<int64_t, CoreValue>> batch;
  PostedMessageBuilder messages;
  for (;;) {
    while (!queue_.stopping && queue_.messages.empty()) {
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
    for (auto& [port, message] : batch) {
      WireCObject* tree = messages.build(message);
      if (post_fn != nullptr && post_fn(port, tree)) {
        counters().posts.fetch_add(1);
      } else {
        messages.release_external_buffers();
        counters().failed_posts.fetch_add(1);
      }
    }
    batch.clear();
    // A long burst does not keep its memory for the rest of the process.
    if (batch.capacity() > kKeptCapacity) batch = {};
    lock.lock();
    queue_.in_flight = 0;
    if (queue_.flush_waiters > 0 && queue_.messages.empty()) drained_.notify_all();
  }
}

}  // namespace parlane
