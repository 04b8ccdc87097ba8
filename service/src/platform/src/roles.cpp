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
  if (flag == "--help" || flag == "-h") return {Role::Help, true, 0};
  // The agent's flag and the hardware-codec probe's flag reach the daemon path: the probe child is this very
  // program started by itself. Any other option is a typing error, and starting a second daemon on it would only
  // fight the running one for its socket.
  if (flag == "--server" || flag == "--check-hwcodec-config") return {};
  if (flag.starts_with("-")) return {Role::UnknownOption, true, 0};
  return {};
}

std::string_view usage_text() {
  return "Usage: service [MODE [ARGUMENT]]\n"
         "\n"
         "Without a mode, runs the root daemon that serves the \"_service\" IPC channel (as root; launchd starts it\n"
         "and keeps it running). SIGTERM or SIGINT ends it after removing its socket and pid file.\n"
         "\n"
         "Helper modes, started by other parts of Velmora for one job each:\n"
         "  --velmora-display-modes DISPLAY-ID  answer display-mode requests (JSON lines on standard input) for\n"
         "                                      that display, and restore its mode at the end\n"
         "  --velmora-drop-owner                run the drag-out that standard input describes (not as root, not\n"
         "                                      from a terminal)\n"
         "  --velmora-display-owner             own the virtual displays\n"
         "  --velmora-install-users             print the ids of the desktop users and of the users running the\n"
         "                                      installed app, one a line\n"
         "  --velmora-install-health            the same list, failing when a user's agent cannot be asked\n"
         "  --velmora-install-check             the same, failing also while a remote session is active\n"
         "                                      (the three install modes exit with status 42 on failure)\n"
         "  --write-plists                      write the launchd property lists of the daemon and the agent\n"
         "  --check-hwcodec-config              the hardware-codec probe child (runs the daemon path)\n"
         "  --help, -h                          print this text\n";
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
