#include "velmora/host/platform/process_tool_runner.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

extern char** environ;

namespace velmora::host {

std::filesystem::path ProcessToolRunner::resolve(const std::string& executable) const {
  if (!tool_folder_) return executable;
  return *tool_folder_ / std::filesystem::path(executable).filename();
}

Result<std::string, UpdateError> ProcessToolRunner::run(const std::string& executable,
                                                        const std::vector<std::string>& arguments) {
  const std::string program = resolve(executable).string();
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return err(UpdateError::system(std::strerror(errno)));

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);

  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);

  pid_t pid = -1;
  const int spawned = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  if (spawned != 0) {
    ::close(out[0]);
    return err(UpdateError::system(program + ": " + std::strerror(spawned)));
  }
  // Read to the end first, then wait: a tool that writes much never blocks on a full pipe.
  std::string output;
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(out[0], buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    output.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(out[0]);
  int status = 0;
  pid_t waited = -1;
  while ((waited = ::waitpid(pid, &status, 0)) < 0 && errno == EINTR) {
  }
  // An exit that cannot be read is no pass: with SIGCHLD ignored (inherited from the parent that started the
  // app) the kernel reaps the tool itself and waitpid fails, leaving the status untouched.
  if (waited != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return err(UpdateError::of(UpdateFailure::kInstaller));
  }
  return output;
}

}  // namespace velmora::host
