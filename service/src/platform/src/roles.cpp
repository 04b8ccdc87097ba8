#include "service/platform/roles.hpp"

#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <iterator>

namespace service::platform {

std::optional<std::uint32_t> parse_display_id(std::string_view text) {
  if (text.starts_with("+")) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    if (value > 0xFFFFFFFFull) return std::nullopt;
  }
  if (value == 0) return std::nullopt;
  return static_cast<std::uint32_t>(value);
}

RoleChoice select_role(const std::vector<std::string>& arguments) {
  if (arguments.empty()) return {};
  const std::string& flag = arguments[0];
  const std::size_t further = arguments.size() - 1;
  if (flag == "--velmora-display-modes") {
    RoleChoice choice{Role::DisplayModes, false, 0};
    if (further == 1) {
      if (auto id = parse_display_id(arguments[1])) choice = {Role::DisplayModes, true, *id};
    }
    return choice;
  }
  if (flag == "--velmora-drop-owner") return {Role::DropOwner, further == 0, 0};
  if (flag == "--velmora-display-owner") return {Role::DisplayOwner, further == 0, 0};
  if (flag == "--velmora-install-health") return {Role::InstallHealth, true, 0};
  if (flag == "--velmora-install-check") return {Role::InstallCheck, true, 0};
  if (flag == "--velmora-install-users") return {Role::InstallUsers, true, 0};
  if (flag == "--write-plists") return {Role::WritePlists, true, 0};
  return {};
}

std::optional<std::string> read_drop_input(int fd) {
  std::string input;
  char buffer[65536];
  while (input.size() <= kDropInputLimit) {
    const std::size_t room = kDropInputLimit + 1 - input.size();
    const ssize_t n = ::read(fd, buffer, std::min(room, sizeof buffer));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    input.append(buffer, static_cast<std::size_t>(n));
  }
  if (input.size() > kDropInputLimit || input.find('\0') != std::string::npos) return std::nullopt;
  return input;
}

std::vector<std::string> process_arguments() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> arguments;
  std::size_t start = 0;
  while (start < text.size()) {
    const auto end = text.find('\0', start);
    arguments.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  if (!arguments.empty()) arguments.erase(arguments.begin());
  return arguments;
}

bool is_server_process() {
  static const bool server = [] {
    const auto arguments = process_arguments();
    return !arguments.empty() && arguments[0] == "--server";
  }();
  return server;
}

bool is_main_process() {
  static const bool main_process = [] {
    const auto arguments = process_arguments();
    return arguments.empty() || !arguments[0].starts_with("--");
  }();
  return main_process;
}

}  // namespace service::platform
