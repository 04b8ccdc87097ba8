#include "velmora/host/app/login_agent_file.hpp"

#include <cstdlib>

#include "velmora/host/app/desktop_entry.hpp"
#include "velmora/host/app/property_list.hpp"
#include "velmora/base/utf8.hpp"

namespace velmora::host {

std::filesystem::path LaunchAgentPlist::path() const {
  return home_ / "Library" / "LaunchAgents" / (std::string(kLoginLabel) + ".plist");
}

Result<std::string, std::string> LaunchAgentPlist::serialise(const std::string& program) const {
  const PlistValue agent(PlistDict{
      {"Label", kLoginLabel},
      {"RunAtLoad", true},
      {"ProgramArguments", PlistArray{"/usr/bin/open", program}},
      {"LimitLoadToSessionType", "Aqua"},
  });
  return write_xml_property_list(agent);
}

Result<bool, LoginFileError> LaunchAgentPlist::enabled(std::string_view content) const {
  auto plist = parse_property_list(content);
  if (!plist) return err(LoginFileError{LoginFileError::Kind::kParse, plist.error()});
  const PlistValue* label = plist->find("Label");
  if (plist->as_dict() == nullptr || label == nullptr || label->as_string() == nullptr ||
      *label->as_string() != kLoginLabel) {
    return err(LoginFileError{LoginFileError::Kind::kForeign, "not the app's launch agent"});
  }
  const PlistValue* run_at_load = plist->find("RunAtLoad");
  const PlistValue* disabled = plist->find("Disabled");
  const bool runs = run_at_load != nullptr && run_at_load->as_bool() != nullptr && *run_at_load->as_bool();
  const bool off = disabled != nullptr && disabled->as_bool() != nullptr && *disabled->as_bool();
  return runs && !off;
}

std::filesystem::path XdgAutostartEntry::config_home_from_environment() {
  if (const char* config = std::getenv("XDG_CONFIG_HOME"); config != nullptr && config[0] == '/') return config;
  const char* home = std::getenv("HOME");
  return std::filesystem::path(home != nullptr ? home : "") / ".config";
}

std::filesystem::path XdgAutostartEntry::path() const {
  return config_home_ / "autostart" / (std::string(kLoginLabel) + ".desktop");
}

Result<std::string, std::string> XdgAutostartEntry::serialise(const std::string& program) const {
  if (program.find('\n') != std::string::npos || program.find('\r') != std::string::npos) {
    return err(std::string("a program path with a line break"));
  }
  if (!is_valid_utf8(program)) return err(std::string("a program path that is not UTF-8"));
  return "[Desktop Entry]\n"
         "Type=Application\n"
         "Name=Velmora\n"
         "Exec=" + desktop_entry_escape(desktop_entry_exec_argument(program)) + "\n"
         "X-Velmora-Label=" + std::string(kLoginLabel) + "\n"
         "X-GNOME-Autostart-enabled=true\n";
}

Result<bool, LoginFileError> XdgAutostartEntry::enabled(std::string_view content) const {
  auto file = parse_desktop_entry(content);
  if (!file) return err(LoginFileError{LoginFileError::Kind::kParse, file.error()});
  const DesktopEntryGroup* entry = file->groups.empty() ? nullptr : &file->groups.front();
  const std::string* label = entry == nullptr || entry->name != "Desktop Entry" ? nullptr
                                                                               : entry->raw("X-Velmora-Label");
  if (label == nullptr || desktop_entry_string(*label) != std::optional<std::string>(kLoginLabel)) {
    return err(LoginFileError{LoginFileError::Kind::kForeign, "not the app's autostart entry"});
  }
  const std::string* autostart = entry->raw("X-GNOME-Autostart-enabled");
  const std::string* hidden = entry->raw("Hidden");
  const bool runs = autostart == nullptr || desktop_entry_boolean(*autostart) == std::optional<bool>(true);
  const bool off = hidden != nullptr && desktop_entry_boolean(*hidden) == std::optional<bool>(true);
  return runs && !off;
}

}  // namespace velmora::host
