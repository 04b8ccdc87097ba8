#include "velmora/ui/main/launcher.hpp"

#include <QClipboard>
#include <QCoreApplication>
#include <QDesktopServices>
#include <QFileDialog>
#include <QGuiApplication>
#include <QPointer>
#include <QScreen>
#include <QUrl>
#include <QtGlobal>
#include <charconv>

#include "velmora/platform/ui_engine/multi_window.hpp"
#include "velmora/platform/ui_engine/reduced_motion.hpp"
#include "velmora/ui/common/core_http.hpp"
#include "velmora/ui/common/views/qt_theme.hpp"
#include "velmora/ui/common/views/small_control_views.hpp"
#include "velmora/ui/main/app_neighbours.hpp"
#include "velmora/ui/main/launcher_window_services.hpp"
#include "velmora/ui/bridge/session_id.hpp"
#include "velmora/ui/desktop/widgets/update_dialog.hpp"
#include "velmora/ui/desktop/widgets/velmora_icons.hpp"
#include "velmora/ui/main/stand_in_neighbours.hpp"
#include "velmora/ui/main/window_shell.hpp"
#include "velmora/ui/models/event_json.hpp"
#include "velmora/ui/runtime/completer.hpp"
#include "velmora/ui/utils/secret_redaction.hpp"

namespace velmora::ui::main {

namespace ui_engine = velmora::platform::ui_engine;

using common::CommonHelpers;
using common::MyTheme;
using common::views::QtSystemBrightness;
using common::SystemWindowTheme;
using common::ThemeMode;
using runtime::sleep_for;
using runtime::Task;
using runtime::Value;
using ui_engine::EngineView;
using ui_engine::find_plugin;
using ui_engine::kMainWindowId;
using ui_engine::MultiWindow;
using ui_engine::PluginKind;
using ui_engine::TitleBarStyle;
using ui_engine::WindowController;
using ui_engine::WindowManagerPlugin;
using ui_engine::WindowOptions;
using utils::RdPlatformChannel;

namespace {

std::optional<std::int64_t> parse_int(const std::string& text) {
  std::int64_t value = 0;
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, value);
  if (ec != std::errc() || ptr != end) return std::nullopt;
  return value;
}

// Runs a core call that nobody waits for to its end (its reply port stays open until then).
template <class T>
Task<void> discard(bridge::CoreFuture<T> call) {
  (void)co_await std::move(call);
}

Task<bool> succeeded(bridge::CoreFuture<void> call) {
  auto result = co_await std::move(call);
  co_return static_cast<bool>(result);
}

// The answer of a write that could not be made: the window has not bound the core.
Task<bool> not_bound() { co_return false; }

}  // namespace

std::shared_ptr<StandInNeighbours> make_stand_in_neighbours(Launcher& launcher) {
  StandInNeighbours::Access access;
  access.impl = [&launcher] { return launcher.bind(); };
  access.app_name = [&launcher] {
    bridge::ParlaneImpl* impl = launcher.bind();
    return impl ? impl->mainGetAppNameSync().value_or(std::string()) : std::string();
  };
  access.current_window_type = [&launcher] { return launcher.globals().currentWindowType; };
  access.window_manager = [&launcher] { return launcher.windowManager(); };
  access.multi_window = [&launcher] { return launcher.multiWindow(); };
  access.theme = [&launcher]() -> const common::ThemeData& { return launcher.theme().activeTheme(); };
  access.check_for_updates = [&launcher] { launcher.checkUpdate(); };
  access.scheduler = [&launcher]() -> runtime::Scheduler* { return &launcher.scheduler(); };
  access.handle_update = [&launcher](const std::string& url) { launcher.handleUpdate(url); };
  // Through the core at once: a page is made (and its texts translated) before the window's dialogs are set up.
  access.translate = [&launcher](const std::string& key) { return launcher.common().translate(key).value_or(key); };
  access.open_url = [&launcher](const std::string& url) {
    if (const auto& open = launcher.windowDialogs().env().openUrl) open(url);
  };
  return std::make_shared<StandInNeighbours>(std::move(access));
}

LauncherEnvironment default_launcher_environment() {
  LauncherEnvironment env;
  env.make_neighbours = [](Launcher& launcher) -> std::shared_ptr<ShellNeighbours> {
    return std::make_shared<AppNeighbours>(launcher, make_stand_in_neighbours(launcher));
  };
  env.exit_process = [](int code) { QCoreApplication::exit(code); };
  env.log = [](const std::string& line) { qDebug("%s", line.c_str()); };
  env.platform_info = std::make_shared<models::SystemPlatformInfo>();
  env.brightness = std::make_shared<QtSystemBrightness>();
  return env;
}

