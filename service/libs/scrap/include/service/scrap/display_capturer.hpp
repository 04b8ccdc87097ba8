#pragma once
// A capture stream of one display that keeps only the newest complete frame and hands it out as BGRA bytes when
// it differs from the frame handed out before; and the factor by which a display's size is enlarged for capture.
//
// Threads: a capturer is used by one thread at a time (frame() never blocks: no new frame, a busy slot or an
// unchanged frame report would-block at once); the stream's handler runs on the capturer's own queue and shares
// only the stopped flag and the newest-frame slot with it, each under its own lock. Those two are reference
// counted, so a handler that runs after the capturer went away touches nothing freed.

#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "service/display_system/capture_frames.hpp"
#include "service/display_system/dispatch.hpp"
#include "service/display_system/streams.hpp"
#include "velmora/base/result.hpp"

namespace service::scrap {

enum class CaptureErrorKind { Other, WouldBlock, ConnectionReset };

struct CaptureError {
  CaptureErrorKind kind = CaptureErrorKind::Other;
  std::string message;
};

// The newest frame of the stream: the surface, retained, its use count raised and locked read-only while held.
class CapturedSurface {
 public:
  explicit CapturedSurface(std::shared_ptr<display_system::IoSurface> surface);
  ~CapturedSurface();  // unlocks, lowers the use count, releases
  CapturedSurface(const CapturedSurface&) = delete;
  CapturedSurface& operator=(const CapturedSurface&) = delete;

  const std::uint8_t* base() const { return base_; }
  std::size_t size() const { return size_; }
  display_system::IoSurface& surface() const { return *surface_; }

 private:
  std::shared_ptr<display_system::IoSurface> surface_;
  const std::uint8_t* base_;
  std::size_t size_;
};

// What frame() hands out; the caller owns it. The pixels are stride × height bytes of plane 0.
class CapturedFrame {
 public:
  CapturedFrame(std::unique_ptr<CapturedSurface> surface, std::shared_ptr<const std::vector<std::uint8_t>> pixels,
                std::size_t length, std::size_t stride, std::size_t width, std::size_t height);

  std::span<const std::uint8_t> pixels() const { return {pixels_->data(), length_}; }
  std::size_t stride() const { return stride_; }
  std::size_t width() const { return width_; }
  std::size_t height() const { return height_; }

 private:
  std::unique_ptr<CapturedSurface> surface_;
  std::shared_ptr<const std::vector<std::uint8_t>> pixels_;
  std::size_t length_, stride_, width_, height_;
};

// The backing scale of the display when it is above 1 (and scaling is on), else 1.
double display_scale(display_system::DisplayId display);

class DisplayCapturer {
 public:
  // The longest a release waits for the stream to report that it stopped.
  static constexpr std::chrono::milliseconds kReleaseLimit{2000};

  // Opens and starts the stream; the error is always a general one without text.
  static velmora::Result<std::unique_ptr<DisplayCapturer>, CaptureError> create(
      display_system::DisplayId display, std::chrono::milliseconds release_limit = kReleaseLimit);
  ~DisplayCapturer();
  DisplayCapturer(const DisplayCapturer&) = delete;
  DisplayCapturer& operator=(const DisplayCapturer&) = delete;

  // The newest frame when it differs from the last one handed out; would-block otherwise, or connection-reset
  // with "macOS display capture stream stopped" / "macOS capture display is offline".
  velmora::Result<CapturedFrame, CaptureError> frame();

  std::size_t width() const { return width_; }
  std::size_t height() const { return height_; }

  struct Shared;  // the stopped flag and the newest-frame slot

 private:
  DisplayCapturer() = default;

  // Copy of the raw surface bytes of the last frame handed out. A frame handed out shares it when its plane is
  // the whole surface from the start (one copy instead of two); it is written again in place once no frame holds it.
  std::shared_ptr<std::vector<std::uint8_t>> last_raw_ = std::make_shared<std::vector<std::uint8_t>>();
  std::unique_ptr<display_system::DisplayStream> stream_;
  std::shared_ptr<display_system::DispatchQueue> queue_;
  std::size_t width_ = 0, height_ = 0;
  std::shared_ptr<Shared> shared_;
  display_system::DisplayId display_ = 0;
  std::uint32_t pixel_format_ = display_system::kPixelFormatBgra;
  std::chrono::milliseconds release_limit_{kReleaseLimit};
};

}  // namespace service::scrap
