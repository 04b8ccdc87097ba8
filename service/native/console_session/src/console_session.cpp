#include "service/console_session/console_session.hpp"

#include <pwd.h>
#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <vector>

#include "velmora/paths/platform_paths.hpp"

namespace service::console_session {

namespace {

std::mutex session_mutex;
std::shared_ptr<ConsoleSession> installed_session;

}  // namespace

velmora::Result<ConsoleOwner, ConsoleError> LinuxConsoleSession::console_owner() {
  const auto path = velmora::paths::PlatformPaths::current()->resolve("/dev/console");
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) {
    return velmora::err(ConsoleError{ConsoleErrorKind::NoConsole, "cannot read the console's owner"});
  }
  std::vector<char> buffer(16384);
  passwd entry{};
  passwd* found = nullptr;
  while (true) {
    const int rc = ::getpwuid_r(info.st_uid, &entry, buffer.data(), buffer.size(), &found);
    if (rc == ERANGE && buffer.size() < (1u << 20)) {
      buffer.resize(buffer.size() * 2);
      continue;
    }
    if (rc == EINTR) continue;
    break;
  }
  if (found == nullptr || found->pw_name == nullptr) {
    return velmora::err(ConsoleError{ConsoleErrorKind::NoAccount, "no account owns the console"});
  }
  return ConsoleOwner{static_cast<std::uint32_t>(info.st_uid), std::string(found->pw_name)};
}

velmora::Result<ConsoleOwner, ConsoleError> FakeConsoleSession::console_owner() {
  std::shared_ptr<const velmora::Result<ConsoleOwner, ConsoleError>> owner = std::atomic_load(&owner_);
  return *owner;
}

void FakeConsoleSession::set(velmora::Result<ConsoleOwner, ConsoleError> owner) {
  std::atomic_store(&owner_, std::make_shared<const velmora::Result<ConsoleOwner, ConsoleError>>(std::move(owner)));
}

ConsoleSession& console_session() {
  static LinuxConsoleSession linux_session;
  std::lock_guard lock(session_mutex);
  if (installed_session) return *installed_session;
  return linux_session;
}

void set_console_session(std::shared_ptr<ConsoleSession> session) {
  std::lock_guard lock(session_mutex);
  installed_session = std::move(session);
}

}  // namespace service::console_session
