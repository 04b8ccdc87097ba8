#include "velmora/ui/desktop/pages/session_page.hpp"

#include "velmora/ui/common/widgets/control_actions.hpp"

#include "velmora/ui/models/recording_model.hpp"
#include "velmora/ui/desktop/pages/terminal_page.hpp"
#include "velmora/ui/models/terminal_tabs.hpp"

#include <QHBoxLayout>
#include <algorithm>
#include <QCoreApplication>
#include <QTimer>
#include <QPointer>
#include <QPainter>
#include <QPushButton>
#include <QResizeEvent>
#include <QVBoxLayout>

#include "velmora/ui/common/assets.hpp"
#include "velmora/ui/common/formatters.hpp"
#include "velmora/ui/common/views/small_control_views.hpp"
#include "velmora/ui/common/views/small_views.hpp"
#include "velmora/platform/ui_engine/engine_view.hpp"
#include "velmora/platform/ui_engine/texture_rgba.hpp"
#include "velmora/ui/desktop/widgets/kb_layout_chooser.hpp"
#include "velmora/ui/desktop/widgets/remote_frame_view.hpp"
#include "velmora/ui/desktop/widgets/remote_toolbar/view_style_updater.hpp"
#include "velmora/ui/desktop/widgets/touch_gesture_feed.hpp"
#include "velmora/ui/desktop/widgets/velmora_asset_icon.hpp"
#include "velmora/ui/desktop/widgets/velmora_remote_drop.hpp"
#include "velmora/ui/models/predefined_cursors.hpp"
#include "velmora/ui/models/same_tab_display.hpp"
#include "velmora/ui/models/velmora_transfer_model.hpp"

#include "velmora/ui/runtime/task_util.hpp"
#include "velmora/base/uuid.hpp"

