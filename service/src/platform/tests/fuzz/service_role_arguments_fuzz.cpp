// The service's command line with any bytes: the input is the argument list after the program name, the arguments
// separated by NUL bytes. Only an exact helper flag chooses a helper role, any other option but the two that reach
// the daemon shows the usage, and a display id that is taken is one decimal number from 1 to 4294967295 written as
// the argument gives it (an optional "+", leading zeros allowed).
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "service/platform/roles.hpp"
#include "velmora/testing_fuzz/fuzz_check.hpp"

namespace {

using service::platform::Role;

std::vector<std::string> split_arguments(std::string_view text) {
  std::vector<std::string> arguments;
  if (text.empty()) return arguments;
  for (;;) {
    const auto end = text.find('\0');
    arguments.emplace_back(text.substr(0, end));
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return arguments;
}

// The digits of an accepted id without its sign and leading zeros.
std::string significant_digits(std::string_view text) {
  if (text.starts_with("+")) text.remove_prefix(1);
  while (text.size() > 1 && text.front() == '0') text.remove_prefix(1);
  return std::string(text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto arguments = split_arguments(velmora::testing_fuzz::text_of(data, size));
  const service::platform::RoleChoice choice = service::platform::select_role(arguments);
  if (arguments.empty()) {
    VELMORA_FUZZ_CHECK(choice.role == Role::Daemon && choice.arguments_fit);
    return 0;
  }
  const std::string& flag = arguments[0];
  const bool helper = flag == "--velmora-display-modes" || flag == "--velmora-drop-owner" ||
                      flag == "--velmora-display-owner" || flag == "--velmora-install-health" ||
                      flag == "--velmora-install-check" || flag == "--velmora-install-users" ||
                      flag == "--write-plists";
  const bool help = flag == "--help" || flag == "-h";
  const bool daemon_flag = flag == "--server" || flag == "--check-hwcodec-config";
  const bool unknown = !helper && !help && !daemon_flag && flag.starts_with("-");
  VELMORA_FUZZ_CHECK(help == (choice.role == Role::Help));
  VELMORA_FUZZ_CHECK(unknown == (choice.role == Role::UnknownOption));
  VELMORA_FUZZ_CHECK((helper || help || unknown) == (choice.role != Role::Daemon));
  if (!helper) VELMORA_FUZZ_CHECK(choice.arguments_fit);
  if (choice.role == Role::DisplayModes && choice.arguments_fit) {
    VELMORA_FUZZ_CHECK(arguments.size() == 2);
    VELMORA_FUZZ_CHECK(choice.display_id != 0);
    VELMORA_FUZZ_CHECK(std::to_string(choice.display_id) == significant_digits(arguments[1]));
  }
  for (const std::string& argument : arguments) {
    if (auto id = service::platform::parse_display_id(argument)) {
      VELMORA_FUZZ_CHECK(*id != 0 && std::to_string(*id) == significant_digits(argument));
    }
  }
  return 0;
}
