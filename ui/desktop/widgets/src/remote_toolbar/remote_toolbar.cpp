#include "velmora/ui/desktop/widgets/remote_toolbar/remote_toolbar.hpp"

#include <QActionGroup>
#include <QCheckBox>
#include <QPainter>
#include <QTransform>
#include <QApplication>
#include <QEnterEvent>
#include <QGraphicsOpacityEffect>
#include <QHBoxLayout>
#include <QIntValidator>
#include <QLabel>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPushButton>
#include <QRegularExpressionValidator>
#include <QSlider>
#include <QVBoxLayout>
#include <QWidgetAction>
#include <nlohmann/json.hpp>

#include "velmora/ui/common/quality_dialogs.hpp"
#include "velmora/ui/common/widgets/custom_scale_base.hpp"
#include "velmora/ui/common/widgets/resolution_fit.hpp"
#include "velmora/ui/desktop/widgets/remote_toolbar/cached_tool_button.hpp"
#include "velmora/ui/desktop/widgets/remote_toolbar/monitor_switch.hpp"
#include "velmora/ui/desktop/widgets/kb_layout_chooser.hpp"
#include "velmora/ui/desktop/widgets/velmora_icons.hpp"
#include "velmora/ui/desktop/widgets/velmora_audio_menu.hpp"
#include "velmora/ui/desktop/widgets/velmora_resolution_dialog.hpp"
#include "velmora/ui/desktop/widgets/velmora_screen_menu.hpp"
#include "velmora/ui/desktop/widgets/velmora_voice_shortcut_dialog.hpp"
#include "velmora/ui/models/canvas_model.hpp"
#include "velmora/ui/models/chat_model.hpp"
#include "velmora/ui/models/ffi_model.hpp"
#include "velmora/ui/models/input_model.hpp"
#include "velmora/ui/models/quality_monitor_model.hpp"
#include "velmora/ui/models/recording_model.hpp"
#include "velmora/ui/models/same_tab_display.hpp"
#include "velmora/ui/models/session_ffi.hpp"
#include "velmora/ui/models/session_menu_actions.hpp"
#include "velmora/ui/models/session_menu_rules.hpp"
#include "velmora/ui/models/shared_states.hpp"
#include "velmora/ui/runtime/task_util.hpp"

namespace velmora::ui::desktop::widgets {

using common::widgets::TRadioMenu;
using common::widgets::TTextMenu;
using common::widgets::TToggleMenu;

namespace {

constexpr common::Argb kActive = 0xFF2C8CFF;
constexpr common::Argb kWarning = 0xFFFF5252;
constexpr common::Argb kInactive = 0xFF424242;
const char* const kKeepOpen = "velmoraKeepMenuOpen";

QString q(const std::string& text) { return QString::fromStdString(text); }

bool default_conn(models::FFI& ffi) { return ffi.connType() == models::ConnType::defaultConn; }

// A peer version at least `floor`, as the core compares them.
bool version_at_least(models::FFI& ffi, const std::string& floor) {
  bridge::ParlaneImpl* core = ffi.context().core();
  if (core == nullptr || ffi.ffiModel().pi.version.empty()) return false;
  auto have = core->versionToNumber(ffi.ffiModel().pi.version);
  auto want = core->versionToNumber(floor);
  return have && want && *have >= *want;
}

bool f_local_bool(models::FFI& ffi, const char* key) {
  bridge::ParlaneImpl* core = ffi.context().core();
  return core != nullptr && core->mainGetLocalOption(key).value_or(std::string()) == "Y";
}

bool privacy_allows_switching(models::FFI& ffi) {
  auto state = models::PrivacyModeState::find(ffi.context().registry, ffi.id());
  const std::string impl = state ? state->get() : std::string();
  return impl.empty() || common::widgets::allowDisplaySwitchInPrivacyMode(ffi, impl);
}

runtime::Task<std::optional<std::string>> read_text(bridge::CoreFuture<std::optional<std::string>> reading) {
  bridge::CoreResult<std::optional<std::string>> value = co_await std::move(reading);
  if (!value) co_return std::nullopt;
  co_return *value;
}

// The session's main-display answer ({"w":..,"h":..}); none when empty or unreadable (logged).
std::optional<std::pair<int64_t, int64_t>> local_resolution(models::FFI& ffi) {
  bridge::ParlaneImpl* core = ffi.context().core();
  if (core == nullptr) return std::nullopt;
  const std::string text = core->mainGetMainDisplay().value_or(std::string());
  if (text.empty()) return std::nullopt;
  const nlohmann::json decoded = nlohmann::json::parse(text, nullptr, false);
  if (decoded.is_discarded() || !decoded.is_object()) {
    ffi.context().debug("Failed to decode " + text + ", not a JSON object");
    return std::nullopt;
  }
  const auto w = decoded.find("w");
  const auto h = decoded.find("h");
  if (w == decoded.end() || h == decoded.end() || !w->is_number() || !h->is_number()) return std::nullopt;
  return std::pair<int64_t, int64_t>{w->get<int64_t>(), h->get<int64_t>()};
}

// What the session's quality and trackpad dialogs read and change.
common::QualitySession quality_session(const std::shared_ptr<models::FFI>& ffi) {
  common::QualitySession session;
  session.sessionId = ffi->sessionId().text();
  session.peerVersion = ffi->ffiModel().pi.version;
  std::weak_ptr<models::FFI> weak = ffi;
  session.directConnection = [weak] {
    auto s = weak.lock();
    return s && s->ffiModel().direct.value_or(false);
  };
  session.dialogManager = &ffi->dialogManager();
  session.trackpadSpeed = [weak] {
    auto s = weak.lock();
    return s ? s->inputModel().trackpadSpeed() : models::InputModel::kDefaultTrackpadSpeed;
  };
  session.updateTrackpadSpeed = [weak]() -> runtime::Task<void> {
    auto s = weak.lock();
    if (!s) co_return;
    runtime::Task<void> updating = s->inputModel().updateTrackpadSpeed();
    co_await updating;
  };
  return session;
}

// A monitor picture with a text over it in bold (the display number, or the stepping label).
QPixmap labelled_monitor(const std::string& symbol, int size, common::Argb colour, const QString& text,
                         common::Argb textColour) {
  QPixmap face = symbol_pixmap(symbol, size, colour);
  QPainter painter(&face);
  QFont font = painter.font();
  font.setBold(true);
  font.setPixelSize(std::max(6, size * 9 / 20));
  painter.setFont(font);
  painter.setPen(QColor::fromRgba(textColour));
  painter.drawText(QRect(0, 0, face.width() / std::max<qreal>(1, face.devicePixelRatio()),
                         face.height() / std::max<qreal>(1, face.devicePixelRatio()) * 9 / 10),
                   Qt::AlignCenter, text);
  return face;
}

// Turned about its centre within its own size.
QPixmap turned_in_place(const QPixmap& pixmap, double degrees) {
  QPixmap out(pixmap.size());
  out.setDevicePixelRatio(pixmap.devicePixelRatio());
  out.fill(Qt::transparent);
  QPainter painter(&out);
  painter.setRenderHint(QPainter::SmoothPixmapTransform);
  const QSizeF logical = QSizeF(pixmap.size()) / std::max<qreal>(1, pixmap.devicePixelRatio());
  painter.translate(logical.width() / 2, logical.height() / 2);
  painter.rotate(degrees);
  painter.translate(-logical.width() / 2, -logical.height() / 2);
  painter.drawPixmap(0, 0, pixmap);
  return out;
}

QPixmap turned(const QPixmap& pixmap, int quarterTurns) {
  if (quarterTurns == 0 || pixmap.isNull()) return pixmap;
  return pixmap.transformed(QTransform().rotate(90.0 * quarterTurns));
}

// Where a dragged toolbar would land: the primary colour at 10 % with a 1.5-pixel border at 55 % and 6-pixel
// corners. It never takes the pointer.
class DockPreview final : public QWidget {
 public:
  explicit DockPreview(QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("ToolbarDragPreview"));
    setAttribute(Qt::WA_TransparentForMouseEvents);
    hide();
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    QColor fill = QColor::fromRgba(kActive);
    fill.setAlphaF(0.10f);
    QColor border = QColor::fromRgba(kActive);
    border.setAlphaF(0.55f);
    painter.setPen(QPen(border, 1.5));
    painter.setBrush(fill);
    painter.drawRoundedRect(QRectF(rect()).adjusted(0.75, 0.75, -0.75, -0.75), 6, 6);
  }
};

// The dock positions of this window's sessions, by session id: a toolbar rebuilt for a session shows at once where
// the last one was. One per window (its registry); never pruned.
struct DockingCache {
  std::map<std::string, ToolbarDockingOptions> bySession;
};

std::shared_ptr<DockingCache> docking_cache(models::FFI& ffi) {
  runtime::ObjectRegistry& registry = ffi.context().registry;
  if (auto found = registry.find<DockingCache>()) return found;
  return registry.put(std::make_shared<DockingCache>());
}

}  // namespace

// The collapse button's chevron: towards the edge while expanded, away from it while collapsed.
const char* collapseSymbol(ToolbarEdge edge, bool collapsed) {
  switch (edge) {
    case ToolbarEdge::right: return collapsed ? "chevronLeft" : "chevronRight";
    case ToolbarEdge::bottom: return collapsed ? "chevronUp" : "chevronDown";
    case ToolbarEdge::left: return collapsed ? "chevronRight" : "chevronLeft";
    case ToolbarEdge::top: break;
  }
  return collapsed ? "chevronDown" : "chevronUp";
}

SessionAudioValues sessionAudioValues(models::FFI& ffi) {
  SessionAudioValues v;
  const std::string phase = ffi.ffiModel().velmoraConnectionPhase();
  const bool open = phase == "open";
  const bool allowed = open && common::widgets::permitted(ffi, "audio");
  bool muted = false;
  if (bridge::ParlaneImpl* core = ffi.context().core()) {
    auto value = core->sessionGetToggleOptionSync(ffi.sessionId(), "disable-audio");
    muted = value && *value;
  }
  v.playing = allowed && !muted;
  v.speakerText = !open ? "等待连接" : !allowed ? "对端未允许音频" : v.playing ? "播放中" : "已静音";
  v.speakerActs = allowed;
  const models::VoiceCallStatus status = ffi.chatModel().voiceCallStatus().get();
  v.microphoneActive = status == models::VoiceCallStatus::connected;
  const models::Json& additions = ffi.ffiModel().pi.platformAdditions;
  const bool supports = additions.is_object() && additions.contains("velmora_controller_microphone") &&
                        additions["velmora_controller_microphone"].is_number() &&
                        additions["velmora_controller_microphone"].get<double>() == 1.0;
  const std::string hint = ffi.chatModel().microphoneHint().value_or(std::string());
  if (status == models::VoiceCallStatus::waitingForResponse) {
    v.microphoneText = "等待对方接听 · 点击取消";
  } else if (status == models::VoiceCallStatus::connected) {
    v.microphoneText = "允许发送";
  } else if (!open) {
    v.microphoneText = "等待连接";
  } else if (!allowed) {
    v.microphoneText = "对端未允许音频";
  } else if (!supports) {
    v.microphoneText = "需更新被控端";
  } else if (hint.empty()) {
    v.microphoneText = "已禁麦 · 点此开启";
  } else {
    v.microphoneText = hint;
  }
  using A = SessionAudioValues::MicrophoneAction;
  if (status == models::VoiceCallStatus::waitingForResponse || status == models::VoiceCallStatus::connected) {
    v.microphoneAction = A::endCall;
  } else if (!allowed) {
    v.microphoneAction = A::none;
  } else if (supports) {
    v.microphoneAction = A::toggleRequest;
  }
  return v;
}

