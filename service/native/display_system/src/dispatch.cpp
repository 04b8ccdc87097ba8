#include "service/display_system/dispatch.hpp"

#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "velmora/log/log.hpp"

namespace service::display_system {

namespace {

namespace asio = boost::asio;
constexpr std::string_view kLogModule = "service::display_system";

std::atomic<velmora::async::Clock*> g_clock{nullptr};

void run_task(const std::function<void()>& task) {
  try {
    task();
  } catch (const std::exception& e) {
    VELMORA_LOG_ERROR(kLogModule, "dispatch task failed: {}", e.what());
  }
}

asio::awaitable<void> delayed(velmora::async::Clock& clock, velmora::async::MonoTime deadline,
                              std::function<void()> task) {
  co_await clock.sleep_until(deadline);
  run_task(task);
}

class ThreadQueue final : public DispatchQueue {
 public:
  explicit ThreadQueue(std::string label) : guard_(asio::make_work_guard(io_)) {
    thread_ = std::thread([this, label = std::move(label)] {
      ::pthread_setname_np(::pthread_self(), label.substr(0, 15).c_str());
      io_.run();
    });
    thread_id_ = thread_.get_id();
  }
  ~ThreadQueue() override {
    guard_.reset();
    io_.stop();
    if (std::this_thread::get_id() == thread_id_) {
      thread_.detach();  // the last reference went in one of the queue's own tasks
    } else {
      thread_.join();
    }
  }

  void async(std::function<void()> task) override {
    asio::post(io_, [task = std::move(task)] { run_task(task); });
  }
  void after(velmora::async::Duration delay, std::function<void()> task) override {
    // The deadline is taken now: the coroutine may start on the queue's thread a little later.
    velmora::async::Clock& clock = dispatch_clock();
    asio::co_spawn(io_, delayed(clock, clock.now() + delay, std::move(task)), asio::detached);
  }
  void sync(const std::function<void()>& task) override {
    if (is_current()) {
      run_task(task);
      return;
    }
    std::mutex mutex;
    std::condition_variable done_changed;
    bool done = false;
    asio::post(io_, [&] {
      run_task(task);
      std::lock_guard lock(mutex);
      done = true;
      done_changed.notify_one();
    });
    std::unique_lock lock(mutex);
    done_changed.wait(lock, [&] { return done; });
  }
  bool is_current() const override { return std::this_thread::get_id() == thread_id_; }

 private:
  asio::io_context io_{1};
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  std::thread thread_;
  std::thread::id thread_id_;
};

}  // namespace

std::shared_ptr<DispatchQueue> create_serial_queue(std::string label) {
  return std::make_shared<ThreadQueue>(std::move(label));
}

DispatchQueue& main_queue() {
  // Never destroyed: tasks may still be queued on it while the process exits.
  static ThreadQueue* queue = new ThreadQueue("main-queue");
  return *queue;
}

void set_dispatch_clock(velmora::async::Clock* clock) { g_clock.store(clock); }

velmora::async::Clock& dispatch_clock() {
  velmora::async::Clock* clock = g_clock.load();
  return clock != nullptr ? *clock : velmora::async::real_clock();
}

}  // namespace service::display_system
