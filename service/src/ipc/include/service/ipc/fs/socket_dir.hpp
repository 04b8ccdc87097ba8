#pragma once
// The socket directory of a local IPC channel, handled through one descriptor from the moment it is opened: every
// later examination, change and removal is made relative to that descriptor, so a path swapped between two steps
// redirects nothing. Nothing here follows a symbolic link.
//
// All functions block briefly on the file system; the IPC server calls them from its own thread.

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "velmora/base/result.hpp"
#include "service/transport/io_error.hpp"

namespace service::ipc {

using transport::IoError;

// An open directory descriptor, closed when dropped.
class DirFd {
 public:
  DirFd() = default;
  explicit DirFd(int fd) : fd_(fd) {}
  DirFd(DirFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  DirFd& operator=(DirFd&& other) noexcept;
  ~DirFd();
  int get() const { return fd_; }
  // The path through which the kernel reaches the very directory of the descriptor ("/proc/self/fd/N").
  std::string proc_path() const;

 private:
  int fd_ = -1;
};

// Opens `parent` read-only as a directory without following a link; creates it with `mode` first when it does
// not exist. The errors carry the texts of the listener's step 2.
velmora::Result<DirFd, IoError> open_socket_dir(std::string_view postfix, const std::string& parent, mode_t mode);

// Steps 3 to 5: it must be a directory; a root server of a protected channel takes a foreign-owned directory
// over; the owner must then be the effective user; the permission bits become `mode`. True when the owner or the
// mode was changed.
velmora::Result<bool, IoError> secure_socket_dir(const DirFd& dir, std::string_view postfix, const std::string& parent,
                                                 mode_t mode, bool protected_postfix);

// Removes one entry of the directory without following links (a directory as a directory); a missing entry is no
// error. Refuses names with "/" or NUL.
velmora::Result<void, IoError> scrub_ipc_parent_entry(const DirFd& dir, std::string_view parent, std::string_view name);

// Frees the place `name` of the socket or its pid file: removes the entry as `scrub_ipc_parent_entry` does, and a
// directory that cannot be removed because it holds entries is renamed to a fresh name beside it ("<name>.stale.N").
// Whoever made a directory before the server took it over may have left such a directory there; removed entry by
// entry it could be refilled while the removal runs, and left in place it would keep the socket from being bound
// by every later start.
velmora::Result<void, IoError> clear_ipc_parent_entry(const DirFd& dir, std::string_view parent, std::string_view name);

// The pid in the pid file `name`, when it is a regular file that yields 1 to 64 bytes in one read holding a
// decimal number above 0 (surrounding white space ignored, one leading "+" allowed).
std::optional<pid_t> read_pid_file(const DirFd& dir, std::string_view name);
// The number of a pid file's text, by the rule above; none for every other text.
std::optional<pid_t> parse_pid_text(std::string_view bytes);

// Creates or rewrites the pid file through the descriptor: regular, owned by the effective user, mode 0600, the
// decimal pid without a newline. The error texts are the listener's step 13.
velmora::Result<void, IoError> write_pid_file(const DirFd& dir, const std::string& path, std::string_view name,
                                              pid_t pid);

// Sets the mode of the socket entry `name` after checking without following a link that it is a socket.
velmora::Result<void, IoError> set_socket_mode(const DirFd& dir, std::string_view name, mode_t mode);

}  // namespace service::ipc
