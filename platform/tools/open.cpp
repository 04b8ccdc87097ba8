// Stand-in of the system's application opener, with the one form the service uses:
//   open -n <path>.app     starts a new instance of the bundle's executable (<path>.app/Contents/MacOS/<name>)
// The instance is started detached in a session of its own (argument vector, no shell) and not waited for.

#include <sys/stat.h>

#include <cstdio>
#include <string>
#include <string_view>

#include "velmora/process/run.hpp"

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
