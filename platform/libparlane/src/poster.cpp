#include "parlane_core/poster.hpp"

#include "parlane_core/counters.hpp"

namespace parlane {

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
  queue_changed_.notify_all();
  worker_.join();
}

void Poster::set_post_function(WirePostCObjectFn fn) {
  std::lock_guard lock(queue_mutex_);
  queue_.post_fn = fn;
}

void Poster::post(int64_t port, CoreValue message) {
  {
    std::lock_guard lock(queue_mutex_);
    queue_.messages.emplace_back(port, std::move(message));
  }
  queue_changed_.notify_all();
}

bool Poster::flush(std::chrono::milliseconds timeout) {
  std::unique_lock lock(queue_mutex_);
  return queue_changed_.wait_for(lock, timeout, [&] { return queue_.messages.empty() && queue_.in_flight == 0; });
}

void Poster::run() {
  std::unique_lock lock(queue_mutex_);
  for (;;) {
    queue_changed_.wait(lock, [&] { return queue_.stopping || !queue_.messages.empty(); });
    // At process exit the UI may already be gone: what is still queued is dropped, not posted.
    if (queue_.stopping) return;
    auto [port, message] = std::move(queue_.messages.front());
    queue_.messages.pop_front();
    WirePostCObjectFn post_fn = queue_.post_fn;
    ++queue_.in_flight;
    lock.unlock();
    {
      CObjectTree tree(message);
      if (post_fn != nullptr && post_fn(port, tree.root())) {
        tree.external_buffers_handed_over();
        counters().posts.fetch_add(1);
      } else {
        counters().failed_posts.fetch_add(1);
      }
    }
    lock.lock();
    --queue_.in_flight;
    queue_changed_.notify_all();
  }
}

}  // namespace parlane
