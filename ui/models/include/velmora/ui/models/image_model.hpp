#pragma once
// The pixel path of a session's pictures: the raw-pixel decoder that turns a frame (or a cursor image) read in
// place from the core into a picture of our own, and the image model that keeps the newest frame of the shown
// display, tells the session view, and gives the core's frame slot back once the frame is installed. One image
// model per session object; UI thread only.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "velmora/base/result.hpp"
#include "velmora/ui/bridge/session_id.hpp"
#include "velmora/ui/models/picture_bytes.hpp"
#include "velmora/ui/models/session_context.hpp"
#include "velmora/ui/runtime/observable.hpp"
#include "velmora/ui/runtime/task.hpp"

namespace velmora::ui::models {

class FFI;
struct FrameRows;

// Byte order of a pixel: frames come as blue, green, red, alpha; cursor images as red, green, blue, alpha.
enum class PixelFormat { bgra8888, rgba8888 };

// Spare picture buffers of one size, so that a stream of frames does not allocate (and fault in) megabytes per
// frame. A buffer goes back when the last holder of its picture lets go; the pool may go first.
class PictureBufferPool {
 public:
  // A buffer of `size` bytes placed beside `source` (the frame it will hold a copy of; null: any place): a spare
  // one when one of that size lies there, else a new one.
  PictureBytes take(std::size_t size, const uint8_t* source);
  void give_back(PictureBytes buffer, std::size_t size);

 private:
  static constexpr std::size_t kMaxSpares = 3;
  std::size_t size_ = 0;
  std::vector<PictureBytes> spares_;
};

// A rectangle of a frame's pixels.
struct FramePart {
  int left = 0;
  int top = 0;
  int width = 0;
  int height = 0;
  bool operator==(const FramePart&) const = default;
  bool contains(const FramePart& other) const {
    return other.left >= left && other.top >= top && other.left + other.width <= left + width &&
           other.top + other.height <= top + height;
  }
};

// A decoded picture: width x height pixels of 4 bytes in `format`, rows packed (stride width x 4). Its pixels never
// change; shared by whoever holds it and freed (or given back to its pool) with the last holder. A frame being
// copied out of the core's memory is shown from there meanwhile (`borrowing`): the image model moves it into its
// copy (`adopt`) before it gives the core's slot back, or forgets the core's bytes (`forget`, no bytes: drawn as
// nothing) when it cannot.
class DecodedImage {
 public:
  DecodedImage(int width, int height, PixelFormat format, PictureBytes bytes,
               std::weak_ptr<PictureBufferPool> pool);
  static std::shared_ptr<DecodedImage> borrowing(int width, int height, PixelFormat format, const uint8_t* bytes,
                                                 std::weak_ptr<PictureBufferPool> pool);
  DecodedImage(const DecodedImage&) = delete;
  DecodedImage& operator=(const DecodedImage&) = delete;
  ~DecodedImage();

  int width() const { return width_; }
  int height() const { return height_; }
  PixelFormat format() const { return format_; }
  std::size_t strideBytes() const { return static_cast<std::size_t>(width_) * 4; }
  std::size_t sizeBytes() const { return strideBytes() * static_cast<std::size_t>(height_); }
  // Null once a borrowed picture was forgotten.
  const uint8_t* bytes() const { return shown_; }
  // True while the bytes are the core's.
  bool borrowed() const { return shown_ != nullptr && owned_ == nullptr; }
  // The part of the picture taken from its own frame; the rest holds an older frame of the same stream (pictures
  // refreshed only where they are seen). The whole picture unless said otherwise.
  FramePart freshPart() const { return fresh_.value_or(FramePart{0, 0, width_, height_}); }
  void setFreshPart(FramePart part) { fresh_ = part; }
  // The owned bytes handed over for the next frame of the same size (the picture draws nothing after).
  PictureBytes takeBytes();

  // The same pixels, now in `copy` (sizeBytes() bytes), which the picture owns from here on.
  void adopt(PictureBytes copy);
  void forget() {
    if (borrowed()) shown_ = nullptr;
  }

 private:
  int width_;
  int height_;
  PixelFormat format_;
  PictureBytes owned_;
  const uint8_t* shown_;
  std::weak_ptr<PictureBufferPool> pool_;
  std::optional<FramePart> fresh_;
};

using ImageHandle = std::shared_ptr<const DecodedImage>;

// The failure of a decode, with the step that refused it.
struct DecodeFailure {
  enum class Step { descriptor, codec, frame } step;
  std::string message;
};

// The byte count of a width x height picture when `byteCount` holds at least that many (the checks of
// decodePixels).
velmora::Result<std::size_t, DecodeFailure> checkPixels(std::size_t byteCount, int width, int height);

// The picture of tightly packed rows of `width` x `height` pixels. The bytes are copied once (the only copy between
// the core and the screen); `pixels` is not read after the call. Refuses sizes that are not positive or whose byte
// count would overflow, and a buffer that the picture does not fit in (fewer than width x height x 4 bytes). Rows
// are width x 4 bytes apart, so bytes after the last row are not part of the picture: they are left unread.
velmora::Result<ImageHandle, DecodeFailure> decodePixels(std::span<const uint8_t> pixels, int width, int height,
                                                         PixelFormat format,
                                                         const std::shared_ptr<PictureBufferPool>& pool = {});

// decodePixels with its failure logged by step ("ImageDescriptor.raw failed: ", "instantiateCodec failed: ",
// "getNextFrame failed: " and the reason); none on failure.
runtime::Task<ImageHandle> decodeImageFromPixels(std::span<const uint8_t> pixels, int width, int height,
                                                 PixelFormat format, std::function<void(const std::string&)> log,
                                                 std::shared_ptr<PictureBufferPool> pool = {});

// Dismisses the session's waiting-for-image dialog (tagged session id + "-waiting-for-image").
void clearWaitingForImage(common::OverlayDialogManager& dialogs, const std::string& sessionId);

class ImageModel {
 public:
  ImageModel(SessionContext& context, std::weak_ptr<FFI> session, bridge::SessionId sessionId);
  ImageModel(const ImageModel&) = delete;
  ImageModel& operator=(const ImageModel&) = delete;

