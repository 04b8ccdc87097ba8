/*
 * Takes a downloaded disk image to a mounted installer app and cleans up the folders used on the
 * way. prepare_installer checks the image with codesign and spctl, attaches it read-only in a
 * directory beside the image, then checks the app inside; the first failed step decides the error.
 * remove_update_folder detaches and deletes one such folder, and remove_abandoned_update_folders
 * applies it to folders left behind before it deletes partial downloads.
 */
#include "velmora/host/updater/update_installer.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "velmora/host/app/property_list.hpp"
#include "velmora/host/platform/download_session.hpp"
#include "velmora/log/log.hpp"

namespace velmora::host {
namespace {

constexpr const char* kLogTarget = "velmora::host::updater";

std::string quoted(std::string_view text) { return "\"" + std::string(text) + "\""; }

Result<std::string, UpdateError> read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return err(UpdateError::system(path.string() + ": " + std::strerror(errno)));
  std::ostringstream out;
  out << in.rdbuf();
  if (in.bad()) return err(UpdateError::system(path.string() + ": read error"));
  return out.str();
}

}  // namespace

std::string image_requirement(std::string_view signing_team) {
  // The equal sign after -R tells codesign that the requirement text itself follows, not the name
  // of a file.
  return "-R=anchor apple generic and certificate leaf[subject.OU] = " + quoted(signing_team);
}

std::string app_requirement(std::string_view signing_team) {
  // Pins the bundle identifier too, so a different app signed by the same team does not pass.
  return "-R=anchor apple generic and identifier " + quoted("local.velmora.desktop") +
         " and certificate leaf[subject.OU] = " + quoted(signing_team);
}

Result<std::filesystem::path, UpdateError> prepare_installer(const std::filesystem::path& image,
                                                             const VelmoraUpdateRelease& release,
                                                             ToolRunner& tools, std::string_view signing_team) {
  // Both checks come before the attach, so an image that fails either one is not mounted.
  VELMORA_TRY_VOID(tools.run(kCodesignTool, {"--verify", "--strict", image_requirement(signing_team), image}));
  VELMORA_TRY_VOID(tools.run(kSpctlTool, {"--assess", "--type", "open", "--context", "context:primary-signature",
                                          image}));
  const std::filesystem::path mount_point = image.parent_path() / kMountPointName;
  // mkdir fails if the name exists, so the image is attached to a new directory. A second call for
  // the same folder stops here while the directory remains.
  if (::mkdir(mount_point.c_str(), 0700) != 0) {
    return err(UpdateError::system(mount_point.string() + ": " + std::strerror(errno)));
  }
  VELMORA_TRY_VOID(tools.run(kHdiutilTool, {"attach", "-readonly", "-nobrowse", "-noautoopen", "-mountpoint",
                                            mount_point, image}));
  const std::filesystem::path app = mount_point / kInstallerName;

  // Every check after the attach returns through this lambda, which gives failures one exit where
  // the image is detached.
  auto check_app = [&]() -> Result<void, UpdateError> {
    VELMORA_TRY_VOID(tools.run(kCodesignTool, {"--verify", "--deep", "--strict", app_requirement(signing_team), app}));
    VELMORA_TRY_VOID(tools.run(kSpctlTool, {"--assess", "--type", "execute", app}));
    VELMORA_TRY(const std::string info, read_file(app / "Contents" / "Info.plist"));
    auto plist = parse_property_list(info);
    if (!plist) return err(UpdateError::system("Info.plist: " + plist.error()));
    // Ties the app to the announced release: with build 42 announced, a correctly signed app is
    // still refused if its version is 41, missing or not a string.
    const PlistValue* version = plist->as_dict() == nullptr ? nullptr : plist->find("CFBundleVersion");
    const std::string* text = version == nullptr ? nullptr : version->as_string();
    // Texts are compared: "08" is not the build 8.
    if (text == nullptr || *text != std::to_string(release.build())) {
      return err(UpdateError::of(UpdateFailure::kInvalidDownload));
    }
    return {};
  };
  if (auto checked = check_app(); !checked) {
    // The result of the detach does not change the failure.
    (void)tools.run(kHdiutilTool, {"detach", mount_point});
    return err(std::move(checked).error());
  }
  // The image stays attached on success, and the returned path works only for as long as it does.
  return app;
}

std::filesystem::path updates_folder(const std::filesystem::path& caches) { return caches / kUpdatesFolder; }

void remove_update_folder(const std::filesystem::path& folder, ToolRunner& tools) {
  std::error_code error;
  const std::filesystem::path mount_point = folder / kMountPointName;
  // A non-empty mount point counts as still attached and must be detached before the tree is
  // deleted. is_empty gives false on an error, so a mount point that cannot be read gets a detach
  // attempt as well.
  if (std::filesystem::exists(std::filesystem::symlink_status(mount_point, error)) &&
      !std::filesystem::is_empty(mount_point, error)) {
    (void)tools.run(kHdiutilTool, {"detach", mount_point});
  }
  if (!remove_folder_tree(folder)) VELMORA_LOG_WARN(kLogTarget, "cannot remove the update folder {}", folder.string());
}

void remove_abandoned_update_folders(const std::filesystem::path& caches, ToolRunner& tools) {
  for (const std::filesystem::path& folder : abandoned_folders(updates_folder(caches))) {
    remove_update_folder(folder, tools);
  }
  // Bodies arrive in the updates folder itself; one that a killed run was receiving is held by no one now.
  for (const std::filesystem::path& file : abandoned_files(updates_folder(caches), kDownloadFilePrefix)) {
    std::error_code error;
    // A file that is already gone sets no error; a failed removal is logged and the loop goes on.
    std::filesystem::remove(file, error);
    if (error) VELMORA_LOG_WARN(kLogTarget, "cannot remove the left download {}", file.string());
  }
}

}  // namespace velmora::host
