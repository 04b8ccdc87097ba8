#pragma once
// VLCapture: the output and delegate of a screen-capture stream. Keeps the newest complete BGRA frame as a
// retained pixel buffer, counts the frames it took, and records whether the stream is suspended, failed or
// closed. Nothing in the service creates one; the side that builds the stream and reads the frames is outside it.
//
// Threads: samples and status changes arrive on the stream's output queue; close() and the accessors may be
// called from any thread. The frame and the three flags change only under lock(); the accessors themselves take
// no lock (take lock() around them).

#include <cstdint>
#include <memory>
#include <mutex>

#include "service/display_system/capture_frames.hpp"

namespace service::macos {

class VLCapture {
 public:
  VLCapture();   // init
  ~VLCapture();  // dealloc

  // The stream's delegate and output.
  void stream_did_stop_with_error(display_system::CaptureStream* stream, int error);
  void stream_did_output_sample_buffer(display_system::CaptureStream* stream,
                                       const display_system::SampleBuffer& sample, display_system::SampleType type);
  // No frame or status is taken after it; the stream is asked to stop.
  void close();

  std::shared_ptr<std::mutex> lock() const { return lock_; }
  void set_lock(std::shared_ptr<std::mutex> lock) { lock_ = std::move(lock); }
  std::shared_ptr<display_system::CaptureStream> stream() const { return stream_; }
  void set_stream(std::shared_ptr<display_system::CaptureStream> stream) { stream_ = std::move(stream); }
  bool closed() const { return closed_; }
  void set_closed(bool closed) { closed_ = closed; }
  bool failed() const { return failed_; }
  void set_failed(bool failed) { failed_ = failed; }
  bool suspended() const { return suspended_; }
  void set_suspended(bool suspended) { suspended_ = suspended; }
  std::shared_ptr<display_system::PixelBuffer> latest() const { return latest_; }
  // Keeps the new buffer and lets go of the old one.
  void set_latest(std::shared_ptr<display_system::PixelBuffer> latest) { latest_ = std::move(latest); }
  std::uint64_t generation() const { return generation_; }
  void set_generation(std::uint64_t generation) { generation_ = generation; }
  std::uint64_t consumed() const { return consumed_; }
  void set_consumed(std::uint64_t consumed) { consumed_ = consumed; }
  std::uint64_t width() const { return width_; }
  void set_width(std::uint64_t width) { width_ = width; }
  std::uint64_t height() const { return height_; }
  void set_height(std::uint64_t height) { height_ = height; }

 private:
  bool closed_ = false;
  bool failed_ = false;
  bool suspended_ = false;
  std::shared_ptr<std::mutex> lock_;
  std::shared_ptr<display_system::CaptureStream> stream_;
  std::shared_ptr<display_system::PixelBuffer> latest_;
  std::uint64_t generation_ = 0;
  std::uint64_t consumed_ = 0;
  std::uint64_t width_ = 0;
  std::uint64_t height_ = 0;
};

}  // namespace service::macos
