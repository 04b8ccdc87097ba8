// hdiutil: the stand-in of the system's disk-image tool for the two verbs the updater uses:
//   hdiutil attach [-readonly] -nobrowse -noautoopen -mountpoint MOUNTPOINT IMAGE
//   hdiutil detach MOUNTPOINT [-force]
// An image here is a tar archive (with the signature block at its end, which attach leaves alone). Attaching
// extracts it into the empty mount point and makes everything there read-only, with or without -readonly: a
// compressed image can only be attached read-only, and that is what a release image is; detaching empties the mount point
// again (the folder itself stays). Attachments are recorded in a JSON state file in the folder that
// VELMORA_STATE_DIR names (else a private folder of the user's below the temporary folder), locked with flock,
// so that only what was attached can be detached. Exit 0 on success, 1 on failure, 2 for a usage error.

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "velmora/platform/signing/code_signature.hpp"
#include "velmora/base/mapped_file.hpp"
#include "velmora/platform/signing/tar_archive.hpp"

namespace fs = std::filesystem;

namespace {

constexpr const char* kStateVariable = "VELMORA_STATE_DIR";

int fail(const std::string& message) {
  std::fprintf(stderr, "hdiutil: %s\n", message.c_str());
  return 1;
}

int usage() {
  std::fprintf(stderr,
               "usage: hdiutil attach [-readonly] -nobrowse -noautoopen -mountpoint path image\n"
               "       hdiutil detach path [-force]\n");
  return 2;
}

// The folder VELMORA_STATE_DIR names, made when it is missing; else this user's folder below the temporary folder.
// Every user may write the temporary folder, so a folder of that name that another user made first, a link, or one
// that others may write is refused: its files could be links to this user's files, or held locked for ever.
velmora::Result<fs::path, std::string> state_folder() {
  if (const char* named = std::getenv(kStateVariable); named != nullptr && *named != '\0') {
    std::error_code error;
    fs::create_directories(named, error);
    if (error) return velmora::err(std::string(named) + ": " + error.message());
    return fs::path(named);
  }
  std::error_code error;
  const fs::path folder = fs::temp_directory_path(error) / ("velmora-tool-state-" + std::to_string(::getuid()));
  if (error) return velmora::err("no temporary folder: " + error.message());
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
    return velmora::err(folder.string() + ": " + std::strerror(errno));
  }
  struct stat info {};
  if (::lstat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != ::getuid() ||
      (info.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
    return velmora::err(folder.string() + ": not a private folder of this user");
  }
  return folder;
}

// The attachments, held under an exclusive lock for as long as the object lives.
class AttachmentState {
 public:
  static velmora::Result<AttachmentState, std::string> open() {
    auto folder = state_folder();
    if (!folder) return velmora::err(folder.error());
    const fs::path path = *folder / "hdiutil.json";
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0 || ::flock(fd, LOCK_EX) != 0) return velmora::err(path.string() + ": cannot lock the state");
    AttachmentState state(fd, path);
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    const nlohmann::json json = nlohmann::json::parse(text.str(), nullptr, false);
    if (json.is_object() && json.contains("attached") && json["attached"].is_array()) {
      for (const auto& entry : json["attached"]) {
        if (entry.is_object() && entry.contains("mountpoint") && entry["mountpoint"].is_string()) {
          state.mount_points_.push_back(entry["mountpoint"].get<std::string>());
        }
      }
    }
    return state;
  }
  AttachmentState(AttachmentState&& other) noexcept
      : fd_(other.fd_), path_(std::move(other.path_)), mount_points_(std::move(other.mount_points_)) {
    other.fd_ = -1;
  }
  ~AttachmentState() {
    if (fd_ >= 0) ::close(fd_);
  }

  bool attached(const std::string& mount_point) const {
    for (const std::string& m : mount_points_) {
      if (m == mount_point) return true;
    }
    return false;
  }
  void add(const std::string& mount_point) { mount_points_.push_back(mount_point); }
  void remove(const std::string& mount_point) { std::erase(mount_points_, mount_point); }

  bool save() const {
    nlohmann::json json = {{"attached", nlohmann::json::array()}};
    for (const std::string& m : mount_points_) json["attached"].push_back({{"mountpoint", m}});
    const fs::path temporary = path_.string() + ".new";
    {
      std::ofstream out(temporary);
      out << json.dump(2) << "\n";
      if (!out) return false;
    }
    std::error_code error;
    fs::rename(temporary, path_, error);
    return !error;
  }

