/*
 * Marks folders as in use by an flock on a file inside them. HeldFolder::create() makes a freshly
 * named folder and takes its lock, which lasts as long as the object keeps the descriptor open;
 * the kernel drops it when the process ends, even by a crash. abandoned_folders() and
 * abandoned_files() probe such locks to list what nobody holds, and remove_folder_tree() deletes a
 * folder with its contents. own_private_folder() creates or checks a folder that must belong to
 * the current user.
 */
#include "velmora/host/app/held_folder.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>

#include "velmora/base/text_case.hpp"
#include "velmora/base/uuid.hpp"

namespace velmora::host {

Result<HeldFolder, std::string> HeldFolder::create(const std::filesystem::path& parent) {
  const std::string uuid = velmora::ascii_upper(velmora::uuid_text(velmora::random_uuid_v4()));
  const std::filesystem::path path = parent / uuid;
  std::error_code error;
  std::filesystem::create_directories(parent, error);
  // Named by the folder that could not be made, whichever step above it failed.
  if (error) return err(path.string() + ": " + error.message());
  // A plain mkdir fails when the name exists, so success means the folder is new and has had its
  // private mode from the start.
  if (::mkdir(path.c_str(), 0700) != 0) return err(path.string() + ": " + std::strerror(errno));
  const std::filesystem::path lock = path / kLockName;
  // O_CLOEXEC keeps a program started by this process from inheriting the descriptor, which would
  // keep the lock held after this process has ended.
  const int fd = ::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return err(lock.string() + ": " + std::strerror(errno));
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    // close() may overwrite errno, so the reason is kept before it.
    const int saved = errno;
    ::close(fd);
    return err(lock.string() + ": " + std::strerror(saved));
  }
  return HeldFolder(path, fd);
}

HeldFolder::HeldFolder(HeldFolder&& other) noexcept : path_(std::move(other.path_)), lock_fd_(other.lock_fd_) {
  // The lock goes with the open descriptor. With -1 left here, the destructor of the moved-from
  // object does not close it and so release the new owner's lock.
  other.lock_fd_ = -1;
}

HeldFolder& HeldFolder::operator=(HeldFolder&& other) noexcept {
  if (this != &other) {
    // Gives up the lock on the folder held until now; that folder stays on disk and can then be
    // listed as abandoned.
    if (lock_fd_ >= 0) ::close(lock_fd_);
    path_ = std::move(other.path_);
    lock_fd_ = other.lock_fd_;
    other.lock_fd_ = -1;
  }
  return *this;
}

// Only the lock is released here; deleting the folder is a separate step.
HeldFolder::~HeldFolder() {
  if (lock_fd_ >= 0) ::close(lock_fd_);
}

std::filesystem::path promise_folder_parent(const std::filesystem::path& temporary, unsigned uid) {
  return temporary / ("Velmora-FilePromises-" + std::to_string(uid));
}

// A folder that already exists is accepted, but has to pass the same checks as a new one. The
// checks and the mode change go through the descriptor, not the path, so they all concern one
// folder. A mode such as 0755 has bits in 077 and is cut to 0700; a foreign owner is refused
// instead.
Result<void, std::string> own_private_folder(const std::filesystem::path& folder) {
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return err(folder.string() + ": " + std::strerror(errno));
  // Opened without following a link, so that the checks below are about this very folder.
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    const int saved = errno;
    return err(folder.string() + ": " + (saved == ELOOP || saved == ENOTDIR ? std::string("not a folder of its own")
                                                                           : std::string(std::strerror(saved))));
  }
  struct stat info {};
  std::optional<std::string> refusal;
  if (::fstat(fd, &info) != 0) {
    refusal = std::strerror(errno);
  } else if (info.st_uid != ::geteuid()) {
    refusal = "owned by another user (uid " + std::to_string(info.st_uid) + ")";
  } else if ((info.st_mode & 077) != 0 && ::fchmod(fd, 0700) != 0) {
    refusal = std::strerror(errno);
  }
  ::close(fd);
  // Reported only after the descriptor is closed, so each outcome of the checks shares that one
  // close.
  if (refusal) return err(folder.string() + ": " + *refusal);
  return {};
}

namespace {

// Whether some open description (of any process, this one included) holds an flock on the file at `path`.
bool held(const std::filesystem::path& path) {
  // A path that cannot be opened counts as not held. The probe takes the lock itself for a moment
  // when it is free, and closing the descriptor gives it back.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return false;
  const bool locked = ::flock(fd, LOCK_EX | LOCK_NB) != 0;
  ::close(fd);
  return locked;
}

}  // namespace

std::vector<std::filesystem::path> abandoned_folders(const std::filesystem::path& parent) {
  std::vector<std::filesystem::path> found;
  std::error_code error;
  for (auto it = std::filesystem::directory_iterator(parent, error);
       !error && it != std::filesystem::directory_iterator(); it.increment(error)) {
    std::error_code kind_error;
    // is_directory() follows links, so links are sorted out first.
    if (it->is_symlink(kind_error) || !it->is_directory(kind_error)) continue;
    // A lock of another open description fails while anyone (this process included) holds it.
    if (held(it->path() / HeldFolder::kLockName)) continue;
    found.push_back(it->path());
  }
  return found;
}

// Here the lock is looked for on each file itself, not on a lock file beside it. A parent that
// cannot be read gives an empty list.
std::vector<std::filesystem::path> abandoned_files(const std::filesystem::path& parent, std::string_view prefix) {
  std::vector<std::filesystem::path> found;
  std::error_code error;
  for (auto it = std::filesystem::directory_iterator(parent, error);
       !error && it != std::filesystem::directory_iterator(); it.increment(error)) {
    std::error_code kind_error;
    if (it->is_symlink(kind_error) || !it->is_regular_file(kind_error)) continue;
    if (!it->path().filename().string().starts_with(prefix) || held(it->path())) continue;
    found.push_back(it->path());
  }
  return found;
}

bool remove_folder_tree(const std::filesystem::path& folder) {
  std::error_code error;
  if (!std::filesystem::exists(std::filesystem::symlink_status(folder, error))) return true;
  // The owner may write again everywhere below (a detached image leaves read-only copies behind).
  std::filesystem::permissions(folder, std::filesystem::perms::owner_all, std::filesystem::perm_options::add, error);
  // The iterator enters a folder only on the next increment, so each folder has its owner rights
  // back before it is read.
  for (auto it = std::filesystem::recursive_directory_iterator(folder, error);
       !error && it != std::filesystem::recursive_directory_iterator(); it.increment(error)) {
    std::error_code entry_error;
    // permissions() follows links and would change the target, which may lie outside this tree.
    if (it->is_symlink(entry_error)) continue;
    std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all, std::filesystem::perm_options::add,
                                 entry_error);
  }
  // Failures while widening permissions do not decide the result; only the removal does.
  error.clear();
  std::filesystem::remove_all(folder, error);
  return !error;
}

}  // namespace velmora::host