namespace velmora::ui::desktop::pages {

namespace {

std::optional<std::string> text_of(const runtime::Value& map, const char* key) {
  const runtime::Value* v = map.find(key);
  return v && v->is_string() ? std::optional<std::string>(*v->as_string()) : std::nullopt;
}
std::optional<bool> bool_of(const runtime::Value& map, const char* key) {
  const runtime::Value* v = map.find(key);
  return v && v->is_bool() ? std::optional<bool>(*v->as_bool()) : std::nullopt;
}
std::optional<int64_t> int_of(const runtime::Value& map, const char* key) {
  const runtime::Value* v = map.find(key);
  return v && v->is_int() ? std::optional<int64_t>(*v->as_int()) : std::nullopt;
}

runtime::Task<void> close_session(std::shared_ptr<models::FFI> ffi, bool closeSession) {
  co_await ffi->close(closeSession);
}

// Closes the page's textures (their pointers unregistered with the core first), holding the session object.
runtime::Task<void> dispose_textures(std::shared_ptr<models::FFI> ffi) {
  runtime::Task<void> disposing = ffi->textureModel().onRemotePageDispose(true);
  co_await disposing;
}

// Holds the session object while its canvas asks the core.
runtime::Task<void> refit_canvas(std::shared_ptr<models::FFI> ffi) {
  runtime::Task<void> fitting = ffi->canvasModel().updateViewStyle();
  co_await fitting;
}

// The mouse cursor over the remote picture. In local-arrow mode (the product, taking input, the display not
// drawing its own cursor, no relative mouse mode) the user keeps the system's arrow; otherwise the remote cursor's
// picture (the default one until the remote side sent one) becomes the platform cursor, or the forbidden one
// while the session takes no input. A remote side moving its cursor hides the local one.
void choose_remote_cursor(models::FFI& ffi, models::SessionContext& context, QWidget& view, bool over) {
  if (!over) {
    view.unsetCursor();
    return;
  }
  models::FfiModel& model = ffi.ffiModel();
  models::CanvasModel& canvas = ffi.canvasModel();
  models::CursorModel& cursors = ffi.cursorModel();
  const bool relative = ffi.inputModel().relativeMouseMode.get();
  if (canvas.cursorEmbedded() || relative) {
    view.setCursor(Qt::BlankCursor);
    return;
  }
  const bool local_arrow = context.isProduct() && !model.viewOnly;
  // The picture's own scale: one cursor pixel on one physical pixel, except a Mac peer fitted into the view.
  const std::string style = canvas.lastViewStyle().style;
  const double ratio = view.devicePixelRatioF() > 0 ? view.devicePixelRatioF() : 1.0;
  const double scale = model.pi.platform == "Mac OS" && (style == "adaptive" || style == "custom") ? 1.0 : 1.0 / ratio;
  models::PredefinedCursors& predefined = models::predefinedCursors(context.registry);
  models::PlatformCursor shown;
  if (model.keyboard()) {
    auto moved = models::RemoteCursorMovedState::find(context.registry, ffi.id());
    if (moved && moved->get() && !local_arrow) {
      view.setCursor(Qt::BlankCursor);
      return;
    }
    if (local_arrow) {
      view.setCursor(Qt::ArrowCursor);
      return;
    }
    models::CursorData* record = cursors.cacheRecord();
    if (record == nullptr && predefined.defaultCursor().cache) record = &*predefined.defaultCursor().cache;
    shown = cursors.buildCursorOfCache(record, scale);
  } else {
    if (local_arrow) {
      view.setCursor(Qt::ForbiddenCursor);
      return;
    }
    models::CursorData* forbidden =
        predefined.forbiddenCursor().cache ? &*predefined.forbiddenCursor().cache : nullptr;
    shown = cursors.buildCursorOfCache(forbidden, scale);
  }
  if (shown.key) {
    cursors.showPlatformCursor(shown);
  } else {
    view.unsetCursor();  // nothing registered yet: the area around decides
  }
}

// The texture plug-in of the engine whose view holds `widget`, or null outside an engine (tests, previews).
std::shared_ptr<platform::ui_engine::TextureRgbaPlugin> texture_plugin(const QWidget* widget) {
  for (const QWidget* w = widget; w != nullptr; w = w->parentWidget()) {
    if (const auto* engine = qobject_cast<const platform::ui_engine::EngineView*>(w)) {
      return platform::ui_engine::find_plugin<platform::ui_engine::TextureRgbaPlugin>(
          const_cast<platform::ui_engine::EngineView*>(engine)->ui(), platform::ui_engine::PluginKind::kTextureRgba);
    }
  }
  return nullptr;
}

}  // namespace

std::optional<std::string> launch_session_id(const runtime::Value& launchMap) {
  std::optional<std::string> id = text_of(launchMap, "session_id");
  if (!id) return std::nullopt;
  const auto uuid = velmora::parse_uuid(*id, velmora::UuidForms::Hyphenated);
  if (!uuid) return std::nullopt;
  return velmora::uuid_text(*uuid);
}

models::StartOptions start_options_of(const runtime::Value& launchMap, bool viewCamera, bool fileTransfer) {
  models::StartOptions options;
  options.isViewCamera = viewCamera;
  options.isFileTransfer = fileTransfer;
  options.password = text_of(launchMap, "password");
  options.forceRelay = bool_of(launchMap, "forceRelay");
  options.switchUuid = text_of(launchMap, "switch_uuid");
  options.isRdp = bool_of(launchMap, "isRDP").value_or(false);
  options.isSharedPassword = bool_of(launchMap, "isSharedPassword");
  options.connToken = text_of(launchMap, "connToken");
  options.tabWindowId = int_of(launchMap, "tab_window_id");
  if (auto display = int_of(launchMap, "display")) options.display = static_cast<int>(*display);
  if (const runtime::Value* list = launchMap.find("displays"); list && list->is_list()) {
    std::vector<int> displays;
    for (const runtime::Value& item : *list->as_list()) {
      if (item.is_int()) displays.push_back(static_cast<int>(*item.as_int()));
    }
    options.displays = std::move(displays);
  }
  return options;
}

SessionPage::SessionPage(models::SessionContext& context, const std::string& screenName, std::string peerId,
                         models::StartOptions options, std::function<common::OverlayTarget*()> overlay,
                         models::PlatformFFI* frames, QWidget* parent, std::optional<std::string> sessionId,
                         int32_t terminalId)
    : QWidget(parent), context_(context), camera_(options.isViewCamera) {
  setObjectName(QString::fromStdString(screenName));
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  content_ = new QWidget(this);
  content_->setObjectName(QStringLiteral("SessionContent"));
  outer->addWidget(content_);
  auto* layout = new QVBoxLayout(content_);
  // The page's own lines (peer, connection state, displays and their buttons) sit in one box: above the list in
  // file-transfer and terminal pages, and laid over the picture's lower left corner in pages that show frames, so
  // the picture fills the page and what lies over it (quality monitor, toolbar) lies over the picture.
  info_ = new QWidget(content_);
  info_->setObjectName(QStringLiteral("SessionInfo"));
  auto* info = new QVBoxLayout(info_);
  // The peer names itself (user, host, platform): its texts are shown as text, never as markup, which would have
  // Qt load any file it names as an image (a host named <img src="/dev/zero"> read memory full).
  peer_ = new QLabel(this);
  peer_->setTextFormat(Qt::PlainText);
  peer_->setObjectName(QStringLiteral("SessionPeer"));
  phase_ = new QLabel(this);
  phase_->setTextFormat(Qt::PlainText);
  phase_->setObjectName(QStringLiteral("SessionPhase"));
  displays_ = new QLabel(this);
  displays_->setTextFormat(Qt::PlainText);
  displays_->setObjectName(QStringLiteral("SessionDisplays"));
  info->addWidget(peer_);
  info->addWidget(phase_);
  info->addWidget(displays_);
  display_buttons_ = new QHBoxLayout();
  info->addLayout(display_buttons_);
  // The file list takes the free height; other pages give it to the remote screen, made once the session is.
  const bool shows_frames = !options.isFileTransfer && !options.isTerminal;
  if (shows_frames) {
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    info->setContentsMargins(8, 6, 8, 6);
    info->setSizeConstraint(QLayout::SetFixedSize);
    info_->setAutoFillBackground(true);
    content_->installEventFilter(this);
  } else {
    info->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(info_);
  }

  if (options.isFileTransfer) {
    // The remote side's box: its platform's picture on the blue square of the file manager.
    platform_ = new QLabel(this);
    platform_->setObjectName(QStringLiteral("SessionPlatform"));
    platform_->setFixedSize(50, 50);
    platform_->setAlignment(Qt::AlignCenter);
    platform_->setStyleSheet(QStringLiteral("#SessionPlatform{background:#0071FF;border-radius:8px;}"));
    layout->insertWidget(0, platform_);
    layout->addWidget(makeFileHeader());
    remote_files_ = new QTreeWidget(this);
    remote_files_->setObjectName(QStringLiteral("SessionRemoteFiles"));
    remote_files_->setColumnCount(3);
    remote_files_->setHeaderHidden(true);
    remote_files_->setRootIsDecorated(false);
    remote_files_->setUniformRowHeights(true);
    remote_files_->setIndentation(0);
    remote_files_->setStyleSheet(QStringLiteral("#SessionRemoteFiles::item{height:30px;}"));
    layout->addWidget(remote_files_, 1);
    // Typing the first letters of a name jumps to it; the same letter again steps through the matches.
    new common::views::ListSearchActionListener(
        remote_files_, [this](const std::string& text) { findRemoteFile(text, common::ListSearchAction::next); },
        [this](const std::string& text) { findRemoteFile(text, common::ListSearchAction::search); });
  }
  ffi_ = models::FFI::create(context_, sessionId ? std::optional<bridge::SessionId>(bridge::SessionId(*sessionId))
                                                 : std::nullopt);
  ffi_->frames = frames;
  if (shows_frames) {
    auto* view = new widgets::RemoteFrameView(ffi_->imageModel(), &ffi_->cursorModel(), &ffi_->canvasModel(), this);
    // A new canvas area (or pixel ratio) refits the image once the session shows one: once per pass of events,
    // with the last size, however many layouts came before. A display rendering into its texture leaves the image
    // model without a picture; its first frame counts as the session showing one.
    new widgets::ViewStyleUpdater(context_.scheduler, [this](QSize size) {
      // The relative mouse keeps its lock centre in the middle of the view.
      ffi_->inputModel().updateImageViewSize(
          models::ViewSize{static_cast<double>(size.width()), static_cast<double>(size.height())});
      if (ffi_->imageModel().image() != nullptr || !ffi_->ffiModel().firstImagePending.get()) {
        context_.run(refit_canvas(ffi_));
      }
    }, view);
    view->runTask = [this](runtime::Task<void> task) { context_.run(std::move(task)); };
    view->chooseCursor = [this](QWidget& shown, bool over) {
      // Called on every cursor or canvas change too: only a crossing of the screen's edge counts.
      if (over != pointer_over_screen_) {
        pointer_over_screen_ = over;
        pointerCrossedScreen(over);
        stopSystemKeyPropagate(!over);
        if (toolbar_ != nullptr) toolbar_->pointerInImage(over);
      }
      choose_remote_cursor(*ffi_, context_, shown, over);
    };
    ffi_->canvasModel().initializeEdgeScrollFallback();
    frame_view_ = view;
    // Out of sight until first shown (a tab's page may be made behind the one shown).
    (void)ffi_->imageModel().setOutOfSight(true);
    remote_desktop_ = !options.isViewCamera && !options.isPortForward && !options.isTerminal;
    if (remote_desktop_ || options.isViewCamera) watchFirstImage(remote_desktop_);
    if (context_.isProduct() && remote_desktop_) {
      // Files dropped onto the picture go to the remote computer; the session's transfers show in its corner.
      // The list lives as long as the window: it reaches the core through the window's own accessor.
      models::VelmoraTransfers& transfers = models::VelmoraTransfers::instance(
          context_.registry, context_.scheduler,
          [core = context_.dialogs.core]() -> bridge::ParlaneImpl* { return core ? core() : nullptr; });
      remote_drop_ = new widgets::VelmoraRemoteDrop(ffi_, frame_view_, &transfers, this);
      layout->addWidget(remote_drop_, 1);
    } else {
      layout->addWidget(frame_view_, 1);
    }
    // The page's lines lie over the picture's lower-left corner.
    info_->raise();
    // The shown display's pixel-buffer texture, once the core writes into it, in place of the decoded frames.
    view->textureFrame = [this, view](const platform::ui_engine::TextureFrameUse& use) {
      auto plugin = texture_plugin(view);
      if (!plugin) return;
      if (!texture_frames_) {
        // A frame read while it was written was drawn already: its written notice repaints nothing.
        using Plugin = platform::ui_engine::TextureRgbaPlugin;
        // The plug-in emits the notice, so it is there while the notice runs.
        texture_frames_ = QObject::connect(plugin.get(), &Plugin::frameWritten, view,
                                           [view, sender = plugin.get()](qint64 id) {
                                             platform::ui_engine::RgbaTexture* texture = sender->texture(id);
                                             if (texture == nullptr || !texture->writtenFrameRead()) view->update();
                                           });
        texture_frames_begun_ = QObject::connect(plugin.get(), &Plugin::frameBegun, view, [view](qint64) {
          view->update();
        });
      }
      const int display = ffi_->ffiModel().pi.currentDisplay;
      const models::TextureControl* control = display >= 0 ? ffi_->textureModel().control(display) : nullptr;
      if (control == nullptr || control->isGpuTexture() || control->textureId() < 0) return;
      platform::ui_engine::RgbaTexture* texture = plugin->texture(control->textureId());
      if (texture != nullptr) texture->readFrame(use);
    };
    if (remote_desktop_ || options.isViewCamera) {
      // Keys and pointer go to the session's input model (a camera view sends none of them).
      view->setInput(&ffi_->inputModel(), &context_.stateGlobal);
      view->setCameraView(options.isViewCamera);
      view->setTouchGestures(std::make_unique<widgets::TouchGestureFeed>(ffi_, options.isViewCamera));
      if (context_.isProduct()) {
        // The product takes keys only while the page shows, the view has the focus and the keyboard is permitted.
        view->keyGate = [this, view] { return isVisible() && view->hasFocus() && ffi_->ffiModel().keyboard(); };
      }
    }
  }
  ffi_->dialogManager().keyState().setRootOverlay(std::move(overlay));
  changes_ = ffi_->ffiModel().listen([this] { refresh(); });
  first_image_ = ffi_->ffiModel().firstImagePending.listen([this](const bool&) { refresh(); });
  models::initSharedStates(context_.registry, peerId);
  models::ConnectionTypeState::init(context_.registry, peerId);
  const bool shows_screen = !options.isFileTransfer && !options.isPortForward && !options.isTerminal;
  const bool terminal = options.isTerminal;
  const int32_t terminal_id = terminalId;
  ffi_->start(peerId, std::move(options));
  if (terminal) {
    // The terminal takes the page; it is registered with the session before the peer answers, which opens it.
    terminal_page_ = new TerminalPage(context_, *ffi_, terminal_id, content_);
    layout->addWidget(terminal_page_, 1);
    // The remote shell ended: its tab goes, without the end-of-connection questions (nothing is left to keep).
    // The removal deletes this page: it runs from the application's queue, not from inside the terminal page.
    // A terminal's tab is keyed by its peer and number.
    terminal_page_->onClosed = [this, key = models::terminalTabKey(peerId, terminal_id)] {
      QPointer<SessionPage> self(this);
      QTimer::singleShot(0, QCoreApplication::instance(), [self, key] {
        if (self && self->context_.dialogs.closeTab) (void)self->context_.dialogs.closeTab(key);
      });
    };
  }
  if (remote_files_ != nullptr && ffi_->fileModel() != nullptr) {
    // The two panes and the job list take the page: the remote home's own list stays out of sight (the remote pane
    // shows the same folder), kept for its type-ahead.
    file_manager_ = new FileManagerPage(context_, *ffi_, content_);
    layout->addWidget(file_manager_, 2);
    file_header_->hide();
    remote_files_->hide();
  }
  // A remote-desktop or camera-view page takes the window's global events that nobody else handles.
  if (frames != nullptr && shows_screen) {
    context_.run(ffi_->ffiModel().updateEventListener(*frames, ffi_->sessionId().text(), peerId));
  }
  refresh();
}

SessionPanels& SessionPage::enablePanels(SessionPanelsDeps deps) {
  if (panels_ != nullptr) return *panels_;
  layout()->removeWidget(content_);
  panels_ = new SessionPanels(*ffi_, std::move(deps), content_, this);
  layout()->addWidget(panels_->root());
  if (QPointer<common::views::QtOverlay> dialogs = panels_->dialogs()) {
    ffi_->dialogManager().keyState().setRootOverlay([dialogs]() -> common::OverlayTarget* { return dialogs.data(); });
  }
  // The chat button sits at the start of the page's lines.
  if (auto* column = qobject_cast<QVBoxLayout*>(info_->layout())) {
    auto* bar = new QHBoxLayout();
    bar->addWidget(panels_->chatButton());
    bar->addStretch(1);
    column->insertLayout(0, bar);
  }
  placeInfo();
  return *panels_;
}

widgets::RemoteToolbar* SessionPage::attachToolbar(std::shared_ptr<widgets::ToolbarState> state,
                                                   widgets::RemoteToolbarHooks hooks) {
  if (toolbar_ != nullptr || frame_view_ == nullptr) return toolbar_;
  // The toolbar lies over the page's content: a child of the page, out of its layout, above the panels.
  toolbar_ = new widgets::RemoteToolbar(ffi_, std::move(state), frame_view_, std::move(hooks), this);
  if (remote_desktop_) {
    // Nothing of the toolbar while the pointer is captured (a camera view never captures it).
    widgets::RemoteToolbar* toolbar = toolbar_;
    relative_toolbar_ =
        ffi_->inputModel().relativeMouseMode.listen([toolbar](const bool& on) { toolbar->setSuppressed(on); });
    toolbar_->setSuppressed(ffi_->inputModel().relativeMouseMode.get());
  }
  return toolbar_;
}

void SessionPage::stopSystemKeyPropagate(bool stopped) {
  // The window owns the wait for the answer: it may close before the answer comes.
  if (bridge::ParlaneImpl* core = context_.core()) {
    context_.run(runtime::discard_value(core->hostStopSystemKeyPropagate(stopped)));
  }
}

void SessionPage::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  if (frame_view_ == nullptr) return;
  if (ffi_->imageModel().setOutOfSight(false)) {
    context_.run(models::sessionRefreshVideo(context_, ffi_->sessionId(), ffi_->ffiModel().pi));
  }
}