  // Decodes and installs one frame of `display`, then gives its slot back to the core (also after a failure).
  // `pixels` is a view on the core's memory, valid until then and not read afterwards. While the picture is out of
  // sight (and one is held) the frame is not copied: its slot goes straight back.
  runtime::Task<void> onRgba(int display, std::span<const uint8_t> pixels);
  // The page showing the picture went out of sight (true) or came back. Answers, on coming back, whether frames
  // were passed over meanwhile (the held picture is then older than the remote screen).
  bool setOutOfSight(bool hidden);
  // The decoding step of onRgba: the frame at the display's size, installed while the session still runs the
  // same peer (a frame decoded after the session closed is dropped).
  runtime::Task<void> decodeAndUpdate(int display, std::span<const uint8_t> pixels);
  // Installs a decoded frame, or clears the held one (none). Listeners hear only of a new picture.
  runtime::Task<void> update(ImageHandle image);

  // The newest frame; none before the first and after a clear.
  const ImageHandle& image() const { return image_; }
  // Counts every change of the held picture, clears included; views that draw it listen to these changes.
  uint64_t pictureRevision() const { return picture_changes_.get(); }
  [[nodiscard]] runtime::Subscription listenPictures(std::function<void()> listener);

  bool useTextureRender() const { return use_texture_render_; }
  // The render switch: stored, listeners told even when unchanged.
  void setUseTextureRender(bool value);
  // The user's "Use texture rendering" choice read from the core; listeners told only on a change.
  void updateUserTextureRender();
  // The part of the frame a view shows (none: all of it, or not known). While a view shows only a part (a picture
  // larger than the view, scrolled) a frame is copied out of the core only there, into the buffer of the picture it
  // replaces, so the rest keeps the frame before. Showing a part not refreshed by the newest frame asks the peer for
  // a fresh picture, copied whole.
  void showPart(std::optional<FramePart> part);
  // A view drew the picture. While it is shown from the core's memory, the part of its copy that no copier thread
  // took yet is made now: the UI thread has drawn, and the slot goes back once the copy ended.
  void pictureDrawn();
  // Lets the picture go without telling anyone (the page goes away).
  void disposeImage();
  // Returns once no frame of the window is being copied out of the core's memory; before the core may free it
  // (its session closed).
  void waitForFrameCopies();

  // Filled by the session pages before the session starts; run with the peer id on the first frame; emptied when
  // the session closes.
  std::vector<std::function<void(const std::string&)>> callbacksOnFirstImage;

  [[nodiscard]] runtime::Subscription listen(std::function<void()> listener);

 private:
  void log(const std::string& line) const { context_.debug(line); }
  void setPicture(ImageHandle image);

  SessionContext& context_;
  std::weak_ptr<FFI> session_;
  bridge::SessionId session_id_;
  ImageHandle image_;
  // Set while a held picture was let go of so that its buffer takes the frame replacing it.
  bool replacing_ = false;
  bool use_texture_render_ = false;
  bool out_of_sight_ = false;
  bool passed_over_ = false;
  std::optional<FramePart> shown_part_;
  // A fresh whole frame was asked for: the next one is copied whole.
  bool whole_next_ = false;
  // The part of a width x height frame to copy into the held picture's buffer: the shown part, when that picture
  // may give its buffer and the part is not the whole.
  std::optional<FramePart> partToCopy(int width, int height) const;
  // Installs the frame shown from the core's memory while the copier copies `rows` of it into `into` (none: a
  // buffer of the pool, taken once the picture replaced has gone back), which the picture then adopts; `fresh`: the
  // part of the picture the rows refresh (the rest of `into` is older).
  runtime::Task<void> installWhileCopying(int width, int height, std::span<const uint8_t> pixels,
                                          PictureBytes into, FrameRows rows,
                                          std::optional<FramePart> fresh);
  // The frames shown from the core's memory while they are copied.
  std::vector<std::weak_ptr<DecodedImage>> borrowed_;
  std::shared_ptr<PictureBufferPool> pool_ = std::make_shared<PictureBufferPool>();
  runtime::Observable<uint64_t> changes_{0};
  runtime::Observable<uint64_t> picture_changes_{0};
};

}  // namespace velmora::ui::models