Launcher::Launcher(EngineView& view, LauncherEnvironment environment) : view_(view), env_(std::move(environment)) {
  platform_ = std::make_unique<models::PlatformModel>([this] {
    // Every member is given: braces for a member would replace its default with an empty value.
    models::PlatformFfiEnvironment ffi{view_.scheduler(), std::make_shared<bridge::ProcessSymbols>(),
                                       env_.platform_info ? env_.platform_info
                                                          : std::make_shared<models::SystemPlatformInfo>(),
                                       {}, {}, {}};
    ffi.window_id = [this]() -> std::optional<int> {
      const auto id = globals().currentWindowId;
      return id ? std::optional<int>(static_cast<int>(*id)) : std::nullopt;
    };
    ffi.is_connection_manager = [this] { return globals().currentDesktopType == DesktopType::cm; };
    ffi.log = [this](const std::string& line) { log(line); };
    return ffi;
  });
  host_ = std::make_unique<RdPlatformChannel>(view_.messenger());
  common_ = std::make_unique<CommonHelpers>([this] { return bind(); }, host_->channel(),
                                            [this] {
                                              if (WindowManagerPlugin* manager = windowManager()) manager->focus();
                                            },
                                            [this](const std::string& line) { log(line); });
  common_->set_locale_name(platform_->platformFFI().localeName());

  MyTheme::Dependencies deps;
  deps.local_theme_option = [this] {
    bridge::ParlaneImpl* impl = bind();
    return impl ? impl->mainGetLocalOption("theme").value_or(std::string()) : std::string();
  };
  deps.default_option_theme = [this] { return common_->defaultOptionTheme(); };
  deps.store_local_theme = [this](std::string value) -> Task<bool> {
    bridge::ParlaneImpl* impl = bind();
    if (impl == nullptr) return not_bound();
    return succeeded(impl->mainSetLocalOption("theme", value));
  };
  deps.tell_core_theme = [this](std::string value) -> Task<bool> {
    bridge::ParlaneImpl* impl = bind();
    if (impl == nullptr) return not_bound();
    return succeeded(impl->mainChangeTheme(value));
  };
  deps.change_system_window_theme = [this](SystemWindowTheme frame) { return host_->changeSystemWindowTheme(frame); };
  deps.is_main_window = [this] { return globals().currentDesktopType == DesktopType::main; };
  deps.system = env_.brightness;
  theme_ = std::make_unique<MyTheme>(std::move(deps));
  shell_ = std::make_unique<WindowShell>(*this);
  neighbours_ = env_.make_neighbours(*this);
}

Launcher::~Launcher() {
  if (update_events_) update_events_->detach();
  // The screens and their helpers go before the shell they use.
  view_.set_root_widget(nullptr);
  neighbours_.reset();
  shell_.reset();
}

void Launcher::log(const std::string& line) const {
  if (env_.log) env_.log(line);
}

WindowManagerPlugin* Launcher::windowManager() {
  return find_plugin<WindowManagerPlugin>(view_.ui(), PluginKind::kWindowManager).get();
}

MultiWindow* Launcher::multiWindow() { return find_plugin<MultiWindow>(view_.ui(), PluginKind::kMultiWindow).get(); }

runtime::Scheduler& Launcher::scheduler() { return view_.scheduler(); }

RootView* Launcher::root() const { return qobject_cast<RootView*>(view_.root_widget()); }

