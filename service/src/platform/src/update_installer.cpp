#include "service/platform/update_installer.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <thread>

#include "service/config/app_name.hpp"
#include "service/platform/update_script.hpp"
#include "service/tools/tools.hpp"
#include "service/updater/session_users.hpp"
#include "velmora/base/trim.hpp"
#include "velmora/base/utf8.hpp"
#include "velmora/log/log.hpp"
#include "velmora/paths/platform_paths.hpp"
#include "velmora/process/tool_directory.hpp"

namespace service::platform {

namespace {

namespace fs = std::filesystem;
constexpr std::string_view kTarget = "service::platform";

fs::path platform(std::string_view absolute) { return velmora::paths::PlatformPaths::current()->resolve(absolute); }

std::string trimmed(const std::string& text) { return std::string(velmora::trim_ascii_whitespace(text)); }

// mktemp -d with a template under the platform's /tmp; the directory's path or an error.
velmora::Result<fs::path, std::string> make_temp_dir(std::string_view name_template, std::string_view empty_error) {
  const std::string pattern = (platform("/tmp") / name_template).string();
  auto made = tools::run_tool("/usr/bin/mktemp", {"-d", pattern});
  if (!made) return velmora::err(std::string("[root-update] mktemp could not be started"));
  if (!velmora::is_valid_utf8(made->out)) return velmora::err(std::string("[root-update] mktemp output error: invalid UTF-8"));
  const std::string dir = trimmed(made->out);
  if (made->status != 0 || dir.empty()) return velmora::err(std::string(empty_error));
  return fs::path(dir);
}

void remove_staging(const fs::path& dir, bool logged) {
  std::error_code ec;
  fs::remove_all(dir, ec);
  if (ec && logged) VELMORA_LOG_WARN(kTarget, "[root-update] Failed to remove temp dir {}: {}", dir.string(), ec.message());
}

bool below_or_equal(const fs::path& path, const fs::path& root) {
  auto p = path.begin();
  for (auto r = root.begin(); r != root.end(); ++r, ++p) {
    if (p == path.end() || *p != *r) return false;
  }
  return true;
}

}  // namespace

bool is_safe_app_name(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                    c == '.' || c == '_';
    if (!ok) return false;
  }
  return true;
}

velmora::Result<void, std::string> check_update_bundle(const fs::path& path,
                                                       const std::optional<fs::path>& framework_root) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return velmora::err(path.string() + ": " + std::strerror(errno));
  if (S_ISDIR(st.st_mode)) {
    std::error_code ec;
    fs::directory_iterator entries(path, ec);
    if (ec) return velmora::err(path.string() + ": " + ec.message());
    for (const auto& entry : entries) {
      const fs::path child = entry.path();
      const std::string name = child.filename().string();
      std::optional<fs::path> root = framework_root;
      if (velmora::is_valid_utf8(name) && name.size() >= 10 && name.ends_with(".framework")) root = child;
      VELMORA_TRY_VOID(check_update_bundle(child, root));
    }
    return {};
  }
  if (S_ISREG(st.st_mode)) return {};
  if (S_ISLNK(st.st_mode)) {
    if (!framework_root) return velmora::err("[root-update] symlink outside framework: " + path.string());
    std::error_code ec;
    fs::path target = fs::read_symlink(path, ec);
    if (ec) return velmora::err(path.string() + ": " + ec.message());
    if (target.is_relative()) target = path.parent_path() / target;
    const fs::path resolved = fs::canonical(target, ec);
    if (ec) return velmora::err(target.string() + ": " + ec.message());
    const fs::path resolved_root = fs::canonical(*framework_root, ec);
    if (ec) return velmora::err(framework_root->string() + ": " + ec.message());
    if (below_or_equal(resolved, resolved_root)) return {};
    return velmora::err("[root-update] symlink in update bundle: " + path.string());
  }
  return velmora::err("[root-update] unsupported file in update bundle: " + path.string());
}

