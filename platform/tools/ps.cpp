// Stand-in of the system's process lister for the one listing the service asks for:
//   ps -axo uid=,pid=,state=,comm=
// One line per process: effective uid, pid, state letter, and the full path of the process's executable (as
// /proc/<pid>/exe names it; a process whose executable cannot be read, such as a kernel thread or a process of
// another user when not run as root, shows its short name from /proc/<pid>/comm in parentheses).

#include <dirent.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <string_view>

namespace {

bool all_digits(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// The effective uid: the second number of the "Uid:" line of /proc/<pid>/status.
bool effective_uid(const std::string& pid, unsigned long& uid) {
  std::istringstream status(read_file("/proc/" + pid + "/status"));
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("Uid:", 0) != 0) continue;
    std::istringstream fields(line.substr(4));
    unsigned long real = 0;
    if (fields >> real >> uid) return true;
    return false;
  }
  return false;
}

// The state letter: the field after the parenthesised command name of /proc/<pid>/stat.
char state_letter(const std::string& pid) {
  const std::string stat = read_file("/proc/" + pid + "/stat");
  const auto close = stat.rfind(')');
  if (close == std::string::npos || close + 2 >= stat.size()) return '?';
  return stat[close + 2];
}

std::string command(const std::string& pid) {
  char buffer[4096];
  const ssize_t n = ::readlink(("/proc/" + pid + "/exe").c_str(), buffer, sizeof buffer);
  if (n > 0) return std::string(buffer, static_cast<size_t>(n));
  std::string name = read_file("/proc/" + pid + "/comm");
  while (!name.empty() && name.back() == '\n') name.pop_back();
  return "(" + name + ")";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3 || std::string_view(argv[1]) != "-axo" || std::string_view(argv[2]) != "uid=,pid=,state=,comm=") {
    std::fprintf(stderr, "usage: ps -axo uid=,pid=,state=,comm=\n");
    return 1;
  }
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) {
    std::perror("ps: /proc");
    return 1;
  }
  while (dirent* entry = ::readdir(proc)) {
    const std::string pid = entry->d_name;
    if (!all_digits(pid)) continue;
    unsigned long uid = 0;
    if (!effective_uid(pid, uid)) continue;  // the process ended while we looked
    std::printf("%5lu %5s %c %s\n", uid, pid.c_str(), state_letter(pid), command(pid).c_str());
  }
  ::closedir(proc);
  return std::fflush(stdout) == 0 ? 0 : 1;
}
