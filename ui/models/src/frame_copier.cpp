#include "velmora/ui/models/frame_copier.hpp"

#include <algorithm>
#include <cstring>
#include <utility>

#include "velmora/base/cached_copy.hpp"
#include "velmora/base/streamed_copy.hpp"

namespace velmora::ui::models {

namespace {

constexpr std::size_t kLine = 64;
constexpr std::size_t kPage = 4096;

// Piece `k` of `pieces` of the copy: whole rows, or a run of bytes of a copy that is one row.
FrameRows piece_of(const FrameRows& rows, std::size_t k, std::size_t pieces) {
  if (rows.count > 1) {
    const std::size_t from = rows.count * k / pieces;
    const std::size_t to = rows.count * (k + 1) / pieces;
    return rows.slice(from, to - from);
  }
  // Cut at cache lines, so that no two threads write into one line.
  const std::size_t lines = (rows.rowBytes + kLine - 1) / kLine;
  const std::size_t from = std::min(rows.rowBytes, lines * k / pieces * kLine);
  const std::size_t to = std::min(rows.rowBytes, lines * (k + 1) / pieces * kLine);
  return FrameRows{rows.first + from, rows.stride, to - from, to > from ? std::size_t{1} : std::size_t{0}};
}

// The target lies less than a cache line after the source modulo 4096 (see copyFrameBytes).
bool nearlyAliased(uint8_t* into, const uint8_t* from, std::size_t size) {
  const std::size_t gap = (reinterpret_cast<std::uintptr_t>(into) - reinterpret_cast<std::uintptr_t>(from)) % kPage;
  return gap != 0 && gap < kLine && size >= 4 * kLine;
}

// Backwards, so that each line is read before the lines stored just now that share its address bits.
void copyBackwards(uint8_t* into, const uint8_t* from, std::size_t size) {
  std::size_t at = size;
  while (at >= kLine) {
    at -= kLine;
    std::memcpy(into + at, from + at, kLine);
  }
  if (at > 0) std::memcpy(into, from, at);
}

}  // namespace

void copyFrameBytes(uint8_t* into, const uint8_t* from, std::size_t size) {
  if (!nearlyAliased(into, from, size)) {
    copy_through_caches(into, from, size);
    return;
  }
  copyBackwards(into, from, size);
}

void streamFrameRows(uint8_t* into, const uint8_t* from, const FrameRows& rows) {
  if (rows.count == 0 || rows.rowBytes == 0) return;
  const std::size_t runs = rows.stride == rows.rowBytes ? 1 : rows.count;
  const std::size_t run = runs == 1 ? rows.bytes() : rows.rowBytes;
  for (std::size_t k = 0; k < runs; ++k) {
    const std::size_t at = rows.first + k * rows.stride;
    if (nearlyAliased(into + at, from + at, run)) {
      copyBackwards(into + at, from + at, run);
    } else {
      copy_around_caches(into + at, from + at, run);
    }
  }
}

void copyFrameRows(uint8_t* into, const uint8_t* from, const FrameRows& rows) {
  if (rows.count == 0 || rows.rowBytes == 0) return;
  if (rows.stride == rows.rowBytes) {
    // Rows packed without a gap: one run of bytes.
    copyFrameBytes(into + rows.first, from + rows.first, rows.bytes());
    return;
  }
  for (std::size_t row = 0; row < rows.count; ++row) {
    const std::size_t at = rows.first + row * rows.stride;
    copyFrameBytes(into + at, from + at, rows.rowBytes);
  }
}

ThreadFrameCopier::ThreadFrameCopier(runtime::Scheduler& scheduler, std::size_t minimumBytes, int threads)
    : scheduler_(scheduler), minimum_bytes_(minimumBytes), threads_(static_cast<std::size_t>(std::max(1, threads))) {}

ThreadFrameCopier::~ThreadFrameCopier() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  for (std::thread& worker : workers_) {
    if (worker.joinable()) worker.join();
  }
}

runtime::Task<PictureBytes> ThreadFrameCopier::copyRows(std::span<const uint8_t> from,
                                                                       PictureBytes into,
                                                                       FrameRows rows) {
  runtime::Completer<PictureBytes> done(scheduler_);
  runtime::Task<PictureBytes> waiting = done.task();
  if (rows.end() > from.size()) rows = FrameRows::whole(from.size());  // never read past the source
  auto job = std::make_shared<Job>(Job{from, std::move(into), rows, done});
  job->pieces = std::clamp<std::size_t>(rows.bytes() / kMinimumPieceBytes, 1, threads_);
  if (rows.count > 1) job->pieces = std::min(job->pieces, rows.count);
  {
    std::lock_guard lock(mutex_);
    jobs_.push_back(job);
    // Threads start as the pieces need them and stay until the copier goes.
    while (workers_.size() < job->pieces) workers_.emplace_back([this] { run(); });
  }
  if (job->pieces > 1) {
    wake_.notify_all();
  } else {
    wake_.notify_one();
  }
  return waiting;
}

void ThreadFrameCopier::idle() {
  std::unique_lock lock(mutex_);
  finished_.wait(lock, [this] { return jobs_.empty() && running_ == 0; });
}

void ThreadFrameCopier::help() {
  std::unique_lock lock(mutex_);
  while (!jobs_.empty()) {
    std::shared_ptr<Job> job = jobs_.front();
    const std::size_t k = job->next_piece++;
    if (job->next_piece == job->pieces) jobs_.pop_front();
    copyPiece(job, k, lock);
  }
}

void ThreadFrameCopier::run() {
  std::unique_lock lock(mutex_);
  for (;;) {
    wake_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
    if (jobs_.empty()) return;  // stopping, and nothing left that reads a source
    std::shared_ptr<Job> job = jobs_.front();
    const std::size_t k = job->next_piece++;
    if (job->next_piece == job->pieces) jobs_.pop_front();
    copyPiece(job, k, lock);
  }
}

void ThreadFrameCopier::copyPiece(const std::shared_ptr<Job>& job, std::size_t k, std::unique_lock<std::mutex>& lock) {
  ++running_;
  lock.unlock();
  // The copy is read only by a later repaint (the paint meanwhile reads the source): a large one stored around the
  // caches leaves them, and the memory's bandwidth, to that paint; a small one is better kept cached for it.
  if (!job->from.empty()) {
    const FrameRows piece = piece_of(job->rows, k, job->pieces);
    if (job->from.size() >= kPictureBytesStoredAroundCaches) {
      streamFrameRows(job->into.get(), job->from.data(), piece);
    } else {
      copyFrameRows(job->into.get(), job->from.data(), piece);
    }
  }
  lock.lock();
  if (++job->pieces_done == job->pieces) {
    // The copy's end is told before the copier counts as idle, so that whoever waited for idle() may free the
    // source.
    lock.unlock();
    job->done.complete(std::move(job->into));
    lock.lock();
  }
  --running_;
  if (jobs_.empty() && running_ == 0) finished_.notify_all();
}

}  // namespace velmora::ui::models
