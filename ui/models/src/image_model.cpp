#include "velmora/ui/models/image_model.hpp"

#include <algorithm>
#include <iterator>
#include <limits>

#include "velmora/ui/models/frame_copier.hpp"
#include "velmora/ui/models/platform_ffi.hpp"
#include "velmora/ui/models/recording_model.hpp"
#include "velmora/ui/models/session_ffi.hpp"

namespace velmora::ui::models {

PictureBytes PictureBufferPool::take(std::size_t size, const uint8_t* source) {
  if (size == size_) {
    const auto spare = std::find_if(spares_.rbegin(), spares_.rend(), [source](const PictureBytes& buffer) {
      return source == nullptr || placedBeside(buffer.get(), source);
    });
    if (spare != spares_.rend()) {
      PictureBytes buffer = std::move(*spare);
      spares_.erase(std::next(spare).base());
      return buffer;
    }
  }
  // Not zeroed: the decoder writes every byte.
  return placedPictureBytes(size, source);
}

void PictureBufferPool::give_back(PictureBytes buffer, std::size_t size) {
  if (size != size_) {
    // A new frame size (the peer changed its resolution or display): the old spares fit no frame any more.
    spares_.clear();
    size_ = size;
  }
  // The oldest spare goes first: a spare that lies beside no slot of the core's any more is never taken again.
  if (spares_.size() == kMaxSpares) spares_.erase(spares_.begin());
  spares_.push_back(std::move(buffer));
}

DecodedImage::DecodedImage(int width, int height, PixelFormat format, PictureBytes bytes,
                           std::weak_ptr<PictureBufferPool> pool)
    : width_(width), height_(height), format_(format), owned_(std::move(bytes)), shown_(owned_.get()),
      pool_(std::move(pool)) {}

std::shared_ptr<DecodedImage> DecodedImage::borrowing(int width, int height, PixelFormat format, const uint8_t* bytes,
                                                      std::weak_ptr<PictureBufferPool> pool) {
  auto image = std::make_shared<DecodedImage>(width, height, format, nullptr, std::move(pool));
  image->shown_ = bytes;
  return image;
}

DecodedImage::~DecodedImage() {
  if (owned_ == nullptr) return;
  if (auto pool = pool_.lock()) pool->give_back(std::move(owned_), sizeBytes());
}

PictureBytes DecodedImage::takeBytes() {
  shown_ = nullptr;
  return std::move(owned_);
}

void DecodedImage::adopt(PictureBytes copy) {
  owned_ = std::move(copy);
  shown_ = owned_.get();
}

velmora::Result<std::size_t, DecodeFailure> checkPixels(std::size_t byteCount, int width, int height) {
  using Step = DecodeFailure::Step;
  if (width <= 0 || height <= 0) {
    return velmora::err(DecodeFailure{Step::descriptor, "invalid image size " + std::to_string(width) + "x" +
                                                            std::to_string(height)});
  }
  const auto w = static_cast<std::size_t>(width);
  const auto h = static_cast<std::size_t>(height);
  if (w > std::numeric_limits<std::size_t>::max() / 4 / h) {
    return velmora::err(DecodeFailure{Step::descriptor, "image size too large"});
  }
  const std::size_t needed = w * h * 4;
  if (byteCount < needed) {
    // The last rows would be read past the buffer's end: a frame that does not fit its display is no picture.
    return velmora::err(DecodeFailure{Step::codec, "the buffer holds " + std::to_string(byteCount) + " bytes, a " +
                                                       std::to_string(width) + "x" + std::to_string(height) +
                                                       " image needs " + std::to_string(needed)});
  }
  return needed;
}

velmora::Result<ImageHandle, DecodeFailure> decodePixels(std::span<const uint8_t> pixels, int width, int height,
                                                         PixelFormat format,
                                                         const std::shared_ptr<PictureBufferPool>& pool) {
  auto checked = checkPixels(pixels.size(), width, height);
  if (!checked) return velmora::err(std::move(checked).error());
  const std::size_t needed = *checked;
  PictureBytes bytes = pool ? pool->take(needed, pixels.data()) : placedPictureBytes(needed, pixels.data());
  copyFrameBytes(bytes.get(), pixels.data(), needed);
  return ImageHandle(std::make_shared<DecodedImage>(width, height, format, std::move(bytes), pool));
}

namespace {

void log_failure(const DecodeFailure& failure, const std::function<void(const std::string&)>& log) {
  if (!log) return;
  const char* step = "getNextFrame failed: ";
  if (failure.step == DecodeFailure::Step::descriptor) step = "ImageDescriptor.raw failed: ";
  if (failure.step == DecodeFailure::Step::codec) step = "instantiateCodec failed: ";
  log(step + failure.message);
}

}  // namespace

runtime::Task<ImageHandle> decodeImageFromPixels(std::span<const uint8_t> pixels, int width, int height,
                                                 PixelFormat format, std::function<void(const std::string&)> log,
                                                 std::shared_ptr<PictureBufferPool> pool) {
  auto decoded = decodePixels(pixels, width, height, format, pool);
  if (decoded) co_return std::move(decoded).value();
  log_failure(decoded.error(), log);
  co_return nullptr;
}

void clearWaitingForImage(common::OverlayDialogManager& dialogs, const std::string& sessionId) {
  dialogs.dismissByTag(sessionId + "-waiting-for-image");
}

ImageModel::ImageModel(SessionContext& context, std::weak_ptr<FFI> session, bridge::SessionId sessionId)
    : context_(context), session_(std::move(session)), session_id_(std::move(sessionId)) {}

runtime::Subscription ImageModel::listen(std::function<void()> listener) {
  return changes_.listen([listener = std::move(listener)](const uint64_t&) { listener(); });
}

runtime::Subscription ImageModel::listenPictures(std::function<void()> listener) {
  return picture_changes_.listen([listener = std::move(listener)](const uint64_t&) { listener(); });
}

bool ImageModel::setOutOfSight(bool hidden) {
  out_of_sight_ = hidden;
  const bool passed = passed_over_;
  if (!hidden) passed_over_ = false;
  return !hidden && passed;
}

runtime::Task<void> ImageModel::onRgba(int display, std::span<const uint8_t> pixels) {
  // A picture nobody sees is not copied; the first one always is (it ends the connecting phase).
  if (out_of_sight_ && image_ != nullptr) {
    passed_over_ = true;
  } else {
    // Nothing inside throws on bad input; an exception here is a fault of ours, still logged and the slot released.
    try {
      runtime::Task<void> decoding = decodeAndUpdate(display, pixels);
      co_await decoding;
    } catch (const std::exception& error) {
      log(std::string("onRgba error: ") + error.what());
    }
  }
  auto session = session_.lock();
  if (session && session->frames != nullptr) {
    session->frames->nextRgba(session_id_, display);
  } else if (bridge::ParlaneImpl* core = context_.core(); core != nullptr && display >= 0) {
    (void)core->sessionNextRgba(session_id_, static_cast<std::size_t>(display));
  }
}

runtime::Task<void> ImageModel::decodeAndUpdate(int display, std::span<const uint8_t> pixels) {
  auto session = session_.lock();
  if (!session) co_return;
  const std::string peer = session->id();
  int width = 0;
  int height = 0;
  if (std::optional<Rect> rect = session->ffiModel().pi.getDisplayRect(display)) {
    width = static_cast<int>(rect->width);
    height = static_cast<int>(rect->height);
  }
  auto checked = checkPixels(pixels.size(), width, height);
  if (checked) {
    if (std::optional<FramePart> part = partToCopy(width, height)) {
      // Nobody else holds the picture: its buffer takes the new frame's shown rows, the rest keeps the frame before.
      auto& held = const_cast<DecodedImage&>(*image_);
      const PixelFormat format = held.format();
      PictureBytes bytes = held.takeBytes();
      const auto stride = static_cast<std::size_t>(width) * 4;
      const FrameRows rows{static_cast<std::size_t>(part->top) * stride + static_cast<std::size_t>(part->left) * 4,
                           stride, static_cast<std::size_t>(part->width) * 4, static_cast<std::size_t>(part->height)};
      if (context_.frameCopier != nullptr && rows.bytes() >= context_.frameCopier->minimumBytes()) {
        session.reset();  // the session's own tasks wait here: they must not keep it
        runtime::Task<void> copying = installWhileCopying(width, height, pixels.first(*checked), std::move(bytes), rows, *part);
        co_await copying;
        co_return;
      }
      copyFrameRows(bytes.get(), pixels.data(), rows);
      auto image = std::make_shared<DecodedImage>(width, height, format, std::move(bytes), pool_);
      image->setFreshPart(*part);
      // The new picture replaces the emptied one straight away (installing a replacement never waits).
      image_ = std::move(image);
      picture_changes_.set(picture_changes_.get() + 1);
      changes_.set(changes_.get() + 1);
      co_return;
    }
    whole_next_ = false;
    if (context_.frameCopier != nullptr && *checked >= context_.frameCopier->minimumBytes()) {
      session.reset();  // the session's own tasks wait here: they must not keep it
      runtime::Task<void> copying =
          installWhileCopying(width, height, pixels.first(*checked), nullptr, FrameRows::whole(*checked), std::nullopt);
      co_await copying;
      co_return;
    }
  }
  // The decode below runs through at once, so the held picture goes in every outcome (replaced, or cleared by a
  // failure). Let go of it first when nothing else holds it: its buffer then takes the new frame, and a stream of
  // frames keeps one buffer warm in the cache instead of two alternating ones.
  const bool let_go = image_ != nullptr && image_.use_count() == 1;
  // The picture let go of is being replaced, not cleared: the first-picture steps must not run again for it.
  replacing_ = let_go;
  if (let_go) image_.reset();
  runtime::Task<ImageHandle> decoding = decodeImageFromPixels(
      pixels, width, height, PixelFormat::bgra8888, [this](const std::string& line) { log(line); }, pool_);
  ImageHandle image = co_await decoding;
  session = session_.lock();
  const bool same_session = session && session->id() == peer;
  // The views drew the picture let go of: they hear that it went.
  if (let_go && (image == nullptr || !same_session)) picture_changes_.set(picture_changes_.get() + 1);
  if (same_session) {
    runtime::Task<void> installing = update(std::move(image));
    co_await installing;
  }
  replacing_ = false;
  // Otherwise the picture goes with `image`.
}

namespace {

// Holds its own copy of the peer's displays while it asks.
runtime::Task<void> refresh_video(SessionContext& context, bridge::SessionId sessionId, PeerInfo pi) {
  runtime::Task<void> refreshing = sessionRefreshVideo(context, sessionId, pi);
  co_await refreshing;
}

}  // namespace

void ImageModel::showPart(std::optional<FramePart> part) {
  shown_part_ = part;
  if (!part || image_ == nullptr || whole_next_ || image_->freshPart().contains(*part)) return;
  // Brought into view from the older frame the picture keeps: the peer may send nothing new for a still screen.
  whole_next_ = true;
  if (auto session = session_.lock()) context_.run(refresh_video(context_, session_id_, session->ffiModel().pi));
}

std::optional<FramePart> ImageModel::partToCopy(int width, int height) const {
  if (!shown_part_ || whole_next_ || image_ == nullptr || image_.use_count() != 1) return std::nullopt;
  if (image_->width() != width || image_->height() != height || image_->borrowed() || image_->bytes() == nullptr) {
    return std::nullopt;
  }
  const FramePart part = *shown_part_;
  const FramePart whole{0, 0, width, height};
  if (part.width <= 0 || part.height <= 0 || !whole.contains(part) || part == whole) return std::nullopt;
  return part;
}

runtime::Task<void> ImageModel::installWhileCopying(int width, int height, std::span<const uint8_t> pixels,
                                                    PictureBytes into, FrameRows rows,
                                                    std::optional<FramePart> fresh) {
  // A large frame is copied on the copier's threads. It is installed at once, shown from the core's memory while
  // the copy runs (so that it is drawn meanwhile, and the slot goes back as soon as the copy ended), and moved into
  // its copy before the slot goes back.
  std::shared_ptr<DecodedImage> image =
      DecodedImage::borrowing(width, height, PixelFormat::bgra8888, pixels.data(), pool_);
  if (fresh) image->setFreshPart(*fresh);
  // Ended before the copy did (the session went): nobody still holding the picture reads the core's memory.
  struct ForgetUnlessCopied {
    DecodedImage& image;
    ~ForgetUnlessCopied() { image.forget(); }
  } forget_unless_copied{*image};
  std::erase_if(borrowed_, [](const std::weak_ptr<DecodedImage>& held) { return held.expired(); });
  borrowed_.push_back(image);
  // Installed first: the picture it replaces, when nobody else holds it, gives its buffer to the next copy (one
  // buffer for a stream of frames). Only the first picture of a session waits in the installing.
  runtime::Task<void> installing = update(image);
  if (into == nullptr) into = pool_->take(image->sizeBytes(), pixels.data());
  runtime::Task<PictureBytes> copying = context_.frameCopier->copyRows(pixels, std::move(into), rows);
  co_await installing;
  PictureBytes bytes = co_await copying;
  image->adopt(std::move(bytes));
}

void ImageModel::pictureDrawn() {
  if (image_ != nullptr && image_->borrowed() && context_.frameCopier != nullptr) context_.frameCopier->help();
}

void ImageModel::waitForFrameCopies() {
  if (context_.frameCopier != nullptr) context_.frameCopier->idle();
  // Their copies ended, but the pictures move into them only on a later turn: until then they show nothing.
  for (const std::weak_ptr<DecodedImage>& held : borrowed_) {
    if (auto image = held.lock()) image->forget();
  }
  borrowed_.clear();
}

runtime::Task<void> ImageModel::update(ImageHandle image) {
  // The first picture of a session (or the first after a clear) is where the canvas and the cursor take their
  // places.
  bool first = false;
  if (image_ == nullptr && !replacing_ && image != nullptr) {
    first = true;
    if (auto session = session_.lock()) {
      runtime::Task<void> fitting = fitCanvas(session->canvasModel());
      co_await fitting;
    }
    if (auto session = session_.lock()) {
      const std::optional<Rect>& shown = session->ffiModel().lastDisplaysRect;
      session->cursorModel().updateDisplayOrigin(shown ? shown->left : 0, shown ? shown->top : 0);
    }
  }
  const bool notify = image != nullptr;
  setPicture(std::move(image));
  if (notify) changes_.set(changes_.get() + 1);
  // The view refits on a resize only once it shows a picture: one laid out anew while the fit above still asked
  // the core (its scroll style and edge, after the view style) is fitted here, now that the picture is in.
  if (first && image_ != nullptr) {
    if (auto session = session_.lock(); session && !session->canvasModel().fittedToArea()) {
      runtime::Task<void> refitting = session->canvasModel().updateViewStyle();
      co_await refitting;
    }
  }
  co_return;
}

void ImageModel::setPicture(ImageHandle image) {
  if (image == nullptr && image_ == nullptr) return;
  image_ = std::move(image);
  picture_changes_.set(picture_changes_.get() + 1);
}

void ImageModel::setUseTextureRender(bool value) {
  use_texture_render_ = value;
  changes_.set(changes_.get() + 1);
}

void ImageModel::updateUserTextureRender() {
  bridge::ParlaneImpl* core = context_.core();
  if (core == nullptr) return;
  auto wanted = core->mainGetUseTextureRender();
  const bool value = wanted && *wanted;
  if (value == use_texture_render_) return;
  use_texture_render_ = value;
  changes_.set(changes_.get() + 1);
}

void ImageModel::disposeImage() { image_.reset(); }

}  // namespace velmora::ui::models
