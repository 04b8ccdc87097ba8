#pragma once
// Copies of frame bytes out of the core's memory. A frame of several megabytes takes as long to copy as to draw; a
// copier that runs the copy on its own thread leaves the UI thread free to draw the frame before it meanwhile.

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <span>
#include <thread>

#include "velmora/ui/runtime/completer.hpp"
#include "velmora/ui/runtime/scheduler.hpp"
#include "velmora/ui/runtime/task.hpp"

namespace velmora::ui::models {

class FrameCopier {
 public:
  virtual ~FrameCopier() = default;

  // Copies `from` into `into` (at least from.size() bytes) and hands `into` back on the UI thread. `from` must stay
  // readable until the task ends or, if the task is destroyed first, until idle() returned: a destroyed task does
  // not stop a copy that already runs. `into` belongs to the copy meanwhile.
  virtual runtime::Task<std::unique_ptr<uint8_t[]>> copy(std::span<const uint8_t> from,
                                                          std::unique_ptr<uint8_t[]> into) = 0;
  // Returns once no copy runs or waits to run: memory that copies read may be freed after it. UI thread.
  virtual void idle() = 0;
  // Frames of fewer bytes are copied on the UI thread: handing them over costs more than it saves.
  virtual std::size_t minimumBytes() const = 0;
};

// One thread for the copies of a window, started with the first copy; copies run one after the other in the order
// they were asked for. The scheduler resumes the waiting tasks and must outlive the copier.
class ThreadFrameCopier final : public FrameCopier {
 public:
  // Each copy costs two handovers between threads. Measured in the session frame benchmark (frames asked for once
  // the one before was painted), a 1920 x 1080 frame (8 MB) copied here is shown about twice as often as one copied
  // on the UI thread, so frames from that size on come here; smaller ones were not measured and stay on the UI
  // thread.
  static constexpr std::size_t kDefaultMinimumBytes = std::size_t{1920} * 1080 * 4;

  explicit ThreadFrameCopier(runtime::Scheduler& scheduler, std::size_t minimumBytes = kDefaultMinimumBytes)
      : scheduler_(scheduler), minimum_bytes_(minimumBytes) {}
  ThreadFrameCopier(const ThreadFrameCopier&) = delete;
  ThreadFrameCopier& operator=(const ThreadFrameCopier&) = delete;
  // Waits for the copy that runs; copies still waiting are done first as well (their sources are still valid).
  ~ThreadFrameCopier() override;

  runtime::Task<std::unique_ptr<uint8_t[]>> copy(std::span<const uint8_t> from,
                                                  std::unique_ptr<uint8_t[]> into) override;
  void idle() override;
  std::size_t minimumBytes() const override { return minimum_bytes_; }

 private:
  struct Job {
    std::span<const uint8_t> from;
    std::unique_ptr<uint8_t[]> into;
    runtime::Completer<std::unique_ptr<uint8_t[]>> done;
  };
  void run();

  runtime::Scheduler& scheduler_;
  const std::size_t minimum_bytes_;
  std::mutex mutex_;  // guards jobs_, busy_, stopping_
  std::condition_variable wake_;
  std::condition_variable finished_;
  std::deque<Job> jobs_;
  bool busy_ = false;
  bool stopping_ = false;
  std::thread worker_;
};

}  // namespace velmora::ui::models
