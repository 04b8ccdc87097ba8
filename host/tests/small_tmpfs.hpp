#pragma once
// Full disks for tests: a check run in a child process of its own mount namespace, where a folder is a small
// tmpfs. Needs root (as `make test` has); without it the test fails with the reason.

#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>

#include "velmora/testing/setup_error.hpp"

namespace velmora::host::test_fixtures {

// Runs `body` in a child process of its own mount namespace in which `folder` is a tmpfs of `bytes` bytes; the
// answer is empty when every check of the child held, else the first that failed.
inline std::string in_small_tmpfs(const std::filesystem::path& folder, std::size_t bytes,
                                  const std::function<std::string()>& body) {
  int fds[2];
  if (::pipe(fds) != 0) throw testing::TestSetupError("pipe failed");
  const pid_t pid = ::fork();
  if (pid < 0) throw testing::TestSetupError("fork failed");
  if (pid == 0) {
    ::close(fds[0]);
    std::string answer;
    const std::string size = "size=" + std::to_string(bytes);
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("tmpfs", folder.c_str(), "tmpfs", 0, size.c_str()) != 0) {
      answer = "setup: no mount namespace with a tmpfs (needs root): " + std::string(std::strerror(errno));
    } else {
      answer = body();
    }
    if (!answer.empty()) (void)!::write(fds[1], answer.data(), answer.size());
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string answer;
  char buffer[512];
  ssize_t n = 0;
  while ((n = ::read(fds[0], buffer, sizeof buffer)) > 0) answer.append(buffer, static_cast<std::size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status)) return "the child ended by signal " + std::to_string(WTERMSIG(status));
  if (answer.starts_with("setup: ")) throw testing::TestSetupError(answer);
  return answer;
}

}  // namespace velmora::host::test_fixtures