void Launcher::main(const std::vector<std::string>& args) {
  // The arguments may carry a password (after "--password", in a link, in a launch JSON): logged without it.
  log("launch args: " + utils::loggable_arguments(args));
  WindowGlobals& g = globals();
  g.kBootArgs = args;

  if (!args.empty() && args[0] == "multi_window") {
    const std::optional<std::int64_t> id = args.size() > 1 ? parse_int(args[1]) : std::nullopt;
    if (!id) {
      // A sub-window is always started with its id; without one nothing of this engine can be placed.
      log("multi_window without a window id: " + utils::loggable_arguments(args));
      return;
    }
    g.currentWindowId = *id;
    Value params = Value(Value::Map{});
    const std::string text = args.size() > 2 ? args[2] : std::string();
    if (!text.empty()) {
      auto decoded = models::decode_json_value(text);
      if (decoded && decoded->is_map()) {
        params = std::move(*decoded);
      } else {
        log("multi_window launch text is not a JSON object (" + std::to_string(text.size()) + " bytes)");
      }
    }
    const std::int64_t type = params.int_at("type", -1);
    params.as_map()->insert_or_assign("windowId", Value(*id));
    g.currentWindowType = windowTypeFromInt(type);
    if (auto kind = sessionWindowKind(*g.currentWindowType)) {
      g.currentDesktopType = kind->desktop_type;
      view_.ui().spawn(runMultiWindow(std::move(params), std::string(kind->app_type)));
    }
    return;
  }
  if (!args.empty() && args[0] == "--cm") {
    log("--cm started");
    g.currentDesktopType = DesktopType::cm;
    if (WindowManagerPlugin* manager = windowManager()) {
      manager->ensure_initialized();
      // A close request is the tab bar's: the manager window hides instead of closing.
      manager->set_prevent_close(true);
    }
    view_.ui().spawn(runConnectionManagerScreen());
    return;
  }
  if (std::find(args.begin(), args.end(), "--install") != args.end()) {
    // A close request is the tab bar's: the installer window hides instead of closing.
    if (WindowManagerPlugin* manager = windowManager()) manager->set_prevent_close(true);
    view_.ui().spawn(runInstallPage());
    return;
  }
  g.currentDesktopType = DesktopType::main;
  if (WindowManagerPlugin* manager = windowManager()) {
    manager->ensure_initialized();
    // A close request is the tab bar's to handle.
    manager->set_prevent_close(true);
  }
  disableWindowMovable();
  view_.ui().spawn(runMainApp());
}

void Launcher::disableWindowMovable(std::optional<std::int64_t> windowId) {
  if (!windowId) {
    if (WindowManagerPlugin* manager = windowManager()) manager->set_movable(false);
    return;
  }
  if (MultiWindow* multi = multiWindow()) {
    if (auto controller = multi->controller(*windowId)) controller->set_movable(false);
  }
}

WindowOptions Launcher::getHiddenTitleBarWindowOptions(bool isMainWindow, std::optional<QSize> size, bool center,
                                                      std::optional<bool> alwaysOnTop) {
  WindowOptions options;
  options.size = size;
  options.center = center;
  options.always_on_top = alwaysOnTop;
  if (!isMainWindow) options.background = QColor(Qt::transparent);
  options.skip_taskbar = false;
  options.title_bar_style = TitleBarStyle::kHidden;
  return options;
}

Task<void> Launcher::initEnv(std::string appType) {
  co_await platform_->platformFFI().init(appType);
  initGlobalFFI();
  registerEventHandlers();
  co_await theme_->updateSystemWindowTheme();
}

void Launcher::initGlobalFFI() {
  log("_globalFFI init");
  neighbours_->createGlobalFfi();
  log("_globalFFI init end");
}

void Launcher::registerEventHandlers() {
  if (globals().currentDesktopType == DesktopType::main) return;
  models::PlatformFFI& ffi = platform_->platformFFI();
  ffi.registerEventHandler("theme", "theme", [this](const Value::Map& event) -> Task<models::HandlerResult> {
    auto it = event.find("dark");
    if (it == event.end()) co_return models::HandlerResult();
    const std::string* text = it->second.as_string();
    ThemeMode mode = ThemeMode::system;
    if (text && *text == "light") mode = ThemeMode::light;
    if (text && *text == "dark") mode = ThemeMode::dark;
    co_await theme_->changeDarkMode(mode);
    co_return models::HandlerResult();
  });
  ffi.registerEventHandler("language", "language", [this](const Value::Map&) -> Task<models::HandlerResult> {
    neighbours_->reloadAllWindows();
    co_return models::HandlerResult();
  });
}

void Launcher::checkUpdate() {
  if (common_->isCustomClient()) return;
  platform_->platformFFI().registerEventHandler(
      "check_software_update_finish", "check_software_update_finish",
      [this](const Value::Map& event) -> Task<models::HandlerResult> {
        if (auto it = event.find("url"); it != event.end() && it->second.is_string()) {
          neighbours_->setUpdateUrl(*it->second.as_string());
        }
        co_return models::HandlerResult();
      });
  // The window's task set owns the wait, so the timer goes with the window.
  auto ask_later = [](Launcher* self) -> Task<void> {
    co_await sleep_for(self->view_.scheduler(), std::chrono::seconds(1));
    if (bridge::ParlaneImpl* impl = self->bind()) co_await discard(impl->mainGetSoftwareUpdateUrl());
  };
  view_.ui().spawn(ask_later(this));
}