void SessionPage::hideEvent(QHideEvent* event) {
  QWidget::hideEvent(event);
  if (frame_view_ != nullptr) (void)ffi_->imageModel().setOutOfSight(true);
}

CloseSessionOnDispose& CloseSessionOnDispose::of(runtime::ObjectRegistry& registry, bool camera) {
  const std::string_view tag = camera ? "camera" : "remote";
  if (auto found = registry.find<CloseSessionOnDispose>(tag)) return *found;
  return *registry.put<CloseSessionOnDispose>(std::make_shared<CloseSessionOnDispose>(), tag, /*permanent=*/true);
}

bool CloseSessionOnDispose::take(const std::string& peerId) {
  const auto found = entries_.find(peerId);
  if (found == entries_.end()) return true;
  const bool close = found->second;
  entries_.erase(found);
  return close;
}

bool SessionPage::closesSessionOnDispose() {
  if (!dispose_decided_) {
    dispose_decided_ = true;
    hand_over_ = !CloseSessionOnDispose::of(context_.registry, camera_).take(ffi_->id());
  }
  return !hand_over_;
}

SessionPage::~SessionPage() {
  (void)closesSessionOnDispose();
  *alive_ = false;
  changes_.reset();
  if (auto* view = dynamic_cast<widgets::RemoteFrameView*>(frame_view_)) view->keyGate = nullptr;
  // The window forgets the keyboard consent given for a page that closes its session.
  if (!hand_over_) common::widgets::clearWaylandKeyboardPromptSuppressedForConnection(*ffi_, ffi_->sessionId().text());
  // The toolbar's menus and timers go before the session's models they read.
  relative_toolbar_.reset();
  delete toolbar_;
  toolbar_ = nullptr;

  ffi_->dialogManager().dismissAll();
  // The remote screen lets go of the session's canvas first (the panels below hold it among their children).
  const bool shows_frames = frame_view_ != nullptr;
  if (remote_desktop_) {
    // The call reaches the core at once (a task runs until it first waits); its answer is not waited for, as the
    // window's reply ports close with the page and a detached wait would stay suspended for good.
    if (bridge::ParlaneImpl* core = context_.core()) {
      bridge::CoreFuture<void> told = core->hostStopSystemKeyPropagate(true);
    }
  }
  delete frame_view_;
  frame_view_ = nullptr;
  delete remote_drop_;
  remote_drop_ = nullptr;
  delete terminal_page_;
  terminal_page_ = nullptr;
  // The panels and their layers (the chat page listens to the session's chat) go while the session is still here.
  if (panels_ != nullptr) {
    QWidget* root = panels_->root();
    delete panels_;
    panels_ = nullptr;
    delete root;
  }
  // The page's picture goes with it; the close below clears the model.
  if (shows_frames) {
    context_.run(dispose_textures(ffi_));
    ffi_->imageModel().disposeImage();
    ffi_->cursorModel().disposeImages();
  }
  const std::string peer = ffi_->id();
  // The close goes on after the page: the task holds the session object until the core has closed it.
  context_.run(close_session(ffi_, !hand_over_));
  if (!peer.empty()) {
    models::removeSharedStates(context_.registry, peer);
    models::ConnectionTypeState::remove(context_.registry, peer);
  }
}

