#pragma once
// The texture path of a session's pictures: for every display a remote-desktop or camera view shows, a pixel-buffer
// texture and (where the core renders them) a GPU texture made through the UI engine's texture plug-ins, whose
// native pointers are registered with the core for that display so that the core writes its frames straight into
// them; and per display the control that says which of the two the view shows. One per session object; UI thread
// only.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "velmora/ui/bridge/session_id.hpp"
#include "velmora/ui/models/session_context.hpp"
#include "velmora/ui/runtime/method_channel.hpp"
#include "velmora/ui/runtime/observable.hpp"
#include "velmora/ui/runtime/task.hpp"
#include "velmora/ui/runtime/task_util.hpp"

namespace velmora::ui::models {

class FFI;

// The pixel-buffer texture plug-in ("texture_rgba_renderer"). Without a messenger every call answers nothing.
class TextureRgbaRenderer {
 public:
  explicit TextureRgbaRenderer(runtime::Messenger* messenger);
  // The texture id, -1 when no texture was made.
  runtime::Task<int64_t> createTexture(int64_t key);
  // The texture's native address, none when the plug-in gave none.
  runtime::Task<std::optional<int64_t>> getTexturePtr(int64_t key);
  runtime::Task<bool> closeTexture(int64_t key);

 private:
  std::shared_ptr<runtime::MethodChannel> channel_;
};

// The GPU texture plug-in ("ui_gpu_texture_renderer"); registration fails when the plug-in is not there.
class UiGpuTextureRenderer {
 public:
  explicit UiGpuTextureRenderer(runtime::Messenger* messenger);
  runtime::Task<velmora::Result<std::optional<int64_t>, std::string>> registerTexture();
  runtime::Task<std::optional<int64_t>> output(int64_t id);
  runtime::Task<void> unregisterTexture(int64_t id);

 private:
  std::shared_ptr<runtime::MethodChannel> channel_;
};

// What the view shows for one display: the texture id of the kind the core renders into (-1: nothing).
class TextureControl {
 public:
  int64_t textureId() const { return texture_id_.get(); }
  const runtime::Observable<int64_t>& textureIdState() const { return texture_id_; }
  int64_t rgbaTextureId() const { return rgba_texture_id_; }
  int64_t gpuTextureId() const { return gpu_texture_id_; }
  bool isGpuTexture() const { return is_gpu_texture_; }

  void setTextureType(bool isGpu);
  void setRgbaTextureId(int64_t id);
  void setGpuTextureId(int64_t id);

 private:
  runtime::Observable<int64_t> texture_id_{-1};
  int64_t rgba_texture_id_ = -1;
  int64_t gpu_texture_id_ = -1;
  bool is_gpu_texture_ = false;
};

class TextureModel {
 public:
  TextureModel(SessionContext& context, std::weak_ptr<FFI> session);
  TextureModel(const TextureModel&) = delete;
  TextureModel& operator=(const TextureModel&) = delete;

  // Makes sure the shown display (every shown display for -1) has its textures and removes those of the others.
  void updateCurrentDisplay(int display);
  // The core's texture notice for a display.
  void setTextureType(int display, bool isGpu);
  TextureControl& ensureControl(int display);
  void setRgbaTextureId(int display, int64_t id) { ensureControl(display).setRgbaTextureId(id); }
  void setGpuTextureId(int display, int64_t id) { ensureControl(display).setGpuTextureId(id); }
  // The page goes: every texture is closed (and, with closeSession, its pointer 0 registered with the core first).
  runtime::Task<void> onRemotePageDispose(bool closeSession);
  runtime::Task<void> onViewCameraPageDispose(bool closeSession) { return onRemotePageDispose(closeSession); }

  const TextureControl* control(int display) const;
  bool hasPixelbufferTexture(int display) const { return pixelbuffer_.count(display) != 0; }
  bool hasGpuTexture(int display) const { return gpu_.count(display) != 0; }

 private:
  struct PixelbufferTexture {
    int64_t textureKey = -1;
    int display = 0;
    std::optional<bridge::SessionId> sessionId;
    bool destroying = false;
    std::optional<int64_t> id;
    TextureRgbaRenderer renderer;
  };
  struct GpuTexture {
    int64_t textureKey = -1;
    std::optional<bridge::SessionId> sessionId;
    bool supported = false;
    bool destroying = false;
    int display = 0;
    std::optional<int64_t> textureId;
    std::optional<int64_t> output;
    UiGpuTextureRenderer renderer;
  };

  void tryCreateTexture(int display);
  void tryRemoveTexture(int display);
  runtime::Task<void> createPixelbuffer(std::shared_ptr<PixelbufferTexture> texture, int display);
  runtime::Task<void> createGpu(std::shared_ptr<GpuTexture> texture, int display);
  runtime::Task<void> destroyPixelbuffer(std::shared_ptr<PixelbufferTexture> texture, bool unregister);
  runtime::Task<void> destroyGpu(std::shared_ptr<GpuTexture> texture, bool unregister);
  std::string peerId() const;
  void log(const std::string& line) const { context_.debug(line); }

  SessionContext& context_;
  std::weak_ptr<FFI> session_;
  std::map<int, std::unique_ptr<TextureControl>> controls_;
  std::map<int, std::shared_ptr<PixelbufferTexture>> pixelbuffer_;
  std::map<int, std::shared_ptr<GpuTexture>> gpu_;
  runtime::TaskSet tasks_;
};

}  // namespace velmora::ui::models