void Launcher::handleUpdate(const std::string& releasePageUrl) {
  if (!update_events_) update_events_ = std::make_shared<desktop::widgets::PlatformUpdateEvents>(platform_->platformFFI());
  if (update_session_id_.empty()) update_session_id_ = bridge::SessionId::random().text();
  common::views::WindowDialogs& dialogs = windowDialogs();
  desktop::widgets::UpdateDialogContext context;
  context.env = &dialogs.env();
  context.dialogs = &dialogs.manager();
  context.events = update_events_;
  context.sessionId = update_session_id_;
  bridge::ParlaneImpl* impl = bind();
  context.appName = impl != nullptr ? impl->mainGetAppNameSync().value_or(std::string()) : std::string();
  context.extracting = update_extracting_;
  context.spawn = [this](Task<void> task) { view_.ui().spawn(std::move(task)); };
  desktop::widgets::handleUpdate(context, releasePageUrl);
}

void Launcher::runApp(const std::string& title, QWidget* home, ThemeMode mode) {
  theme_->engineThemeMode().set(mode);
  RootView::Options options;
  options.title = QString::fromStdString(title);
  options.product_look = common_->isProduct();
  options.on_brightness_change = [this] { onBrightnessChange(); };
  auto* root_view = new RootView(*theme_, home, std::move(options));
  view_.set_root_widget(root_view);
  attachDialogs(root_view);
}

void Launcher::setUpDialogEnvironment() {
  common::DialogEnvironment& env = windowDialogs().env();
  env.translate = [this](const std::string& key) { return common_->translate(key).value_or(key); };
  env.isProduct = [this] { return common_->isProduct(); };
  env.core = [this] { return bind(); };
  env.log = [this](const std::string& line) { log(line); };
  env.openUrl = [](const std::string& url) { QDesktopServices::openUrl(QUrl(QString::fromStdString(url))); };
  env.clipboardText = []() -> std::optional<std::string> {
    const QString text = QGuiApplication::clipboard()->text();
    if (text.isEmpty()) return std::nullopt;
    return text.toStdString();
  };
  env.setClipboardText = [](const std::string& text) { QGuiApplication::clipboard()->setText(QString::fromStdString(text)); };
  env.accessToken = [this] {
    bridge::ParlaneImpl* impl = bind();
    return impl ? impl->mainGetLocalOption("access_token").value_or(std::string()) : std::string();
  };
  // The account code's requests go through the core (which also follows its proxy settings).
  env.http = [this](std::string method, std::string url, std::string body, common::HttpHeaders headers)
      -> Task<velmora::Result<common::HttpResponse, std::string>> {
    bridge::ParlaneImpl* impl = bind();
    if (impl == nullptr) return [](std::string why) -> Task<velmora::Result<common::HttpResponse, std::string>> {
      co_return velmora::err(std::move(why));
    }("the window is not bound to the core");
    return common::coreHttpRequest(view_.scheduler(), *impl, std::move(method), std::move(url), std::move(body),
                                   std::move(headers));
  };
}

void Launcher::attachDialogs(RootView* root_view) {
  // Every window's root answers the windows' rebuild requests (reloadCurrentWindow, reloadAllWindows).
  // The root holds the window's RefreshWrapper; the windows' hook finds it from the root as any view below would.
  QPointer<RootView> weak(root_view);
  common::views::RefreshWrapper::Steps steps;
  steps.window_name = [this] {
    const auto id = globals().currentWindowId;
    const bool main = !id || globals().currentWindowType.value_or(WindowType::Main) == WindowType::Main;
    return main ? std::string("main") : std::to_string(*id);
  };
  steps.mark_subtree = [weak] {
    if (weak) weak->rebuild();
  };
  steps.update_window_frame = [this] {
    auto frame = [](common::MyTheme* theme) -> Task<void> { co_await theme->updateSystemWindowTheme(); };
    view_.ui().spawn(frame(theme_.get()));
  };
  steps.rebuild_self = [weak] {
    if (weak) weak->update();
  };
  steps.log = [this](const std::string& line) { log(line); };
  new common::views::RefreshWrapper(root_view, std::move(steps));
  shell().geometry.set_rebuild_root([this, weak] {
    if (common::views::RefreshWrapper* wrapper = common::views::RefreshWrapper::of(weak.data(), [this](const std::string& line) { log(line); })) {
      wrapper->rebuild();
    }
  });
  common::views::WindowDialogs& dialogs = windowDialogs();
  setUpDialogEnvironment();
  common::DialogEnvironment& env = dialogs.env();
  common::views::QtOverlay::Look look;
  QPointer<RootView> weak_root(root_view);
  look.theme = [weak_root, this]() -> const common::ThemeData& {
    return weak_root ? weak_root->drawn_theme() : theme_->activeTheme();
  };
  look.product = [this] { return common_->isProduct(); };
  look.icon = [](const std::string& symbol, int size, QColor colour) {
    return desktop::widgets::symbol_pixmap(symbol, size, colour.rgba());
  };
  look.openUrl = env.openUrl;
  look.reduceMotion = [] { return ui_engine::system_reduces_motion(); };
  dialogs.attach(root_view, std::move(look));
}