RemoteToolbar::RemoteToolbar(std::shared_ptr<models::FFI> ffi, std::shared_ptr<ToolbarState> state, QWidget* picture,
                             RemoteToolbarHooks hooks, QWidget* parent)
    : QWidget(parent),
      ffi_(std::move(ffi)),
      state_holder_(std::move(state)),
      state_(*state_holder_),
      picture_(picture),
      hooks_(std::move(hooks)),
      product_(ffi_->context().isProduct()),
      auto_hide_(ffi_->context().scheduler, kAutoHide, 0, [this](int) { autoHideExpired(); }) {
  setObjectName(QStringLiteral("RemoteToolbar"));
  setMouseTracking(true);
  paint_cache_ = new BarPaintCache(this);
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);
  row_ = new QFrame(this);
  row_->setObjectName(QStringLiteral("RemoteToolbarRow"));
  auto* row_layout = new QHBoxLayout(row_);
  row_layout->setContentsMargins(4, 0, 4, 0);
  row_layout->setSpacing(0);
  group_ = new QFrame(product_ ? static_cast<QWidget*>(row_) : this);
  group_->setObjectName(QStringLiteral("RemoteToolbarShowHide"));
  auto* group_layout = new QHBoxLayout(group_);
  group_layout->setContentsMargins(product_ ? 8 : 0, 0, 0, 0);
  group_layout->setSpacing(0);
  column->addWidget(row_, 0, Qt::AlignHCenter);
  if (!product_) column->addWidget(group_, 0, Qt::AlignHCenter);
  // The product's frosted surface with its two rounded corners away from the edge; the other look a raised bar with
  // a one-pixel border.
  setStyleSheet(product_ ? QStringLiteral("#RemoteToolbarRow{background:rgba(255,255,255,225);"
                                          "border-bottom-left-radius:14px;border-bottom-right-radius:14px;}"
                                          "#RemoteToolbar QToolButton{border:none;border-radius:10px;}"
                                          "#RemoteToolbar QToolButton:hover{background:rgba(44,140,255,38);}")
                         : QStringLiteral("#RemoteToolbarRow{background:palette(window);border:1px solid rgba(0,0,0,66);"
                                          "border-radius:4px;}"
                                          "#RemoteToolbarShowHide{background:palette(window);border:1px solid rgba(0,0,0,66);"
                                          "border-top:none;border-bottom-left-radius:5px;border-bottom-right-radius:5px;}"
                                          "#RemoteToolbar QToolButton{border:none;border-radius:8px;}"));
  if (parent != nullptr) {
    parent->installEventFilter(this);
    preview_ = new DockPreview(parent);
  }
  // The product's group moves the toolbar sideways when dragged (not from one of its buttons).
  if (product_) group_->installEventFilter(this);
  if (product_) {
    // Every menu opening or closing starts the idle time again; the toolbar hides only when no menu is open and it
    // is not being dragged.
    menu_layer_ = std::make_unique<VelmoraMenuLayerState>([this] { triggerAutoHide(); }, [this] { return isVisible(); });
    idle_ = new VelmoraToolbarIdle(
        ffi_->context().scheduler, this, [this] { return !dragging_ && !menu_layer_->hasOpenMenus(); },
        [this] { idleExpired(); });
  }

  auto again = [this](const bool&) { rebuild(); };
  // Collapsing changes the group's buttons (the minimised monitor switch), so the row is made again when needed.
  // In the product the old content fades out and the new one in.
  if (product_ && parent != nullptr) transition_ = new CollapseTransition(ffi_->context().scheduler, parent);
  subscriptions_.push_back(state_.collapse.listen([this](const bool& collapsed) { collapseChanged(collapsed); }));
  subscriptions_.push_back(state_.hide.listen(again));
  subscriptions_.push_back(state_.initialised.listen(again));
  subscriptions_.push_back(state_.pin.listen([this](const bool&) { rebuildRow(); }));
  subscriptions_.push_back(ffi_->ffiModel().listen([this] {
    // The peer's stored dock position is read once its information is there.
    if (!docking_loaded_ && ffi_->ffiModel().pi.infoReceived) {
      docking_loaded_ = true;
      ffi_->context().run(syncDocking(true));
    }
    rebuildRow();
  }));
  subscriptions_.push_back(ffi_->recordingModel().listen([this] { rebuildRow(); }));
  subscriptions_.push_back(ffi_->dialogManager().mobileActionsOverlayVisible().listen([this](const bool&) { rebuildRow(); }));
  subscriptions_.push_back(ffi_->chatModel().listen([this] { rebuildRow(); }));

  loadDragBounds();
  // The custom-quality dialog: the upstream look's dialog, or in the product its own quality panel (the dialog
  // chooses by the look).
  custom_quality_ = [this] {
    QPointer<RemoteToolbar> self(this);
    QMetaObject::invokeMethod(
        this,
        [self] {
          if (self) self->ffi_->context().run(common::customImageQualityDialog(self->ffi_->context().dialogs,
                                                                               quality_session(self->ffi_)));
        },
        Qt::QueuedConnection);
  };
  adjustor_ = std::make_unique<ScreenAdjustor>(
      ffi_, picture, [this] { if (hooks_.setFullscreen) hooks_.setFullscreen(false); }, hooks_.workArea);
  // A toolbar made again for a session of this window shows at once where the last one was.
  const bool multi_edge = f_local_bool(*ffi_, "allow-multi-edge-toolbar-dock");
  std::shared_ptr<DockingCache> cache = docking_cache(*ffi_);
  const auto cached = cache->bySession.find(ffi_->sessionId().text());
  const bool reload = cached == cache->bySession.end() || (cached->second.multiEdge && !multi_edge);
  if (!product_ && !reload) {
    docking_ = cached->second;
    docking_.multiEdge = multi_edge;
    docking_ready_ = true;
  }
  rebuildRow();
  rebuild();
  // The toolbar shows once its dock position and the session's collapse and hide are known.
  const std::weak_ptr<bool> alive = alive_;
  ffi_->context().run([](RemoteToolbar* self, std::weak_ptr<bool> living, bool force) -> runtime::Task<void> {
    runtime::Task<void> docking = self->syncDocking(force);
    co_await docking;
    if (living.expired()) co_return;
    self->ffi_->context().run(runtime::discard_value(self->state_.init(self->ffi_->sessionId())));
  }(this, alive, reload));
}

runtime::Task<void> RemoteToolbar::syncDocking(bool forceReload) {
  if (product_) {
    // Always at the top edge; its place along it is not stored.
    docking_.edge = ToolbarEdge::top;
    docking_.multiEdge = false;
    docking_ready_ = true;
    rebuild();
    co_return;
  }
  const int epoch = ++sync_epoch_;
  // A drag decides the position: the options are read again once it is over.
  if (dragging_) {
    deferSync();
    co_return;
  }
  const int drag_epoch = drag_epoch_;
  const std::weak_ptr<bool> alive = alive_;
  std::shared_ptr<models::FFI> ffi = ffi_;
  bridge::ParlaneImpl* core = ffi->context().core();
  if (core == nullptr) co_return;
  const bridge::SessionId sid = ffi->sessionId();
  const bool allowed = f_local_bool(*ffi, "allow-multi-edge-toolbar-dock");
  std::shared_ptr<DockingCache> cache = docking_cache(*ffi);
  std::optional<ToolbarDockingOptions> cached;
  if (auto found = cache->bySession.find(sid.text()); found != cache->bySession.end()) cached = found->second;
  if (!cached && !ffi->ffiModel().pi.infoReceived) {
    // The peer's options wait for its information (read when it comes); meanwhile the toolbar shows at the top.
    docking_ready_ = true;
    rebuild();
    co_return;
  }
  docking_loaded_ = true;
  const bool was_multi = cached ? cached->multiEdge : docking_.multiEdge;
  if (!forceReload && cached && allowed == was_multi) {
    sync_pending_ = false;
    co_return;
  }
  runtime::Task<std::optional<std::string>> reading_frac = read_text(core->sessionGetOption(sid, "remote-menubar-frac"));
  std::string frac = (co_await reading_frac).value_or(std::string());
  runtime::Task<std::optional<std::string>> reading_x = read_text(core->sessionGetOption(sid, "remote-menubar-drag-x"));
  const std::string drag_x = (co_await reading_x).value_or(std::string());
  if (alive.expired() || sync_epoch_ != epoch) co_return;
  ToolbarEdge edge = ToolbarEdge::top;
  bool from_cache = false;
  if (allowed && (forceReload || was_multi || !cached)) {
    runtime::Task<std::optional<std::string>> reading_edge = read_text(core->sessionGetOption(sid, "remote-menubar-edge"));
    const std::string text = (co_await reading_edge).value_or(std::string());
    if (alive.expired() || sync_epoch_ != epoch) co_return;
    edge = edgeFromText(text);
  } else if (allowed) {
    edge = cached->edge;
    frac = fractionText(cached->fraction);
    from_cache = true;
  }
  const std::string raw = toolbarRawFraction(edge, drag_x, allowed, frac);
  const auto [left, right] = readDragBounds(core->mainGetLocalOption("remote-menubar-drag-left").value_or(std::string()),
                                            core->mainGetLocalOption("remote-menubar-drag-right").value_or(std::string()));
  const auto [lower, upper] = fractionBoundsForEdge(edge, left, right);
  const double fraction = std::clamp(parseFraction(raw).value_or(0.5), lower, upper);
  if (dragging_ || drag_epoch_ != drag_epoch) {
    // Read before or during a drag: stale, so it runs again after the drag.
    deferSync();
    co_return;
  }
  sync_pending_ = false;
  docking_ = ToolbarDockingOptions{edge, fraction, allowed};
  docking_ready_ = true;
  cache->bySession[sid.text()] = docking_;
  if (!allowed || from_cache) {
    bridge::CoreFuture<void> storing_edge = core->sessionPeerOption(sid, "remote-menubar-edge", edgeText(edge));
    bridge::CoreFuture<void> storing_frac = core->sessionPeerOption(sid, "remote-menubar-frac", fractionText(fraction));
  }
  rebuildRow();
}

RemoteToolbar::~RemoteToolbar() {
  *alive_ = false;
  subscriptions_.clear();
  delete transition_.data();
  if (shown_menu_) shown_menu_->close();
}

void RemoteToolbar::log(const std::string& line) const { ffi_->context().debug(line); }

QToolButton* RemoteToolbar::button(const QString& name) const {
  const auto found = buttons_.find(name);
  return found == buttons_.end() ? nullptr : found->second;
}

QToolButton* RemoteToolbar::addButton(QWidget* parent, const QString& name, const std::string& symbol,
                                      const std::string& tooltip, std::function<void()> press) {
  // Its face is kept: every frame of the picture under the toolbar repaints it.
  auto* b = new CachedToolButton(parent);
  b->setObjectName(name);
  const int side = product_ ? 36 : 32;
  b->setFixedSize(side, side);
  const common::Argb colour = name == QStringLiteral("ToolbarClose") ? kWarning : kActive;
  b->setIcon(QIcon(symbol_pixmap(symbol, product_ ? 24 : 20, colour)));
  b->setIconSize(QSize(product_ ? 24 : 20, product_ ? 24 : 20));
  b->setToolTip(q(ffi_->context().dialogs.tr(tooltip)));
  b->setEnabled(static_cast<bool>(press));
  b->setMouseTracking(true);
  b->installEventFilter(this);
  if (press) connect(b, &QToolButton::clicked, this, [press] { press(); });
  parent->layout()->addWidget(b);
  buttons_[name] = b;
  return b;
}

std::string RemoteToolbar::rowSignature() const {
  models::FFI& f = *ffi_;
  const models::PeerInfo& pi = f.ffiModel().pi;
  bridge::ParlaneImpl* core = f.context().core();
  std::string s;
  auto add = [&s](const std::string& part) { s += part + "|"; };
  add(pi.platform);
  add(std::to_string(pi.displayCount()));
  add(std::to_string(monitorCycle(f).current));
  add(pi.multiUiSession ? "individual" : "");
  add(f_local_bool(f, "allow-monitor-switch-main-toolbar") ? "main-switch" : "");
  add(f_local_bool(f, "allow-monitor-switch-min-toolbar") ? "min-switch" : "");
  add(core != nullptr ? core->mainGetUserDefaultOption("show_monitors_toolbar").value_or(std::string()) : std::string());
  add(edgeText(docking_.edge));
  add(privacy_allows_switching(f) ? "switch" : "");
  add(std::to_string(static_cast<int>(f.connType())));
  add(f.ffiModel().keyboard() ? "keyboard" : "");
  add(std::to_string(static_cast<int>(f.chatModel().voiceCallStatus().get())));
  add(f.recordingModel().start() ? "recording" : "");
  add(common::widgets::permitted(f, "recording") ? "may-record" : "");
  add(core != nullptr ? core->mainGetLocalOption("hide-recording-button").value_or(std::string()) : std::string());
  add(state_.pin.get() ? "pinned" : "");
  add(state_.collapse.get() ? "collapsed" : "");
  add(f.context().stateGlobal.fullscreen.get() ? "full" : "");
  add(f.qualityMonitorModel().show() ? "monitor" : "");
  add(f.dialogManager().mobileActionsOverlayVisible().get() ? "mobile-actions" : "");
  return s;
}

