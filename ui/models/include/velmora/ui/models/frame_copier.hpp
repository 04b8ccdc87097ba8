#pragma once
// Copies of frame bytes out of the core's memory. A frame of several megabytes takes as long to copy as to draw; a
// copier that runs the copy on threads of its own leaves the UI thread free to draw the frame meanwhile.

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <span>
#include <thread>
#include <vector>

#include "velmora/ui/models/picture_bytes.hpp"
#include "velmora/ui/runtime/completer.hpp"
#include "velmora/ui/runtime/scheduler.hpp"
#include "velmora/ui/runtime/task.hpp"

namespace velmora::ui::models {

// The bytes of a frame a copy takes: `count` rows of `rowBytes` bytes, the first at `first`, each `stride` bytes
// after the one before (a whole frame is one row of all its bytes). Source and copy share the layout.
struct FrameRows {
  std::size_t first = 0;
  std::size_t stride = 0;
  std::size_t rowBytes = 0;
  std::size_t count = 0;

  static FrameRows whole(std::size_t size) { return FrameRows{0, size, size, size == 0 ? std::size_t{0} : std::size_t{1}}; }
  // The bytes copied, and the end of the last row (the least size of source and copy).
  std::size_t bytes() const { return rowBytes * count; }
  std::size_t end() const { return count == 0 ? 0 : first + (count - 1) * stride + rowBytes; }
  // Rows [from, from + rows) of these.
  FrameRows slice(std::size_t from, std::size_t rows) const {
    return FrameRows{first + from * stride, stride, rowBytes, rows};
  }
};

// Copies `size` bytes. A copy whose target lies less than a cache line after its source modulo 4096 (two pictures of
// one size side by side in the heap do) runs backwards in cache-line steps: the library's forward copy then makes
// each load wait on a store it only seems to depend on, about six times slower (measured on this machine: 3.7 ms
// instead of 0.6 ms for the rows shown of a 3840 x 2160 picture).
void copyFrameBytes(uint8_t* into, const uint8_t* from, std::size_t size);
// Copies the rows of `rows` from `from` to `into` (both at least rows.end() bytes).
void copyFrameRows(uint8_t* into, const uint8_t* from, const FrameRows& rows);
// The same copy with stores that go around the caches, for a copy nobody reads soon: a large frame's copy, made
// while the frame is painted from its source. The paint's reads then share the memory with two streams (the copy's
// reads and writes) instead of three, as the library's copy also reads every target line first (at 3840 x 2160
// measured here: a piece of the copy 1.1-1.2 ms instead of 1.5-1.6 ms beside the paint).
void streamFrameRows(uint8_t* into, const uint8_t* from, const FrameRows& rows);

class FrameCopier {
 public:
  virtual ~FrameCopier() = default;

  // Copies `rows` of `from` into `into` (at least rows.end() bytes; the rest of `into` is left as it was) and hands
  // `into` back on the UI thread. `from` must stay readable until the task ends or, if the task is destroyed first,
  // until idle() returned: a destroyed task does not stop a copy that already runs. `into` belongs to the copy
  // meanwhile.
  virtual runtime::Task<PictureBytes> copyRows(std::span<const uint8_t> from,
                                                              PictureBytes into, FrameRows rows) = 0;
  // The whole of `from`.
  runtime::Task<PictureBytes> copy(std::span<const uint8_t> from, PictureBytes into) {
    return copyRows(from, std::move(into), FrameRows::whole(from.size()));
  }
  // Returns once no copy runs or waits to run: memory that copies read may be freed after it. UI thread.
  virtual void idle() = 0;
  // The UI thread has nothing more to draw for now: it copies what no copier thread took yet, so that a copy whose
  // threads wait for a processor (a loaded machine) does not hold the core's slot meanwhile. UI thread.
  virtual void help() = 0;
  // Copies of fewer bytes are made on the UI thread: handing them over costs more than it saves.
  virtual std::size_t minimumBytes() const = 0;
};

// Threads for the copies of a window, started with the first copy; copies start in the order they were asked for.
// A large copy is cut into one piece of rows per thread, copied side by side: a single thread copies a 1920 x 1080
// frame in about the time the UI thread draws it, so with one thread the copy, not the drawing, set the frame rate.
// The scheduler resumes the waiting tasks and must outlive the copier.
class ThreadFrameCopier final : public FrameCopier {
 public:
  // Each copy costs two handovers between threads. Measured in the session frame benchmark (frames asked for once
  // the one before was painted), a 1920 x 1080 frame (8 MB) copied here is shown about twice as often as one copied
  // on the UI thread, so frames from that size on come here; smaller ones were not measured and stay on the UI
  // thread.
  static constexpr std::size_t kDefaultMinimumBytes = std::size_t{1920} * 1080 * 4;
  static constexpr int kDefaultThreads = 3;
  // A piece smaller than this is not worth another thread's wake-up. A 1920 x 1080 frame goes to two threads, not
  // three: two copy it well within the UI thread's paint, and on four busy processors the third copier woken was
  // often put on the UI thread's own and held it through its whole piece before the paint could start (traced: about
  // 135 us from asking for the copy to the paint with three pieces, about 40 us with two). Session frame benchmark,
  // pinned to four processors at load 7-16, frame path / bare widget: 0.58 (0.21-0.72) against 0.53 (0.17-0.77)
  // over 22 alternating runs. A 3840 x 2160 frame still takes three.
  static constexpr std::size_t kMinimumPieceBytes = std::size_t{4} << 20;

  explicit ThreadFrameCopier(runtime::Scheduler& scheduler, std::size_t minimumBytes = kDefaultMinimumBytes,
                             int threads = kDefaultThreads);
  ThreadFrameCopier(const ThreadFrameCopier&) = delete;
  ThreadFrameCopier& operator=(const ThreadFrameCopier&) = delete;
  // Waits for the copies that run; copies still waiting are done first as well (their sources are still valid).
  ~ThreadFrameCopier() override;

  runtime::Task<PictureBytes> copyRows(std::span<const uint8_t> from, PictureBytes into,
                                                      FrameRows rows) override;
  void idle() override;
  void help() override;
  std::size_t minimumBytes() const override { return minimum_bytes_; }

 private:
  struct Job {
    std::span<const uint8_t> from;
    PictureBytes into;
    FrameRows rows;
    runtime::Completer<PictureBytes> done;
    std::size_t pieces = 1;
    std::size_t next_piece = 0;   // guarded by mutex_
    std::size_t pieces_done = 0;  // guarded by mutex_
  };
  void run();
  // Copies piece `k` of `job`, taken under the lock (held on entry and on return), and tells the job's end after
  // its last piece.
  void copyPiece(const std::shared_ptr<Job>& job, std::size_t k, std::unique_lock<std::mutex>& lock);

  runtime::Scheduler& scheduler_;
  const std::size_t minimum_bytes_;
  const std::size_t threads_;
  std::mutex mutex_;  // guards jobs_, running_, stopping_, workers_
  std::condition_variable wake_;
  std::condition_variable finished_;
  // Jobs with pieces not yet taken, oldest first.
  std::deque<std::shared_ptr<Job>> jobs_;
  std::size_t running_ = 0;  // pieces being copied
  bool stopping_ = false;
  std::vector<std::thread> workers_;
};

}  // namespace velmora::ui::models