void Launcher::runAppRoot() {
  theme_->engineThemeMode().set(theme_->currentThemeMode());
  RootView::Options options;
  bridge::ParlaneImpl* impl = bind();
  options.title = QString::fromStdString(impl ? impl->mainGetAppNameSync().value_or(std::string()) : std::string());
  options.product_look = common_->isProduct();
  options.on_left_shift = [this](bool down) { neighbours_->peerTabModelSetShiftDown(down); };
  options.on_brightness_change = [this] { onBrightnessChange(); };
  auto* root_view = new RootView(*theme_, neighbours_->desktopTabPage(), std::move(options));
  view_.set_root_widget(root_view);
  attachDialogs(root_view);
}

desktop::pages::WindowServices& Launcher::windowServices() {
  if (!window_services_) window_services_ = make_launcher_window_services(*this);
  return *window_services_;
}

models::SessionContext& Launcher::sessionContext() {
  if (!session_context_) {
    // A session page is made before its window's root view, which attaches the dialogs.
    setUpDialogEnvironment();
    common::views::WindowDialogs& dialogs = windowDialogs();
    const WindowType type = globals().currentWindowType.value_or(WindowType::Main);
    models::WindowRole role = models::WindowRole::kOther;
    if (type == WindowType::RemoteDesktop) role = models::WindowRole::kRemoteDesktop;
    if (type == WindowType::ViewCamera) role = models::WindowRole::kViewCamera;
    if (type == WindowType::Main) role = models::WindowRole::kMain;
    // The connection manager's process shows its window as a main window; its models act as the controlled side's.
    if (type == WindowType::Main && globals().currentDesktopType == DesktopType::cm) {
      role = models::WindowRole::kConnectionManager;
    }
    session_context_ = std::make_unique<models::SessionContext>(models::SessionContext{
        env_.session_scheduler != nullptr ? *env_.session_scheduler : view_.scheduler(), dialogs.env(), dialogs.back(), view_.ui().registry(),
        view_.ui().global<models::StateGlobal>(), role, [this](const std::string& line) { log(line); },
        [this](runtime::Task<void> task) { view_.ui().spawn(std::move(task)); }});
    session_context_->window = sessionWindowHooks();
    session_context_->messenger = &view_.messenger();
    frame_copier_ = std::make_unique<models::ThreadFrameCopier>(session_context_->scheduler);
    session_context_->frameCopier = frame_copier_.get();
    relative_mouse_ = relativeMouseWindow(session_context_->window);
    session_context_->relativeMouse = relative_mouse_.get();
  }
  return *session_context_;
}

