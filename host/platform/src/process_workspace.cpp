#include "velmora/host/platform/process_workspace.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "velmora/host/app/property_list.hpp"

extern char** environ;

namespace velmora::host {

void ProcessWorkspace::open_application(const std::filesystem::path& bundle,
                                        std::function<void(std::optional<std::string> error)> done) {
  std::string executable_name = bundle.stem().string();
  std::ifstream in(bundle / "Contents" / "Info.plist", std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  if (auto plist = parse_property_list(text.str())) {
    const PlistValue* name = plist->find("CFBundleExecutable");
    if (name != nullptr && name->as_string() != nullptr && !name->as_string()->empty() &&
        name->as_string()->find('/') == std::string::npos) {
      executable_name = *name->as_string();
    }
  }
  const std::string program = (bundle / "Contents" / "MacOS" / executable_name).string();

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID);
  char* argv[] = {const_cast<char*>(program.c_str()), nullptr};
  pid_t pid = -1;
  const int spawned = ::posix_spawn(&pid, program.c_str(), &actions, &attributes, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  if (spawned != 0) {
    done(program + ": " + std::strerror(spawned));
    return;
  }
  // The new instance outlives nothing of ours; its exit is collected so that it leaves no zombie.
  std::thread([pid] {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  done(std::nullopt);
}

}  // namespace velmora::host
