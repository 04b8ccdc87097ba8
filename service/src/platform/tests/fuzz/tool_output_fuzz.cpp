// The parsers of the tools' output with any bytes: the process listing, launchctl's record, and the session
// users' sources (who's lines, what id -u printed, the owner column of ls).
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "service/common/server_addresses.hpp"
#include "service/platform/install_check.hpp"
#include "service/updater/session_users.hpp"

namespace {

// A name or owner taken from a line is one whole field: never empty, never holding white space.
void expect_one_field(std::string_view field) {
  if (field.empty() || field.find_first_of(" \t\n\r\f\v") != std::string_view::npos) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  service::platform::parse_app_process_uids(text, "/Applications/Velmora.app/Contents/MacOS/Velmora");
  service::platform::launchctl_output_has_pid(text);
  for (const std::string& name : service::updater::who_user_names(text)) expect_one_field(name);
  service::updater::id_output_uid(text);
  if (const std::string owner = service::common::console_owner_field(text); !owner.empty()) expect_one_field(owner);
  return 0;
}