 private:
  AttachmentState(int fd, fs::path path) : fd_(fd), path_(std::move(path)) {}
  int fd_;
  fs::path path_;
  std::vector<std::string> mount_points_;
};

void set_writable(const fs::path& folder, bool writable) {
  std::error_code error;
  const auto change = writable ? fs::perm_options::add : fs::perm_options::remove;
  const auto bits = writable ? fs::perms::owner_write : (fs::perms::owner_write | fs::perms::group_write |
                                                         fs::perms::others_write);
  std::vector<fs::path> folders;
  for (auto it = fs::recursive_directory_iterator(folder, error); !error && it != fs::recursive_directory_iterator();
       it.increment(error)) {
    if (it->is_symlink(error)) continue;
    if (it->is_directory(error)) {
      folders.push_back(it->path());
    } else {
      fs::permissions(it->path(), bits, change, error);
    }
    error.clear();
  }
  // Folders last when closing them (their entries must still be changeable), first when opening them.
  if (!writable) {
    for (auto it = folders.rbegin(); it != folders.rend(); ++it) fs::permissions(*it, bits, change, error);
  }
}

void empty_folder(const fs::path& folder) {
  std::error_code error;
  // Open the folders again before their entries can go.
  for (auto it = fs::recursive_directory_iterator(folder, error); !error && it != fs::recursive_directory_iterator();
       it.increment(error)) {
    if (!it->is_symlink(error) && it->is_directory(error)) {
      fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, error);
    }
    error.clear();
  }
  for (const auto& entry : fs::directory_iterator(folder, error)) fs::remove_all(entry.path(), error);
}

int attach(const std::vector<std::string>& arguments) {
  std::string mount_point;
  std::string image;
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    const std::string& argument = arguments[i];
    if (argument == "-readonly" || argument == "-nobrowse" || argument == "-noautoopen" || argument == "-quiet") {
    } else if (argument == "-mountpoint" && i + 1 < arguments.size()) {
      mount_point = arguments[++i];
    } else if (!argument.empty() && argument[0] != '-' && image.empty()) {
      image = argument;
    } else {
      return usage();
    }
  }
  // Only attachments at a given mount point are offered.
  if (mount_point.empty() || image.empty()) return usage();
  std::error_code error;
  const fs::path target = fs::absolute(mount_point, error);
  if (!fs::is_directory(fs::symlink_status(target, error)) || !fs::is_empty(target, error)) {
    return fail("attach failed - the mount point is not an empty folder");
  }
  auto state = AttachmentState::open();
  if (!state) return fail(state.error());
  auto mapped = velmora::MappedFile::open(image);
  if (!mapped) return fail("attach failed - " + mapped.error());
  auto entries = velmora::platform::signing::read_tar(velmora::platform::signing::image_content(mapped->text()));
  if (!entries) return fail("attach failed - image not recognized: " + entries.error());
  if (auto extracted = velmora::platform::signing::extract_tar(*entries, target); !extracted) {
    empty_folder(target);
    return fail("attach failed - " + extracted.error());
  }
  set_writable(target, false);
  state->add(target.string());
  if (!state->save()) {
    empty_folder(target);
    return fail("attach failed - cannot record the attachment");
  }
  std::printf("/dev/velmora-image\t\t%s\n", target.c_str());
  return 0;
}

int detach(const std::vector<std::string>& arguments) {
  std::string mount_point;
  for (const std::string& argument : arguments) {
    if (argument == "-force" || argument == "-quiet") continue;
    if (!argument.empty() && argument[0] != '-' && mount_point.empty()) {
      mount_point = argument;
    } else {
      return usage();
    }
  }
  if (mount_point.empty()) return usage();
  std::error_code error;
  const fs::path target = fs::absolute(mount_point, error);
  auto state = AttachmentState::open();
  if (!state) return fail(state.error());
  if (!state->attached(target.string())) return fail("detach failed - No such file or directory");
  empty_folder(target);
  state->remove(target.string());
  if (!state->save()) return fail("detach failed - cannot record the detachment");
  std::printf("\"%s\" ejected.\n", target.c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return usage();
  const std::string verb = argv[1];
  const std::vector<std::string> arguments(argv + 2, argv + argc);
  if (verb == "attach") return attach(arguments);
  if (verb == "detach") return detach(arguments);
  return usage();
}
