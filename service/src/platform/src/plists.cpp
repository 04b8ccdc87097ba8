#include "service/platform/plists.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <utility>

#include "service/config/app_name.hpp"
#include "velmora/base/text_case.hpp"
#include "velmora/paths/platform_paths.hpp"
#include "velmora/base/utf8.hpp"
#include "velmora/log/log.hpp"

#ifndef VELMORA_BUNDLE_IDENTIFIER
#error "the build sets the bundle identifier"
#endif

namespace service::platform {

namespace {

constexpr std::string_view kLogTarget = "libparlane::platform::macos";

constexpr std::string_view kDaemonPlist = R"(<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
<plist version="1.0">
<dict>
  <key>Label</key>
  <string>com.quorvel.Parlane_service</string>
  <key>AssociatedBundleIdentifiers</key>
  <string>com.quorvel.parlane</string>
  <key>KeepAlive</key>
  <true/>
  <key>ThrottleInterval</key>
  <integer>1</integer>
  <key>ProgramArguments</key>
  <array>
    <string>/bin/sh</string>
    <string>-c</string>
    <string>/Applications/Parlane.app/Contents/MacOS/service</string>
  </array>
  <key>RunAtLoad</key>
  <true/>
  <key>WorkingDirectory</key>
  <string>/Applications/Parlane.app/Contents/MacOS/</string>
  <key>StandardErrorPath</key>
  <string>/var/log/parlane_service.err</string>
  <key>StandardOutPath</key>
  <string>/var/log/parlane_service.out</string>
</dict>
</plist>
)";

constexpr std::string_view kAgentPlist = R"(<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
<plist version="1.0">
<dict>
  <key>Label</key>
  <string>com.quorvel.Parlane_server</string>
  <key>AssociatedBundleIdentifiers</key>
  <string>com.quorvel.parlane</string>
  <key>LimitLoadToSessionType</key>
  <array>
    <string>LoginWindow</string>
    <string>Aqua</string>
  </array>
  <key>KeepAlive</key>
  <dict>
    <key>SuccessfulExit</key>
    <false/>
    <key>AfterInitialDemand</key>
    <false/>
  </dict>
  <key>ThrottleInterval</key>
  <integer>1</integer>
  <key>RunAtLoad</key>
  <true/>
  <key>ProgramArguments</key>
  <array>
    <string>/Applications/Parlane.app/Contents/MacOS/Parlane</string>
    <string>--server</string>
  </array>
  <key>WorkingDirectory</key>
  <string>/Applications/Parlane.app/Contents/MacOS/</string>
  <key>ProcessType</key>
  <string>Interactive</string>
</dict>
</plist>
)";

// The service never runs the scripts; they belong to the installer's table of texts.
constexpr std::string_view kInstallScript = "do shell script \"launchctl load -w /Library/LaunchDaemons/com.quorvel.Parlane_service.plist\" with administrator privileges\n";
constexpr std::string_view kUninstallScript = "do shell script \"launchctl unload -w /Library/LaunchDaemons/com.quorvel.Parlane_service.plist\" with administrator privileges\n";
constexpr std::string_view kUpdateScript = "do shell script \"launchctl kickstart -k system/com.quorvel.Parlane_service\" with administrator privileges\n";

constexpr std::array<std::pair<std::string_view, std::string_view>, 5> kResources = {{
    {"agent.plist", kAgentPlist},
    {"daemon.plist", kDaemonPlist},
    {"install.scpt", kInstallScript},
    {"uninstall.scpt", kUninstallScript},
    {"update.scpt", kUpdateScript},
}};

std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

std::string errno_text(int code) { return std::string(std::strerror(code)) + " (os error " + std::to_string(code) + ")"; }

velmora::Result<std::string, std::string> filled(std::string_view name, std::string_view app_name) {
  auto resource = embedded_resource(name);
  if (!resource) return velmora::err(std::string(name) + " not found in embedded resources");
  if (!velmora::is_valid_utf8(*resource)) return velmora::err("Failed to read " + std::string(name));
  return fill_plist_template(*resource, main_bundle_identifier(), app_name);
}

}  // namespace

std::optional<std::string_view> embedded_resource(std::string_view name) {
  const std::filesystem::path wanted(name);
  for (const auto& [entry, text] : kResources) {
    if (std::filesystem::path(entry) == wanted) return text;
  }
  return std::nullopt;
}

std::string fill_plist_template(std::string_view text, const std::optional<std::string>& bundle_identifier,
                                std::string_view app_name) {
  std::string out(text);
  if (bundle_identifier) out = replace_all(std::move(out), "com.quorvel.parlane", velmora::to_utf8_lossy(*bundle_identifier));
  out = replace_all(std::move(out), "parlane", velmora::ascii_lower(velmora::to_utf8_lossy(app_name)));
  return replace_all(std::move(out), "Parlane", app_name);
}

std::optional<std::string> main_bundle_identifier() {
  const std::string_view identifier = VELMORA_BUNDLE_IDENTIFIER;
  if (identifier.empty()) return std::nullopt;
  return std::string(identifier);
}

velmora::Result<void, std::string> write_file_atomically(const std::filesystem::path& destination,
                                                          std::string_view content) {
  std::filesystem::path temporary = destination;
  temporary += ".tmp." + std::to_string(::getpid());
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) {
    const int code = errno;
    // Whatever holds the name is a leftover of an earlier run with the same process id: it goes.
    ::unlink(temporary.c_str());
    return velmora::err(errno_text(code));
  }
  auto fail = [&](int code) -> velmora::Result<void, std::string> {
    ::close(fd);
    ::unlink(temporary.c_str());
    return velmora::err(errno_text(code));
  };
  int rc;
  do {
    rc = ::fchmod(fd, 0644);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return fail(errno);
  std::string_view rest = content;
  while (!rest.empty()) {
    const ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return fail(n < 0 ? errno : EIO);
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  // fsync stands in for the full-synchronisation control of the platform the lists are for.
  do {
    rc = ::fsync(fd);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return fail(errno);
  if (::rename(temporary.c_str(), destination.c_str()) != 0) return fail(errno);
  ::close(fd);
  return {};
}

std::filesystem::path daemon_plist_path(std::string_view app_name) {
  return velmora::paths::PlatformPaths::current()->library() / "LaunchDaemons" /
         ("com.quorvel." + std::string(app_name) + "_service.plist");
}

std::filesystem::path agent_plist_path(std::string_view app_name) {
  return velmora::paths::PlatformPaths::current()->library() / "LaunchAgents" /
         ("com.quorvel." + std::string(app_name) + "_server.plist");
}

velmora::Result<void, std::string> write_launchd_plists() {
  const std::string app_name = config::get_app_name();
  VELMORA_TRY(std::string daemon, filled("daemon.plist", app_name));
  VELMORA_TRY(std::string agent, filled("agent.plist", app_name));
  VELMORA_TRY_VOID(write_file_atomically(daemon_plist_path(app_name), daemon));
  VELMORA_TRY_VOID(write_file_atomically(agent_plist_path(app_name), agent));
  VELMORA_LOG_INFO(kLogTarget, "[write-plists] Wrote daemon and agent plists");
  return {};
}

}  // namespace service::platform
