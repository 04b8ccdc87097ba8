// Renders the shared views where the app's windows show them, with the stand-in core, to PNG files for review:
//   velmora-placed-views-screenshots OUT_DIR
// writes home-accessible-devices.png (the upstream home with its accessible-devices tab), settings-page.png (the
// theme radio rows and the account box with its avatar), session-panels.png and session-panels-dark.png (a phone
// peer's session with the chat window, the quality monitor and the navigation bar), file-list.png (the file list
// with its header dividers), file-transfer.png and file-transfer-dark.png (both panes and one finished upload),
// connection-manager.png (the manager without clients), product-home.png (the this-computer card with its copy
// buttons), session-window-two-tabs.png and session-tab-menu.png (a remote-desktop window with two tabs showing
// their pictures, and the selected tab's menu) in light and dark (session-relative-hint.png: the strip's relative-mouse
// hint), in the product's and the upstream look
// (-dark, -upstream), camera-window.png and camera-tab-menu.png (a camera-view window with its picture, and its tab's menu), and home-address-book.png and
// home-accessible-devices-account.png (a logged-in account's address book with its tags, and its device groups and
// users with the peer search expanded; home-address-book-shared.png: a shared book whose card carries the key mark; peer-card-menu.png: an address-book card's menu), set-password-dialog.png (the set-password dialog over the home page), and checklist-{full,settings}-
// {wide,narrow}[-dark].png (the readiness checklist as the gate shows it and as the settings section shows it, in two
// columns and stacked). Runs under a display (the screenshots script starts a virtual one).

#include <QApplication>
#include <QBuffer>
#include <QDir>
#include <QElapsedTimer>
#include <QEvent>
#include <QImage>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTreeView>
#include <QItemSelectionModel>
#include <QListView>
#include <QMenu>
#include <QPalette>
#include <QPointer>
#include <QMouseEvent>
#include <QScreen>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "velmora/platform/parlane/test_backdoor_lookup.hpp"
#include "velmora/platform/ui_engine/engine_view.hpp"
#include "velmora/platform/ui_engine/managed_window.hpp"
#include "velmora/platform/ui_engine/multi_window.hpp"
#include "velmora/platform/ui_engine/window_manager.hpp"
#include "velmora/ui/desktop/pages/desktop_setting_page.hpp"
#include "velmora/ui/desktop/pages/desktop_tab_page.hpp"
#include "velmora/ui/desktop/pages/file_pane_view.hpp"
#include "velmora/ui/desktop/pages/peer_tabs_view.hpp"
#include "velmora/ui/desktop/pages/peers_view.hpp"
#include "velmora/ui/desktop/pages/session_page.hpp"
#include "velmora/ui/desktop/pages/velmora_setup.hpp"
#include "velmora/ui/main/app_neighbours.hpp"
#include "velmora/ui/main/launcher.hpp"
#include "velmora/ui/models/account_models.hpp"
#include "velmora/ui/models/peer_tab_model.hpp"
#include "velmora/ui/models/set_password_dialog.hpp"
#include "velmora/testing_qt/shown_text_log.hpp"

namespace ui_engine = velmora::platform::ui_engine;

namespace {

using nlohmann::json;
using velmora::ui::main::Launcher;

velmora::platform::parlane::TestBackdoor* core_backdoor = nullptr;

void settle(int ms) {
  QElapsedTimer timer;
  timer.start();
  while (timer.elapsed() < ms) {
    core_backdoor->parlane_test_flush(20);
    QApplication::processEvents(QEventLoop::AllEvents, 10);
  }
}

// A picture that could not be made is named on stderr, so a failed run says which one it was.
bool report(bool made, const QString& what) {
  if (!made) std::fprintf(stderr, "could not make %s\n", qUtf8Printable(what));
  return made;
}

bool settle_until(const std::function<bool()>& done, int ms = 8000) {
  QElapsedTimer timer;
  timer.start();
  while (timer.elapsed() < ms) {
    if (done()) return true;
    core_backdoor->parlane_test_flush(20);
    QApplication::processEvents(QEventLoop::AllEvents, 10);
  }
  return done();
}

// Notes that a window was shown, however briefly.
class ShowSeen final : public QObject {
 public:
  bool shown = false;
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() == QEvent::Show) shown = true;
    return QObject::eventFilter(watched, event);
  }
};

// One app start: the main-kind window with its launcher, and the session windows it opens.
struct App {
  std::unique_ptr<ui_engine::ManagedWindow> window;
  ui_engine::EngineView* view = nullptr;
  std::unique_ptr<ui_engine::MultiWindowHost> host;
  Launcher* launcher = nullptr;
  std::vector<Launcher*> sub_launchers;

