/*
 * Settles on one UUID for the machine and stores it so that later starts find the same one. An
 * explicit option comes first, then the stored id; only without both is a candidate taken from a
 * legacy file, the platform's id or a random value. The candidate is written under a file lock
 * after a second look at the state file, so that processes starting together agree on one id. The
 * text is moved into place by a rename, so a reader does not meet a half-written file.
 */
#include "tarnwick/common/machine_id.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>


#include <thread>
#include <system_error>

#include "tarnwick/common/secret_digest.hpp"
#include "velmora/base/read_whole.hpp"
#include "velmora/base/trim.hpp"
#include "velmora/base/utf8.hpp"
#include "velmora/log/log.hpp"

namespace tarnwick::common {

namespace {

constexpr const char* kTarget = "tarnwick::common::machine_id";

// Carries an error code as the source beneath a context text.
struct IoError {
  std::error_code code;
  std::string message() const { return code.message(); }
};

struct TextError {
  std::string text;
  std::string message() const { return text; }
};

// Call this before anything else that may change errno.
std::error_code errno_code() { return {errno, std::generic_category()}; }

// The whole file, or none when it does not exist.
velmora::Result<std::optional<std::string>, std::error_code> read_whole(const std::filesystem::path& path) {
  auto text = velmora::read_whole_file(path);
  if (!text) {
    // Only a missing file counts as absent. Other failures, such as a denied permission, stay
    // errors, so that an id that exists but cannot be read is not replaced by a new one.
    if (text.error() == ENOENT) return std::optional<std::string>();
    return velmora::err(std::error_code(text.error(), std::generic_category()));
  }
  return std::optional<std::string>(std::move(*text));
}

// Owns the descriptor and gives up the lock on every way out of the scope. Copying is ruled out
// because two owners would close the same descriptor twice.
class LockFile {
 public:
  explicit LockFile(int fd) : fd_(fd) {}
  ~LockFile() {
    if (fd_ >= 0) {
      ::flock(fd_, LOCK_UN);
      ::close(fd_);
    }
  }
  LockFile(const LockFile&) = delete;
  LockFile& operator=(const LockFile&) = delete;

 private:
  int fd_;
};

velmora::Result<void, Error> ensure_parent(const std::filesystem::path& path) {
  const std::filesystem::path parent = path.parent_path();
  // A bare file name such as "machine_id" has no parent part and is refused.
  if (parent.empty()) {
    return velmora::err(Error::from_text("machine id state file " + path.string() + " has no parent directory"));
  }
  std::error_code ec;
  std::filesystem::create_directories(parent, ec);
  if (ec) {
    return velmora::err(
        Error::wrap_formatted(IoError{ec}, "failed to create machine id state directory " + parent.string()));
  }
  return {};
}

// A temporary file that failed is of no use to anyone: a node restarted again and again on a full disk would
// otherwise leave one more empty file behind at every start, until the file system runs out of inodes too.
void discard(int fd, const std::filesystem::path& temporary) {
  ::close(fd);
  ::unlink(temporary.c_str());
}

velmora::Result<void, Error> write_state_file(const std::filesystem::path& path, const Uuid& candidate) {
  VELMORA_TRY_VOID(ensure_parent(path));
  // The temporary file sits in the target's own directory because rename works only within one
  // file system. The process id and a random UUID keep names apart, and O_EXCL refuses a file that
  // already exists.
  const std::filesystem::path temporary =
      path.parent_path() / (".machine_id.tmp-" + std::to_string(::getpid()) + "-" + to_string(Uuid::new_v4()));
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) return velmora::err(Error::wrap_formatted(IoError{errno_code()}, "failed to create " + temporary.string()));
  const std::string text = to_string(candidate);
  std::string_view rest = text;
  // One write may take only part of the text, so the loop carries on with the remainder; an
  // interrupted call is simply repeated.
  while (!rest.empty()) {
    const ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      // The code is saved first, since the close and unlink in discard may overwrite errno.
      const std::error_code code = errno_code();
      discard(fd, temporary);
      return velmora::err(Error::wrap_formatted(IoError{code}, "failed to write " + temporary.string()));
    }
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  // The content is flushed before the rename. Otherwise a crash could leave the final name
  // pointing to a file whose data never reached the disk.
  while (::fsync(fd) != 0) {
    if (errno == EINTR) continue;
    const std::error_code code = errno_code();
    discard(fd, temporary);
    return velmora::err(Error::wrap_formatted(IoError{code}, "failed to flush " + temporary.string()));
  }
  ::close(fd);
  if (::rename(temporary.c_str(), path.c_str()) != 0) {
    const std::error_code code = errno_code();
    ::unlink(temporary.c_str());
    return velmora::err(
        Error::wrap_formatted(IoError{code}, "failed to move machine id state file into place at " + path.string()));
  }
  return {};
}

}  // namespace

// Has three outcomes: none for a missing file, the id, or an error for a file that is unreadable
// or malformed. Damaged content is deliberately not treated as missing, as that would lead to it
// being overwritten.
velmora::Result<std::optional<Uuid>, Error> read_machine_id_state(const std::filesystem::path& path) {
  auto text = read_whole(path);
  if (!text) return velmora::err(Error::wrap_formatted(IoError{text.error()}, "failed to read " + path.string()));
  if (!*text) return std::optional<Uuid>();
  if (!velmora::is_valid_utf8(**text)) {
    return velmora::err(Error::wrap_formatted(TextError{"stream did not contain valid UTF-8"},
                                              "failed to read " + path.string()));
  }
  // Trimming accepts a file that ends in a newline.
  auto id = Uuid::parse(velmora::trim_ascii_whitespace(**text));
  if (!id) {
    return velmora::err(Error::wrap_formatted(TextError{id.error().message()},
                                              "invalid machine id in state file " + path.string()));
  }
  return std::optional<Uuid>(*id);
}

