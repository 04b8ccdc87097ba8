// Velmora: the app the user starts. Starts the native core first, then opens the main window.
#include <dlfcn.h>

#include <QApplication>
#include <QMainWindow>
#include <QStringList>
#include <cstdio>
#include <string>

#include "velmora_ui/app_entry.hpp"

namespace {

// The core is linked weakly on the real platform; here it is loaded from the executable's folder and its absence is
// reported rather than fatal.
void start_native_core(const QString& app_dir) {
  const std::string path = QString(app_dir + QStringLiteral("/liblibparlane.so")).toStdString();
  void* core = dlopen(path.c_str(), RTLD_NOW | RTLD_GLOBAL);
  if (core == nullptr) {
    std::fprintf(stderr, "Velmora: native core not available: %s\n", dlerror());
    return;
  }
  using CoreMain = void (*)();
  if (auto core_main = reinterpret_cast<CoreMain>(dlsym(core, "parlane_core_main"))) core_main();
}

}  // namespace

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  QApplication::setApplicationName(QStringLiteral("Velmora"));
  start_native_core(QApplication::applicationDirPath());

  QMainWindow window;
  window.setWindowTitle(QStringLiteral("Velmora"));
  window.setCentralWidget(velmora::ui::create_root_widget(QApplication::arguments()));
  window.resize(1000, 700);
  window.show();
  return QApplication::exec();
}