  velmora::ui::main::LauncherEnvironment environment() {
    velmora::ui::main::LauncherEnvironment env = velmora::ui::main::default_launcher_environment();
    env.exit_process = [](int) {};
    env.log = [](const std::string&) {};
    return env;
  }
  bool start(const std::vector<std::string>& args, QSize size) {
    window = std::make_unique<ui_engine::ManagedWindow>();
    view = new ui_engine::EngineView([](ui_engine::EngineView&, const std::vector<std::string>&) {}, {}, window.get());
    window->setCentralWidget(view);
    view->registrar("window_manager").add_plugin(std::make_shared<ui_engine::WindowManagerPlugin>(*view));
    host = std::make_unique<ui_engine::MultiWindowHost>([this](ui_engine::EngineView& v, const std::vector<std::string>& a) {
      sub_launchers.push_back(&v.ui().make_global<Launcher>(v, environment()));
      sub_launchers.back()->main(a);
    });
    host->attach_main_window(*window, *view);
    // A connection manager without clients shows once ready and then hides itself at once, so the start counts as
    // made when the window was shown at all, not only when it is still shown at the moment it is looked at.
    ShowSeen seen;
    window->installEventFilter(&seen);
    launcher = &view->ui().make_global<Launcher>(*view, environment());
    launcher->main(args);
    // A generous bound: on a busy machine the first start (the core's load, the fonts) took more than 8 s.
    const bool shown =
        settle_until([&] { return launcher->root() != nullptr && (seen.shown || window->isVisible()); }, 30000);
    window->removeEventFilter(&seen);
    window->resize(size);
    settle(300);
    QString named = QStringLiteral("the main window");
    for (const std::string& arg : args) named += QStringLiteral(" ") + QString::fromStdString(arg);
    return report(shown, named);
  }
  velmora::ui::desktop::pages::SessionPage* session_page(ui_engine::WindowId id) const {
    ui_engine::EngineView* sub = host->view(id);
    if (sub == nullptr) return nullptr;
    for (QWidget* widget : sub->findChildren<QWidget*>()) {
      if (auto* page = dynamic_cast<velmora::ui::desktop::pages::SessionPage*>(widget)) return page;
    }
    return nullptr;
  }
};

bool save(QWidget* window, const QString& file) {
  settle(200);
  return report(window != nullptr && window->grab().save(file, "PNG"), file);
}

void push(velmora::ui::desktop::pages::SessionPage* page, const json& event) {
  const std::string sid = page->session().sessionId().text();
  core_backdoor->parlane_test_push_session_event(sid.c_str(), event.dump().c_str());
  settle(150);
}

std::string inline_avatar() {
  QImage picture(44, 44, QImage::Format_ARGB32);
  picture.fill(QColor(0xFF2F65BA));
  QByteArray png;
  QBuffer buffer(&png);
  buffer.open(QIODevice::WriteOnly);
  picture.save(&buffer, "PNG");
  return "data:image/png;base64," + png.toBase64().toStdString();
}

bool session_shots(App& app, const QString& out_dir, bool dark) {
  const ui_engine::WindowId id = app.host->create_window(R"({"type":1,"id":"123456789","password":"","forceRelay":false})");
  if (!settle_until([&] { return app.session_page(id) != nullptr; })) return report(false, "the session page");
  auto* page = app.session_page(id);
  if (dark) {
    auto themed = app.sub_launchers.back()->theme().changeDarkMode(velmora::ui::common::ThemeMode::dark);
    settle_until([&] { return themed.is_ready(); });
  }
  push(page, {{"name", "peer_info"}, {"version", "1.3.0"}, {"username", "ada"}, {"hostname", "lab-phone"},
              {"platform", "Android"}, {"sas_enabled", "false"}, {"current_display", "0"},
              {"displays", json::array({{{"x", 0}, {"y", 0}, {"width", 1080}, {"height", 2400}}}).dump()},
              {"features", "{}"}, {"platform_additions", ""}});
  const std::string sid = page->session().sessionId().text();
  Launcher* sub = app.sub_launchers.back();
  // The option is the peer's: switched on once, it stays on for the next session with the peer.
  const velmora::ui::bridge::SessionId session_id(sid);
  if (!sub->bind()->sessionGetToggleOptionSync(session_id, "show-quality-monitor").value_or(false)) {
    auto toggled = sub->bind()->sessionToggleOption(session_id, "show-quality-monitor");
    settle_until([&] { return toggled.is_ready(); });
  }
  auto checked = page->session().qualityMonitorModel().checkShowQualityMonitor(sid);
  settle_until([&] { return checked.is_ready(); });
  push(page, {{"name", "update_quality_status"}, {"speed", "1.2MB/s"}, {"fps", R"({"0":30})"}, {"delay", "18"},
              {"target_bitrate", "2000"}, {"codec_format", "VP9"}, {"chroma", "4:2:0"}});
  QWidget* top = app.host->view(id)->window();
  top->resize(1100, 760);
  settle(200);
  if (auto* panels = page->panels()) {
    static_cast<QPushButton*>(panels->chatButton())->click();
    settle(200);
    push(page, {{"name", "chat_client_mode"}, {"text", "Hello from the phone"}});
  }
  const bool ok = save(top, out_dir + (dark ? QStringLiteral("/session-panels-dark.png") : QStringLiteral("/session-panels.png")));
  if (auto controller = app.host->controller(id)) controller->close();
  settle(300);
  return ok;
}