velmora::Result<Uuid, Error> load_or_persist_machine_id(const std::filesystem::path& path, const Uuid& candidate,
                                                        MachineIdLockWait wait) {
  // The usual case, an id already stored, is answered without touching the lock.
  VELMORA_TRY(auto stored, read_machine_id_state(path));
  if (stored) return *stored;
  VELMORA_TRY_VOID(ensure_parent(path));

  std::filesystem::path lock_path = path;
  // "machine_id" gives "machine_id.lock". The lock needs a file of its own because the rename puts
  // a new file under the state path, and a lock on the old one would not hold back later arrivals.
  lock_path.replace_extension("lock");
  const auto deadline = std::chrono::steady_clock::now() + wait.limit;
  const int fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) {
    return velmora::err(Error::wrap_formatted(IoError{errno_code()}, "failed to open machine id lock " + lock_path.string()));
  }
  // The non-blocking form is polled so that the wait can time out. The attempt comes before the
  // deadline check, so a limit of zero still allows one try.
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    // Saved before close can change errno.
    const int code = errno;
    if (code == EINTR) continue;
    if (code != EWOULDBLOCK) {
      ::close(fd);
      return velmora::err(Error::from_text("failed to acquire machine id lock " + lock_path.string() + ": " +
                                           std::string(::strerrorname_np(code) ? ::strerrorname_np(code) : "E?") + ": " + std::strerror(code)));
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      ::close(fd);
      return velmora::err(Error::from_text("timed out waiting for machine id lock " + lock_path.string()));
    }
    // The wait can run past the limit by about one step.
    std::this_thread::sleep_for(wait.step);
  }
  // From here on each return releases the lock. The lock file itself stays on disk for the next
  // process.
  const LockFile held(fd);
  // Another process may have stored its id between the first read and the lock; that id then wins
  // over the candidate.
  VELMORA_TRY(auto meanwhile, read_machine_id_state(path));
  if (meanwhile) return *meanwhile;
  VELMORA_TRY_VOID(write_state_file(path, candidate));
  return candidate;
}

velmora::Result<std::filesystem::path, Error> machine_id_state_path(const char* home) {
  if (home == nullptr || *home == '\0') {
    return velmora::err(Error::from_static("HOME is not set, cannot resolve machine id state directory"));
  }
  return std::filesystem::path(home) / "Library" / "Application Support" / "com.tarnwick" / "machine_id";
}

// The same text gives the same id each time. The text is not trimmed here, so a trailing newline
// is part of what is digested.
Uuid machine_id_from_text(std::string_view text) {
  Uuid id;
  derive_secret_digest(std::string_view{}, text, id.bytes);
  return id;
}

std::optional<Uuid> machine_id_from_platform(const std::filesystem::path& root) {
  auto text = read_whole(root / "etc" / "machine-id");
  // Missing, unreadable and blank files all give none, so the caller moves on to its next source.
  // Trimming serves this test only; the full text goes into the digest.
  if (!text || !*text || velmora::trim_ascii_whitespace(**text).empty()) return std::nullopt;
  return machine_id_from_text(**text);
}

velmora::Result<Uuid, Error> resolve_machine_id(const MachineIdSources& sources) {
  // An option that is set always decides: a UUID is used as it stands, and other text is turned
  // into one. Neither case reads or writes the state file.
  if (sources.machine_id_option) {
    if (auto id = Uuid::parse(velmora::trim_ascii_whitespace(*sources.machine_id_option))) return *id;
    return machine_id_from_text(*sources.machine_id_option);
  }
  VELMORA_TRY(auto path, machine_id_state_path(sources.home));
  VELMORA_TRY(auto stored, read_machine_id_state(path));
  if (stored) return *stored;

  std::optional<Uuid> candidate;
  // A legacy file beside the executable is optional. One that cannot be used is logged and passed
  // over, unlike a damaged state file, which ends the call with an error.
  if (sources.executable) {
    const std::filesystem::path legacy = sources.executable->parent_path() / "tw_machine_id";
    auto text = read_whole(legacy);
    if (!text) {
      velmora::log::event(velmora::log::Level::Warn, kTarget, "ignoring unreadable legacy machine id file",
                          {{"path", legacy.string()}, {"err", text.error().message()}});
    } else if (*text && !velmora::is_valid_utf8(**text)) {
      // The file is read as text: bytes that are no UTF-8 make it unreadable, not merely an invalid id.
      velmora::log::event(velmora::log::Level::Warn, kTarget, "ignoring unreadable legacy machine id file",
                          {{"path", legacy.string()}, {"err", "stream did not contain valid UTF-8"}});
    } else if (*text) {
      auto id = Uuid::parse(velmora::trim_ascii_whitespace(**text));
      if (id) {
        candidate = *id;
      } else {
        velmora::log::event(velmora::log::Level::Warn, kTarget, "ignoring invalid legacy machine id file",
                            {{"path", legacy.string()}, {"err", id.error().message()}});
      }
    }
  }
  if (!candidate) candidate = machine_id_from_platform(sources.platform_root);
  // A random id stays the same across starts only because the next step stores it.
  if (!candidate) candidate = Uuid::new_v4();
  // The id returned may differ from the candidate when another process stored one first.
  return load_or_persist_machine_id(path, *candidate);
}

}  // namespace tarnwick::common