velmora::Result<void, std::string> backup_installed_plist(const fs::path& installed, const fs::path& backup) {
  struct stat st {};
  if (::lstat(installed.c_str(), &st) != 0) {
    if (errno == ENOENT) return velmora::err("[root-update] required installed plist is missing: " + installed.string());
    return velmora::err(installed.string() + ": " + std::strerror(errno));
  }
  if (!S_ISREG(st.st_mode)) return velmora::err("[root-update] plist is not a regular file: " + installed.string());
  std::error_code ec;
  fs::copy_file(installed, backup, fs::copy_options::overwrite_existing, ec);
  if (ec) return velmora::err(backup.string() + ": " + ec.message());
  fs::permissions(backup, static_cast<fs::perms>(st.st_mode & 07777), ec);
  if (ec) return velmora::err(backup.string() + ": " + ec.message());
  return {};
}

velmora::Result<void, std::string> extract_app_from_dmg(const fs::path& image, const fs::path& destination) {
  auto mount = make_temp_dir(".parlanemount-XXXXXX", "Failed to create a private DMG mount directory");
  if (!mount) return velmora::err(std::move(mount).error());
  auto attached = tools::run_tool("/usr/bin/hdiutil", {"attach", "-nobrowse", "-mountpoint", mount->string(), image.string()});
  if (!attached) return velmora::err(std::string("hdiutil could not be started"));
  if (attached->status != 0) {
    std::error_code ignored;
    fs::remove(*mount, ignored);
    return velmora::err("Failed to attach DMG image at " + image.string() + ": " + std::to_string(attached->status));
  }
  const std::string bundle = config::get_app_name() + ".app";
  const fs::path source = *mount / bundle;
  const fs::path target = destination / bundle;
  velmora::Result<void, std::string> copied;
  auto ditto = tools::run_tool("/usr/bin/ditto", {source.string(), target.string()});
  if (!ditto) {
    copied = velmora::err(std::string("ditto could not be started"));
  } else if (ditto->status != 0) {
    copied = velmora::err("Failed to copy application from " + source.string() + " to " + target.string() + ": " +
                          std::to_string(ditto->status));
  } else if (struct stat st {}; ::lstat(target.c_str(), &st) != 0) {
    copied = velmora::err("Copy operation failed - destination not found at " + target.string());
  }
  (void)tools::run_tool("/usr/bin/hdiutil", {"detach", mount->string(), "-force"});
  ::rmdir(mount->c_str());
  return copied;
}

InstallerHooks production_installer_hooks() {
  InstallerHooks hooks;
  hooks.no_active_sessions = [] { return updater::no_active_sessions(); };
  hooks.session_users = [] { return updater::list_gui_session_users(); };
  hooks.sleep = [](std::chrono::seconds s) { std::this_thread::sleep_for(s); };
  return hooks;
}