void RemoteToolbar::rebuildRow() {
  // The buttons follow the session's peer, permissions and models; they are made again, never patched, and only
  // when what they show changed (the session model tells of every frame's state too: a button replaced under the
  // pointer would lose its click).
  if (dragging_) {
    // The handle being dragged stays until the drop.
    row_dirty_ = true;
    return;
  }
  const std::string signature = rowSignature();
  if (signature == row_signature_ && !buttons_.empty()) {
    // Nothing the row shows changed (most notices are of frames): the toolbar only follows its picture's place.
    if (isVisible()) place();
    return;
  }
  row_signature_ = signature;
  // A button may be the one whose press asked for this: it goes once its event is over, out of the layouts at once.
  for (auto& [name, b] : buttons_) {
    b->parentWidget()->layout()->removeWidget(b);
    b->hide();
    b->deleteLater();
  }
  buttons_.clear();
  if (auto* handle = group_->findChild<QLabel*>(QStringLiteral("ToolbarDragHandle"))) {
    // It may be the receiver of the event that asked for this.
    group_->layout()->removeWidget(handle);
    handle->setObjectName(QString());
    handle->hide();
    handle->deleteLater();
  }
  models::FFI& f = *ffi_;
  const models::PeerInfo& pi = f.ffiModel().pi;
  auto menu = [this](const char* name) { return [this, which = QString::fromLatin1(name)] { openMenu(which); }; };
  if (product_) {
    addButton(row_, QStringLiteral("ToolbarQualityMonitor"), "activity",
              f.qualityMonitorModel().show() ? "隐藏质量监测" : "显示质量监测", [this] {
                std::shared_ptr<models::FFI> ffi = ffi_;
                ffi_->context().run([](std::shared_ptr<models::FFI> session) -> runtime::Task<void> {
                  bridge::ParlaneImpl* core = session->context().core();
                  if (core == nullptr) co_return;
                  bridge::CoreFuture<void> toggling = core->sessionToggleOption(session->sessionId(), "show-quality-monitor");
                  (void)co_await std::move(toggling);
                  runtime::Task<bridge::CoreResult<void>> checking =
                      session->qualityMonitorModel().checkShowQualityMonitor(session->sessionId().text());
                  (void)co_await checking;
                }(ffi));
              });
  } else {
    const bool pinned = state_.pin.get();
    addButton(row_, QStringLiteral("ToolbarPin"), toolbarSymbol(pinned ? "assets/pinned.svg" : "assets/unpinned.svg"),
              pinned ? "Unpin Toolbar" : "Pin Toolbar", [this] { ffi_->context().run(state_.switchPin()); });
  }
  const bool switching = privacy_allows_switching(f);
  const MonitorCycle cycle = monitorCycle(f);
  if (switching && pi.displayCount() > 1 && f_local_bool(f, "allow-monitor-switch-main-toolbar")) {
    QToolButton* main = addButton(row_, QStringLiteral("ToolbarMonitorSwitch"), "monitor", "Switch display",
                                  [this] { monitorCycleNext(*ffi_); });
    main->setToolTip(q(cycle.tooltip(f.context().dialogs.tr("Switch display"))));
    main->setIcon(QIcon(labelled_monitor(product_ ? "monitor" : toolbarSymbol("assets/display_switcher.svg"),
                                         product_ ? 24 : 20, kActive, q(cycle.label()), kActive)));
  }
  if (pi.platform == "Android") {
    // The phone's navigation panel over the picture, shown or hidden; the choice is kept for the next session.
    const bool panel = f.dialogManager().mobileActionsOverlayVisible().get();
    QToolButton* mobile = addButton(row_, QStringLiteral("ToolbarMobileActions"), toolbarSymbol("assets/actions_mobile.svg"),
                                    "Mobile Actions", [this] {
                                      common::OverlayDialogManager& dialogs = ffi_->dialogManager();
                                      bridge::ParlaneImpl* core = ffi_->context().core();
                                      dialogs.setMobileActionsOverlayVisible(
                                          !dialogs.mobileActionsOverlayVisible().get(), [core](const std::string& value) {
                                            if (core == nullptr) return;
                                            bridge::CoreFuture<void> storing = core->setLocalUiOption("showMobileActions", value);
                                          });
                                    });
    mobile->setIcon(QIcon(symbol_pixmap(toolbarSymbol("assets/actions_mobile.svg"), product_ ? 24 : 20,
                                        panel ? kActive : kInactive)));
  }
  const bool monitor = switching && (pi.displayCount() > 1 ||
                                     (product_ && pi.displayCount() >= 1 &&
                                      (pi.platform == "Mac OS" || pi.platform == "Windows" || pi.platform == "Linux")));
  bridge::ParlaneImpl* row_core = f.context().core();
  const bool row_mode = !product_ && row_core != nullptr &&
                        row_core->mainGetUserDefaultOption("show_monitors_toolbar").value_or(std::string()) == "Y";
  if (monitor && row_mode) {
    addDisplayButtons(row_, true);
  } else if (monitor) {
    QToolButton* b = addButton(row_, QStringLiteral("ToolbarMonitor"), "monitor", "Select Monitor", menu("ToolbarMonitor"));
    const int turns = monitorMenuQuarterTurns(docking_.edge);
    if (product_) {
      b->setIcon(QIcon(turned(devicesWithBadge(cycle), turns)));
    } else {
      const DisplayMap map = displayMap(pi.displays, cycle.current);
      const QPixmap face = drawDisplayMap(map, 0x61000000, kInactive);
      if (!face.isNull()) {
        const QPixmap shown = turned(face, turns);
        b->setFixedSize(std::max(32, shown.width()), std::max(32, shown.height()));
        b->setIconSize(shown.size());
        b->setIcon(QIcon(shown));
      }
    }
  }
  if (!product_) addButton(row_, QStringLiteral("ToolbarControl"), toolbarSymbol("assets/actions.svg"), "Control Actions", menu("ToolbarControl"));
  addButton(row_, QStringLiteral("ToolbarDisplay"), toolbarSymbol("assets/display.svg"), "Display Settings", menu("ToolbarDisplay"));
  if (default_conn(f) && f.ffiModel().keyboard()) {
    addButton(row_, QStringLiteral("ToolbarKeyboard"), toolbarSymbol("assets/keyboard_mouse.svg"), "Keyboard Settings",
              menu("ToolbarKeyboard"));
  }
  if (!product_) addButton(row_, QStringLiteral("ToolbarChat"), toolbarSymbol("assets/chat.svg"), "Chat", menu("ToolbarChat"));
  if (product_ && default_conn(f)) {
    addButton(row_, QStringLiteral("ToolbarAudio"), "audioWave", "会话音频", menu("ToolbarAudio"));
  } else {
    const models::VoiceCallStatus status = f.chatModel().voiceCallStatus().get();
    if (status == models::VoiceCallStatus::waitingForResponse) {
      addButton(row_, QStringLiteral("ToolbarVoiceWaiting"), toolbarSymbol("assets/call_wait.svg"), "Waiting", [this] {
        if (bridge::ParlaneImpl* core = ffi_->context().core()) {
          bridge::CoreFuture<void> ending = core->sessionCloseVoiceCall(ffi_->sessionId());
        }
      });
    } else if (status == models::VoiceCallStatus::connected) {
      addButton(row_, QStringLiteral("ToolbarVoice"), toolbarSymbol("assets/voice_call.svg"), "Voice call", menu("ToolbarVoice"));
    }
  }
  if (!product_) {
    bridge::ParlaneImpl* core = f.context().core();
    const bool hidden = core != nullptr && core->mainGetLocalOption("hide-recording-button").value_or(std::string()) == "Y";
    const bool recording = f.recordingModel().start();
    if (!hidden && (recording || common::widgets::permitted(f, "recording"))) {
      addButton(row_, QStringLiteral("ToolbarRecord"), toolbarSymbol("assets/rec.svg"),
                recording ? "Stop session recording" : "Start session recording",
                [this] { ffi_->context().run(ffi_->recordingModel().toggle()); });
    }
  }
  addButton(row_, QStringLiteral("ToolbarClose"), toolbarSymbol("assets/close.svg"), "Close", [this] {
    if (hooks_.closeSession) hooks_.closeSession();
  });

  // The show/hide group, after the row in the product, under it otherwise.
  if (!product_) {
    auto* handle = new QLabel(group_);
    handle->setObjectName(QStringLiteral("ToolbarDragHandle"));
    handle->setPixmap(symbol_pixmap("drag", 20, 0xFF424242));
    handle->setCursor(Qt::OpenHandCursor);
    handle->installEventFilter(this);
    group_->layout()->addWidget(handle);
    addMinimizedSwitch();
    const bool full = f.context().stateGlobal.fullscreen.get();
    addButton(group_, QStringLiteral("ToolbarFullscreen"), full ? "contract" : "expand",
              full ? "Exit Fullscreen" : "Fullscreen", [this] {
                if (hooks_.setFullscreen) hooks_.setFullscreen(!ffi_->context().stateGlobal.fullscreen.get());
              });
  } else {
    row_->layout()->removeWidget(group_);
    row_->layout()->addWidget(group_);
    addMinimizedSwitch();
    addButton(group_, QStringLiteral("ToolbarFit"), "window", "窗口适合当前分辨率",
              [this] { ffi_->context().run(adjustor_->fitCurrentResolution()); });
  }
  const bool collapsed = state_.collapse.get();
  addButton(group_, QStringLiteral("ToolbarCollapse"), collapseSymbol(docking_.edge, collapsed),
            collapsed ? "Show Toolbar" : "Hide Toolbar",
            [this] { ffi_->context().run(state_.switchCollapse(ffi_->sessionId())); });
  rebuild();
}

void RemoteToolbar::setSuppressed(bool suppressed) {
  if (suppressed_ == suppressed) return;
  suppressed_ = suppressed;
  rebuild();
}

void RemoteToolbar::rebuild() {
  const bool shown = !suppressed_ && state_.initialised.get() && docking_ready_ && !state_.hide.get();
  if (!shown) {
    hide();
    return;
  }
  const bool collapsed = state_.collapse.get();
  // Along the edge: a row on the top and bottom edges, a column on the sides; the group on the inner side.
  const bool horizontal = isHorizontal(docking_.edge);
  static_cast<QBoxLayout*>(row_->layout())->setDirection(horizontal ? QBoxLayout::LeftToRight : QBoxLayout::TopToBottom);
  static_cast<QBoxLayout*>(group_->layout())->setDirection(horizontal ? QBoxLayout::LeftToRight : QBoxLayout::TopToBottom);
  if (!product_) {
    QBoxLayout::Direction around = QBoxLayout::TopToBottom;
    if (docking_.edge == ToolbarEdge::bottom) around = QBoxLayout::BottomToTop;
    if (docking_.edge == ToolbarEdge::left) around = QBoxLayout::LeftToRight;
    if (docking_.edge == ToolbarEdge::right) around = QBoxLayout::RightToLeft;
    static_cast<QBoxLayout*>(layout())->setDirection(around);
  }
  // The row's buttons stay where they are; collapsed, only the show/hide group is left.
  // Buttons made while the toolbar is shown are shown here: a child added to a shown widget stays hidden.
  for (auto& [name, b] : buttons_) b->setVisible(b->parentWidget() == row_ ? !collapsed : true);
  if (auto* handle = group_->findChild<QLabel*>(QStringLiteral("ToolbarDragHandle"))) handle->show();
  if (product_) {
    row_->setVisible(true);
  } else {
    row_->setVisible(!collapsed);
  }
  if (QToolButton* c = button(QStringLiteral("ToolbarCollapse"))) {
    // A running fade turns the arrow itself.
    if (transition_ == nullptr || !transition_->running()) {
      c->setIcon(QIcon(symbol_pixmap(collapseSymbol(docking_.edge, collapsed), 20, kActive)));
    }
    c->setToolTip(q(ffi_->context().dialogs.tr(collapsed ? "Show Toolbar" : "Hide Toolbar")));
  }
  row_->adjustSize();
  group_->adjustSize();
  adjustSize();
  show();
  raise();
  place();
  if (!dragging_) measured_size_ = size();
  if (!collapsed) triggerAutoHide();
}

void RemoteToolbar::place() {
  QWidget* page = parentWidget();
  if (page == nullptr) return;
  // Docked against its edge of the picture, at its fraction of the free length along it.
  const QRect area = picture_ ? QRect(picture_->mapTo(page, QPoint(0, 0)), picture_->size()) : page->rect();
  const QSize size = sizeHint();
  resize(size);
  move(area.topLeft() + toolbarOffsetForEdge(docking_.edge, area.size(), size, docking_.fraction));
}

