// Renders the main window, as the app opens it with the stand-in core, to PNG files for review:
//   velmora-main-window-screenshots OUT_DIR
// writes main-window.png (the product build) and main-window-upstream.png (another app name). Runs under a
// display (the screenshots script starts a virtual one).

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QPixmap>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "app/host_application.hpp"
#include "parlane/test_backdoor_lookup.hpp"
#include "velmora_ui/app_entry.hpp"
#include "velmora_ui/consts/consts.hpp"

namespace {

// Shows the main window in a fresh host and saves it; false when it did not appear in time.
bool render(const QString& out_file) {
  velmora::host::HostOptions options;
  options.core_library_path = velmora::host::NativeCore::path_beside_executable();
  options.ui_entry = &velmora::ui::app_main;
  options.bundle_identifier.emplace(velmora::ui::consts::kProductBundleIdentifier);
  // Built rather than assigned from the literal: g++ 12 reports a false -Wrestrict overlap for that here.
  options.build = std::string("0");
  velmora::host::HostApplication host(std::move(options));
  host.start();
  QElapsedTimer timer;
  timer.start();
  auto* window = host.main_window();
  while (timer.elapsed() < 10000 && !(window->isVisible() && window->windowOpacity() == 1.0)) {
    QApplication::processEvents(QEventLoop::AllEvents, 20);
  }
  if (!window->isVisible()) return false;
  // A few more turns so that the first paint is done.
  for (int i = 0; i < 20; ++i) QApplication::processEvents(QEventLoop::AllEvents, 10);
  return window->grab().save(out_file, "PNG");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s OUT_DIR\n", argv[0]);
    return 2;
  }
  QApplication app(argc, argv);
  QApplication::setApplicationName(QStringLiteral("Velmora"));
  const QString out_dir = QString::fromLocal8Bit(argv[1]);
  QDir().mkpath(out_dir);
  bool ok = render(out_dir + QStringLiteral("/main-window.png"));
  // The stand-in core reads its app name from the environment at every reset; the upstream look of the same
  // window comes from another name.
  setenv("PARLANE_APP_NAME", "Parlane", 1);
  const parlane::TestBackdoor backdoor = parlane::find_test_backdoor();
  if (backdoor.parlane_test_reset == nullptr) {
    // Without the reset the second picture would show the product again under the upstream file name.
    std::fprintf(stderr, "the core has no parlane_test_reset: the upstream look cannot be rendered\n");
    return 1;
  }
  backdoor.parlane_test_reset();
  ok = render(out_dir + QStringLiteral("/main-window-upstream.png")) && ok;
  if (!ok) std::fprintf(stderr, "the main window did not appear\n");
  return ok ? 0 : 1;
}
