#pragma once
// Who is at the other end of a local IPC socket, and whether that process runs an executable this channel
// admits.
//
// The uid and pid come from the socket's peer credentials, which the kernel records when the peer connects. The
// executable test reads the path of that pid afterwards: a peer that executes another program after connecting,
// or a pid reused by a new process, passes it. The uid rule is the boundary; the executable rule narrows it.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "velmora/base/result.hpp"

namespace service::ipc {

struct PeerCredentials {
  std::optional<pid_t> pid;        // known when above 0
  std::optional<std::uint32_t> uid;
};

// SO_PEERCRED of a connected unix socket.
PeerCredentials peer_credentials(int socket_fd);

// The owner of the console device (the platform's "/dev/console", links followed); none when it cannot be read.
std::optional<std::uint32_t> console_uid();

// The canonical executable path of a process; an error when that path does not lead to the file the process runs
// (a program in the app's place inside a mount namespace of the peer's own).
velmora::Result<std::filesystem::path, std::string> peer_process_path(pid_t pid);
// Equal paths, or both exist with the same device and inode.
bool same_file(const std::filesystem::path& a, const std::filesystem::path& b);
// Both present and equal with ASCII letters compared without case (invalid UTF-8 replaced first).
bool file_name_equals_ignore_ascii_case(const std::optional<std::string>& a, const std::optional<std::string>& b);

// Nothing when the peer may use the channel `postfix`: it runs this process's executable, or on "_service" the
// app or the service of the same directory. Otherwise the reason.
velmora::Result<void, std::string> check_peer_executable(std::optional<pid_t> pid, std::string_view postfix);

// "Some(n)" or "None", as the refusal warnings print ids.
std::string option_text(const std::optional<std::uint32_t>& value);
std::string option_text(const std::optional<pid_t>& value);

}  // namespace service::ipc