bool RemoteToolbar::eventFilter(QObject* watched, QEvent* event) {
  if (watched == parentWidget() && (event->type() == QEvent::Resize || event->type() == QEvent::LayoutRequest)) {
    place();
  } else if (!product_ && watched == dragHandle() && watched != nullptr) {
    if (dragEvent(event, false)) return true;
  } else if (product_ && watched == group_) {
    if (dragEvent(event, true)) return true;
  } else if (auto* shown = qobject_cast<QMenu*>(watched)) {
    // Entries that keep their menu open (a custom scale being chosen, the edge scroll): triggered here, the release
    // never reaches the menu, which would close.
    if (event->type() == QEvent::MouseButtonRelease) {
      auto* mouse = static_cast<QMouseEvent*>(event);
      QAction* action = shown->actionAt(mouse->position().toPoint());
      if (action != nullptr && action->isEnabled() && action->property(kKeepOpen).toBool()) {
        action->trigger();
        return true;
      }
    }
  } else if (product_ && (event->type() == QEvent::Enter || event->type() == QEvent::MouseMove ||
                          event->type() == QEvent::MouseButtonPress || event->type() == QEvent::Wheel)) {
    triggerAutoHide();
  }
  return QWidget::eventFilter(watched, event);
}

void RemoteToolbar::collapseChanged(bool collapsed) {
  if (transition_ == nullptr) {
    rebuildRow();
    return;
  }
  transition_->finish();
  const bool was_shown = isVisible();
  // The bar as it is drawn, corners and all (a grab would lay the window's background under it).
  QPixmap before = was_shown ? paint_cache_->current() : QPixmap();
  if (was_shown && before.isNull()) {
    before = QPixmap(size() * devicePixelRatioF());
    before.setDevicePixelRatio(devicePixelRatioF());
    before.fill(Qt::transparent);
    render(&before, QPoint(), QRegion(), QWidget::DrawChildren);
  }
  const QRect before_place = geometry();
  rebuildRow();
  const std::chrono::milliseconds duration = reduced_motion_ ? std::chrono::milliseconds(0) : CollapseTransition::kDuration;
  if (!was_shown || !isVisible() || duration.count() == 0) return;
  paint_cache_->setPictureShown(false);
  QPointer<RemoteToolbar> self(this);
  transition_->start(
      before, before_place,
      [self] { return self ? std::pair<QPixmap, QRect>(self->paint_cache_->current(), self->geometry()) : std::pair<QPixmap, QRect>(); },
      duration,
      [self, collapsed](double turn) {
        if (!self) return;
        QToolButton* c = self->button(QStringLiteral("ToolbarCollapse"));
        if (c == nullptr) return;
        // The arrow of the expanded toolbar, turned its share of the half turn.
        const QPixmap arrow = symbol_pixmap(collapseSymbol(self->docking_.edge, false), 20, kActive);
        c->setIcon(QIcon(turned_in_place(arrow, 180.0 * (collapsed ? turn : 1 - turn))));
      },
      [self, collapsed] {
        if (!self) return;
        if (QToolButton* c = self->button(QStringLiteral("ToolbarCollapse"))) {
          c->setIcon(QIcon(symbol_pixmap(collapseSymbol(self->docking_.edge, collapsed), 20, kActive)));
        }
        self->paint_cache_->setPictureShown(true);
      });
}

void RemoteToolbar::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  paint_cache_->paint(painter);
}

void RemoteToolbar::enterEvent(QEnterEvent* event) {
  if (product_) triggerAutoHide();
  QWidget::enterEvent(event);
}

void RemoteToolbar::mouseMoveEvent(QMouseEvent* event) {
  if (product_) triggerAutoHide();
  QWidget::mouseMoveEvent(event);
}

void RemoteToolbar::pointerInImage(bool inside) {
  pointer_in_image_ = inside;
  if (inside) triggerAutoHide();
}

void RemoteToolbar::triggerAutoHide() {
  if (product_) {
    if (idle_ != nullptr) idle_->reset();
    return;
  }
  auto_hide_.set(auto_hide_.value() + 1);
}

void RemoteToolbar::autoHideExpired() {
  if (product_ || state_.pin.get()) return;
  if (!state_.collapse.get() && pointer_in_image_) state_.setCollapsedLocally(true);
}

void RemoteToolbar::idleExpired() {
  // Pinning plays no part in the product; an open menu or a drag kept the toolbar (the idle fade asked first).
  if (isVisible() && !state_.collapse.get() && !state_.hide.get()) state_.setCollapsedLocally(true);
}

void RemoteToolbar::menuDismissed(QMenu* menu) {
  // The remote cursor follows the local pointer again where it was last seen over the menu.
  ffi_->inputModel().refreshMousePos();
  if (menu_layer_) {
    menu_layer_->closed(menu);  // its activity starts the idle time again
  } else {
    triggerAutoHide();
  }
}

void RemoteToolbar::openMenu(const QString& name) {
  QToolButton* b = button(name);
  if (b == nullptr) return;
  if (shown_menu_) shown_menu_->close();
  auto* menu = new QMenu(this);
  menu->setObjectName(name + QStringLiteral("Menu"));
  menu->setAttribute(Qt::WA_DeleteOnClose);
  // The page may draw its labels light on the black around the picture; the menu's own rows keep the menu's text.
  menu->setStyleSheet(QStringLiteral("QLabel{color:palette(window-text);background:transparent;}"));
  menu->installEventFilter(this);
  connect(menu, &QMenu::aboutToHide, this, [this, menu] { menuDismissed(menu); });
  shown_menu_ = menu;
  if (menu_layer_) {
    menu_layer_->opened(menu);
  } else {
    triggerAutoHide();
  }
  const QPoint at = b->mapToGlobal(QPoint(0, b->height()));
  QPointer<QMenu> guarded(menu);
  const std::weak_ptr<bool> alive = alive_;
  ffi_->context().run([](RemoteToolbar* self, std::weak_ptr<bool> living, QString which, QPointer<QMenu> m,
                         QPoint where) -> runtime::Task<void> {
    runtime::Task<void> filling = self->fillMenu(which, m);
    co_await filling;
    if (living.expired() || !m) co_return;
    m->popup(where);
    if (self->onMenuBuilt) self->onMenuBuilt(*m);
  }(this, alive, name, guarded, at));
}

runtime::Task<void> RemoteToolbar::fillMenu(QString name, QPointer<QMenu> menu) {
  if (!menu) co_return;
  if (name == QStringLiteral("ToolbarDisplay")) {
    runtime::Task<void> filling = fillDisplayMenu(menu);
    co_await filling;
  } else if (name == QStringLiteral("ToolbarKeyboard")) {
    fillKeyboardMenu(*menu);
  } else if (name == QStringLiteral("ToolbarMonitor")) {
    fillMonitorMenu(*menu);
  } else if (name == QStringLiteral("ToolbarControl")) {
    fillControlMenu(*menu);
  } else if (name == QStringLiteral("ToolbarAudio")) {
    fillAudioMenu(*menu);
  } else if (name == QStringLiteral("ToolbarChat")) {
    std::weak_ptr<models::FFI> weak = ffi_;
    QAction* text = menu->addAction(q(ffi_->context().dialogs.tr("Text chat")));
    connect(text, &QAction::triggered, this, [this] {
      ffi_->inputModel().refreshMousePos();
      if (hooks_.toggleChat) hooks_.toggleChat();
    });
    QAction* voice = menu->addAction(q(ffi_->context().dialogs.tr("Voice call")));
    connect(voice, &QAction::triggered, this, [weak] {
      auto session = weak.lock();
      if (!session || session->context().core() == nullptr) return;
      session->inputModel().refreshMousePos();
      bridge::CoreFuture<void> asking = session->context().core()->sessionRequestVoiceCall(session->sessionId());
    });
  } else if (name == QStringLiteral("ToolbarVoice")) {
    menu->addSeparator();
    QAction* end = menu->addAction(q(ffi_->context().dialogs.tr("End call")));
    std::weak_ptr<models::FFI> weak = ffi_;
    connect(end, &QAction::triggered, this, [weak] {
      auto session = weak.lock();
      if (!session || session->context().core() == nullptr) return;
      bridge::CoreFuture<void> ending = session->context().core()->sessionCloseVoiceCall(session->sessionId());
    });
  }
}

void RemoteToolbar::addRadios(QMenu& menu, const std::vector<TRadioMenu>& items, bool closeOnChoose) {
  auto* group = new QActionGroup(&menu);
  group->setExclusive(true);
  for (const TRadioMenu& item : items) {
    QAction* action = menu.addAction(q(item.label));
    action->setCheckable(true);
    action->setChecked(item.value == item.groupValue);
    action->setEnabled(static_cast<bool>(item.onChanged));
    action->setData(q(item.value));
    action->setProperty(kKeepOpen, !closeOnChoose);
    group->addAction(action);
    auto change = item.onChanged;
    const std::string value = item.value;
    connect(action, &QAction::triggered, this, [this, change, value, closeOnChoose] {
      if (closeOnChoose) ffi_->inputModel().refreshMousePos();
      if (change) change(value);
    });
  }
}

void RemoteToolbar::addToggles(QMenu& menu, const std::vector<TToggleMenu>& items) {
  for (const TToggleMenu& item : items) {
    QAction* action = menu.addAction(q(item.label));
    action->setCheckable(true);
    action->setChecked(item.value);
    action->setEnabled(static_cast<bool>(item.onChanged));
    auto change = item.onChanged;
    connect(action, &QAction::triggered, this, [this, change](bool checked) {
      ffi_->inputModel().refreshMousePos();
      if (change) change(checked);
    });
  }
}

QWidget* RemoteToolbar::customScaleRow(QMenu& menu) {
  auto* row = new QWidget(&menu);
  row->setObjectName(QStringLiteral("CustomScaleRow"));
  auto* layout = new QHBoxLayout(row);
  layout->setContentsMargins(12, 0, 12, 0);
  auto* minus = new QToolButton(row);
  minus->setObjectName(QStringLiteral("CustomScaleMinus"));
  minus->setText(QStringLiteral("−"));
  minus->setToolTip(q(ffi_->context().dialogs.tr("Decrease")));
  minus->setMinimumSize(28, 28);
  auto* slider = new QSlider(Qt::Horizontal, row);
  slider->setObjectName(QStringLiteral("CustomScaleSlider"));
  slider->setRange(0, 995);
  slider->setMinimumWidth(160);
  slider->setAccessibleName(q(ffi_->context().dialogs.tr("Custom scale slider")));
  auto* value = new QLabel(row);
  value->setObjectName(QStringLiteral("CustomScaleValue"));
  value->setMinimumWidth(52);
  value->setAlignment(Qt::AlignCenter);
  auto* plus = new QToolButton(row);
  plus->setObjectName(QStringLiteral("CustomScalePlus"));
  plus->setText(QStringLiteral("+"));
  plus->setToolTip(q(ffi_->context().dialogs.tr("Increase")));
  plus->setMinimumSize(28, 28);
  layout->addWidget(minus);
  layout->addWidget(slider, 1);
  layout->addWidget(value);
  layout->addWidget(plus);
  // The state lives with the row: closing the menu applies a change still waiting.
  auto* holder = new QObject(row);
  auto controls = std::make_shared<common::widgets::CustomScaleControls>(ffi_, nullptr);
  QPointer<QSlider> guarded_slider(slider);
  QPointer<QLabel> guarded_value(value);
  controls->onRedraw = [guarded_slider, guarded_value, raw = controls.get()] {
    if (guarded_slider) {
      const QSignalBlocker quiet(guarded_slider);
      guarded_slider->setValue(static_cast<int>(std::lround(raw->position() * 995)));
    }
    if (guarded_value) guarded_value->setText(QString::number(raw->percent()) + QStringLiteral("%"));
  };
  controls->onRedraw();
  connect(holder, &QObject::destroyed, [controls]() mutable { controls.reset(); });
  connect(slider, &QSlider::valueChanged, row, [raw = controls.get()](int v) { raw->onSliderChanged(v / 995.0); });
  connect(minus, &QToolButton::clicked, row, [raw = controls.get()] { raw->nudgeScale(-1); });
  connect(plus, &QToolButton::clicked, row, [raw = controls.get()] { raw->nudgeScale(1); });
  ffi_->context().run([](std::shared_ptr<common::widgets::CustomScaleControls> c) -> runtime::Task<void> {
    runtime::Task<void> loading = c->load();
    co_await loading;
  }(controls));
  return row;
}

