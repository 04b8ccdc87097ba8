#include "velmora/base/read_whole.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace velmora {

Result<std::string, int> read_to_end(int fd) {
  std::string text;
  char chunk[8192];
  for (;;) {
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      return err(errno);
    }
    if (n == 0) return text;
    text.append(chunk, static_cast<std::size_t>(n));
  }
}

Result<std::string, int> read_whole_file(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return err(errno);
  auto text = read_to_end(fd);
  ::close(fd);
  return text;
}

}  // namespace velmora
