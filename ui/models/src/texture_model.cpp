/*
 * Keeps one pixelbuffer texture and one GPU texture per display, and tells the core where to write
 * the frames. updateCurrentDisplay() decides which displays need textures; creation and teardown
 * then run as coroutines that talk to the platform plug-ins over method channels. A TextureControl
 * per display remembers both texture ids and publishes the one for the type in use. Teardown
 * relies on an order: detach the core from the texture, wait, then close it.
 */
#include "velmora/ui/models/texture_model.hpp"

#include <chrono>

#include "velmora/ui/models/session_ffi.hpp"

namespace velmora::ui::models {

namespace {

using runtime::Value;

// Without a messenger there is no channel, and the renderer methods test for that before they call
// out, so a model can run with no plug-ins behind it.
std::shared_ptr<runtime::MethodChannel> channel_on(runtime::Messenger* messenger, const char* name) {
  if (messenger == nullptr) return nullptr;
  return std::make_shared<runtime::MethodChannel>(*messenger, runtime::MessengerEnd::kUi, name);
}

// Built outside the coroutines: GCC 12 mishandles braced lists inside them.
Value one_argument(const char* name, int64_t value) { return Value::map({{name, Value(value)}}); }

// Folds a failed call and a success that carries something other than an integer into the same
// empty answer.
std::optional<int64_t> int_answer(const runtime::Reply& reply) {
  if (!reply.is_success() || !reply.value().is_int()) return std::nullopt;
  return *reply.value().as_int();
}

// The core writes the display's frames to `pointer` from now on (0: it stops).
void register_pixelbuffer(SessionContext& context, const bridge::SessionId& session, int display, int64_t pointer) {
  bridge::ParlaneImpl* core = context.core();
  // A negative display would turn into a huge index in the cast to std::size_t below, so it has to
  // be stopped here.
  if (core == nullptr || display < 0) return;
  (void)core->sessionRegisterPixelbufferTexture(session, static_cast<std::size_t>(display),
                                                static_cast<std::size_t>(pointer));
}
void register_gpu(SessionContext& context, const bridge::SessionId& session, int display, int64_t pointer) {
  bridge::ParlaneImpl* core = context.core();
  if (core == nullptr || display < 0) return;
  (void)core->sessionRegisterGpuTexture(session, static_cast<std::size_t>(display), static_cast<std::size_t>(pointer));
}

// Between registering pointer 0 with the core and closing the texture the core may still finish a frame into it.
constexpr std::chrono::milliseconds kUnregisterGrace{100};

}  // namespace

TextureRgbaRenderer::TextureRgbaRenderer(runtime::Messenger* messenger)
    : channel_(channel_on(messenger, "texture_rgba_renderer")) {}

runtime::Task<int64_t> TextureRgbaRenderer::createTexture(int64_t key) {
  if (!channel_) co_return -1;
  // The coroutine holds its own reference to the channel, and touches no member after the wait, so
  // the call does not depend on the renderer living until the reply comes.
  auto channel = channel_;
  runtime::Reply reply = co_await channel->invoke_method("createTexture", one_argument("key", key));
  // -1 stands for no texture, whether the channel is absent, the call failed or the answer was not
  // an integer. createPixelbuffer() tests for this value.
  co_return int_answer(reply).value_or(-1);
}

runtime::Task<std::optional<int64_t>> TextureRgbaRenderer::getTexturePtr(int64_t key) {
  if (!channel_) co_return std::nullopt;
  auto channel = channel_;
  runtime::Reply reply = co_await channel->invoke_method("getTexturePtr", one_argument("key", key));
  co_return int_answer(reply);
}

runtime::Task<bool> TextureRgbaRenderer::closeTexture(int64_t key) {
  if (!channel_) co_return false;
  auto channel = channel_;
  runtime::Reply reply = co_await channel->invoke_method("closeTexture", one_argument("key", key));
  // Only a successful reply that carries the boolean true counts as closed.
  co_return reply.is_success() && reply.value().is_bool() && *reply.value().as_bool();
}

UiGpuTextureRenderer::UiGpuTextureRenderer(runtime::Messenger* messenger)
    : channel_(channel_on(messenger, "ui_gpu_texture_renderer")) {}

// The result has two levels: an error says why the call failed, while a success may still hold an
// empty optional when the plug-in answered without an integer. createGpu() logs the first case and
// stops silently on the second.
runtime::Task<velmora::Result<std::optional<int64_t>, std::string>> UiGpuTextureRenderer::registerTexture() {
  if (!channel_) co_return velmora::err(std::string("no texture plug-in"));
  auto channel = channel_;
  runtime::Reply reply = co_await channel->invoke_method("registerTexture");
  if (reply.is_not_implemented()) co_return velmora::err(std::string("the GPU texture plug-in is not there"));
  if (reply.is_error()) co_return velmora::err(reply.error().code + ": " + reply.error().message);
  co_return int_answer(reply);
}

runtime::Task<std::optional<int64_t>> UiGpuTextureRenderer::output(int64_t id) {
  if (!channel_) co_return std::nullopt;
  auto channel = channel_;
  runtime::Reply reply = co_await channel->invoke_method("output", one_argument("id", id));
  co_return int_answer(reply);
}

runtime::Task<void> UiGpuTextureRenderer::unregisterTexture(int64_t id) {
  if (!channel_) co_return;
  auto channel = channel_;
  (void)co_await channel->invoke_method("unregisterTexture", one_argument("id", id));
}

// Both ids are kept, so a switch needs no new texture: with RGBA id 7 and GPU id 9, passing true
// publishes 9 and passing false publishes 7 again.
void TextureControl::setTextureType(bool isGpu) {
  is_gpu_texture_ = isGpu;
  texture_id_.set(isGpu ? gpu_texture_id_ : rgba_texture_id_);
}

void TextureControl::setRgbaTextureId(int64_t id) {
  rgba_texture_id_ = id;
  // An id that arrives for the type not in use is stored but not shown; the published value stays
  // that of the active type until setTextureType() switches.
  texture_id_.set(is_gpu_texture_ ? gpu_texture_id_ : id);
}

void TextureControl::setGpuTextureId(int64_t id) {
  gpu_texture_id_ = id;
  texture_id_.set(is_gpu_texture_ ? id : rgba_texture_id_);
}

TextureModel::TextureModel(SessionContext& context, std::weak_ptr<FFI> session)
    : context_(context), session_(std::move(session)) {}

std::string TextureModel::peerId() const {
  auto session = session_.lock();
  return session ? session->id() : std::string();
}

// The pointer is borrowed from controls_ and dies when tryRemoveTexture() erases that display's
// entry.
const TextureControl* TextureModel::control(int display) const {
  auto found = controls_.find(display);
  return found == controls_.end() ? nullptr : found->second.get();
}

TextureControl& TextureModel::ensureControl(int display) {
  // operator[] leaves a null pointer for a new display, which the next line fills, so callers get
  // a reference to a real control.
  auto& control = controls_[display];
  if (!control) control = std::make_unique<TextureControl>();
  return *control;
}

void TextureModel::updateCurrentDisplay(int current) {
  auto session = session_.lock();
  if (!session) return;
  const PeerInfo& pi = session->ffiModel().pi;
  // -1 selects the displays shown together: textures are created for indices 0 up to the number of
  // current displays, and nothing is removed. Any other value keeps that one display and tears
  // down the rest of pi.displays.
  if (current == -1) {
    const std::size_t shown = pi.getCurDisplays().size();
    for (std::size_t i = 0; i < shown; ++i) tryCreateTexture(static_cast<int>(i));
    return;
  }
  tryCreateTexture(current);
  for (std::size_t i = 0; i < pi.displays.size(); ++i) {
    if (static_cast<int>(i) != current) tryRemoveTexture(static_cast<int>(i));
  }
}

// The map entry is stored before the creating coroutine is handed over, so a repeated call for the
// same display finds it and starts nothing twice. The test is for the entry, not for a finished
// texture.
void TextureModel::tryCreateTexture(int display) {
  if (pixelbuffer_.count(display) == 0) {
    auto texture = std::shared_ptr<PixelbufferTexture>(new PixelbufferTexture{-1, 0, std::nullopt, false, std::nullopt,
                                                                               TextureRgbaRenderer(context_.messenger)});
    pixelbuffer_[display] = texture;
    tasks_.add(createPixelbuffer(texture, display));
  }
  if (gpu_.count(display) == 0) {
    bool supported = false;
    if (bridge::ParlaneImpl* core = context_.core()) {
      auto gpu = core->mainHasGpuTextureRender();
      supported = gpu && *gpu;
    }
    // An entry is made even where the core reports no GPU support; its supported flag then makes
    // createGpu() and destroyGpu() return at once.
    auto texture = std::shared_ptr<GpuTexture>(new GpuTexture{-1, std::nullopt, supported, false, 0,
                                                              std::nullopt, std::nullopt,
                                                              UiGpuTextureRenderer(context_.messenger)});
    gpu_[display] = texture;
    tasks_.add(createGpu(texture, display));
  }
}

void TextureModel::tryRemoveTexture(int display) {
  controls_.erase(display);
  if (auto found = pixelbuffer_.find(display); found != pixelbuffer_.end()) {
    // The coroutine takes its own shared_ptr, so the texture outlives the map entry erased on the
    // next line while the teardown is still waiting.
    tasks_.add(destroyPixelbuffer(found->second, true));
    pixelbuffer_.erase(found);
  }
  if (auto found = gpu_.find(display); found != gpu_.end()) {
    tasks_.add(destroyGpu(found->second, true));
    gpu_.erase(found);
  }
}

runtime::Task<void> TextureModel::createPixelbuffer(std::shared_ptr<PixelbufferTexture> texture, int display) {
  auto session = session_.lock();
  bridge::ParlaneImpl* core = context_.core();
  if (!session || core == nullptr) co_return;
  // The display, key and session id are filled in before the first wait because
  // destroyPixelbuffer() needs them, and returns without acting when the key is -1 or the session
  // id is absent.
  texture->display = display;
  texture->textureKey = core->getNextTextureKey().value_or(-1);
  texture->sessionId = session->sessionId();
  // Dropping the strong reference here keeps a slow plug-in call from holding the session alive.
  // What is needed later was copied into the texture.
  session.reset();
  const int64_t answer = co_await texture->renderer.createTexture(texture->textureKey);
  texture->id = answer;
  if (answer == -1) co_return;
  setRgbaTextureId(display, answer);
  std::optional<int64_t> pointer = co_await texture->renderer.getTexturePtr(texture->textureKey);
  if (!pointer) co_return;
  register_pixelbuffer(context_, *texture->sessionId, display, *pointer);
  log("create pixelbuffer texture: peerId: " + peerId() + " display:" + std::to_string(display) +
      ", textureId:" + std::to_string(answer) + ", texturePtr:" + std::to_string(*pointer));
}

runtime::Task<void> TextureModel::createGpu(std::shared_ptr<GpuTexture> texture, int display) {
  if (!texture->supported) co_return;
  auto session = session_.lock();
  if (!session) co_return;
  texture->sessionId = session->sessionId();
  texture->display = display;
  session.reset();
  auto registered = co_await texture->renderer.registerTexture();
  if (!registered) {
    log("Failed to register gpu texture:" + registered.error());
    co_return;
  }
  texture->textureId = *registered;
  if (!*registered) co_return;
  const int64_t answer = **registered;
  // For a GPU texture the key is the id the plug-in returned, unlike the pixelbuffer key, which
  // the core supplies before creation. destroyGpu() passes it to unregisterTexture().
  texture->textureKey = answer;
  setGpuTextureId(display, answer);
  texture->output = co_await texture->renderer.output(answer);
  if (texture->output) register_gpu(context_, *texture->sessionId, display, *texture->output);
  log("create gpu texture: peerId: " + peerId() + " display:" + std::to_string(display) + ", textureId:" +
      std::to_string(answer) + ", output:" + (texture->output ? std::to_string(*texture->output) : "null"));
}

runtime::Task<void> TextureModel::destroyPixelbuffer(std::shared_ptr<PixelbufferTexture> texture, bool unregister) {
  if (texture->destroying || texture->textureKey == -1 || !texture->sessionId) co_return;
  // Set before the first wait, so a second call during the grace period returns at the test above.
  // Once closed, the key of -1 does the same for later calls.
  texture->destroying = true;
  if (unregister) {
    // Pointer 0 has to reach the core before the wait, and the wait has to pass before the close;
    // otherwise a frame still being written could land in a closed texture. Without unregister the
    // close follows directly.
    register_pixelbuffer(context_, *texture->sessionId, texture->display, 0);
    co_await runtime::sleep_for(context_.scheduler, kUnregisterGrace);
  }
  (void)co_await texture->renderer.closeTexture(texture->textureKey);
  texture->textureKey = -1;
  texture->destroying = false;
  log("destroy pixelbuffer texture: peerId: " + peerId() + " display:" + std::to_string(texture->display) +
      ", textureId:" + (texture->id ? std::to_string(*texture->id) : "null"));
}

runtime::Task<void> TextureModel::destroyGpu(std::shared_ptr<GpuTexture> texture, bool unregister) {
  if (texture->destroying || !texture->supported || !texture->sessionId || texture->textureKey == -1) co_return;
  texture->destroying = true;
  if (unregister) {
    // Same order as in destroyPixelbuffer(): detach the core, wait out the grace period, then
    // unregister the texture.
    register_gpu(context_, *texture->sessionId, texture->display, 0);
    co_await runtime::sleep_for(context_.scheduler, kUnregisterGrace);
  }
  co_await texture->renderer.unregisterTexture(texture->textureKey);
  texture->textureKey = -1;
  texture->destroying = false;
  log("destroy gpu texture: peerId: " + peerId() + " display:" + std::to_string(texture->display) + ", textureId:" +
      (texture->textureId ? std::to_string(*texture->textureId) : "null") + ", output:" +
      (texture->output ? std::to_string(*texture->output) : "null"));
}

void TextureModel::setTextureType(int display, bool isGpu) {
  log("setTextureType: display=" + std::to_string(display) + ", isGpuTexture=" + (isGpu ? "true" : "false"));
  ensureControl(display).setTextureType(isGpu);
  auto session = session_.lock();
  // Outside a multi-UI session the type is also applied to the display currently shown: a call for
  // display 0 while display 2 is current updates the controls of both.
  if (!session || session->ffiModel().pi.multiUiSession) return;
  auto current = CurrentDisplayState::find(context_.registry, session->id());
  if (current && current->get() != display) {
    log("setTextureType: currentDisplay=" + std::to_string(current->get()) +
        ", isGpuTexture=" + (isGpu ? "true" : "false"));
    ensureControl(current->get()).setTextureType(isGpu);
  }
}

runtime::Task<void> TextureModel::onRemotePageDispose(bool closeSession) {
  if (!session_.lock()) co_return;
  // The loop walks a copy because tryCreateTexture() and tryRemoveTexture() may change the map
  // while this coroutine waits, which could invalidate the iterators. Textures go one after
  // another, so with closeSession two displays with both kinds live take at least 4 x 100 ms.
  for (auto& [display, texture] : std::map(pixelbuffer_)) {
    runtime::Task<void> destroying = destroyPixelbuffer(texture, closeSession);
    co_await destroying;
  }
  for (auto& [display, texture] : std::map(gpu_)) {
    runtime::Task<void> destroying = destroyGpu(texture, closeSession);
    co_await destroying;
  }
}

}  // namespace velmora::ui::models
