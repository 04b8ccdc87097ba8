#include "service/scrap/display_capturer.hpp"

#include <atomic>
#include <cmath>
#include <cstring>
#include <limits>
#include <mutex>
#include <thread>

#include "service/display_system/displays.hpp"
#include "service/macos/exports.hpp"

namespace service::scrap {

namespace ds = service::display_system;

struct DisplayCapturer::Shared {
  std::mutex stopped_mutex;  // guards stopped
  bool stopped = false;
  std::mutex latest_mutex;  // guards latest
  std::unique_ptr<CapturedSurface> latest;
};

namespace {

std::atomic<bool>& scale_enabled() {
  static std::atomic<bool> enabled{true};
  return enabled;
}

std::size_t scaled(std::size_t size, double factor) {
  if (!(factor > 1.0)) return size;
  const double value = std::round(static_cast<double>(size) * factor);  // halves away from zero
  if (!(value > 0)) return 0;
  if (value >= static_cast<double>(std::numeric_limits<std::uint64_t>::max())) return std::numeric_limits<std::size_t>::max();
  return static_cast<std::size_t>(value);
}

CaptureError would_block() { return CaptureError{CaptureErrorKind::WouldBlock, {}}; }

}  // namespace

CapturedSurface::CapturedSurface(std::shared_ptr<ds::IoSurface> surface)
    : surface_(std::move(surface)), base_(surface_->base()), size_(surface_->alloc_size()) {
  surface_->increment_use_count();
  surface_->lock_read_only();
}

CapturedSurface::~CapturedSurface() {
  surface_->unlock_read_only();
  surface_->decrement_use_count();
}

CapturedFrame::CapturedFrame(std::unique_ptr<CapturedSurface> surface,
                             std::shared_ptr<const std::vector<std::uint8_t>> pixels, std::size_t length,
                             std::size_t stride, std::size_t width, std::size_t height)
    : surface_(std::move(surface)), pixels_(std::move(pixels)), length_(length), stride_(stride), width_(width),
      height_(height) {}

double display_scale(ds::DisplayId display) {
  const float s = BackingScaleFactor(display);
  if (s > 1.0f && scale_enabled().load()) return static_cast<double>(s);
  return 1.0;
}

velmora::Result<std::unique_ptr<DisplayCapturer>, CaptureError> DisplayCapturer::create(
    ds::DisplayId display, std::chrono::milliseconds release_limit) {
  std::unique_ptr<DisplayCapturer> capturer(new DisplayCapturer());
  capturer->shared_ = std::make_shared<Shared>();
  capturer->display_ = display;
  capturer->release_limit_ = release_limit;
  auto& displays = ds::displays();
  const double factor = display_scale(display);
  capturer->width_ = scaled(displays.pixels_wide(display), factor);
  capturer->height_ = scaled(displays.pixels_high(display), factor);

  // The handler holds its own references to the two shared objects.
  auto handler = [shared = capturer->shared_](ds::FrameStatus status, std::uint64_t,
                                               const std::shared_ptr<ds::IoSurface>& surface) {
    switch (status) {
      case ds::FrameStatus::Complete: {
        if (!surface) return;
        auto record = std::make_unique<CapturedSurface>(surface);
        std::unique_ptr<CapturedSurface> dropped;
        {
          std::lock_guard lock(shared->latest_mutex);
          dropped = std::move(shared->latest);  // a frame that was never taken is dropped
          shared->latest = std::move(record);
        }
        return;
      }
      case ds::FrameStatus::Stopped: {
        std::lock_guard lock(shared->stopped_mutex);
        shared->stopped = true;
        return;
      }
      default:
        return;  // idle and blank
    }
  };
  capturer->queue_ = ds::create_serial_queue("capture-stream");
  ds::StreamProperties properties;
  properties.show_cursor = false;
  properties.preserve_aspect_ratio = true;
  properties.minimum_frame_time = 0.0;
  properties.queue_depth = 3;
  capturer->stream_ = ds::display_streams().create(display, capturer->width_, capturer->height_,
                                                   ds::kPixelFormatBgra, properties, capturer->queue_, handler);
  if (!capturer->stream_) {
    capturer->queue_.reset();
    return velmora::err(CaptureError{});
  }
  if (capturer->stream_->start() != 0) {
    capturer->stream_.reset();
    capturer->queue_.reset();
    return velmora::err(CaptureError{});
  }
  return capturer;
}

DisplayCapturer::~DisplayCapturer() {
  if (!stream_) return;
  stream_->stop();
  // The stopped status normally follows at once; a stream that never reports it is released after the limit.
  const auto deadline = std::chrono::steady_clock::now() + release_limit_;
  for (;;) {
    {
      std::lock_guard lock(shared_->stopped_mutex);
      if (shared_->stopped) break;
    }
    if (std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
  }
  stream_.reset();
  queue_.reset();
}

velmora::Result<CapturedFrame, CaptureError> DisplayCapturer::frame() {
  {
    std::lock_guard lock(shared_->stopped_mutex);
    if (shared_->stopped) {
      return velmora::err(CaptureError{CaptureErrorKind::ConnectionReset, "macOS display capture stream stopped"});
    }
  }
  if (!ds::displays().is_online(display_)) {
    return velmora::err(CaptureError{CaptureErrorKind::ConnectionReset, "macOS capture display is offline"});
  }
  std::unique_lock lock(shared_->latest_mutex, std::try_to_lock);
  if (!lock.owns_lock()) return velmora::err(would_block());
  std::unique_ptr<CapturedSurface> record = std::move(shared_->latest);
  if (!record) return velmora::err(would_block());
  const std::uint8_t* base = record->base();
  const std::size_t size = record->size();
  if (last_raw_->size() == size && std::memcmp(last_raw_->data(), base, size) == 0) {
    record.reset();
    return velmora::err(would_block());
  }
  // The copy that decides "unchanged" next time; written in place when no frame handed out still shares it.
  if (last_raw_.use_count() != 1) last_raw_ = std::make_shared<std::vector<std::uint8_t>>();
  last_raw_->resize(size);
  std::memcpy(last_raw_->data(), base, size);

  const ds::IoSurface& surface = record->surface();
  const std::size_t stride = surface.bytes_per_row_of_plane(0);
  const std::uint8_t* plane = surface.base_of_plane(0);
  const std::size_t offset = plane != nullptr && plane >= base ? static_cast<std::size_t>(plane - base) : size;
  // stride × height bytes of plane 0, never beyond the surface's own memory.
  const std::size_t wanted = stride * height_;
  const std::size_t length = offset < size ? std::min(wanted, size - offset) : 0;
  std::shared_ptr<const std::vector<std::uint8_t>> pixels;
  if (offset == 0) {
    pixels = last_raw_;
  } else {
    auto copy = std::make_shared<std::vector<std::uint8_t>>(base + offset, base + offset + length);
    pixels = std::move(copy);
  }
  lock.unlock();
  return CapturedFrame(std::move(record), std::move(pixels), length, stride, width_, height_);
}

}  // namespace service::scrap
