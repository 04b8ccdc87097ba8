#pragma once
// Captured frames: surfaces (the memory a display stream hands out, with the system's use count and read-only
// lock), pixel buffers and the sample buffers of a screen-capture stream, and that stream's stop request.
//
// Threads: a surface's counts may be changed from any thread; its bytes are written only by whoever made it.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace service::display_system {

inline constexpr std::uint32_t kPixelFormatBgra = 0x42475241;  // 'BGRA'

class IoSurface {
 public:
  // A single-plane surface of `height` rows of `bytes_per_row` bytes each (its allocation may be larger).
  IoSurface(std::size_t width, std::size_t height, std::size_t bytes_per_row, std::size_t alloc_size);

  std::uint8_t* base() { return bytes_.data(); }
  const std::uint8_t* base() const { return bytes_.data(); }
  std::size_t alloc_size() const { return bytes_.size(); }
  std::size_t width() const { return width_; }
  std::size_t height() const { return height_; }
  std::size_t bytes_per_row_of_plane(std::size_t plane) const { return plane == 0 ? bytes_per_row_ : 0; }
  const std::uint8_t* base_of_plane(std::size_t plane) const { return plane == 0 ? bytes_.data() : nullptr; }

  // 0 on success.
  int lock_read_only() {
    ++locks_;
    return 0;
  }
  int unlock_read_only() {
    --locks_;
    return 0;
  }
  void increment_use_count() { ++uses_; }
  void decrement_use_count() { --uses_; }
  int lock_count() const { return locks_.load(); }
  int use_count() const { return uses_.load(); }

 private:
  std::size_t width_, height_, bytes_per_row_;
  std::vector<std::uint8_t> bytes_;
  std::atomic<int> locks_{0}, uses_{0};
};

// An image buffer of a screen-capture sample.
struct PixelBuffer {
  std::uint32_t pixel_format = kPixelFormatBgra;
  std::shared_ptr<IoSurface> surface;
};

enum class SampleType : int { Screen = 0, Audio = 1 };

// The frame statuses a screen-capture sample carries.
enum class SampleFrameStatus : int { Complete = 0, Idle = 1, Blank = 2, Suspended = 3, Started = 4, Stopped = 5 };

struct SampleBuffer {
  bool valid = true;
  // The sample attachments: each dictionary may hold the frame status.
  std::vector<std::optional<SampleFrameStatus>> attachments;
  std::shared_ptr<PixelBuffer> image;
};

// A screen-capture stream as its output and delegate see it.
class CaptureStream {
 public:
  virtual ~CaptureStream() = default;
  virtual void stop_capture(std::function<void()> completion) = 0;
};

}  // namespace service::display_system
