// The pid file's text rule with any bytes.
#include <cstdint>
#include <string_view>

#include "service/ipc/fs/socket_dir.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  service::ipc::parse_pid_text(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
