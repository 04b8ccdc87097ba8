#include "service/ipc/auth/peer_identity.hpp"

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "service/config/app_name.hpp"
#include "velmora/base/text_case.hpp"
#include "velmora/paths/platform_paths.hpp"
#include "velmora/base/utf8.hpp"

namespace service::ipc {

namespace {

std::string errno_text(int code) { return std::string(std::strerror(code)) + " (os error " + std::to_string(code) + ")"; }

velmora::Result<std::filesystem::path, std::string> canonical(const std::filesystem::path& path) {
  std::error_code ec;
  auto result = std::filesystem::canonical(path, ec);
  if (ec) return velmora::err(ec.message() + " (os error " + std::to_string(ec.value()) + ")");
  return result;
}

std::optional<std::string> last_component(const std::filesystem::path& path) {
  if (!path.has_filename()) return std::nullopt;
  return path.filename().string();
}

}  // namespace

PeerCredentials peer_credentials(int socket_fd) {
  PeerCredentials credentials;
  ucred peer{};
  socklen_t length = sizeof peer;
  if (::getsockopt(socket_fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0 || length != sizeof peer) {
    return credentials;
  }
  credentials.uid = peer.uid;
  if (peer.pid > 0) credentials.pid = peer.pid;
  return credentials;
}

std::optional<std::uint32_t> console_uid() {
  struct stat info {};
  const auto path = velmora::paths::PlatformPaths::current()->resolve("/dev/console");
  if (::stat(path.c_str(), &info) != 0) return std::nullopt;
  return info.st_uid;
}

velmora::Result<std::filesystem::path, std::string> peer_process_path(pid_t pid) {
  const std::string link = "/proc/" + std::to_string(pid) + "/exe";
  // The file the process runs, whatever its path text says.
  struct stat running {};
  char buffer[4096];
  const ssize_t n = ::stat(link.c_str(), &running) == 0 ? ::readlink(link.c_str(), buffer, sizeof buffer) : -1;
  if (n <= 0) return velmora::err("Failed to query peer process path from pid " + std::to_string(pid));
  const std::string text = velmora::to_utf8_lossy(std::string_view(buffer, static_cast<std::size_t>(n)));
  auto resolved = canonical(text);
  if (!resolved) return velmora::err("Failed to canonicalize peer executable path '" + text + "': " + resolved.error());
  // The path text is the program's place as the process sees it. In a mount namespace of its own (an unprivileged
  // user may make one) a program of the user's choosing can sit where the app is, and its text then names the
  // real app here: the path stands only when it leads to the very file that runs.
  struct stat named {};
  if (::stat(resolved->c_str(), &named) != 0 || named.st_dev != running.st_dev || named.st_ino != running.st_ino) {
    return velmora::err("Peer executable path '" + text + "' of pid " + std::to_string(pid) +
                        " does not lead to the program that process runs");
  }
  return resolved;
}

bool same_file(const std::filesystem::path& a, const std::filesystem::path& b) {
  if (a == b) return true;
  struct stat first {};
  struct stat second {};
  if (::stat(a.c_str(), &first) != 0 || ::stat(b.c_str(), &second) != 0) return false;
  return first.st_dev == second.st_dev && first.st_ino == second.st_ino;
}

bool file_name_equals_ignore_ascii_case(const std::optional<std::string>& a, const std::optional<std::string>& b) {
  if (!a || !b) return false;
  return velmora::equal_ignoring_ascii_case(velmora::to_utf8_lossy(*a), velmora::to_utf8_lossy(*b));
}

velmora::Result<void, std::string> check_peer_executable(std::optional<pid_t> pid, std::string_view postfix) {
  if (!pid) return velmora::err("Failed to resolve peer pid on ipc channel '" + std::string(postfix) + "'");
  VELMORA_TRY(std::filesystem::path peer, peer_process_path(*pid));
  char buffer[4096];
  const ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof buffer);
  if (n <= 0) return velmora::err("Failed to resolve current executable path: " + errno_text(errno));
  const std::string own_text(buffer, static_cast<std::size_t>(n));
  auto own = canonical(own_text);
  if (!own) return velmora::err("Failed to canonicalize current executable path '" + own_text + "': " + own.error());
  if (same_file(peer, *own)) return {};
  if (postfix == "_service" && same_file(peer.parent_path(), own->parent_path())) {
    const std::optional<std::string> app = config::get_app_name();
    const std::optional<std::string> service = std::string("service");
    auto bundle_program = [&](const std::filesystem::path& path) {
      const auto name = last_component(path);
      return file_name_equals_ignore_ascii_case(name, app) || file_name_equals_ignore_ascii_case(name, service);
    };
    if (bundle_program(peer) && bundle_program(*own)) return {};
  }
  return velmora::err("Peer executable path mismatch on ipc channel '" + std::string(postfix) +
                      "': peer_pid=" + std::to_string(*pid) + ", peer_exe='" + peer.string() + "', current_exe='" +
                      own->string() + "'");
}

std::string option_text(const std::optional<std::uint32_t>& value) {
  return value ? "Some(" + std::to_string(*value) + ")" : "None";
}

std::string option_text(const std::optional<pid_t>& value) {
  return value ? "Some(" + std::to_string(*value) + ")" : "None";
}

}  // namespace service::ipc