void SessionPage::watchFirstImage(bool activateLocalCursor) {
  std::weak_ptr<models::FFI> weak = ffi_;
  models::SessionContext* context = &context_;
  ffi_->imageModel().callbacksOnFirstImage.push_back([weak, context, activateLocalCursor](const std::string&) {
    auto ffi = weak.lock();
    if (!ffi) return;
    if (activateLocalCursor) ffi->canvasModel().activateLocalCursor();
    context->run(widgets::showKBLayoutTypeChooserIfNeeded(ffi->ffiModel().pi.platform, context->registry,
                                                          ffi->dialogManager(), widgets::kbLayoutDialogDepsOf(*context)));
  });
}

void SessionPage::refresh() {
  // Permissions and view-only come with the session state: the cursor over the picture follows them.
  if (auto* view = dynamic_cast<widgets::RemoteFrameView*>(frame_view_)) {
    view->refreshCursor();
    syncKeyboardRoute();
  }
  const models::FfiModel& model = ffi_->ffiModel();
  const models::PeerInfo& pi = model.pi;
  std::string peer = ffi_->id();
  if (!pi.hostname.empty()) peer += " - " + pi.username + "@" + pi.hostname + " (" + pi.platform + ")";
  peer_->setText(QString::fromStdString(peer));
  phase_->setText(QString::fromStdString(model.velmoraConnectionPhase()));
  std::string shown;
  for (const models::Display& d : pi.displays) {
    shown += (shown.empty() ? "" : ", ") + std::to_string(d.width) + "x" + std::to_string(d.height);
  }
  displays_->setText(QString::fromStdString(shown));
  refreshDisplayButtons();
  if (platform_ != nullptr && !pi.platform.empty() && platform_->property("platform").toString() != QString::fromStdString(pi.platform)) {
    platform_->setProperty("platform", QString::fromStdString(pi.platform));
    platform_->setPixmap(common::platform_image(pi.platform, 34));
  }
  if (remote_files_ != nullptr && !remote_listed_ && !pi.version.empty()) {
    listRemoteHome();
    if (file_manager_ != nullptr) file_manager_->peerReady();
  }
  if (panels_ != nullptr) {
    panels_->refresh();
    // A rebuild of the body well after this window's last privacy-mode request starts from a clean overlay: the
    // session's dialogs go and the blocking layer lets input through. Soon after a request (the picture goes and
    // comes back as the peer switches) they stay.
    auto& toggles = models::PrivacyModeToggleTime::of(context_.registry, context_.scheduler);
    const auto body = body_blocking_.update(!pi.version.empty(), model.firstImagePending.get(), toggles);
    if (body && body->renewOverlay) {
      ffi_->dialogManager().dismissAll();
      panels_->renewOverlayState();
    }
  }
  placeInfo();
}