// A frame of `width` x `height` in the core's byte order: a diagonal gradient, so that the picture reads as one.
std::vector<uint8_t> gradient_frame(int width, int height) {
  std::vector<uint8_t> out;
  out.reserve(static_cast<std::size_t>(width) * height * 4);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      out.insert(out.end(), {static_cast<uint8_t>(120 + y * 100 / height), static_cast<uint8_t>(60 + x * 80 / width),
                             static_cast<uint8_t>(30 + (x + y) * 60 / (width + height)), 255});
    }
  }
  return out;
}

// The screen where `window` lies, its menus included, cut to the window and what hangs below it.
bool shoot_screen(QWidget* window, const QString& file) {
  settle(200);
  QScreen* screen = window->screen();
  const QRect frame = window->frameGeometry().adjusted(0, 0, 0, 300).intersected(screen->geometry());
  return report(screen->grabWindow(0, frame.x(), frame.y(), frame.width(), frame.height()).save(file, "PNG"), file);
}

// A remote-desktop window with two tabs showing their pictures, then its tab menu open on the selected tab
// (session-window-two-tabs[-dark][-upstream].png, session-tab-menu[-dark][-upstream].png); `upstream` names the
// look the app was started in.
bool session_window_shots(App& app, const QString& out_dir, bool dark, bool upstream) {
  const QString suffix = QString::fromLatin1(dark ? "-dark" : "") + QString::fromLatin1(upstream ? "-upstream" : "");
  const ui_engine::WindowId id = app.host->create_window(R"({"type":1,"id":"123456789","password":"","forceRelay":false})");
  if (!settle_until([&] { return app.session_page(id) != nullptr; })) return report(false, "the session window" + suffix);
  Launcher* sub = app.sub_launchers.back();
  if (dark) {
    auto themed = sub->theme().changeDarkMode(velmora::ui::common::ThemeMode::dark);
    settle_until([&] { return themed.is_ready(); });
  }
  bool added = false;
  app.host->invoke(ui_engine::kMainWindowId, id,
                   velmora::ui::runtime::MethodCall{"new_remote_desktop",
                                                    velmora::ui::runtime::Value(std::string(R"({"id":"222333444"})"))},
                   [&](velmora::ui::runtime::Reply) { added = true; });
  settle_until([&] { return added; });
  QWidget* top = app.host->view(id)->window();
  top->resize(1100, 720);
  const std::vector<uint8_t> frame = gradient_frame(1280, 720);
  // The pages first: the events pushed below rebuild parts of the window.
  std::vector<QPointer<velmora::ui::desktop::pages::SessionPage>> pages;
  for (QWidget* widget : app.host->view(id)->findChildren<QWidget*>()) {
    if (auto* page = dynamic_cast<velmora::ui::desktop::pages::SessionPage*>(widget)) pages.emplace_back(page);
  }
  for (const QPointer<velmora::ui::desktop::pages::SessionPage>& page : pages) {
    if (!page) continue;
    push(page, {{"name", "peer_info"}, {"version", "1.3.0"}, {"username", "ada"}, {"hostname", "lab"},
                {"platform", "Linux"}, {"sas_enabled", "false"}, {"current_display", "0"},
                {"displays", json::array({{{"x", 0}, {"y", 0}, {"width", 1280}, {"height", 720}}}).dump()},
                {"features", "{}"}, {"platform_additions", ""}});
    push(page, {{"name", "permission"}, {"keyboard", "true"}});
    push(page, {{"name", "connection_ready"}, {"secure", "true"}, {"direct", "true"}, {"stream_type", "TCP"}});
    const std::string sid = page->session().sessionId().text();
    settle_until([&] { return core_backdoor->parlane_test_push_frame(sid.c_str(), 0, 1280, 720, frame.data()); });
  }
  settle(300);
  bool ok = save(top, out_dir + QStringLiteral("/session-window-two-tabs") + suffix + QStringLiteral(".png"));
  // The selected tab's menu, opened by a secondary press on its tab.
  if (QWidget* tab = top->findChild<QWidget*>(QStringLiteral("tab:222333444"))) {
    for (QEvent::Type type : {QEvent::MouseButtonPress, QEvent::MouseButtonRelease}) {
      QMouseEvent press(type, QPointF(5, 5), tab->mapToGlobal(QPointF(5, 5)), Qt::RightButton,
                        type == QEvent::MouseButtonPress ? Qt::RightButton : Qt::NoButton, Qt::NoModifier);
      QApplication::sendEvent(tab, &press);
    }
    QMenu* menu = nullptr;
    settle_until([&] {
      for (QWidget* w : QApplication::topLevelWidgets()) {
        if (w->objectName() == QStringLiteral("RemoteTabMenu") && w->isVisible()) menu = qobject_cast<QMenu*>(w);
      }
      return menu != nullptr;
    });
    ok = report(menu != nullptr, "the tab menu" + suffix) && shoot_screen(top, out_dir + QStringLiteral("/session-tab-menu") + suffix + QStringLiteral(".png")) && ok;
    if (menu != nullptr) menu->close();
  } else {
    ok = report(false, "the session window's tab" + suffix);
  }
  if (!dark && !upstream) {
    // The strip's hint while the selected tab's session holds the pointer (session-relative-hint.png).
    for (const QPointer<velmora::ui::desktop::pages::SessionPage>& page : pages) {
      if (page && page->isVisible()) page->session().inputModel().relativeMouseMode.set(true);
    }
    settle(300);
    ok = save(top, out_dir + QStringLiteral("/session-relative-hint.png")) && ok;
    for (const QPointer<velmora::ui::desktop::pages::SessionPage>& page : pages) {
      if (page) page->session().inputModel().relativeMouseMode.set(false);
    }
  }
  if (auto controller = app.host->controller(id)) controller->close();
  settle(300);
  return ok;
}