velmora::Result<void, std::string> install_root_update(const fs::path& image, const std::string& expected_version,
                                                       const InstallerHooks& hooks) {
  const std::string app = config::get_app_name();
  if (!is_safe_app_name(app)) return velmora::err(std::string("[root-update] unsafe application name"));
  VELMORA_TRY(fs::path staging, make_temp_dir(".parlaneupdate-root-XXXXXX", "[root-update] Failed to create temp directory"));
  ::chmod(staging.c_str(), 0700);
  VELMORA_LOG_INFO(kTarget, "[root-update] Starting silent root update from {}", image.string());
  if (!hooks.no_active_sessions()) return velmora::err(std::string("[root-update] Active session detected, deferring update."));
  struct stat st {};
  if (::stat(staging.c_str(), &st) != 0) return velmora::err("[root-update] Temp directory does not exist: " + staging.string());
  const fs::path extracted = staging / (app + ".app");
  if (auto done = extract_app_from_dmg(image, staging); !done) {
    remove_staging(staging, true);
    return velmora::err(std::move(done).error());
  }
  VELMORA_LOG_INFO(kTarget, "[root-update] DMG extracted to {}", extracted.string());
  if (auto checked = check_update_bundle(extracted, std::nullopt); !checked) {
    remove_staging(staging, true);
    return velmora::err(std::move(checked).error());
  }
  const fs::path info = extracted / "Contents/Info.plist";
  auto version = tools::run_tool("/usr/libexec/PlistBuddy", {"-c", "Print :CFBundleShortVersionString", info.string()});
  const auto fail_removing = [&](std::string error) {
    remove_staging(staging, true);
    return velmora::err(std::move(error));
  };
  if (!version) return fail_removing("PlistBuddy could not be started");
  if (version->status != 0) return fail_removing("[root-update] failed to read staged bundle version: " + std::to_string(version->status));
  if (!velmora::is_valid_utf8(version->out)) return fail_removing("[root-update] staged bundle version is not UTF-8: invalid UTF-8");
  const std::string found = trimmed(version->out);
  if (found.empty()) return fail_removing("[root-update] staged bundle version is empty");
  if (found != expected_version) {
    return fail_removing("[root-update] staged bundle version mismatch: expected " + expected_version + ", found " + found);
  }
  const fs::path installed = platform("/Applications") / (app + ".app");
  for (const std::string suffix : {".bak", ".failed-update"}) {
    const fs::path recovery = installed.string() + suffix;
    struct stat rs {};
    if (::lstat(recovery.c_str(), &rs) == 0) {
      remove_staging(staging, false);
      return velmora::err("[root-update] stale application recovery path requires inspection: " + recovery.string());
    }
    if (errno != ENOENT) {
      const std::string error = recovery.string() + ": " + std::strerror(errno);
      remove_staging(staging, false);
      return velmora::err(error);
    }
  }
  const fs::path daemon_plist = platform("/Library/LaunchDaemons") / ("com.quorvel." + app + "_service.plist");
  const fs::path agent_plist = platform("/Library/LaunchAgents") / ("com.quorvel." + app + "_server.plist");
  VELMORA_TRY_VOID(backup_installed_plist(daemon_plist, staging / "daemon_plist.bak"));
  VELMORA_TRY_VOID(backup_installed_plist(agent_plist, staging / "agent_plist.bak"));
  const fs::path service = extracted / "Contents/MacOS/service";
  if (::stat(service.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    return velmora::err("[root-update] staged service binary is missing: " + service.string());
  }
  if (!hooks.no_active_sessions()) {
    remove_staging(staging, false);
    return velmora::err(std::string("[root-update] Active session detected after extraction, deferring update."));
  }
  hooks.sleep(std::chrono::seconds(3));
  if (!hooks.no_active_sessions()) return velmora::err(std::string("[root-update] active session started before update launch"));
  const auto users = hooks.session_users();
  std::string uid_text;
  for (auto uid : users) uid_text += (uid_text.empty() ? "" : " ") + std::to_string(uid);

  UpdateScriptValues values;
  values.agent_plist = agent_plist.string();
  values.session_uids = uid_text;
  values.agent_label = "com.quorvel." + app + "_server";
  values.app_name = app;
  values.daemon_label = "com.quorvel." + app + "_service";
  values.daemon_plist = daemon_plist.string();
  values.staging_dir = staging.string();
  values.installed_bundle = installed.string();
  values.daemon_plist_backup = (staging / "daemon_plist.bak").string();
  values.agent_plist_backup = (staging / "agent_plist.bak").string();
  values.extracted_bundle = extracted.string();
  values.tool_dir = velmora::process::tool_directory().value_or("/usr/bin").string();
  VELMORA_TRY(std::string script, fill_update_script(values));
  const fs::path script_path = staging / "parlane_update.sh";
  const int fd = ::open(script_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) return velmora::err(script_path.string() + ": " + std::strerror(errno));
  const bool written = ::write(fd, script.data(), script.size()) == static_cast<ssize_t>(script.size());
  if (::close(fd) != 0 || !written) return velmora::err(script_path.string() + ": write failed");
  auto chmod = tools::run_tool("/bin/chmod", {"+x", script_path.string()});
  if (!chmod) return velmora::err(std::string("chmod could not be started"));
  if (chmod->status != 0) return velmora::err("[root-update] failed to make update script executable: " + std::to_string(chmod->status));
  if (hooks.session_users() != users) return velmora::err(std::string("[root-update] GUI session set changed before update launch"));
  if (!hooks.no_active_sessions()) return velmora::err(std::string("[root-update] active session started before update launch"));
  if (!tools::start_tool("/bin/bash", {script_path.string()})) return velmora::err(std::string("bash could not be started"));
  VELMORA_LOG_INFO(kTarget, "[root-update] Update script launched.");
  return {};
}

}  // namespace service::platform