void SessionPage::placeInfo() {
  if (frame_view_ == nullptr || info_ == nullptr) return;
  info_->adjustSize();
  info_->move(0, std::max(0, content_->height() - info_->height()));
  info_->raise();
}

bool SessionPage::eventFilter(QObject* watched, QEvent* event) {
  if (watched == content_ && (event->type() == QEvent::Resize || event->type() == QEvent::Show)) placeInfo();
  return QWidget::eventFilter(watched, event);
}

void SessionPage::listRemoteHome() {
  models::FileTransferModel* files = ffi_->fileModel();
  if (files == nullptr) return;
  remote_listed_ = true;
  const bool windows = ffi_->ffiModel().isPeerWindows();
  context_.run([](SessionPage* page, std::weak_ptr<bool> alive, runtime::Task<models::ListingResult> listing) -> runtime::Task<void> {
    models::ListingResult result = co_await std::move(listing);
    if (alive.expired()) co_return;
    page->remote_files_->clear();
    if (!result) {
      auto* failure = new QTreeWidgetItem(page->remote_files_);
      failure->setText(0, QString::fromStdString(result.error()));
      co_return;
    }
    page->fillRemoteFiles(result->entries);
  }(this, alive_, files->readRemoteDir("", windows, false)));
}

void SessionPage::findRemoteFile(const std::string& text, common::ListSearchAction action) {
  std::vector<std::string> names;
  for (const QString& name : remoteFileNames()) names.push_back(name.toStdString());
  std::optional<std::size_t> selected;
  if (const QList<QTreeWidgetItem*> items = remote_files_->selectedItems(); !items.isEmpty()) {
    selected = static_cast<std::size_t>(remote_files_->indexOfTopLevelItem(items.front()));
  }
  const common::ListSearchTarget target = common::list_search_target(names, selected, text, action);
  if (target.unchanged) return;
  remote_files_->clearSelection();
  if (!target.index) return;
  QTreeWidgetItem* item = remote_files_->topLevelItem(static_cast<int>(*target.index));
  remote_files_->setCurrentItem(item);
  item->setSelected(true);
  remote_files_->scrollToItem(item);
}

