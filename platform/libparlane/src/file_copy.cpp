/*
 * Copies one file or symbolic link from below one base folder to below another, and tells whether
 * such a path exists or two of them hold the same bytes. Paths are followed through open folder
 * descriptors: parent_folder walks the folders one at a time, and open_below refuses links and any
 * step out of its folder. copy_below writes to a partial name beside the target and renames it
 * into place as the last step. A file copy that stops early leaves the partial copy behind, and
 * the next call for the same target continues it.
 */
#include "file_copy.hpp"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string_view>
#include <vector>

namespace velmora::platform::parlane {

namespace {

namespace fs = std::filesystem;

// Owns one file descriptor and closes it once; -1 stands for none. Moving empties the source.
// Copying is deleted because two owners would close the same number twice, and by the second time
// it could belong to another open file.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = other.fd_;
      other.fd_ = -1;
    }
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }

 private:
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  int fd_;
};

std::string failure(const std::string& what, int error) { return what + ": " + std::strerror(error); }

// `relative` below the folder `dir`, no link followed and nothing above `dir` reached.
Fd open_below(int dir, const fs::path& relative, uint64_t flags, uint64_t mode = 0) {
  // All fields start at zero because openat2 refuses values it does not know, and also a mode
  // given without a flag that creates a file.
  open_how how{};
  how.flags = flags | O_CLOEXEC;
  how.mode = mode;
  // An absolute path or a ".." that leads out of `dir` fails, and so does a link in any component.
  // A link gives ELOOP, which parent_folder reports in words of its own.
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  const long fd = ::syscall(SYS_openat2, dir, relative.c_str(), &how, sizeof(how));
  return Fd(static_cast<int>(fd));
}

// O_PATH gives a handle that serves only as a starting point, so the folder needs no read
// permission. Links within `base` itself are followed; the strict rules begin below it.
Fd open_base(const fs::path& base) { return Fd(::open(base.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC)); }

// The folder that holds `relative` below `base`, made where missing.
velmora::Result<Fd, std::string> parent_folder(const fs::path& base, const fs::path& relative, bool make) {
  Fd dir = open_base(base);
  if (!dir) return velmora::err(failure("cannot open " + base.string(), errno));
  const fs::path parent = relative.parent_path();
  // For "a/b/c.txt" the steps are "a" and "b"; for "c.txt" there are none and the base folder
  // itself is returned.
  for (const fs::path& part : parent) {
    // EEXIST is no failure, as the folder may be there already. Whether the existing entry is a
    // real folder, and not a file or a link, is settled by the open that follows.
    if (make && ::mkdirat(dir.get(), part.c_str(), 0755) != 0 && errno != EEXIST) {
      return velmora::err(failure("cannot make the folder " + part.string(), errno));
    }
    Fd next = open_below(dir.get(), part, O_PATH | O_DIRECTORY);
    if (!next) {
      return velmora::err(errno == ELOOP ? "a link stands in the place of the folder " + part.string()
                                         : failure("cannot open the folder " + part.string(), errno));
    }
    dir = std::move(next);
  }
  return dir;
}

}  // namespace

// Names are limited to 255 bytes. The dot and the 13 characters of the suffix leave 241 for the
// name; a longer one is cut.
std::string partial_name(const std::string& name) {
  static constexpr std::size_t kNameMax = 255;
  static constexpr std::string_view kSuffix = ".velmora-part";
  std::string partial = "." + name + std::string(kSuffix);
  if (partial.size() <= kNameMax) return partial;
  // A long name keeps its start and gets a fixed digest of the whole (FNV-1a), so that the same target finds the
  // same partial copy again.
  uint64_t digest = 0xcbf29ce484222325ULL;
  for (unsigned char c : name) digest = (digest ^ c) * 0x100000001b3ULL;
  char hex[17];
  std::snprintf(hex, sizeof(hex), "%016llx", static_cast<unsigned long long>(digest));
  // Leaves 224 bytes of the name: 255 less the dot, the dash, 16 hex digits and the 13 of the
  // suffix. The cut name thus fills the limit exactly.
  const std::size_t kept = kNameMax - 1 - 1 - 16 - kSuffix.size();
  return "." + name.substr(0, kept) + "-" + hex + std::string(kSuffix);
}

