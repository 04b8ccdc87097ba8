// Renders the windows with tabs, as the app opens them with the stand-in core, to PNG files for review:
//   velmora-window-tabs-screenshots OUT_DIR
// writes main-window-tabs.png (the main window with its home and settings tabs, in the upstream look, where the
// strip has its settings button), session-window-tabs.png (a remote-desktop window holding two sessions showing
// the loopback picture), port-forward-tunnel.png and port-forward-rdp.png (a port-forward window's two kinds of tab).
// Runs under a display (the screenshots script starts a virtual one).

#include <QMouseEvent>
#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>

#include "velmora/host/app/host_application.hpp"
#include "velmora/ui/app_entry.hpp"
#include "velmora/ui/consts/consts.hpp"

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

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s OUT_DIR\n", argv[0]);
    return 2;
  }
  // The upstream look: its main window's strip has the settings button that opens the second tab.
  setenv("PARLANE_APP_NAME", "Parlane", 1);
  // The sessions show the stand-in's loopback picture (without it the stand-in reaches no peer and says so).
  setenv("PARLANE_LOOPBACK_PICTURE", "1", 1);
  QApplication app(argc, argv);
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