namespace {

models::ScreenArea area_of(const utils::ScreenRect& rect) { return {rect.left, rect.top, rect.right, rect.bottom}; }
utils::ScreenRect rect_of(const models::ScreenArea& area) {
  utils::ScreenRect rect;
  rect.left = area.left;
  rect.top = area.top;
  rect.right = area.right;
  rect.bottom = area.bottom;
  return rect;
}

Task<std::optional<std::string>> call_window(Launcher* self, std::int64_t id, std::string method, std::string arguments) {
  const runtime::Reply reply = 
      co_await self->shell().manager.windows().invokeMethod(id, std::move(method), Value(std::move(arguments)));
  const std::string* text = reply.is_success() ? reply.value().as_string() : nullptr;
  if (text == nullptr) co_return std::nullopt;
  co_return *text;
}

// The main window moves the system pointer; any answer but true counts as not moved.
Task<bool> bump_mouse_in_main(Launcher* self, std::int64_t dx, std::int64_t dy) {
  Value::Map arguments;
  arguments["dx"] = Value(dx);
  arguments["dy"] = Value(dy);
  const runtime::Reply reply =
      co_await self->shell().manager.windows().invokeMethod(kMainWindowId, "bump_mouse", Value(std::move(arguments)));
  const bool* moved = reply.is_success() ? reply.value().as_bool() : nullptr;
  co_return moved != nullptr && *moved;
}

Task<std::vector<models::ScreenArea>> screen_areas(Launcher* self) {
  std::vector<models::ScreenArea> areas;
  for (const utils::ScreenRect& rect : co_await self->shell().geometry.getScreenRectList()) areas.push_back(area_of(rect));
  co_return areas;
}

Task<void> to_screen_full(Launcher* self, std::optional<models::ScreenArea> area) {
  std::optional<utils::ScreenRect> rect;
  if (area) rect = rect_of(*area);
  co_await self->shell().geometry.tryMoveToScreenAndSetFullscreen(rect);
}

// The save chooser is shown without a nested event loop: its answer completes the waiting task.
Task<std::optional<std::string>> save_file(Launcher* self, std::string title, std::string name, std::string extension) {
  runtime::Completer<std::optional<std::string>> chosen(self->view().scheduler());
  auto* dialog = new QFileDialog(self->root(), QString::fromStdString(title), QString::fromStdString(name),
                                 QStringLiteral("*.") + QString::fromStdString(extension));
  dialog->setAcceptMode(QFileDialog::AcceptSave);
  dialog->setDefaultSuffix(QString::fromStdString(extension));
  dialog->setAttribute(Qt::WA_DeleteOnClose);
  QObject::connect(dialog, &QFileDialog::fileSelected, [chosen](const QString& file) { chosen.complete(file.toStdString()); });
  QObject::connect(dialog, &QDialog::finished, [chosen](int) { chosen.complete(std::nullopt); });
  dialog->open();
  co_return co_await chosen.task();
}

Task<void> close_all_windows(Launcher* self) {
  co_await self->shell().manager.closeAllSubWindows();
  if (std::unique_ptr<utils::WindowHandle> window = self->shell().thisWindow()) window->close();
}

}  // namespace

std::unique_ptr<models::RelativeMouseWindow> Launcher::relativeMouseWindow(const models::SessionWindowHooks& hooks) {
  auto window = std::make_unique<models::RelativeMouseWindow>();
  window->host = models::hostChannelRelativeMouse(host_->channel(), *window);
  window->windowId = [this]() -> std::optional<int> {
    const std::optional<std::int64_t> id = globals().currentWindowId;
    return id ? std::optional<int>(static_cast<int>(*id)) : std::nullopt;
  };
  window->windowFrame = [frame = hooks.windowFrame]() -> std::optional<models::Rect> {
    const std::optional<models::ScreenArea> area = frame ? frame() : std::nullopt;
    if (!area) return std::nullopt;
    return models::Rect{area->left, area->top, area->right - area->left, area->bottom - area->top};
  };
  // The engine's view of this window: its size in device pixels and their ratio.
  window->firstView = [this]() -> std::optional<models::ViewMetrics> {
    const QWidget& view = view_;
    const double ratio = view.devicePixelRatioF();
    return models::ViewMetrics{view.width() * ratio, view.height() * ratio, ratio};
  };
  return window;
}

models::SessionWindowHooks Launcher::sessionWindowHooks() {
  models::SessionWindowHooks hooks;
  hooks.callWindow = [this](std::int64_t id, std::string method, std::string arguments) {
    return call_window(this, id, std::move(method), std::move(arguments));
  };
  hooks.bumpMouse = [this](std::int64_t dx, std::int64_t dy) { return bump_mouse_in_main(this, dx, dy); };
  hooks.screenRects = [this] { return screen_areas(this); };
  hooks.otherRemoteWindowCoords = [this] { return shell().manager.getOtherRemoteWindowCoordsFromMain(); };
  hooks.windowFrame = [this]() -> std::optional<models::ScreenArea> {
    const std::optional<std::int64_t> id = globals().currentWindowId;
    if (!id) return std::nullopt;
    std::unique_ptr<utils::WindowHandle> window = shell().manager.windows().controller(*id);
    if (!window) return std::nullopt;
    const std::optional<utils::WindowFrame> frame = window->frame();
    if (!frame) return std::nullopt;
    return models::ScreenArea{frame->left, frame->top, frame->left + frame->width, frame->top + frame->height};
  };
  hooks.windowId = [this] { return globals().currentWindowId; };
  hooks.moveToScreenAndSetFullscreen = [this](std::optional<models::ScreenArea> area) { return to_screen_full(this, area); };
  hooks.openMonitorInNewTabOrWindow = [this](int display, const std::string& peer, int count,
                                             std::optional<models::ScreenArea> area) {
    std::optional<utils::ScreenRect> rect;
    if (area) rect = rect_of(*area);
    shell().connect.openMonitorInNewTabOrWindow(display, peer, count, rect);
  };
  hooks.closeAllWindows = [this] { view_.ui().spawn(close_all_windows(this)); };
  hooks.bringToFront = [this] { view_.ui().spawn(shell().geometry.windowOnTop(globals().currentWindowId)); };
  hooks.handleLink = [this](const std::string& url) { return shell().connect.handleUriLink(std::nullopt, std::nullopt, url); };
  hooks.tabLabel = [this](const std::string& peer) { return shell().tabLabel(peer); };
  hooks.saveFile = [this](std::string title, std::string name, std::string extension) {
    return save_file(this, std::move(title), std::move(name), std::move(extension));
  };
  return hooks;
}