QStringList SessionPage::remoteFileNames() const {
  QStringList names;
  if (remote_files_ == nullptr) return names;
  for (int i = 0; i < remote_files_->topLevelItemCount(); ++i) {
    const QVariant name = remote_files_->topLevelItem(i)->data(0, Qt::UserRole);
    names.push_back(name.isValid() ? name.toString() : remote_files_->topLevelItem(i)->text(0));
  }
  return names;
}

namespace {

// A monochrome picture drawn in `colour` at `opacity`.
QPixmap tinted(const QPixmap& picture, const QColor& colour, double opacity) {
  QPixmap out(picture.size());
  out.setDevicePixelRatio(picture.devicePixelRatio());
  out.fill(Qt::transparent);
  QPainter painter(&out);
  painter.drawPixmap(0, 0, picture);
  painter.setCompositionMode(QPainter::CompositionMode_SourceIn);
  QColor c = colour;
  c.setAlphaF(c.alphaF() * opacity);
  painter.fillRect(out.rect(), c);
  return out;
}

}  // namespace

void SessionPage::fillRemoteFiles(const std::vector<models::FileEntry>& entries) {
  const QColor icon_colour = palette().color(QPalette::WindowText);
  const QColor muted(0xFF949494);
  static const QPixmap drive = QPixmap::fromImage(common::icon_hard_drive()).scaled(
      18, 18, Qt::KeepAspectRatio, Qt::SmoothTransformation);
  for (const models::FileEntry& entry : entries) {
    auto* item = new QTreeWidgetItem(remote_files_);
    const QString name = QString::fromStdString(entry.name);
    item->setData(0, Qt::UserRole, name);
    item->setData(0, Qt::UserRole + 1, entry.entryType);
    // No line break inside a name.
    item->setText(0, QString::fromStdString(common::nonBreaking(entry.name)));
    item->setToolTip(0, common::views::plain_tooltip(name));
    QPixmap icon;
    if (entry.isDrive()) {
      icon = tinted(drive, icon_colour, 0.7);
    } else {
      // The asset picture, or the product's folder and file symbols in the product look.
      widgets::AssetIconRequest picture;
      picture.assetName = entry.isDirectory() ? "assets/folder.svg" : "assets/file.svg";
      picture.colorFilter = icon_colour.rgba();
      picture.width = picture.height = 18;
      picture.colour = icon_colour.rgba();
      icon = QPixmap::fromImage(widgets::render_asset_icon_at(*remote_files_, picture));
    }
    item->setIcon(0, QIcon(icon));
    const QString modified = QString::fromStdString(modified_cell_text(entry));
    item->setText(1, modified);
    item->setToolTip(1, modified);
    const QString size = QString::fromStdString(size_cell_text(entry));
    item->setText(2, size);
    item->setToolTip(2, size);
    for (int column = 1; column < 3; ++column) {
      QFont font = item->font(column);
      font.setPixelSize(column == 1 ? 12 : 10);
      item->setFont(column, font);
      item->setForeground(column, muted);
    }
  }
}

