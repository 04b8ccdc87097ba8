// Velmora: the app the user starts. The host interprets no arguments of its own: they are for the user interface
// (the main window's engine receives them) and the core.

#include <QApplication>
#include <string>
#include <vector>

#include "app/host_application.hpp"
#include "platform/quit_signals.hpp"
#include "velmora_ui/app_entry.hpp"

#ifndef VELMORA_BUNDLE_IDENTIFIER
#error "the build sets the bundle identifier"
#endif

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  QApplication::setApplicationName(QStringLiteral("Velmora"));

  velmora::host::HostOptions options;
  options.core_library_path = velmora::host::NativeCore::path_beside_executable();
  options.ui_entry = &velmora::ui::app_main;
  for (int i = 1; i < argc; ++i) options.launch_arguments.emplace_back(argv[i]);
  const std::string identifier = VELMORA_BUNDLE_IDENTIFIER;
  if (!identifier.empty()) options.bundle_identifier = identifier;
  options.build = VELMORA_BUILD;

  velmora::host::HostApplication host(std::move(options));
  const velmora::host::QuitSignals quit_signals;
  return host.run();
}
