#include "json_lines.hpp"

#include <cstdio>
#include <mutex>

namespace service::macos {

void print_json_line(const nlohmann::json& object) {
  static std::mutex* output_mutex = new std::mutex();  // lines written from the main queue and the caller's thread
  const std::string line = object.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
  std::lock_guard lock(*output_mutex);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

}  // namespace service::macos