// A camera-view window showing the peer's camera picture (camera-window.png).
bool camera_window_shot(App& app, const QString& out_dir) {
  const ui_engine::WindowId id = app.host->create_window(R"({"type":3,"id":"123456789","password":"","forceRelay":false})");
  if (!settle_until([&] { return app.session_page(id) != nullptr; })) return report(false, "the camera window");
  auto* page = app.session_page(id);
  QWidget* top = app.host->view(id)->window();
  top->resize(900, 600);
  push(page, {{"name", "peer_info"}, {"version", "1.3.0"}, {"username", "ada"}, {"hostname", "lab"},
              {"platform", "Linux"}, {"sas_enabled", "false"}, {"current_display", "0"},
              {"displays", json::array({{{"x", 0}, {"y", 0}, {"width", 640}, {"height", 480}}}).dump()},
              {"features", "{}"}, {"platform_additions", ""}});
  const std::vector<uint8_t> frame = gradient_frame(640, 480);
  const std::string sid = page->session().sessionId().text();
  settle_until([&] { return core_backdoor->parlane_test_push_frame(sid.c_str(), 0, 640, 480, frame.data()); });
  settle(300);
  bool ok = save(top, out_dir + QStringLiteral("/camera-window.png"));
  // The tab's menu, opened by a secondary press on its tab (camera-tab-menu.png).
  if (QWidget* tab = top->findChild<QWidget*>(QStringLiteral("tab:123456789"))) {
    for (QEvent::Type type : {QEvent::MouseButtonPress, QEvent::MouseButtonRelease}) {
      QMouseEvent press(type, QPointF(5, 5), tab->mapToGlobal(QPointF(5, 5)), Qt::RightButton,
                        type == QEvent::MouseButtonPress ? Qt::RightButton : Qt::NoButton, Qt::NoModifier);
      QApplication::sendEvent(tab, &press);
    }
    QMenu* menu = nullptr;
    settle_until([&] {
      for (QWidget* w : QApplication::topLevelWidgets()) {
        if (w->objectName() == QStringLiteral("ViewCameraTabMenu") && w->isVisible()) menu = qobject_cast<QMenu*>(w);
      }
      return menu != nullptr;
    });
    ok = report(menu != nullptr, "the camera tab menu") &&
         shoot_screen(top, out_dir + QStringLiteral("/camera-tab-menu.png")) && ok;
    if (menu != nullptr) menu->close();
  } else {
    ok = report(false, "the camera window's tab");
  }
  if (auto controller = app.host->controller(id)) controller->close();
  settle(300);
  return ok;
}

// The file-transfer window: both panes, their toolbars and the job list with one finished upload, in the light or
// the dark theme, 1600 by 900.
bool file_transfer_shots(App& app, const QString& out_dir, bool dark) {
  QTemporaryDir remote;
  QTemporaryDir local;
  for (QTemporaryDir* side : {&remote, &local}) {
    QDir(side->path()).mkpath(QStringLiteral("photos"));
    QDir(side->path()).mkpath(QStringLiteral("projects"));
    std::ofstream((side->path() + QStringLiteral("/notes.txt")).toStdString()) << "some notes";
    std::ofstream((side->path() + QStringLiteral("/report final.pdf")).toStdString()) << std::string(150000, 'x');
  }
  std::ofstream((local.path() + QStringLiteral("/draft.txt")).toStdString()) << std::string(4000, 'd');
  ::setenv("PARLANE_REMOTE_FILES", remote.path().toLocal8Bit().constData(), 1);
  const QByteArray home = qgetenv("HOME");
  ::setenv("HOME", local.path().toLocal8Bit().constData(), 1);
  const ui_engine::WindowId files = app.host->create_window(R"({"type":2,"id":"123456789","password":"","forceRelay":false})");
  bool ok = report(settle_until([&] { return app.session_page(files) != nullptr; }), "the file-transfer window");
  if (ok) {
    auto* page = app.session_page(files);
    if (dark) {
      auto themed = app.sub_launchers.back()->theme().changeDarkMode(velmora::ui::common::ThemeMode::dark);
      settle_until([&] { return themed.is_ready(); });
    }
    push(page, {{"name", "peer_info"}, {"version", "1.3.3"}, {"username", "ada"}, {"hostname", "lab-mac"},
                {"platform", "Linux"}, {"sas_enabled", "false"}, {"current_display", "0"}, {"displays", "[]"},
                {"features", "{}"}, {"platform_additions", ""}});
    QWidget* top = app.host->view(files)->window();
    top->resize(1600, 900);
    settle(1500);
    // One upload for the job list: the local pane's draft.txt sent to the remote home.
    if (auto* pane = dynamic_cast<velmora::ui::desktop::pages::FilePaneView*>(
            top->findChild<QWidget*>(QStringLiteral("LocalFilePane")))) {
      auto* send = pane->findChild<QPushButton*>(QStringLiteral("FilePaneSend"));
      pane->selectNames({"draft.txt"});
      if (send != nullptr) send->click();
      settle(800);
      // A selected row, as a tap leaves it.
      pane->selectNames({"notes.txt"});
      settle(100);
    }
    ok = save(top, out_dir + (dark ? QStringLiteral("/file-transfer-dark.png") : QStringLiteral("/file-transfer.png")));
    if (auto controller = app.host->controller(files)) controller->close();
    settle(300);
  }
  ::setenv("HOME", home.constData(), 1);
  ::unsetenv("PARLANE_REMOTE_FILES");
  return ok;
}

}  // namespace

