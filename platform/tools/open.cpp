// Stand-in of the system's application opener, with the one form the service uses:
//   open -n <path>.app     starts a new instance of the bundle's executable (<path>.app/Contents/MacOS/<name>)
// The instance is started detached in a session of its own (argument vector, no shell) and not waited for.

#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <string_view>

extern char** environ;

int main(int argc, char** argv) {
  if (argc != 3 || std::string_view(argv[1]) != "-n") {
    std::fprintf(stderr, "Usage: open -n <application>\n");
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
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID);
  char* child_argv[] = {const_cast<char*>(executable.c_str()), nullptr};
  pid_t pid = 0;
  const int rc = posix_spawn(&pid, executable.c_str(), nullptr, &attributes, child_argv, environ);
  posix_spawnattr_destroy(&attributes);
  if (rc != 0) {
    std::fprintf(stderr, "The application %s cannot be opened.\n", argv[2]);
    return 1;
  }
  return 0;
}
