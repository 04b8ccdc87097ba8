#include "velmora/ui/models/session_ffi.hpp"

#include <utility>

#include "velmora/ui/common/msgbox.hpp"
#include "velmora/ui/models/file_operations.hpp"
#include "velmora/ui/models/remove_dialog.hpp"
#include "velmora/ui/models/terminal_model.hpp"
#include "velmora/ui/models/platform_ffi.hpp"

namespace velmora::ui::models {

namespace {

using bridge::EventToUI;
using bridge::SessionId;

std::vector<int32_t> to_i32(const std::vector<int>& values) { return {values.begin(), values.end()}; }

}  // namespace

runtime::Task<void> fitCanvas(CanvasModel& canvas) {
  runtime::Task<void> style = canvas.updateViewStyle();
  co_await style;
  runtime::Task<void> scroll = canvas.updateScrollStyle();
  co_await scroll;
  runtime::Task<void> edge = canvas.initializeEdgeScrollEdgeThickness();
  co_await edge;
}

ConnType connection_type_of(const StartOptions& o) {
  if (o.isFileTransfer) return ConnType::fileTransfer;
  if (o.isViewCamera) return ConnType::viewCamera;
  if (o.isPortForward) return ConnType::portForward;
  if (o.isTerminal) return ConnType::terminal;
  return ConnType::defaultConn;
}

std::shared_ptr<FFI> FFI::create(SessionContext& context, std::optional<SessionId> sessionId) {
  std::shared_ptr<FFI> ffi(new FFI(context, sessionId.value_or(SessionId::random())));
  // In the order the session's models depend on each other; each reaches the session through a weak reference.
  ffi->image_model_ = std::make_unique<ImageModel>(context, ffi, ffi->session_id_);
  ffi->ffi_model_ = std::make_unique<FfiModel>(context, ffi, ffi->session_id_.text());
  ffi->cursor_model_ = std::make_unique<CursorModel>(context, ffi);
  ffi->canvas_model_ = std::make_unique<CanvasModel>(context, ffi);
  ffi->chat_model_ = std::make_unique<ChatModel>(context, ffi);
  ffi->quality_monitor_model_ = std::make_unique<QualityMonitorModel>(context, ffi);
  ffi->recording_model_ = std::make_unique<RecordingModel>(context, ffi);
  ffi->input_model_ = std::make_unique<InputModel>(context, ffi, ffi->session_id_.text());
  // A new view style sends the pointer's place again, converted with the new canvas.
  ffi->canvas_model_->refreshMousePos = [input = ffi->input_model_.get()] { input->refreshMousePos(); };
  ffi->elevation_model_ = std::make_unique<ElevationModel>();
  ffi->texture_model_ = std::make_unique<TextureModel>(context, ffi);
  ffi->server_model_ = std::make_unique<ServerModel>(context, ffi);
  ffi->cm_file_model_ = std::make_unique<CmFileModel>(context, ffi);
  return ffi;
}

FFI::FFI(SessionContext& context, SessionId sessionId) : context_(context), session_id_(std::move(sessionId)) {}

FFI::~FFI() {
  sendOwedCoreClose();
  tasks_.cancel_all();
  stream_.close();
  // The session state's handlers wait on the other models: they end first.
  ffi_model_.reset();
}

common::OverlayDialogManager& FFI::dialogManager() {
  if (!dialog_manager_) {
    dialog_manager_ = std::make_unique<common::OverlayDialogManager>(context_.scheduler, context_.back, context_.log);
  }
  return *dialog_manager_;
}

void FFI::start(const std::string& peerId, StartOptions options) {
  closed_ = false;
  conn_type_ = connection_type_of(options);
  if (conn_type_ == ConnType::defaultConn) {
    chat_model_->resetClientMode();
    cursor_model_->setPeerId(peerId);
    canvas_model_->setPeerId(peerId);
  }
  file_model_ = conn_type_ == ConnType::fileTransfer ? std::make_unique<FileTransferModel>(context_, session_id_) : nullptr;
  if (file_model_) {
    std::weak_ptr<FFI> weak = weak_from_this();
    file_model_->overwriteConfirmations().dialog = [weak](std::string title, std::string path,
                                                          bool identical) -> runtime::Task<OverwriteAnswer> {
      auto self = weak.lock();
      if (!self) co_return OverwriteAnswer{};
      runtime::Task<OverwriteAnswer> asking = showFileConfirmDialog(
          self->context_.dialogs, self->dialogManager(), std::move(title), std::move(path), true, identical);
      co_return co_await asking;
    };
    FileOperations& operations = file_model_->operations();
    operations.removeDialog = [weak](std::string title, std::string content, bool showCheckbox,
                                     std::shared_ptr<bool> forAll) -> runtime::Task<std::optional<bool>> {
      auto self = weak.lock();
      if (!self) co_return std::nullopt;
      runtime::Task<std::optional<bool>> asking = showRemoveDialog(
          self->context_.dialogs, self->dialogManager(), std::move(title), std::move(content), showCheckbox,
          std::move(forAll));
      co_return co_await asking;
    };
    operations.showLoading = [weak](const std::string& text) {
      if (auto self = weak.lock()) {
        self->dialogManager().showLoading(text, {}, self->context_.isProduct(), self->context_.dialogs.translate);
      }
    };
    operations.dismissAll = [weak] {
      if (auto self = weak.lock()) self->dialogManager().dismissAll();
    };
    operations.errorBox = [weak](const std::string& text) {
      if (auto self = weak.lock()) {
        common::msgBox(self->context_.dialogs, self->session_id_.text(), "custom-error-nook-nocancel-hasclose",
                       "Error", text, "", self->dialogManager());
      }
    };
    file_model_->oneWayTip = [weak](const std::string& text) {
      if (auto self = weak.lock()) {
        common::msgBox(self->context_.dialogs, self->session_id_.text(), "custom-nocancel", "Error", text, "",
                       self->dialogManager());
      }
    };
  }
  const bool already_added = options.tabWindowId.has_value();
  restore_from_window_ = options.tabWindowId;
  restore_closes_source_ = !options.display.has_value();
  FfiModel& model = *ffi_model_;
  model.restoreSavedDisplay = context_.isProduct() && conn_type_ == ConnType::defaultConn && !options.display;

  bridge::ParlaneImpl* core = context_.core();
  if (core == nullptr) {
    log("no core for the session of " + peerId);
    return;
  }
  if (!already_added) {
    // The answer is not examined: a session the core cannot add reports itself through its stream.
    (void)core->sessionAddSync(session_id_, peerId, options.isFileTransfer, options.isViewCamera,
                               options.isPortForward, options.isRdp, options.isTerminal,
                               options.switchUuid.value_or(""), options.forceRelay.value_or(false),
                               options.password.value_or(""), options.isSharedPassword.value_or(false),
                               options.connToken);
  } else if (options.display) {
    if (!options.displays) {
      log("Unreachable, failed to add existed session to " + peerId + ", the displays is null while display is " +
          std::to_string(*options.display));
      return;
    }
    auto added = core->sessionAddExistedSync(peerId, session_id_, to_i32(*options.displays), options.isViewCamera);
    const std::string result = added ? *added : added.error().message;
    if (!result.empty()) {
      log("Unreachable, failed to add existed session to " + peerId + ", " + result);
      return;
    }
    model.pi.currentDisplay = *options.display;
  }

  if (conn_type_ == ConnType::defaultConn || conn_type_ == ConnType::viewCamera) {
    texture_model_->updateCurrentDisplay(options.display.value_or(0));
  }
  tasks_.add(input_model_->updateTrackpadSpeed());
  if (already_added && options.display && options.displays) {
    stream_ = core->sessionStartWithDisplays(session_id_, peerId, to_i32(*options.displays));
  } else {
    stream_ = core->sessionStart(session_id_, peerId);
  }
  dispatcher_ = model.startEventListener(session_id_.text(), peerId);
  image_model_->updateUserTextureRender();
  auto gpu = core->mainHasGpuTextureRender();
  has_gpu_texture_render_ = gpu && *gpu;
  std::weak_ptr<FFI> weak = weak_from_this();
  stream_.listen(
      [weak](EventToUI item) {
        if (auto self = weak.lock()) self->handleItem(std::move(item));
      },
      [weak](const bridge::CoreCallError& error) {
        if (auto self = weak.lock()) self->log("session stream failed: " + error.code + " " + error.message);
      });
  id_ = peerId;
}

void FFI::handleItem(EventToUI item) {
  if (closed_) {
    // A frame announced to a closed session is not read, but its slot goes back: a core session that lives on
    // (its tab moved to another window) delivers no further frame, to that window either, until it does.
    if (const auto* frame = std::get_if<EventToUI::Rgba>(&item.item)) releaseFrame(frame->display);
    return;
  }
  if (restore_from_window_) {
    const int64_t source = *std::exchange(restore_from_window_, std::nullopt);
    std::weak_ptr<FFI> weak = weak_from_this();
    context_.scheduler.post([weak, source, closes = restore_closes_source_, peer = id_] {
      if (auto self = weak.lock()) self->tasks_.add(self->restoreCachedData(source, closes, peer));
    });
  }
  if (auto* event = std::get_if<EventToUI::Event>(&item.item)) {
    if (event->text == "close") {
      closed_ = true;
      ffi_model_->displayOperation.cancel();
      log("Exit session event loop");
      return;
    }
    handleEvent(std::move(event->text));
  } else if (const auto* frame = std::get_if<EventToUI::Rgba>(&item.item)) {
    handleFrame(frame->display);
  } else if (const auto* texture = std::get_if<EventToUI::Texture>(&item.item)) {
    handleTexture(texture->display, texture->gpu_texture);
  } else if (auto* cursor = std::get_if<EventToUI::Cursor>(&item.item)) {
    tasks_.add(ffi_model_->handleCursorData(std::move(*cursor)));
  }
}

void FFI::handleEvent(std::string text) {
  // Flat events go to their handler as fields, without a tree; the handler is then the one a parsed event reaches.
  // A handler that runs a nested event loop may see the next event while it still reads its own: that one gets
  // fields of its own.
  EventFields nested;
  EventFields& fields = reading_fields_ ? nested : event_fields_;
  if (dispatcher_ && fields.read(text)) {
    const bool outer = !reading_fields_;
    reading_fields_ = true;
    const bool done = ffi_model_->dispatchFields(fields, session_id_.text(), id_);
    if (outer) reading_fields_ = false;
    if (done) return;
    Json event = fields.toJson();
    if (ffi_model_->dispatchNow(event, session_id_.text(), id_)) return;
    tasks_.add(dispatcher_(std::move(event)));
    return;
  }
  Json event = Json::parse(text, nullptr, false);
  if (event.is_discarded() || !event.is_object()) {
    log("json.decode fail1(): " + std::string(event.is_discarded() ? "not JSON" : "not a JSON object") + ", " + text);
    return;
  }
  if (!dispatcher_) return;
  // Most events finish at once; only those that wait on something become a task of the session.
  if (ffi_model_->dispatchNow(event, session_id_.text(), id_)) return;
  tasks_.add(dispatcher_(std::move(event)));
}

void FFI::handleFrame(int32_t display) {
  if (frames == nullptr) {
    // No view reads the pixels: the frame still counts as the session's image, and its slot is released at once.
    bridge::ParlaneImpl* core = context_.core();
    if (core == nullptr || display < 0) return;
    auto size = core->sessionGetRgbaSize(session_id_, static_cast<std::size_t>(display));
    if (size && *size > 0) onEvent2UIRgba();
    (void)core->sessionNextRgba(session_id_, static_cast<std::size_t>(display));
    return;
  }
  const std::size_t size = frames->getRgbaSize(session_id_, display);
  if (size == 0) {
    frames->nextRgba(session_id_, display);
    return;
  }
  auto pixels = frames->getRgba(session_id_, display, size);
  if (!pixels) {
    frames->nextRgba(session_id_, display);
    return;
  }
  onEvent2UIRgba();
  // The image model gives the slot back once the frame is installed.
  tasks_.add(image_model_->onRgba(display, *pixels));
}

void FFI::releaseFrame(int32_t display) {
  if (frames != nullptr) {
    frames->nextRgba(session_id_, display);
    return;
  }
  bridge::ParlaneImpl* core = context_.core();
  if (core == nullptr || display < 0) return;
  (void)core->sessionNextRgba(session_id_, static_cast<std::size_t>(display));
}

void FFI::handleTexture(int32_t display, bool gpu) {
  log("EventToUI_Texture display:" + std::to_string(display) + ", gpuTexture:" + (gpu ? "true" : "false"));
  if (!gpu || has_gpu_texture_render_) {
    texture_model_->setTextureType(display, gpu);
    onEvent2UIRgba();
  } else {
    log("the gpuTexture is not supported.");
  }
}

void FFI::onEvent2UIRgba() {
  FfiModel& model = *ffi_model_;
  model.attention = false;
  model.connecting = false;
  if (model.waitingDialogShown.get()) {
    model.waitingDialogShown.set(false);
    model.cancelWaitingDialogTimer();
    dialogManager().dismissByTag(session_id_.text() + "-waiting-for-image");
  }
  if (model.firstImagePending.get()) {
    model.firstImagePending.set(false);
    model.cancelRestartingTimer();
    if (conn_type_ == ConnType::defaultConn || conn_type_ == ConnType::viewCamera) {
      if (bridge::ParlaneImpl* core = context_.core()) {
        auto recording = core->sessionGetIsRecording(session_id_);
        if (recording) recording_model_->updateStatus(*recording);
      }
    }
    dialogManager().dismissAll();
    tasks_.add(fitCanvas(*canvas_model_));
    // A callback may close the session and empty the list: it runs over a copy.
    const auto callbacks = image_model_->callbacksOnFirstImage;
    for (const auto& callback : callbacks) callback(id_);
    model.applyPendingMonitorRestore();
    model.notifyListeners();
  }
}

void FFI::sendOwedCoreClose() {
  if (!std::exchange(core_close_owed_, false)) return;
  input_model_->releaseQueuedKeysNow();
  input_model_->releaseTrackedMouseButtonsNow();
  bridge::ParlaneImpl* core = context_.core();
  if (core == nullptr) return;
  // The core frees the session's frames: a copy still reading one ends first.
  image_model_->waitForFrameCopies();
  // The call reaches the core now; its answer has nobody left to wait for it.
  (void)core->sessionClose(session_id_);
  log("model " + id_ + " closed with its window");
}

runtime::Task<void> FFI::close(bool closeSession) {
  FfiModel& model = *ffi_model_;
  bridge::ParlaneImpl* core = context_.core();
  // Whatever this close still waits for below, the core session ends with it: destroyed unfinished (its window
  // went), the close sends session_close as it goes.
  struct OwedClose {
    FFI* ffi;
    ~OwedClose() { ffi->sendOwedCoreClose(); }
  };
  if (closeSession && core != nullptr) core_close_owed_ = true;
  OwedClose owed{this};
  if (!id_.empty()) input_model_->enterOrLeave(false);
  if (!closed_ && closeSession && !model.pendingRestoreDisplay && model.restoreSavedDisplay) {
    model.rememberScreen(model.pi.currentDisplay);
  }
  closed_ = true;
  model.displayOperation.cancel();
  chat_model_->close();
  for (auto& [terminal, sink] : terminal_models_) sink->dispose();
  terminal_models_.clear();
  file_model_.reset();
  if (image_model_->image() != nullptr) {
    const CursorModel& cursor = *cursor_model_;
    runtime::Task<void> saving =
        setCanvasConfig(context_, session_id_, model.pi.currentDisplay, cursor.x() - cursor.displayOriginX(),
                        cursor.y() - cursor.displayOriginY(), canvas_model_->x(), canvas_model_->y(),
                        canvas_model_->scale());
    co_await saving;
  }
  image_model_->callbacksOnFirstImage.clear();
  cursor_model_->clear();
  canvas_model_->clear();
  model.clear();
  runtime::Task<void> clearing = image_model_->update(nullptr);
  co_await clearing;
  input_model_->resetModifiers();
  input_model_->disposeRelativeMouseMode();
  runtime::Task<void> releasing = input_model_->releaseTrackedMouseButtons();
  co_await releasing;
  // Leaving the view queued the releases of the keys still held (the product sends key calls one after another):
  // they go to the core while its session still takes them.
  runtime::Task<void> keys_sent = input_model_->keyCallsSent();
  co_await keys_sent;
  input_model_->disposeSideButtonTracking();
  if (std::exchange(core_close_owed_, false)) {
    image_model_->waitForFrameCopies();
    (void)co_await core->sessionClose(session_id_);
  }
  log("model " + id_ + " closed");
  id_.clear();
}

void FFI::login(const std::string& osUsername, const std::string& osPassword, const std::string& password,
                bool remember) {
  if (bridge::ParlaneImpl* core = context_.core()) {
    runtime::start_detached(core->sessionLogin(session_id_, osUsername, osPassword, password, remember));
  }
}

void FFI::send2FA(const std::string& code, bool trustThisDevice) {
  if (bridge::ParlaneImpl* core = context_.core()) {
    runtime::start_detached(core->sessionSend2Fa(session_id_, code, trustThisDevice));
  }
}

runtime::Task<bool> FFI::invokeMethod(const std::string&, Json) {
  // Another platform's native channel: nothing to serve here.
  co_return false;
}

void FFI::registerTerminalModel(int terminalId, std::shared_ptr<TerminalSink> model) {
  log("[FFI] Registering terminal model for terminal " + std::to_string(terminalId));
  terminal_models_[terminalId] = std::move(model);
}

void FFI::unregisterTerminalModel(int terminalId) {
  log("[FFI] Unregistering terminal model for terminal " + std::to_string(terminalId));
  terminal_models_.erase(terminalId);
}

std::shared_ptr<TerminalSink> FFI::terminalModel(int terminalId) const {
  auto found = terminal_models_.find(terminalId);
  return found == terminal_models_.end() ? nullptr : found->second;
}

void FFI::openTerminals() {
  for (auto& [terminal, sink] : terminal_models_) {
    dialogManager().dismissAll();
    sink->openTerminal();
  }
}

void FFI::routeTerminalResponse(const Json& event) {
  const std::optional<int32_t> id = getTerminalIdFromEvt(event);
  if (!id) return;
  auto terminal = terminal_models_.find(*id);
  if (terminal != terminal_models_.end()) terminal->second->handleEvent(event);
}

}  // namespace velmora::ui::models