// The menu of the first card of the shown address book, opened by a press and release on its more button.
bool card_menu_shot(velmora::ui::main::AppNeighbours& neighbours, QWidget* window, const QString& file) {
  using velmora::ui::desktop::pages::PeerCardDelegate;
  using velmora::ui::desktop::pages::PeerCardLayout;
  velmora::ui::desktop::pages::PeersView* list = nullptr;
  for (QWidget* widget : window->findChildren<QWidget*>()) {
    auto* each = dynamic_cast<velmora::ui::desktop::pages::PeersView*>(widget);
    if (each != nullptr && each->isVisible() && each->itemModel()->rowCount() > 0) list = each;
  }
  if (list == nullptr) return report(false, file);
  QRect card = list->listView()->visualRect(list->itemModel()->index(0));
  card.setSize(velmora::ui::desktop::pages::peer_card_size(PeerCardLayout::grid));
  const QPointF more = PeerCardDelegate::controlRect(PeerCardLayout::grid, card).center();
  QWidget* viewport = list->listView()->viewport();
  const QPointF global = viewport->mapToGlobal(more);
  QMouseEvent press(QEvent::MouseButtonPress, more, global, Qt::LeftButton, Qt::LeftButton, Qt::NoModifier);
  QApplication::sendEvent(viewport, &press);
  QMouseEvent release(QEvent::MouseButtonRelease, more, global, Qt::LeftButton, Qt::NoButton, Qt::NoModifier);
  QApplication::sendEvent(viewport, &release);
  if (!settle_until([&] { return neighbours.shownPeerMenu() != nullptr && neighbours.shownPeerMenu()->isVisible(); })) {
    return report(false, file);
  }
  QMenu* menu = neighbours.shownPeerMenu();
  settle(150);
  const bool made = menu->grab().save(file, "PNG");
  menu->close();
  settle(100);
  return report(made, file);
}