runtime::Task<void> RemoteToolbar::fillDisplayMenu(QPointer<QMenu> menu) {
  const std::weak_ptr<bool> alive = alive_;
  std::shared_ptr<models::FFI> ffi = ffi_;
  models::FFI& f = *ffi;
  bridge::ParlaneImpl* core = f.context().core();
  if (core == nullptr) co_return;
  // Every read is asked for first and then awaited in turn: the core answers them side by side, so the menu waits
  // for the slowest answer rather than for the sum of them.
  const bridge::SessionId sid = f.sessionId();
  runtime::Task<std::vector<TRadioMenu>> styles_task = common::widgets::toolbarViewStyle(ffi);
  runtime::Task<std::optional<std::string>> scroll_task = read_text(core->sessionGetScrollStyle(sid));
  bridge::CoreFuture<std::optional<int32_t>> thickness_future = core->sessionGetEdgeScrollEdgeThickness(sid);
  std::function<void()> quality_dialog = custom_quality_;
  runtime::Task<std::vector<TRadioMenu>> quality_task = common::widgets::toolbarImageQuality(ffi, quality_dialog);
  std::optional<runtime::Task<std::vector<TRadioMenu>>> codec_task;
  if (!product_) codec_task.emplace(common::widgets::toolbarCodec(ffi));
  std::optional<runtime::Task<std::vector<TToggleMenu>>> cursor_task;
  if (default_conn(f)) cursor_task.emplace(common::widgets::toolbarCursor(ffi));
  std::optional<runtime::Task<bool>> adjust_task;
  if (!product_) adjust_task.emplace(adjustor_->isWindowCanBeAdjusted());
  std::vector<TRadioMenu> styles = co_await styles_task;
  const std::string scroll = (co_await scroll_task).value_or(std::string());
  bridge::CoreResult<std::optional<int32_t>> thickness_read = co_await std::move(thickness_future);
  const int thickness = thickness_read && *thickness_read ? **thickness_read : 100;
  std::vector<TRadioMenu> quality = co_await quality_task;
  std::vector<TRadioMenu> codecs;
  if (codec_task) codecs = co_await *codec_task;
  std::vector<TToggleMenu> cursor;
  if (cursor_task) cursor = co_await *cursor_task;
  bool can_adjust = false;
  if (adjust_task) can_adjust = co_await *adjust_task;
  if (alive.expired() || !menu) co_return;
  QMenu& m = *menu;
  m.clear();
  // 1. Window fitting.
  if (!product_ && can_adjust) {
    QAction* adjust = m.addAction(q(f.context().dialogs.tr("Adjust Window")));
    adjust->setObjectName(QStringLiteral("AdjustWindow"));
    connect(adjust, &QAction::triggered, this, [this] {
      ffi_->inputModel().refreshMousePos();
      ffi_->context().run(adjustor_->doAdjustWindow());
    });
    m.addSeparator();
  }
  if (product_) {
    QAction* fit = m.addAction(QStringLiteral("窗口适合当前分辨率"));
    fit->setObjectName(QStringLiteral("FitWindow"));
    connect(fit, &QAction::triggered, this, [this] {
      ffi_->inputModel().refreshMousePos();
      ffi_->context().run(adjustor_->fitCurrentResolution());
    });
    m.addSeparator();
  }
  // 2. View style, and the custom-scale controls while it is "custom".
  const std::string style = styles.empty() ? std::string() : styles.front().groupValue;
  QPointer<QMenu> guarded(menu);
  for (TRadioMenu& item : styles) {
    if (item.value == "custom") {
      item.label = f.context().dialogs.tr("Scale custom");
      if (style != "custom") {
        // The menu stays open and shows the controls once the style has changed.
        item.onChanged = [this, guarded](std::optional<std::string> value) {
          if (!value) return;
          std::shared_ptr<models::FFI> session = ffi_;
          const std::weak_ptr<bool> still = alive_;
          ffi_->context().run([](RemoteToolbar* self, std::weak_ptr<bool> alive_flag, std::shared_ptr<models::FFI> s,
                                 QPointer<QMenu> shown) -> runtime::Task<void> {
            runtime::Task<bool> choosing = models::chooseViewStyle(*s, "custom");
            (void)co_await choosing;
            if (alive_flag.expired() || !shown) co_return;
            runtime::Task<void> refill = self->fillDisplayMenu(shown);
            co_await refill;
            if (!alive_flag.expired() && shown && self->onMenuBuilt) self->onMenuBuilt(*shown);
          }(this, still, session, guarded));
        };
        auto* group = new QActionGroup(&m);
        QAction* action = m.addAction(q(item.label));
        action->setCheckable(true);
        action->setData(q(item.value));
        action->setProperty(kKeepOpen, true);
        group->addAction(action);
        auto change = item.onChanged;
        connect(action, &QAction::triggered, this, [change] { change(std::string("custom")); });
        continue;
      }
    }
    addRadios(m, {item});
  }
  if (style != "custom") m.addSeparator();
  if (style == "custom") {
    auto* holder = new QWidgetAction(&m);
    holder->setDefaultWidget(customScaleRow(m));
    m.addAction(holder);
    m.addSeparator();
  }
  // 3. Scroll style, for the styles that can overflow.
  if (style == "original" || style == "custom") {
    const bool overflow = f.canvasModel().imageOverflow();
    std::weak_ptr<models::FFI> weak = ffi;
    auto choose = [this, weak, guarded](std::optional<std::string> value) {
      auto session = weak.lock();
      if (!value || !session) return;
      const std::weak_ptr<bool> still = alive_;
      session->context().run([](RemoteToolbar* self, std::weak_ptr<bool> alive_flag, std::shared_ptr<models::FFI> s,
                                std::string chosen, QPointer<QMenu> shown) -> runtime::Task<void> {
        runtime::Task<bool> choosing = models::chooseScrollStyle(*s, chosen);
        (void)co_await choosing;
        if (alive_flag.expired() || !shown || !shown->isVisible()) co_return;
        runtime::Task<void> refill = self->fillDisplayMenu(shown);
        co_await refill;
      }(this, still, session, *value, guarded));
    };
    const bool edge_current = scroll == "scrolledge";
    for (const auto& [label, value] : {std::pair{"ScrollAuto", "scrollauto"}, std::pair{"Scrollbar", "scrollbar"},
                                       std::pair{"ScrollEdge", "scrolledge"}}) {
      TRadioMenu item{f.context().dialogs.tr(label), value, scroll,
                      overflow ? std::function<void(std::optional<std::string>)>(choose) : nullptr};
      addRadios(m, {item}, std::string(value) != "scrolledge" && !edge_current);
    }
    if (edge_current) {
      auto* holder = new QWidgetAction(&m);
      auto* slider = new QSlider(Qt::Horizontal, &m);
      slider->setObjectName(QStringLiteral("EdgeThicknessSlider"));
      slider->setRange(20, 150);
      slider->setValue(thickness);
      slider->setEnabled(true);
      connect(slider, &QSlider::sliderReleased, this, [weak, slider] {
        auto session = weak.lock();
        if (!session) return;
        session->context().run(runtime::discard_value(models::chooseEdgeScrollThickness(*session, slider->value())));
      });
      holder->setDefaultWidget(slider);
      m.addAction(holder);
    }
    m.addSeparator();
  }
  // 4-7. Resolutions (first in the product), image quality, codec.
  if (product_ && default_conn(f)) fillResolutions(m);
  QMenu* quality_menu = m.addMenu(q(f.context().dialogs.tr("Image Quality")));
  quality_menu->setObjectName(QStringLiteral("ImageQualityMenu"));
  addRadios(*quality_menu, quality);
  if (!product_ && !codecs.empty()) {
    QMenu* codec_menu = m.addMenu(q(f.context().dialogs.tr("Codec")));
    codec_menu->setObjectName(QStringLiteral("CodecMenu"));
    addRadios(*codec_menu, codecs);
  }
  if (!product_ && default_conn(f)) fillResolutions(m);
  // 8. Virtual displays (in the product the monitor menu offers them).
  if (!product_ && default_conn(f) && common::widgets::showVirtualDisplayMenu(f)) {
    QMenu* virtual_menu = m.addMenu(q(f.context().dialogs.tr("Virtual display")));
    virtual_menu->setObjectName(QStringLiteral("VirtualDisplayMenu"));
    addVirtualDisplays(*virtual_menu);
  }
  // 9. The cursor toggles.
  if (!cursor.empty()) {
    m.addSeparator();
    addToggles(m, cursor);
  }
  // 10-11. The display toggles.
  m.addSeparator();
  addToggles(m, common::widgets::toolbarDisplayToggle(ffi));
  // 12. Privacy mode.
  if (default_conn(f)) {
    auto state = models::PrivacyModeState::find(f.context().registry, f.id());
    const bool on = state && !state->get().empty();
    if ((f.ffiModel().pi.features.privacyMode || on) && (f.ffiModel().keyboard() || on)) {
      const std::vector<TToggleMenu> privacy = common::widgets::toolbarPrivacyMode(ffi);
      if (privacy.size() == 1) {
        addToggles(m, privacy);
      } else if (privacy.size() > 1) {
        m.addSeparator();
        QMenu* sub = m.addMenu(q(f.context().dialogs.tr("Privacy mode")));
        addToggles(*sub, privacy);
      }
    }
  }
}