void Launcher::onBrightnessChange() {
  if (theme_->getThemeModePreference() != ThemeMode::system) return;
  // The preference follows the system, so the current mode is the platform's brightness.
  const bool dark = theme_->currentThemeMode() == ThemeMode::dark;
  theme_->engineThemeMode().set(dark ? ThemeMode::dark : ThemeMode::light);
  auto follow = [](Launcher* self, bool is_dark) -> Task<void> {
    co_await self->theme_->updateSystemWindowTheme();
    if (self->globals().currentDesktopType == DesktopType::main) {
      const std::string mode = is_dark ? "dark" : "light";
      if (bridge::ParlaneImpl* impl = self->bind()) co_await discard(impl->mainChangeTheme(mode));
    }
  };
  view_.ui().spawn(follow(this, dark));
}

Task<void> Launcher::runMainApp() {
  co_await initEnv("main");
  checkUpdate();
  if (bridge::ParlaneImpl* impl = bind()) {
    auto status = co_await impl->mainCheckConnectStatus();
    if (!status) log("main_check_connect_status failed: " + status.error().message);
  }
  neighbours_->serverModelStartService();
  {
    Task<void> address_book = neighbours_->abModelLoadCache();
    Task<void> groups = neighbours_->groupModelLoadCache();
    co_await address_book;
    co_await groups;
  }
  neighbours_->userModelRefreshCurrentUser();
  runAppRoot();

  bridge::ParlaneImpl* impl = bind();
  const bool on_top = impl && impl->mainGetBuildinOption("main-window-always-on-top").value_or(std::string()) == "Y";
  WindowManagerPlugin* manager = windowManager();
  if (manager == nullptr) co_return;
  WindowOptions options = getHiddenTitleBarWindowOptions(/*isMainWindow=*/true, std::nullopt, false, on_top);
  auto when_ready = [](Launcher* self) -> Task<void> {
    WindowManagerPlugin* wm = self->windowManager();
    if (wm == nullptr) co_return;
    const bool restored =
        co_await self->neighbours_->restoreWindowPosition(WindowType::Main, std::nullopt, std::nullopt, std::nullopt);
    bool handled = co_await self->neighbours_->initLaunchLink();
    self->log("initLaunchLink result: " + std::string(handled ? "true" : "false"));
    if (!handled) handled = self->neighbours_->handleUriLink(self->globals().kBootArgs);
    if (handled) {
      wm->hide();
    } else {
      wm->show();
      // With no saved place the window opens in the middle of the primary screen (at the size it shows with), not
      // where the toolkit put it.
      if (!restored) wm->center();
      wm->focus();
      co_await self->neighbours_->registerActiveWindow(kMainWindowId);
    }
    wm->set_opacity(1);
    wm->set_title(QString::fromStdString(self->neighbours_->getWindowName(std::nullopt)));
    bridge::ParlaneImpl* bound = self->bind();
    wm->set_resizable(!(bound && bound->isIncomingOnly().value_or(false)));
  };
  co_await manager->wait_until_ready_to_show(options, [when_ready, this] { return when_ready(this); });
}

Task<void> Launcher::runMultiWindow(Value params, std::string appType) {
  co_await initEnv(appType);
  WindowGlobals& g = globals();
  const std::string title = neighbours_->getWindowName(g.currentWindowType);
  MultiWindow* multi = multiWindow();
  std::optional<WindowController> controller =
      multi && g.currentWindowId ? multi->controller(*g.currentWindowId) : std::nullopt;
  if (controller) {
    controller->set_prevent_close(true);
    controller->set_movable(false);
  }
  // The root screen goes by the app type; one that names no screen ends the process.
  const std::optional<SessionWindowKind> kind = sessionWindowKindOfAppType(appType);
  if (!kind) {
    env_.exit_process(0);
    co_return;
  }
  const WindowType type = kind->window_type;
  if (type == WindowType::RemoteDesktop || type == WindowType::ViewCamera) neighbours_->draggablePositionsLoad();
  runApp(title, neighbours_->sessionScreen(type, params), theme_->currentThemeMode());

  if (type == WindowType::RemoteDesktop || type == WindowType::ViewCamera) {
    // A window with a screen rectangle is placed by its tab page instead.
    if (params.find("screen_rect") == nullptr) {
      // Plain locals: g++ 12 mishandles conditional temporaries inside a co_await's arguments.
      std::optional<std::string> peer_id;
      if (const Value* peer = params.find("id"); peer && peer->is_string()) peer_id = *peer->as_string();
      std::optional<std::int64_t> display_index;
      if (const Value* display = params.find("display"); display && display->is_int()) display_index = *display->as_int();
      co_await neighbours_->restoreWindowPosition(type, g.currentWindowId, peer_id, display_index);
    }
  } else {
    co_await neighbours_->restoreWindowPosition(type, g.currentWindowId, std::nullopt, std::nullopt);
  }
  if (controller) controller->show();
}

