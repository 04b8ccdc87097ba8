// Velmora: the app the user starts. The host interprets no arguments of its own: they are for the user interface
// (the main window's engine receives them) and the core.

#include <QApplication>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "velmora/host/app/host_application.hpp"
#include "velmora/host/app/single_instance.hpp"
#include "velmora/host/platform/bundle_info.hpp"
#include "velmora/host/platform/numeric_locale.hpp"
#include "velmora/host/platform/quit_signals.hpp"
#include "velmora/paths/platform_paths.hpp"
#include "velmora/process/tool_directory.hpp"
#include "velmora_ui/app_entry.hpp"

#ifndef VELMORA_BUNDLE_IDENTIFIER
#error "the build sets the bundle identifier"
#endif

namespace {

bool unset_or_empty(const char* name) {
  const char* value = std::getenv(name);
  return value == nullptr || *value == '\0';
}

}  // namespace

int main(int argc, char** argv) {
  // The agent shows no window, and it runs in sessions without a display too (the login window, a machine reached
  // over ssh), where Qt would find no display to connect to and abort: Qt's offscreen platform serves it there,
  // unless a platform was chosen on purpose.
  if (argc > 1 && std::string_view(argv[1]) == "--server" && unset_or_empty("DISPLAY") &&
      unset_or_empty("WAYLAND_DISPLAY") && unset_or_empty("QT_QPA_PLATFORM")) {
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
  }
  QApplication app(argc, argv);
  velmora::host::keep_c_number_conversions();
  QApplication::setApplicationName(QStringLiteral("Velmora"));

  velmora::host::HostOptions options;
  options.core_library_path = velmora::host::NativeCore::path_beside_executable();
  options.ui_entry = &velmora::ui::app_main;
  for (int i = 1; i < argc; ++i) options.launch_arguments.emplace_back(argv[i]);

  const std::string identifier = VELMORA_BUNDLE_IDENTIFIER;
  const std::filesystem::path executable = QCoreApplication::applicationFilePath().toStdString();
  const velmora::host::BundleInfo bundle = velmora::host::read_bundle_info(
      executable, identifier.empty() ? std::nullopt : std::optional<std::string>(identifier), VELMORA_BUILD);
  options.bundle_identifier = bundle.identifier;
  options.build = bundle.version.value_or("");
  options.bundle_path = bundle.path;
  options.update_public_key = bundle.update_public_key;
  options.feed_url = bundle.feed_url;
  options.program = executable.string();
  options.platform_root = velmora::paths::PlatformPaths::current()->root();
  // The system tools of the platform the app was made for are stand-ins here: in the folder VELMORA_TOOL_DIR
  // names, else beside the app.
  options.tool_folder = velmora::process::tool_directory(executable.parent_path() / "tools");
  options.update.update_host = VELMORA_UPDATE_HOST;
  options.update.signing_team = VELMORA_SIGNING_TEAM;

  // "multi_window" is how the main window starts a sub-window's engine inside the running app; typed in a shell
  // it has no main window to belong to.
  if (!options.launch_arguments.empty() && options.launch_arguments[0] == "multi_window") {
    std::fprintf(stderr, "Velmora: \"multi_window\" starts a sub-window inside the running app and is not a "
                         "command of its own; start Velmora with a link or --connect ID instead.\n");
    return 2;
  }
  // A second start of a role reaches the running app instead (the re-open of a running app).
  const std::optional<std::string> role = velmora::host::SingleInstance::role_of(options.launch_arguments);
  velmora::host::SingleInstance instance;
  if (role) {
    using velmora::host::SingleInstance;
    // Held until this start listens: a start at the same moment waits for it and then hands over to it.
    if (!instance.lock_start(*role)) {
      std::fprintf(stderr, "Velmora: the running app did not answer; try again in a moment.\n");
      return 1;
    }
    switch (SingleInstance::hand_over(*role, options.launch_arguments)) {
      case SingleInstance::HandOver::kTaken:
        return 0;
      case SingleInstance::HandOver::kNoAnswer:
        std::fprintf(stderr, "Velmora: the running app did not answer; try again in a moment.\n");
        return 1;
      case SingleInstance::HandOver::kNoneRunning:
        break;
    }
  }

  velmora::host::HostApplication host(std::move(options));
  if (role) instance.listen(*role, [&host](std::vector<std::string> arguments) { host.second_start(arguments); });
  const velmora::host::QuitSignals quit_signals;
  return host.run();
}
