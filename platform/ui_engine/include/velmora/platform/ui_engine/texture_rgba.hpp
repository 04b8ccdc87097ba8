#pragma once
// The pixel-buffer texture plug-in: textures the core writes its frames into through their native address. It
// answers the method channel "texture_rgba_renderer" on the host end of its engine's messenger:
//   "createTexture" {"key"} -> the texture id (-1 when the key is taken)
//   "getTexturePtr" {"key"} -> the native address of the texture object (none for an unknown key)
//   "closeTexture"  {"key"} -> whether a texture was closed
// The object behind the address is the C interface's ParlaneRgbaTexture; the core writes on its own threads, and
// each frame reaches the UI thread as a notice to the texture's listeners. The plug-in lives on the UI thread.

#include <QImage>
#include <QObject>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "velmora/platform/parlane/rgba_texture_abi.h"
#include "velmora/platform/ui_engine/plugin.hpp"
#include "velmora/ui/runtime/method_channel.hpp"

namespace velmora::platform::ui_engine {

namespace runtime = velmora::ui::runtime;

inline constexpr const char* kTextureRgbaChannel = "texture_rgba_renderer";

// Draws a texture's frame and answers whether it drew all of it that shows. The image is valid only during the call
// that hands it over and must not be kept.
using TextureFrameUse = std::function<bool(const QImage& frame)>;

// One texture: the object the core writes into, with the last frame it wrote.
class RgbaTexture {
 public:
  RgbaTexture();
  RgbaTexture(const RgbaTexture&) = delete;
  RgbaTexture& operator=(const RgbaTexture&) = delete;

  ParlaneRgbaTexture* native() { return &native_.abi; }
  // The last frame as an opaque image (null before the first); a shared copy, not changed by later writes, and
  // never waiting for a write that runs.
  QImage frame() const;
  // Calls `use` with the frame to draw now (not at all before the first): while a write runs, the core's own bytes
  // of the frame it writes, else the last frame written. The write returns only once no such call reads the core's
  // bytes, so that they stay as they are for it. A paint drawing them shares the copy's reads of them instead of
  // reading the copy afterwards, a third frame's worth of memory traffic that left a 1920 x 1080 frame's paint and
  // copy far out of the processor's caches.
  void readFrame(const TextureFrameUse& use);
  // Whether the last frame written was drawn whole (all of it that shows) by a readFrame call while it was
  // written: a view need not draw it again for its written notice.
  bool writtenFrameRead() const;
  uint64_t framesWritten() const;
  // Frees the pixels; later writes do nothing. The object itself stays (see the C interface).
  void close();
  bool closed() const;
  // Called on the UI thread after each written frame (set by the plug-in).
  std::function<void()> onFrame;
  // Called on the UI thread once a write began: readFrame hands over the frame being written from then on.
  std::function<void()> onFrameBegun;

 private:
  static bool write_entry(ParlaneRgbaTexture* self, const uint8_t* bgra, size_t length, int32_t width, int32_t height,
                          int32_t stride);
  bool write(const uint8_t* bgra, size_t length, int32_t width, int32_t height, int32_t stride);
  static void copy_rows(QImage& into, const uint8_t* bgra, int32_t height, int32_t stride, uint64_t row);
  // Counts a written frame and tells the plug-in's thread; pixels_mutex_ held.
  void announce();
  // Tells the plug-in's thread that a write began; pixels_mutex_ held.
  void announce_begun();
  // Lets go of the core's bytes once nobody reads them; pixels_mutex_ held by `lock`.
  void forget_written(std::unique_lock<std::mutex>& lock);

  // The core's pointer is the address of `abi`, the first member of a plain record that leads back to us.
  struct Native {
    ParlaneRgbaTexture abi;
    RgbaTexture* owner;
  };
  Native native_;
  mutable std::mutex pixels_mutex_;
  // Under pixels_mutex_: the frame shown (front) and the buffer the next write fills (back, the frame before the
  // front one). A write takes the back buffer out, fills it without the mutex and swaps it in; it makes a new image
  // instead when a copy of the back one is still held, so a frame handed out never changes.
  QImage front_;
  QImage back_;
  // While a write copies them, the core's bytes as an image (null otherwise), and how many readFrame calls read them.
  QImage being_written_;
  int readers_of_written_ = 0;
  uint64_t read_while_written_ = 0;  // the number (as written_ counts) of the last frame drawn whole while written
  std::condition_variable reads_ended_;
  uint64_t written_ = 0;
  bool closed_ = false;
  // Where written frames are announced: a queued call onto the plug-in's thread.
  QObject* announcer_ = nullptr;  // under pixels_mutex_; cleared by close()
  friend class TextureRgbaPlugin;
};

class TextureRgbaPlugin final : public QObject, public Plugin {
  Q_OBJECT

 public:
  explicit TextureRgbaPlugin(runtime::Messenger& messenger);
  ~TextureRgbaPlugin() override;
  PluginKind kind() const override { return PluginKind::kTextureRgba; }

  runtime::Reply handle(const runtime::MethodCall& call);
  // The open texture with that id, or null.
  RgbaTexture* texture(int64_t id) const;
  std::size_t openTextures() const { return by_key_.size(); }

 Q_SIGNALS:
  // On the UI thread, after a frame was written into the texture with that id.
  void frameWritten(qint64 id);
  // On the UI thread, once a write into the texture with that id began (see RgbaTexture::readFrame).
  void frameBegun(qint64 id);

 public:

 private:
  runtime::Messenger& messenger_;
  struct Entry {
    int64_t id = -1;
    RgbaTexture* texture = nullptr;
  };
  std::map<int64_t, Entry> by_key_;
  // Every texture ever made, closed ones too, until the plug-in goes.
  std::vector<std::unique_ptr<RgbaTexture>> textures_;
  int64_t next_id_ = 1;
};

}  // namespace velmora::platform::ui_engine
