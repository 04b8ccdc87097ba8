// Renders the windows with tabs, as the app opens them with the stand-in core, to PNG files for review:
//   velmora-window-tabs-screenshots OUT_DIR
// writes main-window-tabs.png (the main window with its home and settings tabs, in the upstream look, where the
// strip has its settings button), session-window-tabs.png (a remote-desktop window holding two sessions showing
// the loopback picture), session-toolbar-<display|keyboard|control|custom-scale>-menu.png (its toolbar with each menu
// open), session-toolbar-collapsed.png, port-forward-tunnel.png and port-forward-rdp.png (a port-forward window's
// two kinds of tab).
// Runs under a display (the screenshots script starts a virtual one).

#include <QMouseEvent>
#include <QApplication>
#include <QMenu>
#include <QScreen>
#include <QToolButton>
#include <QDir>
#include <QElapsedTimer>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>

#include "velmora/host/app/host_application.hpp"
#include "velmora/ui/app_entry.hpp"
#include "velmora/ui/consts/consts.hpp"
#include "private_folders.hpp"
#include "velmora/testing_qt/shown_text_log.hpp"

namespace ui_engine = velmora::platform::ui_engine;

namespace {

bool spin_until(const std::function<bool()>& done, int limit_ms = 10000) {
  QElapsedTimer timer;
  timer.start();
  while (!done() && timer.elapsed() < limit_ms) QApplication::processEvents(QEventLoop::AllEvents, 20);
  return done();
}

void settle() {
  for (int i = 0; i < 30; ++i) QApplication::processEvents(QEventLoop::AllEvents, 10);
}

void click(QWidget* widget, QPoint at) {
  for (QEvent::Type type : {QEvent::MouseButtonPress, QEvent::MouseButtonRelease}) {
    QMouseEvent event(type, QPointF(at), widget->mapToGlobal(QPointF(at)), Qt::LeftButton,
                      type == QEvent::MouseButtonPress ? Qt::LeftButton : Qt::NoButton, Qt::NoModifier);
    QApplication::sendEvent(widget, &event);
  }
}

QMenu* shown_menu(const QString& name) {
  for (QWidget* w : QApplication::topLevelWidgets()) {
    if (auto* menu = qobject_cast<QMenu*>(w); menu != nullptr && menu->objectName() == name && menu->isVisible()) {
      return menu;
    }
  }
  return nullptr;
}

// The screen where `window` lies, its menus included, cut to the window and what hangs below it.
bool shoot(QWidget* window, const QString& path) {
  QScreen* screen = window->screen();
  const QRect frame = window->frameGeometry().adjusted(0, 0, 0, 400).intersected(screen->geometry());
  return screen->grabWindow(0, frame.x(), frame.y(), frame.width(), frame.height()).save(path, "PNG");
}

// Opens a toolbar menu of `window` by its button and shoots it; the menu is closed again. False when the button or
// the menu is missing.
bool shoot_menu(QWidget* window, const QString& button, const QString& path,
                const std::function<void(QMenu*)>& before = {}) {
  // The selected tab's toolbar: the other tabs' pages are hidden.
  QToolButton* b = nullptr;
  for (QToolButton* candidate : window->findChildren<QToolButton*>(button)) {
    if (candidate->isVisible()) b = candidate;
  }
  if (b == nullptr) {
    std::fprintf(stderr, "the toolbar has no %s\n", button.toStdString().c_str());
    return false;
  }
  click(b, b->rect().center());
  QMenu* menu = nullptr;
  spin_until([&] { return (menu = shown_menu(button + QStringLiteral("Menu"))) != nullptr; });
  if (menu == nullptr) {
    std::fprintf(stderr, "the %s menu did not open\n", button.toStdString().c_str());
    return false;
  }
  settle();
  if (before) {
    before(menu);
    settle();
  }
  const bool ok = shoot(window, path);
  if (QMenu* still = shown_menu(button + QStringLiteral("Menu"))) still->close();
  settle();
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s OUT_DIR\n", argv[0]);
    return 2;
  }
  // Folders of this run's own, so a second run draws the same pictures and the user's folders stay as they were.
  const velmora::host::tools::PrivateFolders folders;
  if (!folders.ok()) {
    std::fprintf(stderr, "could not make the run's own folders\n");
    return 1;
  }
  // The upstream look: its main window's strip has the settings button that opens the second tab.
  setenv("PARLANE_APP_NAME", "Parlane", 1);
  // The sessions show the stand-in's loopback picture (without it the stand-in reaches no peer and says so).
  setenv("PARLANE_LOOPBACK_PICTURE", "1", 1);
  QApplication app(argc, argv);
  velmora::testing_qt::log_shown_texts_from_environment();  // the screens' texts, for their key check
  QApplication::setApplicationName(QStringLiteral("Velmora"));
  const QString out_dir = QString::fromLocal8Bit(argv[1]);
  QDir().mkpath(out_dir);