// A link counts as existing even if its target is missing, since it is not followed. False also
// covers a folder on the way that cannot be opened.
bool exists_below(const fs::path& base, const fs::path& relative) {
  auto dir = parent_folder(base, relative, false);
  if (!dir) return false;
  struct stat info {};
  return ::fstatat(dir->get(), relative.filename().c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0;
}

// True only for two regular files with equal bytes. False can also mean that one could not be
// opened or read, or that a link stands in its path.
bool same_contents_below(const fs::path& a_base, const fs::path& a_relative, const fs::path& b_base,
                         const fs::path& b_relative) {
  Fd a_dir = open_base(a_base);
  Fd b_dir = open_base(b_base);
  if (!a_dir || !b_dir) return false;
  Fd a = open_below(a_dir.get(), a_relative, O_RDONLY);
  Fd b = open_below(b_dir.get(), b_relative, O_RDONLY);
  struct stat a_info {}, b_info {};
  if (!a || !b || ::fstat(a.get(), &a_info) != 0 || ::fstat(b.get(), &b_info) != 0) return false;
  if (!S_ISREG(a_info.st_mode) || !S_ISREG(b_info.st_mode) || a_info.st_size != b_info.st_size) return false;
  std::vector<char> x(1 << 16), y(1 << 16);
  for (;;) {
    const ssize_t n = ::read(a.get(), x.data(), x.size());
    if (n < 0) return false;
    if (n == 0) return true;
    ssize_t got = 0;
    // A read may return fewer bytes than asked for, so the second file is read until it has
    // supplied as many as the first; only then do the two buffers cover the same range.
    while (got < n) {
      const ssize_t m = ::read(b.get(), y.data() + got, static_cast<std::size_t>(n - got));
      if (m <= 0) return false;
      got += m;
    }
    if (std::memcmp(x.data(), y.data(), static_cast<std::size_t>(n)) != 0) return false;
  }
}

// Returns the bytes written by this call, not the size of the file: a copy continued at 600 of
// 1000 bytes returns 400, and a link returns 0. A negative `most` means no limit.
velmora::Result<int64_t, std::string> copy_below(const fs::path& source_base, const fs::path& source_relative,
                                                 const fs::path& target_base, const fs::path& target_relative,
                                                 int64_t most) {
  auto from_dir = parent_folder(source_base, source_relative, false);
  if (!from_dir) return velmora::err(from_dir.error());
  const std::string name = source_relative.filename().string();
  struct stat info {};
  if (::fstatat(from_dir->get(), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
    return velmora::err(failure("cannot read " + source_relative.string(), errno));
  }
  // Comes after the source was found, so that a missing source leaves no new folders at the
  // target.
  auto to_dir = parent_folder(target_base, target_relative, true);
  if (!to_dir) return velmora::err(to_dir.error());
  const std::string target_name = target_relative.filename().string();
  const std::string partial = partial_name(target_name);
  int64_t written = 0;
  if (S_ISLNK(info.st_mode)) {
    // A link goes over as the link it is, whatever it names.
    std::vector<char> text(static_cast<std::size_t>(info.st_size) + 1);
    const ssize_t n = ::readlinkat(from_dir->get(), name.c_str(), text.data(), text.size());
    // The buffer has one byte more than the length reported before. If that byte is filled as
    // well, the link has become longer and its text may be cut, so it is refused.
    if (n < 0 || static_cast<std::size_t>(n) >= text.size()) {
      return velmora::err(failure("cannot read the link " + source_relative.string(), errno));
    }
    text[static_cast<std::size_t>(n)] = '\0';
    ::unlinkat(to_dir->get(), partial.c_str(), 0);
    // symlinkat does not replace an existing name, which is why an old partial copy is removed
    // first.
    if (::symlinkat(text.data(), to_dir->get(), partial.c_str()) != 0) {
      return velmora::err(failure("cannot make the link " + target_relative.string(), errno));
    }
  } else if (S_ISREG(info.st_mode)) {
    Fd from = open_below(from_dir->get(), name, O_RDONLY);
    if (!from) return velmora::err(failure("cannot open " + source_relative.string(), errno));
    // Takes the size again from the opened file, since the entry may have changed after the first
    // look.
    if (::fstat(from.get(), &info) != 0) return velmora::err(failure("cannot read " + source_relative.string(), errno));
    // Opened without O_TRUNC, because the bytes already there are what an interrupted copy
    // continues from.
    Fd to(::openat(to_dir->get(), partial.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (!to) return velmora::err(failure("cannot write " + target_relative.string(), errno));
    struct stat held {};
    if (::fstat(to.get(), &held) != 0 || !S_ISREG(held.st_mode)) {
      return velmora::err("the partial copy of " + target_relative.string() + " is not a file");
    }
    // What an earlier, broken copy left is continued from its length, unless it is longer than the source.
    off_t at = held.st_size <= info.st_size ? held.st_size : 0;
    // Cut only what must go: on ext4 a truncated file is written back as it closes (the replace-by-truncate
    // heuristic), which held a fresh 1 GB copy up for about half its own time.
    if (held.st_size != at && ::ftruncate(to.get(), at) != 0) {
      return velmora::err(failure("cannot write " + target_relative.string(), errno));
    }
    off_t in = at;
    while (at < info.st_size) {
      // The partial copy stays when the limit is reached. With 1000 bytes and a limit of 400, two
      // calls end here after 400 bytes each, and the third writes the last 200 and finishes.
      if (most >= 0 && written >= most) return velmora::err(std::string(kCopyCutShort));
      std::size_t chunk = static_cast<std::size_t>(info.st_size - at);
      if (most >= 0) chunk = std::min(chunk, static_cast<std::size_t>(most - written));
      // The call advances `in` and `at` itself and may copy less than `chunk`, so the loop goes by
      // `at` alone.
      const ssize_t n = ::copy_file_range(from.get(), &in, to.get(), &at, chunk, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return velmora::err(failure("cannot copy " + source_relative.string(), errno));
      if (n == 0) break;  // the source became shorter meanwhile
      written += n;
    }
  } else {
    return velmora::err("not a file or a link: " + source_relative.string());
  }
  // Both names are in the same folder, so the rename replaces an existing target in one step.
  if (::renameat(to_dir->get(), partial.c_str(), to_dir->get(), target_name.c_str()) != 0) {
    return velmora::err(failure("cannot put " + target_relative.string() + " in place", errno));
  }
  return written;
}

}  // namespace velmora::platform::parlane
