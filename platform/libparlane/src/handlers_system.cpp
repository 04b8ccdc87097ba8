// The system family: this computer as the core sees it (home folder, installation, codecs, privacy modes), the
// app's version and build, and the update check. The stand-in has no hardware codec, no privacy-mode implementation
// and no update server, and it cannot install the app or start the root service, which it answers as failures.

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "readiness_keys.hpp"
#include "velmora/platform/parlane/core.hpp"

#ifndef PARLANE_APP_VERSION
#define PARLANE_APP_VERSION "0.0.0"
#endif
#ifndef PARLANE_BUILD_DATE
#define PARLANE_BUILD_DATE ""
#endif

namespace velmora::platform::parlane {

namespace {

using nlohmann::json;

CoreState& state() { return Core::instance().state; }
OptionsStore& options() { return *state().options; }

std::string home_dir() {
  if (const char* home = std::getenv("HOME"); home != nullptr && home[0] != '\0') return home;
  if (const passwd* entry = getpwuid(getuid()); entry != nullptr && entry->pw_dir != nullptr) return entry->pw_dir;
  return "/";
}

// Installed: the running program lives below a system prefix rather than in a build or unpacked folder.
bool running_installed() {
  // By hand the product home is reached from the build folder: PARLANE_INSTALLED=1 reports the app installed.
  if (const char* installed = std::getenv("PARLANE_INSTALLED"); installed != nullptr && std::string_view(installed) == "1") {
    return true;
  }
  std::error_code ec;
  const std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return false;
  const std::string text = exe.string();
  return text.starts_with("/usr/") || text.starts_with("/opt/");
}

Reply cannot(const std::string& what) { return Reply::error("NOT_SUPPORTED", "the stand-in core cannot " + what); }

}  // namespace

void add_system_handlers(HandlerMap& h) {
  h[Fn::main_get_home_dir] = [](Call&) { return Reply::ok(home_dir()); };
  // The window system is not reached: the main display's size is unknown.
  h[Fn::main_get_main_display] = [](Call&) { return Reply::ok(std::string()); };
  h[Fn::main_handle_wayland_screencast_restore_token] = saving([](Call& call) {
    const std::string key = call.args.get_text("key");
    const std::string value = call.args.get_text("value");
    if (value == "get") return Reply::ok(options().get(OptionFamily::kLocal, "", key));
    if (value == "clear") {
      // A store that cannot write says so: the card must not vanish while the token stays.
      if (auto cleared = options().set(OptionFamily::kLocal, "", key, ""); !cleared) {
        return Reply::ok(std::move(cleared).error());
      }
      return Reply::ok(std::string());
    }
    return Reply::ok("unknown action " + value);
  });

  h[Fn::main_has_file_clipboard] = [](Call&) { return Reply::ok(false); };
  h[Fn::main_has_hwcodec] = [](Call&) { return Reply::ok(false); };
  h[Fn::main_has_vram] = [](Call&) { return Reply::ok(false); };
  h[Fn::main_check_hwcodec] = [](Call&) { return Reply::ok(); };
  h[Fn::main_supported_hwdecodings] = [](Call&) { return Reply::ok(json{{"h264", false}, {"h265", false}}.dump()); };
  h[Fn::main_supported_privacy_mode_impls] = [](Call&) { return Reply::ok(json::array().dump()); };
  h[Fn::main_default_privacy_mode_impl] = [](Call&) { return Reply::ok(std::string()); };
  h[Fn::main_support_remove_wallpaper] = [](Call&) { return Reply::ok(false); };
  h[Fn::main_test_wallpaper] = [](Call&) { return cannot("remove the wallpaper"); };
  h[Fn::main_start_service] = [](Call&) { return cannot("start the root service"); };

  // The three privacy grants of another desktop system (screen recording, accessibility, input monitoring) stay
  // unprovided: the windows that ask treat the failure as "no change".
  // Installed: below a system prefix, or the app's bundle in the Applications folder (where tests install it).
  h[Fn::main_is_installed] = [](Call&) { return Reply::ok(running_installed() || app_installed(state().app_name)); };
  // The root service is installed when its daemon list is in the platform root's LaunchDaemons folder. The stand-in
  // installs none when asked (prompt): that needs the administrator's confirmation of another system.
  h[Fn::main_is_installed_daemon] = [](Call&) { return Reply::ok(daemon_installed(state().app_name)); };
  h[Fn::install_install_path] = [](Call&) { return Reply::ok(std::string("/opt/velmora")); };
  h[Fn::install_install_options] = [](Call&) { return Reply::ok(json::object().dump()); };
  h[Fn::install_install_me] = [](Call&) { return cannot("install the app"); };
  h[Fn::install_show_run_without_install] = [](Call&) { return Reply::ok(false); };
  h[Fn::install_run_without_install] = [](Call&) { return cannot("run the app without installing it"); };

  h[Fn::main_get_version] = [](Call&) { return Reply::ok(std::string(PARLANE_APP_VERSION)); };
  h[Fn::main_get_build_date] = [](Call&) { return Reply::ok(std::string(PARLANE_BUILD_DATE)); };
  h[Fn::main_get_license] = [](Call&) { return Reply::ok(std::string()); };
  // No update server is reached: no newer version is known, and the check ends without an address.
  h[Fn::main_get_new_version] = [](Call&) { return Reply::ok(std::string()); };
  h[Fn::main_get_software_update_url] = [](Call&) {
    post_global_event(state(), json{{"name", "check_software_update_finish"}}, "");
    return Reply::ok();
  };
}

}  // namespace velmora::platform::parlane
