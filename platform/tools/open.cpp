// Stand-in of the system's application opener, with the forms the service and the updater's swap script use:
//   open -n <path>.app     starts a new instance of the bundle's executable (<path>.app/Contents/MacOS/<name>)
//   open -a <path>.app     starts it only when no process of the caller's user runs it yet (as its executable, or
//                          as the script an interpreter runs), its background roles not counted
// The instance is started detached in a session of its own (argument vector, no shell) and not waited for.

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

#include "velmora/process/run.hpp"

namespace {

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Whether a process whose real uid is the caller's runs `executable` as an opened instance: /proc/<pid>/exe names
// it, or it is the first or second argument (an interpreter running it as a script). The bundle's background roles
// (--server, --service, --update: jobs and helpers the service starts) run the same executable but are no instance
// of the application, so the swap script's relaunch after an update is not taken for a running one.
bool runs_already(const std::string& executable) {
  char* resolved = ::realpath(executable.c_str(), nullptr);
  const std::string canonical = resolved != nullptr ? resolved : executable;
  std::free(resolved);
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return false;
  bool found = false;
  const std::string uid = std::to_string(::getuid());
  while (!found) {
    const dirent* entry = ::readdir(proc);
    if (entry == nullptr) break;
    const std::string pid = entry->d_name;
    if (pid.find_first_not_of("0123456789") != std::string::npos || pid == std::to_string(::getpid())) continue;
    std::istringstream status(read_file("/proc/" + pid + "/status"));
    std::string line, real;
    bool zombie = false;
    while (std::getline(status, line)) {
      if (line.rfind("State:", 0) == 0) zombie = line.find('Z') != std::string::npos;
      if (line.rfind("Uid:", 0) == 0) std::istringstream(line.substr(4)) >> real;
    }
    if (real != uid || zombie) continue;
    char buffer[4096];
    const ssize_t n = ::readlink(("/proc/" + pid + "/exe").c_str(), buffer, sizeof buffer);
    bool runs = n > 0 && std::string_view(buffer, static_cast<size_t>(n)) == canonical;
    std::istringstream arguments(read_file("/proc/" + pid + "/cmdline"));
    bool background = false;
    int index = 0;
    for (std::string argument; std::getline(arguments, argument, '\0'); ++index) {
      if (index < 2 && (argument == executable || argument == canonical)) runs = true;
      if (argument == "--server" || argument == "--service" || argument == "--update") background = true;
    }
    found = runs && !background;
  }
  ::closedir(proc);
  return found;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string_view form = argc == 3 ? argv[1] : "";
  if (form != "-n" && form != "-a") {
    std::fprintf(stderr, "Usage: open -n|-a <application>\n");
    return 1;
  }
  std::string bundle = argv[2];
  while (bundle.size() > 1 && bundle.back() == '/') bundle.pop_back();
  const auto slash = bundle.rfind('/');
  std::string name = slash == std::string::npos ? bundle : bundle.substr(slash + 1);
  if (name.size() <= 4 || name.compare(name.size() - 4, 4, ".app") != 0) {
    std::fprintf(stderr, "The file %s is not an application.\n", argv[2]);
    return 1;
  }
  name.resize(name.size() - 4);
  const std::string executable = bundle + "/Contents/MacOS/" + name;
  struct stat info {};
  if (::stat(executable.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) {
    std::fprintf(stderr, "The application %s cannot be opened.\n", argv[2]);
    return 1;
  }
  if (form == "-a" && runs_already(executable)) return 0;
  velmora::process::Command command;
  command.program = executable;
  command.input = velmora::process::Input::kInherit;
  command.out = velmora::process::Output::kInherit;
  command.err = velmora::process::Output::kInherit;
  command.new_session = true;
  if (!velmora::process::spawn(command)) {
    std::fprintf(stderr, "The application %s cannot be opened.\n", argv[2]);
    return 1;
  }
  return 0;
}