  velmora::host::HostOptions options;
  options.core_library_path = velmora::host::NativeCore::path_beside_executable();
  options.ui_entry = &velmora::ui::app_main;
  options.bundle_identifier.emplace(velmora::ui::consts::kProductBundleIdentifier);
  options.build = std::string("0");
  velmora::host::HostApplication host(std::move(options));
  host.start();
  auto* main_window = host.main_window();
  if (!spin_until([&] { return main_window->isVisible() && main_window->windowOpacity() == 1.0; })) {
    std::fprintf(stderr, "the main window did not appear\n");
    return 1;
  }
  auto* settings = main_window->findChild<QWidget*>(QStringLiteral("settingsButton"));
  if (settings == nullptr) {
    std::fprintf(stderr, "the main window's strip has no settings button\n");
    return 1;
  }
  for (QEvent::Type type : {QEvent::MouseButtonPress, QEvent::MouseButtonRelease}) {
    QMouseEvent click(type, QPointF(3, 3), settings->mapToGlobal(QPointF(3, 3)), Qt::LeftButton,
                      type == QEvent::MouseButtonPress ? Qt::LeftButton : Qt::NoButton, Qt::NoModifier);
    QApplication::sendEvent(settings, &click);
  }
  settle();
  bool ok = main_window->grab().save(out_dir + QStringLiteral("/main-window-tabs.png"), "PNG");

  // Two sessions of one peer kind reach the running app the way second starts do: one window, two tabs.
  host.second_start({"--connect", "123456789"});
  ui_engine::EngineView* session = nullptr;
  spin_until([&] {
    session = main_window->multi_window().view(1);
    return session != nullptr && session->window()->isVisible();
  });
  settle();
  host.second_start({"--connect", "987654321"});
  spin_until([] { return false; }, 1500);
  if (session == nullptr) {
    std::fprintf(stderr, "the session window did not appear\n");
    return 1;
  }
  ok = session->window()->grab().save(out_dir + QStringLiteral("/session-window-tabs.png"), "PNG") && ok;

  // The session's toolbar with each of its menus open, the display menu also with its custom-scale controls.
  QWidget* window = session->window();
  for (const char* name : {"Display", "Keyboard", "Control"}) {
    const QString lower = QString::fromLatin1(name).toLower();
    ok = shoot_menu(window, QStringLiteral("Toolbar") + QString::fromLatin1(name),
                    out_dir + QStringLiteral("/session-toolbar-") + lower + QStringLiteral("-menu.png")) && ok;
  }
  ok = shoot_menu(window, QStringLiteral("ToolbarDisplay"), out_dir + QStringLiteral("/session-toolbar-custom-scale-menu.png"),
                  [](QMenu* menu) {
                    for (QAction* a : menu->actions()) {
                      if (a->text() == QStringLiteral("Scale custom")) {
                        click(menu, menu->actionGeometry(a).center());
                        break;
                      }
                    }
                    spin_until([] {
                      QMenu* shown = shown_menu(QStringLiteral("ToolbarDisplayMenu"));
                      return shown != nullptr && shown->findChild<QWidget*>(QStringLiteral("CustomScaleRow")) != nullptr;
                    });
                  }) && ok;
  auto visible_button = [window](const QString& name) -> QToolButton* {
    for (QToolButton* candidate : window->findChildren<QToolButton*>(name)) {
      if (candidate->isVisible()) return candidate;
    }
    return nullptr;
  };
  if (QToolButton* collapse = visible_button(QStringLiteral("ToolbarCollapse"))) {
    click(collapse, collapse->rect().center());
    settle();
    ok = shoot(window, out_dir + QStringLiteral("/session-toolbar-collapsed.png")) && ok;
    if (QToolButton* expand = visible_button(QStringLiteral("ToolbarCollapse"))) click(expand, expand->rect().center());
    settle();
  }

  // A port-forward window with a tunnel tab and an RDP tab, each shot with its tab selected.
  host.second_start({"--port-forward", "444555666"});
  ui_engine::EngineView* forward = nullptr;
  spin_until([&] {
    for (const auto id : main_window->multi_window().sub_window_ids()) {
      ui_engine::EngineView* view = main_window->multi_window().view(id);
      if (view != nullptr && view != session && view->window()->isVisible()) forward = view;
    }
    return forward != nullptr;
  });
  if (forward == nullptr) {
    std::fprintf(stderr, "the port-forward window did not appear\n");
    return 1;
  }
  settle();
  ok = forward->window()->grab().save(out_dir + QStringLiteral("/port-forward-tunnel.png"), "PNG") && ok;
  host.second_start({"--rdp", "777888999"});
  spin_until([] { return false; }, 1500);
  ok = forward->window()->grab().save(out_dir + QStringLiteral("/port-forward-rdp.png"), "PNG") && ok;
  return ok ? 0 : 1;
}
