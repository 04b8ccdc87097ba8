#pragma once
// Folders a process owns below a parent that several processes share (the update images, the promised files of
// drops): each is named by a fresh UUID and held, through an flock on a lock file inside it, for as long as its
// owner lives, so that the clean-up of another process passes it by and removes only what a process that ended
// left behind.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "velmora/base/result.hpp"

namespace velmora::host {

class HeldFolder {
 public:
  static constexpr const char* kLockName = ".in-use";

  // Creates `parent`/<UUID>/ (and the folders above it) and holds it; the folder itself is private to this user
  // (mode 0700), whatever the umask, since what arrives in it (a dragged mail attachment, an update image) is
  // nobody else's to read.
  static Result<HeldFolder, std::string> create(const std::filesystem::path& parent);
  HeldFolder(HeldFolder&& other) noexcept;
  HeldFolder& operator=(HeldFolder&& other) noexcept;
  HeldFolder(const HeldFolder&) = delete;
  HeldFolder& operator=(const HeldFolder&) = delete;
  // Lets the folder go without removing it.
  ~HeldFolder();

  const std::filesystem::path& path() const { return path_; }

 private:
  HeldFolder(std::filesystem::path path, int lock_fd) : path_(std::move(path)), lock_fd_(lock_fd) {}
  std::filesystem::path path_;
  int lock_fd_ = -1;
};

// Makes sure `folder` is a folder of this user that nobody else may enter: made with mode 0700 when missing, made
// private when it is ours with wider rights, refused when it is a link, not a folder, or another user's. A shared
// parent in the temporary folder, which every local user may write, must pass this before anything is put into it
// or cleaned out of it: another user's folder there (or a link planted in its place) would let that user read or
// swap what arrives, and have the clean-up remove folders elsewhere.
Result<void, std::string> own_private_folder(const std::filesystem::path& folder);

// The parent of a user's promised-files folders in the temporary folder: one per user ("Velmora-FilePromises-"
// and the uid), so that one user's folder there never stands in another user's way.
std::filesystem::path promise_folder_parent(const std::filesystem::path& temporary, unsigned uid);

// The folders directly below `parent` that no process holds.
std::vector<std::filesystem::path> abandoned_folders(const std::filesystem::path& parent);

// The regular files directly below `parent` whose names begin with `prefix` and that no process holds (an
// flock on the file itself), such as the part of a download whose process was killed.
std::vector<std::filesystem::path> abandoned_files(const std::filesystem::path& parent, std::string_view prefix);

// Removes `folder` with everything in it, read-only parts included; false when something stayed.
bool remove_folder_tree(const std::filesystem::path& folder);

}  // namespace velmora::host