QWidget* SessionPage::makeFileHeader() {
  file_header_ = new QWidget(this);
  file_header_->setObjectName(QStringLiteral("SessionFileHeader"));
  file_header_->setFixedHeight(25);
  auto* row = new QHBoxLayout(file_header_);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(0);
  auto cell = [this](const char* label) {
    auto* text = new QLabel(QString::fromUtf8(label), file_header_);
    text->setContentsMargins(4, 0, 0, 0);
    text->setFixedHeight(25);
    return text;
  };
  name_header_ = cell("Name");
  modified_header_ = cell("Modified");
  QLabel* size_header = cell("Size");
  // Each divider moves the border on its left: name | modified, then modified | size.
  auto* first = new common::views::DraggableDivider([this](double dx) {
    if (drag_columns(columns_.name, columns_.modified, dx, columns_.min)) applyColumns();
  }, 1, file_header_);
  first->setObjectName(QStringLiteral("SessionNameDivider"));
  auto* second = new common::views::DraggableDivider([this](double dx) {
    if (drag_columns(columns_.modified, columns_.size, dx, columns_.min)) applyColumns();
  }, 1, file_header_);
  second->setObjectName(QStringLiteral("SessionModifiedDivider"));
  row->addWidget(name_header_);
  row->addWidget(first);
  row->addWidget(modified_header_);
  row->addWidget(second);
  row->addWidget(size_header, 1);
  return file_header_;
}

