#include "velmora/ui/models/frame_copier.hpp"

#include <cstring>
#include <utility>

namespace velmora::ui::models {

ThreadFrameCopier::~ThreadFrameCopier() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  if (worker_.joinable()) worker_.join();
}

runtime::Task<std::unique_ptr<uint8_t[]>> ThreadFrameCopier::copy(std::span<const uint8_t> from,
                                                                   std::unique_ptr<uint8_t[]> into) {
  runtime::Completer<std::unique_ptr<uint8_t[]>> done(scheduler_);
  runtime::Task<std::unique_ptr<uint8_t[]>> waiting = done.task();
  {
    std::lock_guard lock(mutex_);
    jobs_.push_back(Job{from, std::move(into), done});
    if (!worker_.joinable()) worker_ = std::thread([this] { run(); });
  }
  wake_.notify_one();
  return waiting;
}

void ThreadFrameCopier::idle() {
  std::unique_lock lock(mutex_);
  finished_.wait(lock, [this] { return jobs_.empty() && !busy_; });
}

void ThreadFrameCopier::run() {
  std::unique_lock lock(mutex_);
  for (;;) {
    wake_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
    if (jobs_.empty()) return;  // stopping, and nothing left that reads a source
    Job job = std::move(jobs_.front());
    jobs_.pop_front();
    busy_ = true;
    lock.unlock();
    if (!job.from.empty()) std::memcpy(job.into.get(), job.from.data(), job.from.size());
    // The copy's end is told before the copier counts as idle, so that whoever waited for idle() may free the source.
    job.done.complete(std::move(job.into));
    lock.lock();
    busy_ = false;
    if (jobs_.empty()) finished_.notify_all();
  }
}

}  // namespace velmora::ui::models