// Stores a login (its token and user) and the caches of its address books and device groups, which the next window
// reads at start. Made through a window of its own: the core's calls need a bound launcher. The account server's
// address is a closed loopback port, so the window's refresh of the user goes nowhere else.
void account_caches() {
  App seed;
  if (!seed.start({}, QSize(640, 480))) return;
  auto* core = seed.launcher->bind();
  const std::string token = "screenshot-token";
  const json peers = json::array(
      {{{"id", "123456789"}, {"alias", "Lab PC"}, {"hostname", "lab-pc"}, {"username", "ada"}, {"platform", "Windows"},
        {"tags", {"office"}}},
       {{"id", "987654321"}, {"hostname", "build-box"}, {"username", "ci"}, {"platform", "Linux"},
        {"tags", {"office", "servers"}}},
       {{"id", "555666777"}, {"alias", "Home Mac"}, {"hostname", "home-mac"}, {"username", "ada"},
        {"platform", "Mac OS"}, {"tags", json::array()}}});
  const json books{{"access_token", token},
                   {"ab_entries",
                    {{{"name", "My address book"},
                      {"guid", "personal-guid"},
                      {"tags", {"office", "servers", "family"}},
                      {"peers", peers},
                      {"tag_colors", json{{"office", 0xFF2196F3}, {"servers", 0xFFE91E63}, {"family", 0xFF4CAF50}}.dump()}},
                     {{"name", "Team book"},
                      {"guid", "team-guid"},
                      {"tags", json::array()},
                      {"peers", json::array({{{"id", "246813579"}, {"alias", "Shared build"}, {"hostname", "ci-2"},
                                              {"username", "ci"}, {"platform", "Linux"}, {"password", "kept"}}})}}}}};
  const json groups{{"access_token", token},
                    {"device_groups", {{{"name", "Office"}}, {{"name", "Servers"}}}},
                    {"users", {{{"name", "ada"}, {"display_name", "Ada Lovelace"}},
                               {{"name", "alex1"}, {"display_name", "Alex"}},
                               {{"name", "alex2"}, {"display_name", "Alex"}}}},
                    {"peers", {{{"id", "123456789"}, {"hostname", "lab-pc"}, {"username", "ada"},
                                {"platform", "Windows"}, {"loginName", "ada"}, {"device_group_name", "Office"}},
                               {{"id", "987654321"}, {"hostname", "build-box"}, {"username", "ci"},
                                {"platform", "Linux"}, {"loginName", "alex1"}, {"device_group_name", "Servers"}}}}};
  auto server = core->mainSetOption("api-server", "http://127.0.0.1:9");
  auto login = core->mainSetLocalOption("access_token", token);
  auto user = core->mainSetLocalOption("user_info", json{{"name", "ada"}, {"display_name", "Ada Lovelace"}}.dump());
  auto ab = core->mainSaveAb(books.dump());
  auto group = core->mainSaveGroup(groups.dump());
  settle_until([&] {
    return server.is_ready() && login.is_ready() && user.is_ready() && ab.is_ready() && group.is_ready();
  });
}

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s OUT_DIR\n", argv[0]);
    return 2;
  }
  QApplication qt(argc, argv);
  velmora::testing_qt::log_shown_texts_from_environment();  // the screens' texts, for their key check
  QApplication::setQuitOnLastWindowClosed(false);
  const QString out_dir = QString::fromLocal8Bit(argv[1]);
  QDir().mkpath(out_dir);
  // The core keeps its options under HOME: a home of the tool's own.
  QTemporaryDir home;
  ::setenv("HOME", home.path().toLocal8Bit().constData(), 1);
  auto loaded = velmora::platform::parlane::load_core_from(QCoreApplication::applicationDirPath().toStdString());
  if (!loaded) {
    std::fprintf(stderr, "the stand-in core: %s\n", loaded.error().c_str());
    return 1;
  }
  velmora::platform::parlane::TestBackdoor backdoor = velmora::platform::parlane::find_test_backdoor();
  core_backdoor = &backdoor;
  bool ok = true;

  {  // The upstream main window: the home with its accessible-devices tab, then the settings page.
    backdoor.parlane_test_reset();
    backdoor.parlane_test_set_app_name("Parlane");
    App app;
    ok = app.start({}, QSize(1000, 640)) && ok;
    ok = save(app.window.get(), out_dir + QStringLiteral("/home-accessible-devices.png")) && ok;
    auto stored = app.launcher->bind()->mainSetLocalOption(
        "user_info", json{{"name", "ada"}, {"display_name", "Ada Lovelace"}, {"avatar", inline_avatar()}}.dump());
    settle_until([&] { return stored.is_ready(); });
    if (auto opener = app.view->ui().registry().find<velmora::ui::desktop::pages::SettingsTabOpener>()) opener->open("general");
    ok = save(app.window.get(), out_dir + QStringLiteral("/settings-page.png")) && ok;
    // Every offered tab of the settings page, as its tab list shows it.
    {
      using velmora::ui::desktop::pages::DesktopSettingPage;
      velmora::ui::runtime::ObjectRegistry& registry = app.view->ui().registry();
      for (auto key : DesktopSettingPage::tabKeys(registry, app.launcher->bind())) {
        DesktopSettingPage::switch2page(registry, app.launcher->bind(), key);
        const std::string name(velmora::ui::desktop::pages::settings_tab_name(key));
        ok = save(app.window.get(), out_dir + QStringLiteral("/settings-") + QString::fromStdString(name) +
                                        QStringLiteral(".png")) && ok;
      }
    }

    ok = session_shots(app, out_dir, false) && ok;
    ok = session_shots(app, out_dir, true) && ok;
    ok = session_window_shots(app, out_dir, false, true) && ok;
    ok = session_window_shots(app, out_dir, true, true) && ok;

    // The file list of a file-transfer session, served from a folder standing for the remote side.
    QTemporaryDir remote;
    QDir(remote.path()).mkpath(QStringLiteral("photos"));
    std::ofstream((remote.path() + QStringLiteral("/notes.txt")).toStdString()) << "some notes";
    std::ofstream((remote.path() + QStringLiteral("/report final.pdf")).toStdString()) << std::string(150000, 'x');
    ::setenv("PARLANE_REMOTE_FILES", remote.path().toLocal8Bit().constData(), 1);
    const ui_engine::WindowId files = app.host->create_window(R"({"type":2,"id":"123456789","password":"","forceRelay":false})");
    if (settle_until([&] { return app.session_page(files) != nullptr; })) {
      auto* page = app.session_page(files);
      push(page, {{"name", "peer_info"}, {"version", "1.3.0"}, {"username", "ada"}, {"hostname", "lab-mac"},
                  {"platform", "Linux"}, {"sas_enabled", "false"}, {"current_display", "0"}, {"displays", "[]"},
                  {"features", "{}"}, {"platform_additions", ""}});
      settle_until([&] { return page->remoteFileNames().size() == 3; });
      QWidget* top = app.host->view(files)->window();
      top->resize(900, 560);
      ok = save(top, out_dir + QStringLiteral("/file-list.png")) && ok;
    } else {
      ok = report(false, "the file-transfer window");
    }
    ::unsetenv("PARLANE_REMOTE_FILES");
    ok = file_transfer_shots(app, out_dir, false) && ok;
    ok = file_transfer_shots(app, out_dir, true) && ok;
  }
  {  // The address book and the accessible devices of a logged-in account, read from the account's caches.
    backdoor.parlane_test_reset();
    backdoor.parlane_test_set_app_name("Parlane");
    account_caches();
    App app;
    ok = app.start({}, QSize(1000, 640)) && ok;
    auto& neighbours = dynamic_cast<velmora::ui::main::AppNeighbours&>(app.launcher->neighbours());
    velmora::ui::models::PeerTabModel* tabs = neighbours.peerTabModel();
    // No account server answers here: the refresh of the user failed on the closed port. The pages are shown as
    // after a refresh that reached the server, over what the caches gave.
    if (velmora::ui::models::AccountModels* accounts = neighbours.accounts()) {
      settle(300);
      accounts->user().networkError.set(std::string());
    }
    // The lists of the two tabs are shown at the load events a finished pull sends; here the caches stand for it.
    backdoor.parlane_test_push_global_event("main", R"({"name":"load_address_book_peers"})");
    backdoor.parlane_test_push_global_event("main", R"({"name":"load_group_peers"})");
    if (tabs != nullptr) {
      tabs->setCurrentTab(static_cast<int>(velmora::ui::models::PeerTabIndex::ab));
      ok = save(app.window.get(), out_dir + QStringLiteral("/home-address-book.png")) && ok;
      ok = card_menu_shot(neighbours, app.window.get(), out_dir + QStringLiteral("/peer-card-menu.png")) && ok;
      // A shared book: its card of a peer with a stored password carries the key mark.
      if (velmora::ui::models::AccountModels* accounts = neighbours.accounts()) {
        auto shared = accounts->books().setCurrentName("Team book");
        ok = settle_until([&] { return shared.is_ready(); }) && ok;
        // The closed server port leaves the shared book unread: its peer is put in as a pull would.
        auto peer = velmora::ui::common::rvks::Peer::fromJson(nlohmann::ordered_json{
            {"id", "246813579"}, {"alias", "Shared build"}, {"hostname", "ci-2"}, {"username", "ci"},
            {"platform", "Linux"}, {"password", "kept"}});
        if (peer) accounts->books().current().peers.set({*peer});
        backdoor.parlane_test_push_global_event("main", R"({"name":"load_address_book_peers"})");
        settle(300);
        ok = save(app.window.get(), out_dir + QStringLiteral("/home-address-book-shared.png")) && ok;
        auto personal = accounts->books().setCurrentName("My address book");
        ok = settle_until([&] { return personal.is_ready(); }) && ok;
      }
      tabs->setCurrentTab(static_cast<int>(velmora::ui::models::PeerTabIndex::group));
      // The peer search expanded over this tab: its box with the search icon, the field and the close button.
      auto* area = app.window->findChild<velmora::ui::desktop::pages::PeerTabsView*>(QStringLiteral("peerTabs"));
      if (area != nullptr) area->setSearchExpanded(true);
      ok = save(app.window.get(), out_dir + QStringLiteral("/home-accessible-devices-account.png")) && ok;
      if (area != nullptr) area->setSearchExpanded(false);
    } else {
      ok = false;
    }
    // The set-password dialog over the home page, as the security settings open it.
    if (auto* core = app.launcher->bind()) {
      auto& dialogs = app.launcher->windowDialogs();
      auto tr = [&app](const std::string& key) { return app.launcher->common().translate(key).value_or(key); };
      auto shown = velmora::ui::models::setPasswordDialog(dialogs.env(), dialogs.manager(),
                                                          velmora::ui::models::set_password_core(*core, tr));
      ok = settle_until([&] { return shown.is_ready(); }) && ok;
      ok = save(app.window.get(), out_dir + QStringLiteral("/set-password-dialog.png")) && ok;
    } else {
      ok = false;
    }
  }
  {  // The connection manager without clients.
    backdoor.parlane_test_reset();
    App app;
    ok = app.start({"--cm"}, Launcher::kCmWindowSize) && ok;
    ok = save(app.window.get(), out_dir + QStringLiteral("/connection-manager.png")) && ok;
  }
  // The connection manager with one client in the product card and the standard one: a request waiting, then
  // accepted with a chat message, a voice call asked for and the connection gone.
  for (const auto& [look, dark] : {std::pair<const char*, bool>{"Velmora", false}, std::pair<const char*, bool>{"Velmora", true},
                                    std::pair<const char*, bool>{"Parlane", false}}) {
    backdoor.parlane_test_reset();
    backdoor.parlane_test_set_app_name(look);
    const QString prefix = out_dir + QStringLiteral("/cm-") + (std::string(look) == "Velmora" ? "product" : "standard") +
                           (dark ? QStringLiteral("-dark") : QString());
    // The client is there before the window starts: a connection manager without clients stays hidden.
    const json client{{"id", 3}, {"name", "书房的 Mac"}, {"peer_id", "555003"}, {"keyboard", true}, {"clipboard", true},
                      {"audio", true}, {"file", true}};
    ok = report(backdoor.parlane_test_add_cm_client(client.dump().c_str()), "a connection manager client") && ok;
    App app;
    ok = app.start({"--cm"}, Launcher::kCmWindowSize) && ok;
    if (dark) {
      auto themed = app.launcher->theme().changeDarkMode(velmora::ui::common::ThemeMode::dark);
      ok = report(settle_until([&] { return themed.is_ready(); }), "the dark connection manager") && ok;
    }
    auto cm = [&](const json& command) { return backdoor.parlane_test_cm(command.dump().c_str()); };
    settle(600);
    ok = save(app.window.get(), prefix + QStringLiteral("-waiting.png")) && ok;
    ok = report(cm({{"accept", 3}}), "the accepted client") && ok;
    ok = report(cm({{"chat", {{"id", 3}, {"text", "你好，我在看你的屏幕。"}}}}), "the client's chat") && ok;
    settle(600);
    ok = save(app.window.get(), prefix + QStringLiteral("-chat.png")) && ok;
    ok = report(cm({{"voice_request", 3}}), "the voice request") && ok;
    settle(600);
    ok = save(app.window.get(), prefix + QStringLiteral("-voice.png")) && ok;
    ok = report(cm({{"disconnect", 3}}), "the disconnect") && ok;
    settle(600);
    ok = save(app.window.get(), prefix + QStringLiteral("-disconnected.png")) && ok;
  }
  {  // The installed product's home.
    backdoor.parlane_test_reset();
    backdoor.parlane_test_script("main_is_installed", R"({"result":true})");
    App app;
    ok = app.start({}, QSize(1100, 640)) && ok;
    ok = save(app.window.get(), out_dir + QStringLiteral("/product-home.png")) && ok;
    ok = session_window_shots(app, out_dir, false, false) && ok;
    ok = session_window_shots(app, out_dir, true, false) && ok;
    ok = camera_window_shot(app, out_dir) && ok;
  }
  // The readiness checklist of an installed product whose service does not run: the gate's full page, then the
  // settings section's compact page laid over the same window, each wide (two columns) and narrow (stacked), in the
  // light and the dark theme.
  for (bool dark : {false, true}) {
    backdoor.parlane_test_reset();
    // Installed, so the home shows its gate rather than the installer.
    backdoor.parlane_test_script("main_is_installed", R"({"result":true})");
    App app;
    ok = app.start({}, QSize(1100, 720)) && ok;
    if (dark) {
      auto themed = app.launcher->theme().changeDarkMode(velmora::ui::common::ThemeMode::dark);
      ok = report(settle_until([&] { return themed.is_ready(); }), "the dark checklist") && ok;
    }
    const QString suffix = dark ? QStringLiteral("-dark.png") : QStringLiteral(".png");
    const bool gated = settle_until([&] { return app.window->findChild<QWidget*>(QStringLiteral("VelmoraSetupPage")) != nullptr; });
    ok = report(gated, "the checklist page") && ok;
    settle(600);
    ok = save(app.window.get(), out_dir + QStringLiteral("/checklist-full-wide") + suffix) && ok;
    app.window->resize(760, 720);
    settle(300);
    ok = save(app.window.get(), out_dir + QStringLiteral("/checklist-full-narrow") + suffix) && ok;
    auto& neighbours = dynamic_cast<velmora::ui::main::AppNeighbours&>(app.launcher->neighbours());
    std::shared_ptr<velmora::ui::models::VelmoraPreparation> model = neighbours.preparation();
    // A child of the app's themed root, so it takes the theme's sheet and palette as the settings section does.
    QWidget* root = app.launcher->root();
    auto* settings = new velmora::ui::desktop::pages::VelmoraSetupPage(model, /*embedded=*/true, /*settingsPage=*/true,
                                                                       [model] { model->run(model->repairService()); },
                                                                       root);
    // Filled with the themed root's colour, as the settings section's own background lies under it there.
    QPalette fill = settings->palette();
    fill.setColor(QPalette::Window, root->palette().color(QPalette::Window));
    settings->setPalette(fill);
    settings->setAutoFillBackground(true);
    app.window->resize(1100, 720);
    settle(200);
    settings->setGeometry(root->rect());
    settings->show();
    settings->raise();
    settle(600);
    ok = save(app.window.get(), out_dir + QStringLiteral("/checklist-settings-wide") + suffix) && ok;
    app.window->resize(760, 720);
    settle(200);
    settings->setGeometry(root->rect());
    settle(300);
    ok = save(app.window.get(), out_dir + QStringLiteral("/checklist-settings-narrow") + suffix) && ok;
    delete settings;
  }
  backdoor.parlane_test_flush(2000);
  if (!ok) std::fprintf(stderr, "some pictures could not be made\n");
  return ok ? 0 : 1;
}