void SessionPage::applyColumns() {
  if (remote_files_ == nullptr) return;
  const QWidget* top = window();
  layout_columns(columns_, top != nullptr ? top->width() : width());
  name_header_->setFixedWidth(static_cast<int>(columns_.name));
  modified_header_->setFixedWidth(static_cast<int>(columns_.modified));
  // The rows keep the header's borders: the dividers take 3 each, the cells 2 of gap.
  remote_files_->setColumnWidth(0, static_cast<int>(columns_.name) + 3);
  remote_files_->setColumnWidth(1, static_cast<int>(columns_.modified) + 3);
}

void SessionPage::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  applyColumns();
}

void SessionPage::refreshDisplayButtons() {
  const models::PeerInfo& pi = ffi_->ffiModel().pi;
  // One display leaves nothing to choose; more give one button each and one for all of them at once.
  const std::size_t wanted = pi.displays.size() > 1 ? pi.displays.size() + 1 : 0;
  if (wanted != buttons_.size()) {
    // The clicked button may be the one asking for this refresh: it goes once its click is over.
    for (QPushButton* button : buttons_) {
      display_buttons_->removeWidget(button);
      button->hide();
      button->deleteLater();
    }
    buttons_.clear();
    for (std::size_t i = 0; i < wanted; ++i) {
      const bool all = i + 1 == wanted;
      const int display = all ? -1 : static_cast<int>(i);
      auto* button = new QPushButton(all ? QStringLiteral("All") : QString::number(i + 1), this);
      button->setObjectName(all ? QStringLiteral("SessionDisplayAll") : QStringLiteral("SessionDisplay%1").arg(i));
      button->setCheckable(true);
      // The check follows the session state, not the click.
      connect(button, &QPushButton::clicked, this, [this, display] {
        models::openMonitorInTheSameTab(display, *ffi_, ffi_->ffiModel().pi);
        refreshDisplayButtons();
      });
      display_buttons_->addWidget(button);
      buttons_.push_back(button);
    }
  }
  for (std::size_t i = 0; i < buttons_.size(); ++i) {
    const int display = i + 1 == buttons_.size() ? -1 : static_cast<int>(i);
    buttons_[i]->setChecked(pi.currentDisplay == display);
  }
}

}  // namespace velmora::ui::desktop::pages