Task<void> Launcher::runConnectionManagerScreen() {
  co_await initEnv("cm");
  runApp("", neighbours_->desktopServerPage(), theme_->currentThemeMode());
  bool hide = false;
  if (bridge::ParlaneImpl* impl = bind()) {
    auto config = co_await impl->cmGetConfig("hide_cm");
    hide = config && *config == "true";
  }
  neighbours_->serverModelSetHideCm(hide);
  if (hide) {
    co_await hideCmWindow(true);
  } else {
    co_await showCmWindow(true);
  }
  if (WindowManagerPlugin* manager = windowManager()) manager->set_resizable(false);
  neighbours_->listenLinks(/*handleByUi=*/false);
}

Task<void> Launcher::runInstallPage() {
  if (WindowManagerPlugin* manager = windowManager()) manager->ensure_initialized();
  co_await initEnv("main");
  runApp("", neighbours_->installPage(), theme_->currentThemeMode());
  WindowManagerPlugin* manager = windowManager();
  if (manager == nullptr) co_return;
  WindowOptions options = getHiddenTitleBarWindowOptions(false, QSize(800, 600), /*center=*/true);
  co_await manager->wait_until_ready_to_show(options, [this]() -> Task<void> {
    if (WindowManagerPlugin* wm = windowManager()) {
      wm->show();
      wm->focus();
      wm->set_opacity(1);
      wm->center();
    }
    co_return;
  });
}

void Launcher::moveToTopRight() {
  WindowManagerPlugin* manager = windowManager();
  if (manager == nullptr) return;
  manager->set_size(kCmWindowSize);
  QScreen* screen = QGuiApplication::primaryScreen();
  if (screen == nullptr) return;
  const QRect area = screen->availableGeometry();
  manager->set_position(QPoint(area.right() + 1 - kCmWindowSize.width(), area.top()));
}

Task<void> Launcher::showCmWindow(bool isStartup) {
  WindowManagerPlugin* manager = windowManager();
  if (manager == nullptr) co_return;
  WindowGlobals& g = globals();
  if (isStartup) {
    co_await manager->wait_until_ready_to_show(getHiddenTitleBarWindowOptions(false, kCmWindowSize, false, true));
    if (bridge::ParlaneImpl* impl = bind()) (void)impl->mainHideDock();
    manager->show();
    manager->focus();
    manager->set_opacity(1);
    moveToTopRight();
    g.cmWindowReady = true;
  } else if (g.cmWindowReady) {
    // The opacity records whether the manager is visible: a second show while it is does nothing.
    if (manager->opacity() != 1) {
      manager->set_opacity(1);
      manager->focus();
      manager->minimize();
      moveToTopRight();
      co_await neighbours_->windowOnTop(std::nullopt);
    }
  }
}

Task<void> Launcher::hideCmWindow(bool isStartup) {
  WindowManagerPlugin* manager = windowManager();
  if (manager == nullptr) co_return;
  WindowGlobals& g = globals();
  if (isStartup) {
    WindowOptions options = getHiddenTitleBarWindowOptions(false, kCmWindowSize);
    manager->set_opacity(0);
    co_await manager->wait_until_ready_to_show(options);
    if (bridge::ParlaneImpl* impl = bind()) (void)impl->mainHideDock();
    manager->minimize();
    manager->hide();
    g.cmWindowReady = true;
  } else if (g.cmWindowReady) {
    if (manager->opacity() != 0) {
      manager->set_opacity(0);
      if (bridge::ParlaneImpl* impl = bind()) (void)impl->mainHideDock();
      manager->minimize();
      manager->hide();
    }
  }
}

}  // namespace velmora::ui::main
