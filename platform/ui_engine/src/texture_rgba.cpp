#include "velmora/platform/ui_engine/texture_rgba.hpp"

#include <QMetaObject>
#include <cstdint>
#include <cstring>

#include "velmora/base/cached_copy.hpp"
#include "velmora/base/streamed_copy.hpp"

namespace velmora::platform::ui_engine {

namespace {

std::optional<int64_t> key_of(const runtime::Value& arguments) {
  const runtime::Value* value = arguments.find("key");
  const int64_t* key = value != nullptr ? value->as_int() : nullptr;
  return key != nullptr ? std::optional<int64_t>(*key) : std::nullopt;
}

}  // namespace

RgbaTexture::RgbaTexture() {
  native_.abi.magic = PARLANE_RGBA_TEXTURE_MAGIC;
  native_.abi.write = &RgbaTexture::write_entry;
  native_.owner = this;
}

bool RgbaTexture::write_entry(ParlaneRgbaTexture* self, const uint8_t* bgra, size_t length, int32_t width,
                              int32_t height, int32_t stride) {
  if (self == nullptr || self->magic != PARLANE_RGBA_TEXTURE_MAGIC) return false;
  // `self` is the first member of a Native record: the two addresses are the same.
  return reinterpret_cast<Native*>(self)->owner->write(bgra, length, width, height, stride);
}

bool RgbaTexture::write(const uint8_t* bgra, size_t length, int32_t width, int32_t height, int32_t stride) {
  if (bgra == nullptr || width <= 0 || height <= 0 || stride <= 0) return false;
  const uint64_t row = static_cast<uint64_t>(width) * 4;
  if (static_cast<uint64_t>(stride) < row) return false;
  // The last row needs only its own pixels, not a whole stride.
  const uint64_t needed = static_cast<uint64_t>(stride) * static_cast<uint64_t>(height - 1) + row;
  if (needed > length || width > 32768 || height > 32768) return false;
  // The core writes the back buffer while a paint may read the front one, or the core's bytes themselves; the swap
  // below publishes it. Nothing is copied under the mutex, so a paint taking a frame never waits for a write.
  QImage next;
  {
    std::lock_guard lock(pixels_mutex_);
    if (closed_) return false;
    // Only an image no copy refers to is written into: a frame handed out never changes. A paint holds the front
    // frame only while it draws, so the back one is normally free again by the next write.
    if (back_.width() == width && back_.height() == height && back_.isDetached()) next = std::move(back_);
    back_ = QImage();
  }
  if (next.isNull()) next = QImage(width, height, QImage::Format_RGB32);
  if (next.isNull()) return false;  // no memory for it
  std::unique_lock lock(pixels_mutex_);
  if (closed_) return false;
  // Rows the image can take as they are (whole pixels, 4-byte aligned) are drawn in place while they are copied.
  if ((reinterpret_cast<uintptr_t>(bgra) % 4) == 0 && stride % 4 == 0) {
    being_written_ = QImage(bgra, width, height, stride, QImage::Format_RGB32);
    if (!being_written_.isNull()) announce_begun();
  }
  lock.unlock();
  copy_rows(next, bgra, height, stride, row);
  lock.lock();
  // The core may change its bytes once this returns: a paint still drawing them ends first.
  forget_written(lock);
  if (closed_) return false;
  back_ = std::move(front_);
  front_ = std::move(next);
  announce();
  return true;
}

void RgbaTexture::forget_written(std::unique_lock<std::mutex>& lock) {
  reads_ended_.wait(lock, [this] { return readers_of_written_ == 0; });
  being_written_ = QImage();
}

void RgbaTexture::copy_rows(QImage& into, const uint8_t* bgra, int32_t height, int32_t stride, uint64_t row) {
  if (static_cast<uint64_t>(stride) == row && static_cast<uint64_t>(into.bytesPerLine()) == row) {
    // Both packed without a gap between rows: one run of bytes, as a plain copy of the frame would be.
    const uint64_t bytes = row * static_cast<uint64_t>(height);
    if (bytes >= kPictureBytesStoredAroundCaches) {
      copy_around_caches(into.bits(), bgra, bytes);
    } else {
      copy_through_caches(into.bits(), bgra, bytes);
    }
    return;
  }
  for (int32_t y = 0; y < height; ++y) {
    std::memcpy(into.scanLine(y), bgra + static_cast<uint64_t>(stride) * static_cast<uint64_t>(y), row);
  }
}

void RgbaTexture::announce() {
  ++written_;
  // Posted with the mutex held: the plug-in closes every texture (taking this mutex) before it goes, so the
  // announcer is alive here; a notice still queued when it goes is dropped with it.
  if (announcer_ != nullptr) {
    QMetaObject::invokeMethod(announcer_, [this] {
      if (onFrame) onFrame();
    }, Qt::QueuedConnection);
  }
}

void RgbaTexture::announce_begun() {
  // Posted with the mutex held, for the reason announce() gives.
  if (announcer_ != nullptr) {
    QMetaObject::invokeMethod(announcer_, [this] {
      if (onFrameBegun) onFrameBegun();
    }, Qt::QueuedConnection);
  }
}

void RgbaTexture::readFrame(const TextureFrameUse& use) {
  QImage frame;
  bool reads_written = false;
  uint64_t number = 0;  // of the frame being written
  {
    std::lock_guard lock(pixels_mutex_);
    reads_written = !being_written_.isNull();
    frame = reads_written ? being_written_ : front_;
    if (reads_written) {
      ++readers_of_written_;
      number = written_ + 1;
    }
  }
  // The image refers to the core's bytes when it is the frame being written: it goes before they may change.
  struct EndRead {
    RgbaTexture& texture;
    QImage& frame;
    bool reads_written;
    uint64_t number;
    bool drawn_whole = false;
    ~EndRead() {
      frame = QImage();
      if (!reads_written) return;
      {
        std::lock_guard lock(texture.pixels_mutex_);
        --texture.readers_of_written_;
        if (drawn_whole) texture.read_while_written_ = number;
      }
      texture.reads_ended_.notify_all();
    }
  } end{*this, frame, reads_written, number};
  if (!frame.isNull()) end.drawn_whole = use(frame);
}

bool RgbaTexture::writtenFrameRead() const {
  std::lock_guard lock(pixels_mutex_);
  return written_ != 0 && read_while_written_ == written_;
}

QImage RgbaTexture::frame() const {
  std::lock_guard lock(pixels_mutex_);
  return front_;
}

uint64_t RgbaTexture::framesWritten() const {
  std::lock_guard lock(pixels_mutex_);
  return written_;
}

void RgbaTexture::close() {
  std::lock_guard lock(pixels_mutex_);
  closed_ = true;
  front_ = QImage();
  back_ = QImage();
  being_written_ = QImage();  // a running write still waits for a read of its bytes that began before
  announcer_ = nullptr;
}

bool RgbaTexture::closed() const {
  std::lock_guard lock(pixels_mutex_);
  return closed_;
}

TextureRgbaPlugin::TextureRgbaPlugin(runtime::Messenger& messenger) : messenger_(messenger) {
  messenger_.set_handler(runtime::MessengerEnd::kHost, kTextureRgbaChannel,
                         [this](const runtime::MethodCall& call, runtime::ReplySink reply) {
                           reply.send(handle(call));
                         });
}

TextureRgbaPlugin::~TextureRgbaPlugin() {
  messenger_.set_handler(runtime::MessengerEnd::kHost, kTextureRgbaChannel, {});
  for (auto& texture : textures_) texture->close();
}

RgbaTexture* TextureRgbaPlugin::texture(int64_t id) const {
  for (const auto& [key, entry] : by_key_) {
    if (entry.id == id) return entry.texture;
  }
  return nullptr;
}

runtime::Reply TextureRgbaPlugin::handle(const runtime::MethodCall& call) {
  const std::optional<int64_t> key = key_of(call.arguments);
  if (!key) return runtime::Reply::error("INVALID_ARGUMENT", "a texture call needs an integer key");
  if (call.method == "createTexture") {
    if (by_key_.count(*key) != 0) return runtime::Reply::success(runtime::Value(int64_t{-1}));
    auto texture = std::make_unique<RgbaTexture>();
    const int64_t id = next_id_++;
    texture->announcer_ = this;
    texture->onFrame = [this, id] { Q_EMIT frameWritten(id); };
    texture->onFrameBegun = [this, id] { Q_EMIT frameBegun(id); };
    by_key_[*key] = Entry{id, texture.get()};
    textures_.push_back(std::move(texture));
    return runtime::Reply::success(runtime::Value(id));
  }
  if (call.method == "getTexturePtr") {
    auto found = by_key_.find(*key);
    if (found == by_key_.end()) return runtime::Reply::success(runtime::Value());
    return runtime::Reply::success(
        runtime::Value(static_cast<int64_t>(reinterpret_cast<uintptr_t>(found->second.texture->native()))));
  }
  if (call.method == "closeTexture") {
    auto found = by_key_.find(*key);
    if (found == by_key_.end()) return runtime::Reply::success(runtime::Value(false));
    found->second.texture->close();
    by_key_.erase(found);
    return runtime::Reply::success(runtime::Value(true));
  }
  return runtime::Reply::not_implemented();
}

}  // namespace velmora::platform::ui_engine