void RemoteToolbar::fillResolutions(QMenu& parent) {
  models::FFI& f = *ffi_;
  const models::PeerInfo& pi = f.ffiModel().pi;
  const std::optional<models::Display> display = pi.tryGetDisplayIfNotAllDisplay();
  const bool virtual_display = display && display->isVirtualDisplayResolution();
  const bool keyboard = f.ffiModel().keyboard();
  const int current = pi.currentDisplay;
  const bool usable = keyboard && (virtual_display || pi.resolutions.size() >= 2) && current != -1;
  const QString title = product_ ? QStringLiteral("屏幕分辨率") : q(f.context().dialogs.tr("Resolution"));
  if (!product_ && !usable) return;
  std::string reason;
  if (product_) {
    if (!keyboard) {
      reason = "当前为仅查看模式，获得控制权限后可调整分辨率";
    } else if (current == -1) {
      reason = "请先选择一个屏幕，再调整它的分辨率";
    } else if (!virtual_display && pi.resolutions.empty() && pi.platform != "Mac OS") {
      reason = "对方暂未提供可切换的分辨率";
    }
  }
  QMenu* menu = parent.addMenu(title);
  menu->setObjectName(QStringLiteral("ResolutionsMenu"));
  if (!reason.empty()) {
    QAction* why = menu->addAction(q(reason));
    why->setEnabled(false);
    return;
  }
  // The displays rectangle over the display's scale, truncated.
  const std::optional<models::Rect> rect = f.ffiModel().displaysRect();
  const double scale = pi.scaleOfDisplay(current);
  const int64_t shown_w = rect ? static_cast<int64_t>(rect->width / scale) : 0;
  const int64_t shown_h = rect ? static_cast<int64_t>(rect->height / scale) : 0;
  const std::string peer = f.id();
  std::string group = std::to_string(shown_w) + "x" + std::to_string(shown_h);
  if (f.context().stateGlobal.getLastResolutionGroupValue(peer, current).value_or(std::string()) == "custom") group = "custom";

  std::weak_ptr<models::FFI> weak = ffi_;
  QPointer<RemoteToolbar> self(this);
  auto change_to = [weak, self](int64_t w, int64_t h) {
    auto session = weak.lock();
    if (!session || !self || session->context().core() == nullptr) return;
    const int shown = session->ffiModel().pi.currentDisplay;
    if (shown == -1) return;
    // A size of zero is no size: nothing is sent.
    if (w <= 0 || h <= 0) return;
    const bool product = self->product_;
    session->context().run([](std::shared_ptr<models::FFI> s, QPointer<RemoteToolbar> toolbar, int shown_display,
                              int32_t width, int32_t height, bool in_product) -> runtime::Task<void> {
      runtime::Task<bool> changing =
          models::changeResolution(*s->context().core(), s->sessionId(), shown_display, width, height);
      const bool sent = co_await changing;
      if (!sent || !toolbar) co_return;
      if (!in_product) {
        // The window follows the new size once the display reports it, when it may be adjusted.
        s->context().run(toolbar->screenAdjustor().adjustAfterResolution(width, height));
        co_return;
      }
      // The fit runs on its own; a newer change stops its wait.
      s->context().run(toolbar->screenAdjustor().fitAfterResolution(width, height, shown_display));
    }(session, self, shown, static_cast<int32_t>(w), static_cast<int32_t>(h), product));
  };
  auto chosen = [weak, change_to, shown_w, shown_h](const std::string& value, int64_t w, int64_t h) {
    auto session = weak.lock();
    if (!session) return;
    const int shown = session->ffiModel().pi.currentDisplay;
    if (shown == -1) return;
    session->context().stateGlobal.setLastResolutionGroupValue(session->id(), shown, value);
    if (w == shown_w && h == shown_h) return;
    change_to(w, h);
  };
  auto* radios = new QActionGroup(menu);
  auto add_radio = [&](const std::string& label, const std::string& value, bool enabled, std::function<void()> act) {
    QAction* action = menu->addAction(q(label));
    action->setCheckable(true);
    action->setChecked(value == group);
    action->setData(q(value));
    action->setEnabled(enabled);
    radios->addAction(action);
    connect(action, &QAction::triggered, this, [this, act] {
      ffi_->inputModel().refreshMousePos();
      if (act) act();
    });
    return action;
  };

  const bool show_original = display && display->isOriginalResolutionSet() && !display->isOriginalResolution();
  const auto local = local_resolution(f);
  std::optional<std::pair<int64_t, int64_t>> best;
  if (local) {
    if (virtual_display) {
      best = local;
    } else {
      for (const models::Resolution& r : pi.resolutions) {
        if (r.width == local->first && r.height == local->second) best = local;
      }
    }
  }
  const bool fit_local = local && best && !(best->first == shown_w && best->second == shown_h);
  bool any_shortcut = false;
  if (show_original) {
    const models::Resolution original{display->originalWidth, display->originalHeight};
    if (std::find(pi.resolutions.begin(), pi.resolutions.end(), original) != pi.resolutions.end()) {
      QAction* a = menu->addAction(q(f.context().dialogs.tr("resolution_original_tip") + " " +
                                     std::to_string(original.width) + "x" + std::to_string(original.height)));
      connect(a, &QAction::triggered, this, [change_to, original] { change_to(original.width, original.height); });
      any_shortcut = true;
    }
  }
  if (fit_local) {
    const std::string label = product_ ? "匹配本机屏幕分辨率 " + std::to_string(local->first) + " × " + std::to_string(local->second)
                                       : f.context().dialogs.tr("resolution_fit_local_tip") + " " +
                                             std::to_string(local->first) + "x" + std::to_string(local->second);
    QAction* a = menu->addAction(q(label));
    const auto size = *best;
    connect(a, &QAction::triggered, this, [change_to, size] { change_to(size.first, size.second); });
    any_shortcut = true;
  }
  if (virtual_display) {
    auto* holder = new QWidgetAction(menu);
    auto* row = new QWidget(menu);
    row->setObjectName(QStringLiteral("CustomResolutionRow"));
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(6, 3, 6, 3);
    auto* pick = new QPushButton(q(f.context().dialogs.tr("resolution_custom_tip")), row);
    pick->setObjectName(QStringLiteral("CustomResolutionPick"));
    pick->setFlat(true);
    pick->setCheckable(true);
    pick->setChecked(group == "custom");
    auto field = [row](const QString& name, int64_t value) {
      auto* edit = new QLineEdit(row);
      edit->setObjectName(name);
      edit->setFixedWidth(42);
      edit->setMaxLength(4);
      edit->setValidator(new QRegularExpressionValidator(QRegularExpression(QStringLiteral("[0-9]{0,4}")), edit));
      edit->setText(value > 0 ? QString::number(value) : QString());
      return edit;
    };
    QLineEdit* width = field(QStringLiteral("CustomResolutionWidth"), shown_w);
    QLineEdit* height = field(QStringLiteral("CustomResolutionHeight"), shown_h);
    layout->addWidget(pick);
    layout->addWidget(width);
    layout->addWidget(new QLabel(QStringLiteral(" x "), row));
    layout->addWidget(height);
    holder->setDefaultWidget(row);
    menu->addAction(holder);
    QPointer<QMenu> top(&parent);
    connect(pick, &QPushButton::clicked, this, [chosen, width, height, top] {
      bool ok_w = false, ok_h = false;
      const int64_t w = width->text().toLongLong(&ok_w);
      const int64_t h = height->text().toLongLong(&ok_h);
      if (top) top->close();
      if (!ok_w || !ok_h) return;
      chosen("custom", w, h);
    });
    any_shortcut = true;
  }
  if (any_shortcut) menu->addSeparator();
  if (!product_) {
    for (const models::Resolution& r : pi.resolutions) {
      const std::string value = std::to_string(r.width) + "x" + std::to_string(r.height);
      add_radio(value, value, true, [chosen, value, r] { chosen(value, r.width, r.height); });
    }
    return;
  }
  for (const models::Resolution& r : common::widgets::velmoraResolutionChoices(pi.resolutions)) {
    const bool listed = std::find(pi.resolutions.begin(), pi.resolutions.end(), r) != pi.resolutions.end();
    const bool creatable = pi.platform == "Mac OS" && common::widgets::velmoraCanCreateResolution(r, pi.platformAdditions);
    std::string label = std::to_string(r.width) + " × " + std::to_string(r.height);
    if (!listed && !creatable) {
      const bool mac_virtual = pi.platform == "Mac OS" && pi.platformAdditions.is_object() &&
                               pi.platformAdditions.value("velmora_virtual_display", 0) == 1;
      label += std::string(" · ") + (mac_virtual ? "需更新被控端" : "被控端未提供");
    }
    const std::string value = std::to_string(r.width) + "x" + std::to_string(r.height);
    std::function<void()> act;
    if (listed) {
      act = [chosen, value, r] { chosen(value, r.width, r.height); };
    } else if (creatable) {
      act = [this, r] {
        // Opened once the menu has closed: the dialog runs its own loop.
        QPointer<RemoteToolbar> toolbar(this);
        QMetaObject::invokeMethod(
            this,
            [toolbar, r] {
              if (toolbar) showVelmoraVirtualResolution(toolbar->window(), toolbar->ffi_, r.width, r.height);
            },
            Qt::QueuedConnection);
      };
    }
    add_radio(label, value, listed || creatable, act);
  }
}

void RemoteToolbar::fillKeyboardMenu(QMenu& menu) {
  models::FFI& f = *ffi_;
  bridge::ParlaneImpl* core = f.context().core();
  if (core == nullptr || !f.ffiModel().keyboard()) return;
  const models::PeerInfo& pi = f.ffiModel().pi;
  const bool view_only = f.ffiModel().viewOnly;
  auto tr = [&f](const std::string& key) { return f.context().dialogs.tr(key); };
  auto logger = [this](const std::string& line) { log(line); };
  std::weak_ptr<models::FFI> weak = ffi_;
  const std::string source = f.context().stateGlobal.getInputSource(core, product_);
  if (!product_) {
    const bridge::SessionId sid = f.sessionId();
    const auto modes = models::keyboardModeMenu(
        [core, sid](const std::string& mode) { return core->sessionIsKeyboardModeSupported(sid, mode).value_or(false); },
        pi.isWayland(), source, f.inputModel().keyboardMode().empty() ? "legacy" : f.inputModel().keyboardMode(),
        view_only, tr);
    std::vector<TRadioMenu> items;
    for (const models::MenuEntry& e : modes) {
      items.push_back({e.label, e.key, e.selected ? e.key : std::string(),
                       e.enabled ? std::function<void(std::optional<std::string>)>([weak](std::optional<std::string> v) {
                         auto session = weak.lock();
                         if (!v || !session || session->context().core() == nullptr) return;
                         session->context().run([](std::shared_ptr<models::FFI> s, std::string mode) -> runtime::Task<void> {
                           bridge::CoreFuture<void> setting = s->context().core()->sessionSetKeyboardMode(s->sessionId(), mode);
                           (void)co_await std::move(setting);
                           runtime::Task<void> reading = s->inputModel().updateKeyboardMode();
                           co_await reading;
                         }(session, *v));
                       })
                                 : nullptr});
    }
    addRadios(menu, items);
  }
  const std::string kb_platform = localPlatformForKbLayout(f.context().registry, pi.platform);
  if (!kb_platform.empty()) {
    // The local keyboard type, as the window last read it from the core; pressing it asks again.
    runtime::Observable<std::string>& kb_type = kbLayoutTypeOf(f.context().registry);
    menu.addSeparator();
    QAction* kb = menu.addAction(q(tr("Local keyboard type") + ": " + kb_type.get()));
    kb->setObjectName(QStringLiteral("LocalKeyboardType"));
    kb->setIcon(QIcon(symbol_pixmap("settings", 16, common::Argb{0xFF2C8CFF})));
    kb->setEnabled(!view_only);
    connect(kb, &QAction::triggered, this, [this, weak, kb_platform] {
      // Opened once the menu has closed: the chooser is the session's overlay.
      QMetaObject::invokeMethod(
          this,
          [weak, kb_platform] {
            auto session = weak.lock();
            if (!session || session->context().core() == nullptr) return;
            session->context().run(showKBLayoutTypeChooser(kb_platform, session->dialogManager(),
                                                           kbLayoutDialogDepsOf(session->context())));
          },
          Qt::QueuedConnection);
    });
  }
  const auto sources = models::inputSourceMenu(core->mainSupportedInputSource().value_or(std::string()), source,
                                               view_only, tr, logger);
  if (!sources.empty()) {
    menu.addSeparator();
    std::vector<TRadioMenu> items;
    for (const models::MenuEntry& e : sources) {
      items.push_back({e.label, e.key, source,
                       e.enabled ? std::function<void(std::optional<std::string>)>([weak](std::optional<std::string> v) {
                         auto session = weak.lock();
                         if (!v || !session) return;
                         session->context().run(models::chooseInputSource(*session, *v));
                       })
                                 : nullptr});
    }
    addRadios(menu, items);
  }
  const bool desktop_peer = pi.platform == "Mac OS" || pi.platform == "Windows" || pi.platform == "Linux";
  if (product_ && desktop_peer) {
    const bool priority = core->mainGetLocalOption("velmora-local-voice-priority").value_or(std::string()) != "N";
    QAction* voice = menu.addAction(q("本机语音优先（" + velmoraVoiceShortcutLabel(core) + "）"));
    voice->setToolTip(QStringLiteral("所设语音快捷键留在本机；可在“设置语音快捷键”中修改。关闭后恢复透传。"));
    voice->setCheckable(true);
    voice->setChecked(priority);
    connect(voice, &QAction::triggered, this, [weak](bool on) {
      auto session = weak.lock();
      if (!session || session->context().core() == nullptr) return;
      bridge::CoreFuture<void> storing = session->context().core()->mainSetLocalOption("velmora-local-voice-priority", on ? "Y" : "N");
    });
    QAction* shortcut = menu.addAction(QStringLiteral("设置语音快捷键…"));
    connect(shortcut, &QAction::triggered, this, [this] {
      ffi_->inputModel().enterOrLeave(false);
      // Opened once the menu has closed: the dialog runs its own loop.
      QPointer<RemoteToolbar> self(this);
      QMetaObject::invokeMethod(
          this,
          [self] {
            if (self) showVelmoraVoiceShortcutDialog(self->window(), self->ffi_->context().core());
          },
          Qt::QueuedConnection);
    });
  }
  menu.addSeparator();
  QAction* view_mode = menu.addAction(q(tr("View Mode")));
  view_mode->setCheckable(true);
  view_mode->setChecked(view_only);
  view_mode->setEnabled(version_at_least(f, "1.2.0"));
  connect(view_mode, &QAction::triggered, this, [weak] {
    auto session = weak.lock();
    if (!session || session->context().core() == nullptr) return;
    session->inputModel().refreshMousePos();
    session->context().run([](std::shared_ptr<models::FFI> s) -> runtime::Task<void> {
      runtime::Task<models::ShowMyCursorState> switching = models::switchViewOnly(*s->context().core(), s->sessionId());
      const models::ShowMyCursorState now = co_await switching;
      s->ffiModel().setViewOnly(s->id(), now.viewOnly);
      s->ffiModel().setShowMyCursor(now.showMyCursor);
    }(session));
  });
  if (desktop_peer) {
    QAction* cursor = menu.addAction(q(tr("Show my cursor")));
    cursor->setCheckable(true);
    cursor->setChecked(f.ffiModel().showMyCursor);
    connect(cursor, &QAction::triggered, this, [weak] {
      auto session = weak.lock();
      if (!session || session->context().core() == nullptr) return;
      session->inputModel().refreshMousePos();
      session->context().run([](std::shared_ptr<models::FFI> s) -> runtime::Task<void> {
        runtime::Task<models::ShowMyCursorState> switching = models::switchShowMyCursor(*s->context().core(), s->sessionId());
        const models::ShowMyCursorState now = co_await switching;
        s->ffiModel().setShowMyCursor(now.showMyCursor);
        s->ffiModel().setViewOnly(s->id(), now.viewOnly);
      }(session));
    });
  }
  const std::vector<TToggleMenu> toggles = common::widgets::toolbarKeyboardToggles(ffi_);
  if (!product_) menu.addSeparator();
  if (!toggles.empty()) {
    if (product_) menu.addSeparator();
    addToggles(menu, toggles);
    if (!product_) menu.addSeparator();
  }
  if (!product_ && common::widgets::permitted(f, "keyboard")) {
    QAction* speed = menu.addAction(q(tr("Trackpad speed")));
    speed->setObjectName(QStringLiteral("TrackpadSpeed"));
    speed->setEnabled(!view_only);
    connect(speed, &QAction::triggered, this, [this] {
      ffi_->inputModel().refreshMousePos();
      // Opened once the menu has closed: the dialog is the session's overlay.
      QPointer<RemoteToolbar> self(this);
      QMetaObject::invokeMethod(
          this,
          [self] {
            if (self) common::trackpadSpeedDialog(self->ffi_->context().dialogs, quality_session(self->ffi_));
          },
          Qt::QueuedConnection);
    });
  }
  if (pi.platform == "Android" && version_at_least(f, "1.2.7")) {
    menu.addSeparator();
    using Press = runtime::Task<void> (models::InputModel::*)();
    const std::pair<const char*, Press> buttons[] = {
        {"Back", &models::InputModel::onMobileBack},         {"Home", &models::InputModel::onMobileHome},
        {"Apps", &models::InputModel::onMobileApps},         {"Volume up", &models::InputModel::onMobileVolumeUp},
        {"Volume down", &models::InputModel::onMobileVolumeDown}, {"Power", &models::InputModel::onMobilePower}};
    for (const auto& [label, press] : buttons) {
      QAction* button = menu.addAction(q(tr(label)));
      connect(button, &QAction::triggered, this, [weak, press] {
        auto session = weak.lock();
        if (!session) return;
        session->context().run((session->inputModel().*press)());
      });
    }
  }
}

