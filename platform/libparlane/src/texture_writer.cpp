/*
 * Runs one worker thread that writes queued frames into the textures registered for them.
 * queue_texture_write adds a request and starts the thread on first use; run takes the requests in
 * order, looks up session, texture and frame under the state mutex, then writes with no lock held.
 * wait_for_texture_write blocks on the flag that marks such a write. Once stopped, the queue is
 * emptied and later requests are refused.
 */
#include "texture_writer.hpp"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <utility>

#include "velmora/platform/parlane/core.hpp"
#include "velmora/platform/parlane/rgba_texture_abi.h"

namespace velmora::platform::parlane {

namespace {

struct Request {
  std::string session_id;
  int32_t display = 0;
  bool operator==(const Request&) const = default;
};

// Lock order: the state mutex before `mutex`. The writer sets `writing` with both held and clears it with `mutex`
// alone, so that a caller of wait_for_texture_write (holding the state mutex) sees every write that started.
class TextureWriter {
 public:
  bool queue(Request request) {
    {
      std::lock_guard lock(mutex_);
      if (stopping_) return false;
      if (!started_) {
        started_ = true;
        // `mutex_` is held here, so run cannot look at the queue before this request is in it. A
        // failed start counts as a shutdown: later calls do not try again.
        if (!Core::instance().workers.start_thread("parlane-texw", [this] { run(); }, [this] { stop(); })) {
          stopping_ = true;
          return false;
        }
      }
      // A request carries no pixels, so one waiting entry per display is enough: run picks up the
      // frame kept at that time. A request already taken out is queued anew, which covers a frame
      // pushed during a write.
      if (std::find(queued_.begin(), queued_.end(), request) == queued_.end()) queued_.push_back(std::move(request));
    }
    wake_.notify_one();
    return true;
  }

  void wait_idle() {
    std::unique_lock lock(mutex_);
    // This can end while the caller holds the state mutex, because the writer needs only `mutex_`
    // to clear the flag.
    ended_.wait(lock, [this] { return !writing_; });
  }

 private:
  void stop() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
      queued_.clear();
    }
    wake_.notify_all();
  }

  void run() {
    for (;;) {
      Request request;
      {
        std::unique_lock lock(mutex_);
        wake_.wait(lock, [this] { return stopping_ || !queued_.empty(); });
        if (stopping_) return;
        request = std::move(queued_.front());
        queued_.pop_front();
      }
      std::shared_ptr<const FrameSlot> frame;
      ParlaneRgbaTexture* object = nullptr;
      {
        std::lock_guard state(Core::instance().state_mutex);
        auto& sessions = Core::instance().state.sessions;
        auto session = sessions.find(request.session_id);
        if (session == sessions.end()) continue;
        Session& s = session->second;
        auto texture = s.pixelbuffer_textures.find(request.display);
        auto kept = s.texture_frames.find(request.display);
        if (texture == s.pixelbuffer_textures.end() || kept == s.texture_frames.end() ||
            s.texture_displays.count(request.display) == 0) {
          continue;
        }
        object = reinterpret_cast<ParlaneRgbaTexture*>(texture->second);
        if (object->magic != PARLANE_RGBA_TEXTURE_MAGIC || object->write == nullptr) continue;
        // Shared ownership keeps the pixels alive through the write, even when a newer frame
        // replaces this one after the state mutex is released.
        frame = kept->second;
        ++s.frames[request.display].delivered;
        std::lock_guard lock(mutex_);
        writing_ = true;
      }
      (void)object->write(object, frame->pixels.data(), frame->pixels.size(), frame->width, frame->height,
                          frame->width * 4);
      {
        std::lock_guard lock(mutex_);
        writing_ = false;
      }
      ended_.notify_all();
    }
  }

  std::mutex mutex_;  // guards everything below
  std::condition_variable wake_;
  std::condition_variable ended_;
  std::deque<Request> queued_;
  bool writing_ = false;
  bool started_ = false;
  bool stopping_ = false;
};

TextureWriter& writer() {
  static TextureWriter instance;
  return instance;
}

}  // namespace

bool queue_texture_write(const std::string& session_id, int32_t display) {
  return writer().queue(Request{session_id, display});
}

void wait_for_texture_write() { writer().wait_idle(); }

}  // namespace velmora::platform::parlane
