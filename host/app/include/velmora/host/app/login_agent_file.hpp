#pragma once
// The file that opens the app at login where the system has no login-item service: a launch agent (a property
// list, macOS before 13) or an XDG autostart entry (a desktop entry, Linux desktops). Both say which program
// starts, carry the label that marks the file as the app's own, and may be switched off inside the file.

#include <filesystem>
#include <string>

#include "velmora/base/result.hpp"

namespace velmora::host {

inline constexpr const char* kLoginLabel = "local.velmora.desktop.login";

// Why a file cannot be read as the app's login file.
struct LoginFileError {
  enum class Kind { kParse, kForeign };
  Kind kind;
  std::string message;
};

class LoginAgentFile {
 public:
  virtual ~LoginAgentFile() = default;
  // Where the file lives for the user whose home (or configuration) folder is given.
  virtual std::filesystem::path path() const = 0;
  // The file's text that starts `program` (the app bundle's path for a launch agent, the executable for an
  // autostart entry) at login.
  virtual Result<std::string, std::string> serialise(const std::string& program) const = 0;
  // Whether the file's content opens the app at login; kForeign for a file that is not the app's own.
  virtual Result<bool, LoginFileError> enabled(std::string_view content) const = 0;
};

// ~/Library/LaunchAgents/local.velmora.desktop.login.plist: {Label, RunAtLoad, ProgramArguments
// ["/usr/bin/open", bundle], LimitLoadToSessionType "Aqua"}; "Disabled" true switches it off.
class LaunchAgentPlist final : public LoginAgentFile {
 public:
  explicit LaunchAgentPlist(std::filesystem::path home) : home_(std::move(home)) {}
  std::filesystem::path path() const override;
  Result<std::string, std::string> serialise(const std::string& program) const override;
  Result<bool, LoginFileError> enabled(std::string_view content) const override;

 private:
  std::filesystem::path home_;
};

// <config>/autostart/local.velmora.desktop.login.desktop: an application entry whose X-Velmora-Label is the
// label; "Hidden=true" or "X-GNOME-Autostart-enabled=false" switch it off.
class XdgAutostartEntry final : public LoginAgentFile {
 public:
  // `config_home` is $XDG_CONFIG_HOME, or ~/.config when that is unset or not absolute.
  explicit XdgAutostartEntry(std::filesystem::path config_home) : config_home_(std::move(config_home)) {}
  static std::filesystem::path config_home_from_environment();

  std::filesystem::path path() const override;
  Result<std::string, std::string> serialise(const std::string& program) const override;
  Result<bool, LoginFileError> enabled(std::string_view content) const override;

 private:
  std::filesystem::path config_home_;
};

}  // namespace velmora::host