void RemoteToolbar::addVirtualDisplays(QMenu& menu) {
  const common::widgets::VirtualDisplayMenu entries = common::widgets::virtualDisplayMenu(ffi_);
  using Driver = common::widgets::VirtualDisplayMenu::Driver;
  if (entries.driver == Driver::none) return;
  if (entries.driver == Driver::parlane) {
    addToggles(menu, entries.displays);
  } else {
    auto* holder = new QWidgetAction(&menu);
    auto* row = new QWidget(&menu);
    row->setObjectName(QStringLiteral("VirtualDisplayCount"));
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(12, 2, 12, 2);
    auto* remove = new QToolButton(row);
    remove->setObjectName(QStringLiteral("VirtualDisplayRemove"));
    remove->setText(QStringLiteral("−"));
    remove->setEnabled(static_cast<bool>(entries.remove));
    auto* count = new QLabel(QString::number(entries.count), row);
    count->setObjectName(QStringLiteral("VirtualDisplayCountText"));
    auto* add = new QToolButton(row);
    add->setObjectName(QStringLiteral("VirtualDisplayAdd"));
    add->setText(QStringLiteral("+"));
    add->setEnabled(static_cast<bool>(entries.add));
    layout->addWidget(remove);
    layout->addWidget(count);
    layout->addWidget(add);
    holder->setDefaultWidget(row);
    menu.addAction(holder);
    QPointer<QMenu> shown(&menu);
    if (entries.remove) connect(remove, &QToolButton::clicked, this, [press = entries.remove, shown] {
      if (shown) shown->close();
      press();
    });
    if (entries.add) connect(add, &QToolButton::clicked, this, [press = entries.add, shown] {
      if (shown) shown->close();
      press();
    });
  }
  menu.addSeparator();
  QAction* all = menu.addAction(q(entries.plugOutAllLabel));
  all->setObjectName(QStringLiteral("PlugOutAll"));
  all->setEnabled(static_cast<bool>(entries.plugOutAll));
  if (entries.plugOutAll) connect(all, &QAction::triggered, this, [press = entries.plugOutAll] { press(); });
}

QWidget* RemoteToolbar::dragHandle() const {
  return group_->findChild<QLabel*>(QStringLiteral("ToolbarDragHandle"), Qt::FindDirectChildrenOnly);
}

void RemoteToolbar::loadDragBounds() {
  bridge::ParlaneImpl* core = ffi_->context().core();
  if (core == nullptr) return;
  // A bound that does not read keeps its default, which is stored so the option shows what applies.
  const std::string left_text = core->mainGetLocalOption("remote-menubar-drag-left").value_or(std::string());
  const std::string right_text = core->mainGetLocalOption("remote-menubar-drag-right").value_or(std::string());
  if (!parseFraction(left_text)) {
    bridge::CoreFuture<void> storing = core->mainSetLocalOption("remote-menubar-drag-left", fractionText(0.0));
  }
  if (!parseFraction(right_text)) {
    bridge::CoreFuture<void> storing = core->mainSetLocalOption("remote-menubar-drag-right", fractionText(1.0));
  }
  std::tie(drag_left_, drag_right_) = readDragBounds(left_text, right_text);
}

QRect RemoteToolbar::dockArea() const {
  QWidget* page = parentWidget();
  if (page == nullptr) return QRect();
  return picture_ ? QRect(picture_->mapTo(page, QPoint(0, 0)), picture_->size()) : page->rect();
}

QPointF RemoteToolbar::areaPoint(QPointF global) const {
  QWidget* page = parentWidget();
  if (page == nullptr) return global;
  return page->mapFromGlobal(global) - QPointF(dockArea().topLeft());
}

bool RemoteToolbar::dragEvent(QEvent* event, bool byGroup) {
  const QEvent::Type type = event->type();
  if (type != QEvent::MouseButtonPress && type != QEvent::MouseMove && type != QEvent::MouseButtonRelease) return false;
  auto* mouse = static_cast<QMouseEvent*>(event);
  const QPointF at = areaPoint(mouse->globalPosition());
  if (type == QEvent::MouseButtonPress) {
    if (mouse->button() != Qt::LeftButton) return false;
    pointer_down_ = at;
    QWidget* pressed = byGroup ? group_ : dragHandle();
    group_grab_ = pressed != nullptr ? pressed->mapTo(group_, mouse->position()) : mouse->position();
    return true;
  }
  if (type == QEvent::MouseMove) {
    if (!(mouse->buttons() & Qt::LeftButton) || !pointer_down_) return false;
    if (byGroup) {
      // Sideways only, live: the toolbar follows the pointer along the top edge.
      if (!product_drag_) {
        if (std::abs(at.x() - pointer_down_->x()) < QApplication::startDragDistance()) return true;
        product_drag_ = true;
        ensureDragGrabOffset(*pointer_down_);
      }
      updatePreview(at);
      if (preview_fraction_) docking_.fraction = *preview_fraction_;
      place();
      return true;
    }
    if (!dragging_) {
      if ((at - *pointer_down_).manhattanLength() < QApplication::startDragDistance()) return true;
      startDrag();
    }
    updatePreview(at);
    if (feedback_ != nullptr) {
      // The group under the pointer at its grab point; only sideways without multi-edge docking.
      const QRect area = dockArea();
      QPoint spot = (at + QPointF(area.topLeft()) - group_grab_).toPoint();
      if (!docking_.multiEdge) spot.setY(group_->mapTo(parentWidget(), QPoint(0, 0)).y());
      feedback_->move(spot);
    }
    return true;
  }
  // Release.
  if (byGroup) {
    if (product_drag_) {
      preview_edge_.reset();
      preview_fraction_.reset();
      resetDragTracking();
    }
    product_drag_ = false;
    pointer_down_.reset();
    return true;
  }
  if (dragging_) {
    commitPreview();
  } else {
    resetDragTracking();
  }
  return true;
}

void RemoteToolbar::ensureDragGrabOffset(QPointF pointer) {
  if (grab_offset_) return;
  const QRect area = dockArea();
  start_size_ = toolbarSizeForEdge(docking_.edge, measured_size_);
  grab_offset_ = pointer - QPointF(toolbarOffsetForEdge(docking_.edge, area.size(), *start_size_, docking_.fraction));
  grab_along_ = isHorizontal(docking_.edge) ? grab_offset_->x() : grab_offset_->y();
}

void RemoteToolbar::startDrag() {
  ++drag_epoch_;
  if (pointer_down_) ensureDragGrabOffset(*pointer_down_);
  dragging_ = true;
  preview_edge_ = docking_.edge;
  preview_fraction_ = docking_.fraction;
  QWidget* page = parentWidget();
  if (page != nullptr) {
    // The drag feedback is the group itself, drawn under the pointer; the group in the toolbar is neither painted
    // nor hit meanwhile (it keeps its place, and the handle keeps the pointer).
    feedback_ = new QLabel(page);
    feedback_->setObjectName(QStringLiteral("ToolbarDragFeedback"));
    feedback_->setAttribute(Qt::WA_TransparentForMouseEvents);
    feedback_->setPixmap(group_->grab());
    feedback_->adjustSize();
    feedback_->move(group_->mapTo(page, QPoint(0, 0)));
    feedback_->show();
    feedback_->raise();
  }
  auto* invisible = new QGraphicsOpacityEffect(group_);
  invisible->setOpacity(0.0);
  group_->setGraphicsEffect(invisible);
}

void RemoteToolbar::updatePreview(QPointF pointer) {
  ensureDragGrabOffset(pointer);
  const QRect area = dockArea();
  const ToolbarEdge edge = nearestToolbarEdge(pointer, QSizeF(area.size()), docking_.multiEdge, docking_.edge, preview_edge_);
  preview_edge_ = edge;
  const QSize size = toolbarSizeForEdge(edge, start_size_);
  const double grab = dragGrabOffsetForEdge(grab_along_, edge, size);
  preview_fraction_ = isHorizontal(edge)
                          ? fractionForAlignedDrag(pointer.x(), grab, drag_left_, area.width(), drag_right_, size.width())
                          : fractionForAlignedDrag(pointer.y(), grab, 0.0, area.height(), 1.0, size.height());
  if (dragging_) showPreview();
}

void RemoteToolbar::showPreview() {
  if (preview_ == nullptr) return;
  if (!dragging_ || !preview_edge_ || !preview_fraction_) {
    preview_->hide();
    return;
  }
  const QRect area = dockArea();
  const QSize size = toolbarSizeForEdge(*preview_edge_, measured_size_);
  preview_->setGeometry(QRect(area.topLeft() + toolbarOffsetForEdge(*preview_edge_, area.size(), size, *preview_fraction_), size));
  preview_->show();
  preview_->stackUnder(this);
}

void RemoteToolbar::commitPreview() {
  const std::optional<ToolbarEdge> edge = preview_edge_;
  const std::optional<double> fraction = preview_fraction_;
  preview_edge_.reset();
  preview_fraction_.reset();
  dragging_ = false;
  if (preview_ != nullptr) preview_->hide();
  if (feedback_ != nullptr) {
    feedback_->hide();
    feedback_->deleteLater();
    feedback_ = nullptr;
  }
  group_->setGraphicsEffect(nullptr);
  ++drag_epoch_;
  resetDragTracking();
  syncAfterDragIfNeeded();
  if (edge && fraction) {
    docking_.edge = *edge;
    docking_.fraction = *fraction;
    docking_cache(*ffi_)->bySession[ffi_->sessionId().text()] =
        ToolbarDockingOptions{*edge, *fraction, docking_.multiEdge};
    if (bridge::ParlaneImpl* core = ffi_->context().core()) {
      const bridge::SessionId sid = ffi_->sessionId();
      const std::string text = fractionText(*fraction);
      bridge::CoreFuture<void> storing_edge = core->sessionPeerOption(sid, "remote-menubar-edge", edgeText(*edge));
      bridge::CoreFuture<void> storing_frac = core->sessionPeerOption(sid, "remote-menubar-frac", text);
      if (!docking_.multiEdge) {
        bridge::CoreFuture<void> storing_x = core->sessionPeerOption(sid, "remote-menubar-drag-x", text);
      }
    }
  }
  // The handle that was dragged may be replaced now (the edge turns the row); not inside its own event.
  row_dirty_ = false;
  QPointer<RemoteToolbar> self(this);
  ffi_->context().scheduler.post([self] {
    if (self) self->rebuildRow();
  });
  rebuild();
}

void RemoteToolbar::resetDragTracking() {
  pointer_down_.reset();
  grab_offset_.reset();
  grab_along_.reset();
  start_size_.reset();
}

