#pragma once
// Display streams: a stream of one display's frames, delivered as surfaces to a handler on a dispatch queue.
//
// The stand-in's stream, once started, delivers one complete frame of the display's size (unless the display has
// the fault "no_frames"), then whatever the backdoor delivers for that display; a stop is answered with the
// stopped status (unless "stop_not_reported"). Faults of the display: "stream_refused" (no stream),
// "stream_start_fails", "stream_stopped" (the stream reports that it stopped right after its start).
//
// Threads: any; the handler runs on the stream's queue, one call at a time.

#include <cstdint>
#include <functional>
#include <memory>

#include "service/display_system/capture_frames.hpp"
#include "service/display_system/dispatch.hpp"
#include "service/display_system/types.hpp"

namespace service::display_system {

enum class FrameStatus : int { Complete = 0, Idle = 1, Blank = 2, Stopped = 3 };

using FrameHandler = std::function<void(FrameStatus status, std::uint64_t display_time,
                                        const std::shared_ptr<IoSurface>& surface)>;

struct StreamProperties {
  bool show_cursor = true;
  bool preserve_aspect_ratio = false;
  double minimum_frame_time = 0;
  int queue_depth = 3;
};

class DisplayStream {
 public:
  virtual ~DisplayStream() = default;
  // 0 on success.
  virtual int start() = 0;
  virtual int stop() = 0;
};

class DisplayStreams {
 public:
  virtual ~DisplayStreams() = default;
  // None when the stream cannot be made.
  virtual std::unique_ptr<DisplayStream> create(DisplayId display, std::size_t width, std::size_t height,
                                                std::uint32_t pixel_format, const StreamProperties& properties,
                                                std::shared_ptr<DispatchQueue> queue, FrameHandler handler) = 0;
};

DisplayStreams& display_streams();

}  // namespace service::display_system
