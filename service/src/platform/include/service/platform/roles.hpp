#pragma once
// The roles of the `service` executable, chosen by its first argument, and the checks of their further arguments.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace service::platform {

enum class Role {
  DisplayModes,   // "--velmora-display-modes" <display id>
  DropOwner,      // "--velmora-drop-owner"
  DisplayOwner,   // "--velmora-display-owner"
  InstallHealth,  // "--velmora-install-health"
  InstallCheck,   // "--velmora-install-check"
  InstallUsers,   // "--velmora-install-users"
  WritePlists,    // "--write-plists"
  Help,           // "--help" or "-h": the usage on standard output, exit status 2
  UnknownOption,  // any other first argument that begins with "-": the usage on standard error, exit status 2
  Daemon,         // no argument, "--server", "--check-hwcodec-config", or a first argument without a leading "-"
};

struct RoleChoice {
  Role role = Role::Daemon;
  // False when the flag matched but its further arguments do not fit (exit status 2, no output).
  bool arguments_fit = true;
  std::uint32_t display_id = 0;  // DisplayModes only
};

// `arguments` are those after the program name; only the first selects the role, compared as a whole text.
RoleChoice select_role(const std::vector<std::string>& arguments);

// What `--help` prints: the daemon and every helper mode with its arguments, one text ending with a line feed.
std::string_view usage_text();

// A display id: an optional "+", decimal digits, at most 4294967295, not 0.
std::optional<std::uint32_t> parse_display_id(std::string_view text);

// The drop owner's request: at most 1,048,576 bytes of `fd` read to its end, without a NUL byte; none when the
// read fails or the input is refused (nothing beyond 1,048,577 bytes is read).
inline constexpr std::size_t kDropInputLimit = 1'048'576;
std::optional<std::string> read_drop_input(int fd);

// The first argument of this process is exactly "--server" (computed once).
bool is_server_process();
// This process has no first argument, or one that does not begin with "--" (computed once).
bool is_main_process();
// The arguments of this process after the program name, from /proc/self/cmdline.
std::vector<std::string> process_arguments();

}  // namespace service::platform
