// Stand-in of the system's process lister for the listing the service asks for and the two single-process
// questions of the updater's swap script:
//   ps -axo uid=,pid=,state=,comm=
//     One line per process: effective uid, pid, state letter, and the full path of the process's executable (as
//     /proc/<pid>/exe names it; a process whose executable cannot be read, such as a kernel thread or a process of
//     another user when not run as root, shows its short name from /proc/<pid>/comm in parentheses).
//   ps -o uid= -p <pid>     the process's effective uid, right-aligned in five columns
//   ps -o args= -p <pid>    its command line, the arguments joined by blanks; control characters show as '?' so
//                           that the answer is always one line (a process without a command line, such as a kernel
//                           thread or a zombie, shows its short name in parentheses)
//   Either exits 1 with nothing on standard output when no such process exists.

#include <dirent.h>
#include <unistd.h>

#include <climits>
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

std::string short_name(const std::string& pid) {
  std::string name = read_file("/proc/" + pid + "/comm");
  while (!name.empty() && name.back() == '\n') name.pop_back();
  return "(" + name + ")";
}

std::string command(const std::string& pid) {
  char buffer[4096];
  const ssize_t n = ::readlink(("/proc/" + pid + "/exe").c_str(), buffer, sizeof buffer);
  if (n > 0) return std::string(buffer, static_cast<size_t>(n));
  return short_name(pid);
}

// /proc/<pid>/cmdline holds the arguments each ended by a NUL byte.
std::string arguments(const std::string& pid) {
  std::string line = read_file("/proc/" + pid + "/cmdline");
  while (!line.empty() && line.back() == '\0') line.pop_back();
  if (line.empty()) return short_name(pid);
  for (char& c : line) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte == 0) {
      c = ' ';
    } else if (byte < 0x20 || byte == 0x7f) {
      c = '?';
    }
  }
  return line;
}

// The pid as the kernel names its folder (no sign, no leading zeros), or empty when the text is not one.
std::string canonical_pid(std::string_view text) {
  if (!all_digits(text) || text.size() > 10) return {};
  const unsigned long value = std::strtoul(std::string(text).c_str(), nullptr, 10);
  if (value == 0 || value > static_cast<unsigned long>(INT_MAX)) return {};
  return std::to_string(value);
}

int print_one(std::string_view field, std::string_view pid_text) {
  const std::string pid = canonical_pid(pid_text);
  if (pid.empty()) {
    std::fprintf(stderr, "ps: invalid process id: %.*s\n", static_cast<int>(pid_text.size()), pid_text.data());
    return 1;
  }
  unsigned long uid = 0;
  if (!effective_uid(pid, uid)) return 1;  // no such process (or it ended while we looked)
  if (field == "uid=") {
    std::printf("%5lu\n", uid);
  } else {
    const std::string args = arguments(pid);
    // The process may have ended between the two reads: say so rather than print an empty name.
    if (args == "()") return 1;
    std::printf("%s\n", args.c_str());
  }
  return std::fflush(stdout) == 0 ? 0 : 1;
}

int usage() {
  std::fprintf(stderr, "usage: ps -axo uid=,pid=,state=,comm=\n       ps -o uid=|args= -p pid\n");
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 5 && std::string_view(argv[1]) == "-o" && std::string_view(argv[3]) == "-p") {
    const std::string_view field = argv[2];
    if (field != "uid=" && field != "args=") return usage();
    return print_one(field, argv[4]);
  }
  if (argc != 3 || std::string_view(argv[1]) != "-axo" || std::string_view(argv[2]) != "uid=,pid=,state=,comm=") {
    return usage();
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
