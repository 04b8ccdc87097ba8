/*
 * Simulates display streams that deliver made-up frames. A stream is created for an online
 * display, and starting it enters it in a process-wide list and normally queues a first frame. The
 * backdoor functions find streams in that list and queue further frames for one display. Handlers
 * run only on the queue given at creation, and faults in the state decide which steps fail or stay
 * silent.
 */
#include "service/display_system/streams.hpp"

#include <algorithm>
#include <mutex>
#include <vector>

#include "records.hpp"
#include "service/display_system/backdoor.hpp"
#include "service/display_system/state.hpp"

namespace service::display_system {

// The buffer covers all rows even if alloc_size is smaller: 10 rows of 100 bytes with an
// alloc_size of 500 give 1000 bytes.
IoSurface::IoSurface(std::size_t width, std::size_t height, std::size_t bytes_per_row, std::size_t alloc_size)
    : width_(width), height_(height), bytes_per_row_(bytes_per_row),
      bytes_(std::max(alloc_size, bytes_per_row * height)) {}

namespace {

class StandInStream;

// The started streams of this process, for the backdoor's deliveries.
struct Started {
  std::mutex mutex;  // guards streams
  std::vector<StandInStream*> streams;
};

Started& started() {
  static Started* instance = new Started();
  return *instance;
}

class StandInStream final : public DisplayStream {
 public:
  StandInStream(DisplayId display, std::size_t width, std::size_t height, std::shared_ptr<DispatchQueue> queue,
                FrameHandler handler)
      : display_(display), width_(width), height_(height), queue_(std::move(queue)),
        handler_(std::make_shared<FrameHandler>(std::move(handler))) {}
  // The list holds plain pointers, so a stream must leave it before it is destroyed. The mutex
  // makes this wait for a delivery in progress.
  ~StandInStream() override { forget(); }

  int start() override {
    auto record = detail::display_of(*state_store().snapshot(), display_);
    // On failure the stream is not listed and its handler is not called.
    if (!record || record->has("stream_start_fails")) return 1000;
    {
      std::lock_guard lock(started().mutex);
      started().streams.push_back(this);
    }
    if (record->has("stream_stopped")) {
      deliver(FrameStatus::Stopped, nullptr);
    } else if (!record->has("no_frames")) {
      // Four bytes per pixel without row padding: 100 by 50 pixels take 400 bytes a row and 20000
      // in all. The fill is the low byte of the display id, so id 258 gives bytes of 2.
      auto surface = std::make_shared<IoSurface>(width_, height_, width_ * 4, width_ * 4 * height_);
      std::fill(surface->base(), surface->base() + surface->alloc_size(), static_cast<std::uint8_t>(display_ & 0xFF));
      deliver(FrameStatus::Complete, std::move(surface));
    }
    return 0;
  }
  int stop() override {
    // Leaving the list first means that no backdoor frame can be queued after the Stopped report.
    forget();
    auto record = detail::display_of(*state_store().snapshot(), display_);
    if (!(record && record->has("stop_not_reported"))) deliver(FrameStatus::Stopped, nullptr);
    return 0;
  }

  DisplayId display() const { return display_; }
  void drain() { queue_->sync([] {}); }
  // The handler is called on the stream's queue; the queue holds its own reference to the handler, as the
  // system's stream keeps its copy of the handler block.
  void deliver(FrameStatus status, std::shared_ptr<IoSurface> surface) {
    auto handler = handler_;
    queue_->async([handler, status, surface = std::move(surface)] { (*handler)(status, 0, surface); });
  }

 private:
  void forget() {
    std::lock_guard lock(started().mutex);
    auto& streams = started().streams;
    // Does nothing for a stream that is not listed, so stopping and then destroying works.
    streams.erase(std::remove(streams.begin(), streams.end(), this), streams.end());
  }

  DisplayId display_;
  std::size_t width_, height_;
  std::shared_ptr<DispatchQueue> queue_;
  std::shared_ptr<FrameHandler> handler_;
};

class StandInDisplayStreams final : public DisplayStreams {
 public:
  std::unique_ptr<DisplayStream> create(DisplayId display, std::size_t width, std::size_t height,
                                        std::uint32_t pixel_format, const StreamProperties& /*properties*/,
                                        std::shared_ptr<DispatchQueue> queue, FrameHandler handler) override {
    auto record = detail::display_of(*state_store().snapshot(), display);
    // The display must be online now; start looks it up again because it may have gone since. Only
    // this pixel format is accepted, and start's surfaces assume its four bytes per pixel.
    if (!record || !record->online || record->has("stream_refused") || pixel_format != kPixelFormatBgra || !queue ||
        width == 0 || height == 0) {
      return nullptr;
    }
    return std::make_unique<StandInStream>(display, width, height, std::move(queue), std::move(handler));
  }
};

}  // namespace

DisplayStreams& display_streams() {
  static StandInDisplayStreams* instance = new StandInDisplayStreams();
  return *instance;
}

namespace backdoor {

// Holding the mutex keeps the listed streams alive during the loop. All matching streams share one
// surface, and the count is of calls queued, not of handlers finished.
std::size_t deliver_frame(DisplayId display, FrameStatus status, std::shared_ptr<IoSurface> surface) {
  std::lock_guard lock(started().mutex);
  std::size_t count = 0;
  for (auto* stream : started().streams) {
    if (stream->display() != display) continue;
    stream->deliver(status, surface);
    ++count;
  }
  return count;
}

void drain_streams(DisplayId display) {
  // The mutex stays held while the queues are waited for, so handlers running meanwhile must not
  // start, stop or destroy a stream, which takes the same mutex.
  std::lock_guard lock(started().mutex);
  for (auto* stream : started().streams) {
    if (stream->display() == display) stream->drain();
  }
}

}  // namespace backdoor

}  // namespace service::display_system
