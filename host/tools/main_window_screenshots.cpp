// Renders the main window, as the app opens it with the stand-in core, to PNG files for review:
//   velmora-main-window-screenshots OUT_DIR
// writes main-window.png (the product build), main-window-upstream.png (another app name), and, with a newer
// release named by the core, main-window-upstream-update.png (the home page's update card).
// Runs under a display (the screenshots script starts a virtual one).

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QPixmap>
#include <functional>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "velmora/host/app/host_application.hpp"
#include "velmora/platform/parlane/test_backdoor_lookup.hpp"
#include "velmora/ui/app_entry.hpp"
#include "velmora/ui/consts/consts.hpp"
#include "private_folders.hpp"
#include "velmora/testing_qt/shown_text_log.hpp"

namespace {

void turn(int times) {
  for (int i = 0; i < times; ++i) QApplication::processEvents(QEventLoop::AllEvents, 10);
}

// Shows the main window in a fresh host and saves it (and, for each step, the window after the step); false when
// it did not appear in time.
bool render(const QString& out_file, const std::vector<std::pair<QString, std::function<void(QWidget&)>>>& steps = {}) {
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
  turn(20);
  if (!out_file.isEmpty() && !window->grab().save(out_file, "PNG")) return false;
  for (const auto& [file, step] : steps) {
    step(*window);
    turn(30);
    if (!window->grab().save(file, "PNG")) return false;
  }
  return true;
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
  QApplication app(argc, argv);
  velmora::testing_qt::log_shown_texts_from_environment();  // the screens' texts, for their key check
  QApplication::setApplicationName(QStringLiteral("Velmora"));
  const QString out_dir = QString::fromLocal8Bit(argv[1]);
  QDir().mkpath(out_dir);
  bool ok = render(out_dir + QStringLiteral("/main-window.png"));
  // The stand-in core reads its app name from the environment at every reset; the upstream look of the same
  // window comes from another name.
  setenv("PARLANE_APP_NAME", "Parlane", 1);
  const velmora::platform::parlane::TestBackdoor backdoor = velmora::platform::parlane::find_test_backdoor();
  if (backdoor.parlane_test_reset == nullptr) {
    // Without the reset the second picture would show the product again under the upstream file name.
    std::fprintf(stderr, "the core has no parlane_test_reset: the upstream look cannot be rendered\n");
    return 1;
  }
  backdoor.parlane_test_reset();
  ok = render(out_dir + QStringLiteral("/main-window-upstream.png")) && ok;

  // A newer release: the core's update check names its page. (The download dialog it opens has its own picture
  // among the dialogs'.)
  backdoor.parlane_test_reset();
  if (backdoor.parlane_test_script == nullptr || backdoor.parlane_test_push_global_event == nullptr) {
    std::fprintf(stderr, "the core cannot be scripted: the update card cannot be rendered\n");
    return 1;
  }
  backdoor.parlane_test_script("main_uri_prefix_sync", R"({"result":"parlane://"})");
  backdoor.parlane_test_script("main_is_installed", R"({"result":true})");
  backdoor.parlane_test_script("main_get_new_version", R"({"result":"1.4.2"})");
  bool card_shown = false;
  ok = render({}, {{out_dir + QStringLiteral("/main-window-upstream-update.png"),
                    [&](QWidget& window) {
                      backdoor.parlane_test_push_global_event(
                          "main", R"({"name":"check_software_update_finish","url":"https://example.invalid/releases/tag/1.4.2"})");
                      QElapsedTimer wait;
                      wait.start();
                      while (wait.elapsed() < 5000 && window.findChild<QWidget*>(QStringLiteral("installCard")) == nullptr) {
                        backdoor.parlane_test_flush(20);
                        turn(1);
                      }
                      card_shown = window.findChild<QWidget*>(QStringLiteral("installCard")) != nullptr;
                    }}}) && ok;
  if (!card_shown) {
    std::fprintf(stderr, "the update card did not appear\n");
    ok = false;
  }
  if (!ok) std::fprintf(stderr, "the main window did not appear\n");
  return ok ? 0 : 1;
}