void RemoteToolbar::deferSync() {
  sync_pending_ = true;
  if (!dragging_) syncAfterDragIfNeeded();
}

void RemoteToolbar::syncAfterDragIfNeeded() {
  if (!sync_pending_) return;
  QPointer<RemoteToolbar> self(this);
  ffi_->context().scheduler.post([self] {
    if (self && self->sync_pending_) self->ffi_->context().run(self->syncDocking(false));
  });
}

QPixmap RemoteToolbar::devicesWithBadge(const MonitorCycle& cycle) const {
  QPixmap face = symbol_pixmap("devices", 24, kActive);
  QPainter painter(&face);
  painter.setRenderHint(QPainter::Antialiasing);
  const QRectF badge(12, 12, 12, 11);
  painter.setPen(Qt::NoPen);
  painter.setBrush(QColor::fromRgba(kActive));
  painter.drawRoundedRect(badge, 3, 3);
  QFont font = painter.font();
  font.setBold(true);
  font.setPixelSize(8);
  painter.setFont(font);
  painter.setPen(Qt::white);
  painter.drawText(badge, Qt::AlignCenter, cycle.current == -1 ? QStringLiteral("全") : QString::number(cycle.current + 1));
  return face;
}

QToolButton* RemoteToolbar::makeDisplayButton(QWidget* parent, int index, bool rowMode, QPointer<QMenu> menu) {
  models::FFI& f = *ffi_;
  const models::PeerInfo& pi = f.ffiModel().pi;
  const MonitorCycle cycle = monitorCycle(f);
  const bool current = index == cycle.current;
  auto* b = new QToolButton(parent);
  b->setObjectName(index == -1 ? QStringLiteral("MonitorButtonAll") : QStringLiteral("MonitorButton%1").arg(index + 1));
  b->setAutoRaise(true);
  b->setProperty("monitorIndex", index);
  b->setProperty("current", current);
  const common::Argb colour = current ? kActive : kInactive;
  std::string tip;
  if (!rowMode) tip = index == -1 ? "All monitors" : "#{" + std::to_string(index + 1) + "} monitor";
  b->setToolTip(tip.empty() ? QString() : q(f.context().dialogs.tr(tip)));
  QPixmap face;
  if (index == -1 && !product_) {
    face = drawDisplayMap(displayMap(pi.displays, cycle.current), kActive, kInactive);
  } else if (index == -1) {
    face = symbol_pixmap("devices", 24, kActive);
  } else {
    face = labelled_monitor(product_ ? "monitor" : toolbarSymbol("assets/screen.svg"), product_ ? 24 : 20,
                            product_ ? kActive : colour, QString::number(index + 1), colour);
  }
  if (!face.isNull()) {
    b->setIconSize(face.size());
    b->setIcon(QIcon(face));
  }
  const int width = index == -1 ? (product_ ? 36 : std::max(32, face.width() + 4)) : (product_ ? 36 : 32);
  b->setFixedSize(width, product_ ? 36 : 32);
  // The current display's button in the toolbar's active colour, the others as every inactive button.
  b->setStyleSheet(current ? QStringLiteral("QToolButton{background:rgba(44,140,255,38);border-radius:6px;}"
                                            "QToolButton:hover{background:rgba(0,113,255,60);}")
                           : QStringLiteral("QToolButton:hover{background:rgba(66,66,66,38);border-radius:6px;}"));
  std::weak_ptr<models::FFI> weak = ffi_;
  connect(b, &QToolButton::clicked, this, [weak, index, rowMode, menu] {
    auto session = weak.lock();
    if (!session) return;
    monitorPressed(*session, index, rowMode, [menu] {
      if (menu) menu->close();
    });
  });
  return b;
}

void RemoteToolbar::addDisplayButtons(QWidget* parent, bool rowMode) {
  const models::PeerInfo& pi = ffi_->ffiModel().pi;
  for (std::size_t i = 0; i < pi.displayCount(); ++i) {
    QToolButton* b = makeDisplayButton(parent, static_cast<int>(i), rowMode, nullptr);
    b->installEventFilter(this);
    parent->layout()->addWidget(b);
    buttons_[b->objectName()] = b;
  }
  if (pi.multiUiSession && pi.displayCount() > 1) {
    QToolButton* b = makeDisplayButton(parent, -1, rowMode, nullptr);
    b->installEventFilter(this);
    parent->layout()->addWidget(b);
    buttons_[b->objectName()] = b;
  }
}

void RemoteToolbar::addMinimizedSwitch() {
  models::FFI& f = *ffi_;
  const MonitorCycle cycle = monitorCycle(f);
  if (!state_.collapse.get()) return;
  if (!f_local_bool(f, "allow-monitor-switch-main-toolbar") || !f_local_bool(f, "allow-monitor-switch-min-toolbar") ||
      cycle.total <= 1 || !privacy_allows_switching(f)) {
    return;
  }
  QToolButton* b = addButton(group_, QStringLiteral("ToolbarMonitorSwitchMin"), "monitor", "Switch display",
                             [this] { monitorCycleNext(*ffi_); });
  b->setToolTip(q(cycle.tooltip(f.context().dialogs.tr("Switch display"))));
  b->setIcon(QIcon(labelled_monitor(product_ ? "monitor" : toolbarSymbol("assets/display_switcher.svg"), 16, kActive,
                                    q(cycle.label()), kActive)));
  b->setIconSize(QSize(16, 16));
  b->setFixedSize(product_ ? 36 : 24, product_ ? 36 : 20);
  b->setStyleSheet(QStringLiteral("QToolButton{border:none;}QToolButton:hover{background:rgba(44,140,255,38);}"));
}

QWidget* RemoteToolbar::individualWindowsCheckbox(QWidget* parent) {
  models::FFI& f = *ffi_;
  bridge::ParlaneImpl* core = f.context().core();
  auto* box = new QCheckBox(q(f.context().dialogs.tr("Show displays as individual windows")), parent);
  box->setObjectName(QStringLiteral("IndividualWindows"));
  bool on = false;
  if (core != nullptr) {
    auto setting = core->sessionGetDisplaysAsIndividualWindows(f.sessionId());
    on = setting && setting->value_or(std::string()) == "Y";
  }
  box->setChecked(on);
  std::weak_ptr<models::FFI> weak = ffi_;
  connect(box, &QCheckBox::toggled, this, [weak](bool checked) {
    auto session = weak.lock();
    if (!session || session->context().core() == nullptr) return;
    bridge::CoreFuture<void> storing =
        session->context().core()->sessionSetDisplaysAsIndividualWindows(session->sessionId(), checked ? "Y" : "N");
  });
  return box;
}

void RemoteToolbar::fillMonitorMenu(QMenu& menu) {
  models::FFI& f = *ffi_;
  const models::PeerInfo& pi = f.ffiModel().pi;
  QPointer<QMenu> shown(&menu);
  if (product_) {
    // The product's screens menu stands in for the buttons; choosing from it closes nothing itself.
    std::weak_ptr<models::FFI> session = ffi_;
    auto* holder = new QWidgetAction(&menu);
    QWidget* individual = pi.multiUiSession ? individualWindowsCheckbox(&menu) : nullptr;
    holder->setDefaultWidget(new VelmoraScreenMenu(ffi_, [session](int index) {
      if (auto s = session.lock()) monitorPressed(*s, index, true, nullptr);
    }, individual, &menu));
    menu.addAction(holder);
    if (common::widgets::showVirtualDisplayMenu(f)) {
      menu.addSeparator();
      addVirtualDisplays(menu);
    }
    return;
  }
  auto* holder = new QWidgetAction(&menu);
  auto* column = new QWidget(&menu);
  column->setObjectName(QStringLiteral("MonitorMenuColumn"));
  auto* column_layout = new QVBoxLayout(column);
  column_layout->setContentsMargins(6, 4, 6, 4);
  auto* row = new QWidget(column);
  row->setObjectName(QStringLiteral("MonitorButtons"));
  auto* row_layout = new QHBoxLayout(row);
  row_layout->setContentsMargins(0, 0, 0, 0);
  row_layout->setSpacing(2);
  for (std::size_t i = 0; i < pi.displayCount(); ++i) {
    row_layout->addWidget(makeDisplayButton(row, static_cast<int>(i), false, shown));
  }
  if (pi.multiUiSession && pi.displayCount() > 1) row_layout->addWidget(makeDisplayButton(row, -1, false, shown));
  row_layout->addStretch(1);
  column_layout->addWidget(row);
  if (pi.multiUiSession) {
    auto* line = new QFrame(column);
    line->setFrameShape(QFrame::HLine);
    column_layout->addWidget(line);
    column_layout->addWidget(individualWindowsCheckbox(column));
  }
  holder->setDefaultWidget(column);
  menu.addAction(holder);
}

void RemoteToolbar::fillControlMenu(QMenu& menu) {
  for (const TTextMenu& item : common::widgets::toolbarControls(ffi_, hooks_.controls)) {
    if (item.divider) {
      menu.addSeparator();
      continue;
    }
    QAction* action = nullptr;
    if (item.onEdit) {
      // The OS-password item carries its edit button at its end.
      auto* holder = new QWidgetAction(&menu);
      auto* row = new QWidget(&menu);
      auto* layout = new QHBoxLayout(row);
      layout->setContentsMargins(0, 0, 6, 0);
      auto* main = new QPushButton(q(item.label), row);
      main->setObjectName(QStringLiteral("OsPasswordItem"));
      main->setFlat(true);
      main->setStyleSheet(QStringLiteral("text-align:left;padding:4px 18px;border:none;color:palette(window-text);"));
      auto* edit = new QToolButton(row);
      edit->setObjectName(QStringLiteral("OsPasswordEdit"));
      edit->setIcon(QIcon(symbol_pixmap("edit", 14, kInactive)));
      edit->setAutoRaise(true);
      layout->addWidget(main, 1);
      layout->addWidget(edit);
      holder->setDefaultWidget(row);
      menu.addAction(holder);
      QPointer<QMenu> shown(&menu);
      auto press = item.onPressed;
      auto edit_press = item.onEdit;
      connect(main, &QPushButton::clicked, this, [this, press, shown] {
        if (shown) shown->close();
        ffi_->inputModel().refreshMousePos();
        if (press) press();
      });
      connect(edit, &QToolButton::clicked, this, [edit_press, shown] {
        if (shown) shown->close();
        edit_press();
      });
      continue;
    }
    action = menu.addAction(q(item.label));
    action->setEnabled(static_cast<bool>(item.onPressed));
    auto press = item.onPressed;
    connect(action, &QAction::triggered, this, [this, press] {
      ffi_->inputModel().refreshMousePos();
      if (press) press();
    });
  }
}

void RemoteToolbar::fillAudioMenu(QMenu& menu) {
  const SessionAudioValues v = sessionAudioValues(*ffi_);
  std::weak_ptr<models::FFI> weak = ffi_;
  QPointer<QMenu> shown(&menu);
  QPointer<RemoteToolbar> toolbar(this);
  AudioMenuValues values;
  values.remoteOn = v.playing;
  values.microphoneOn = v.microphoneActive;
  values.remoteStatus = v.speakerText;
  values.microphoneStatus = v.microphoneText;
  if (v.speakerActs) {
    values.remoteAction = [weak, shown, toolbar] {
      auto session = weak.lock();
      if (!session || session->context().core() == nullptr) return;
      bridge::CoreFuture<void> toggling = session->context().core()->sessionToggleOption(session->sessionId(), "disable-audio");
      // The panel shows the new state while it is still open.
      if (shown && toolbar) {
        shown->clear();
        toolbar->fillAudioMenu(*shown);
      }
    };
  }
  using A = SessionAudioValues::MicrophoneAction;
  if (v.microphoneAction == A::endCall) {
    values.microphoneAction = [weak] {
      auto session = weak.lock();
      if (!session || session->context().core() == nullptr) return;
      bridge::CoreFuture<void> ending = session->context().core()->sessionCloseVoiceCall(session->sessionId());
    };
  } else if (v.microphoneAction == A::toggleRequest) {
    values.microphoneAction = [weak] {
      auto session = weak.lock();
      if (!session || session->context().core() == nullptr) return;
      bridge::CoreFuture<void> toggling =
          session->context().core()->sessionToggleOption(session->sessionId(), "velmora-request-controller-microphone");
    };
  }
  auto* holder = new QWidgetAction(&menu);
  holder->setDefaultWidget(new VelmoraAudioMenu(std::move(values), &menu));
  menu.addAction(holder);
}

}  // namespace velmora::ui::desktop::widgets
