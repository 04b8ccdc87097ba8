#pragma once
// The local configuration, <app>_local.toml: per-user state kept for the user interface. The service reads and
// changes only the local options; it carries every other field through unchanged. The native core also reads and
// changes the UI options, on behalf of the user interface.

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "service/config/skipped_value.hpp"
#include "velmora/base/result.hpp"

namespace service::config {

struct LocalConfig {
  std::string remote_id;
  std::string kb_layout_type;
  std::array<std::int32_t, 4> size{0, 0, 0, 0};
  std::vector<std::string> fav;
  std::map<std::string, std::string> options;
  std::map<std::string, std::string> ui_options;
  bool operator==(const LocalConfig&) const = default;

  // The local option: local override settings, else the stored value, else the local default settings, else "".
  static std::string get_option(std::string_view key);
  // Sets or removes one local option and stores the file when the stored options changed.
  static void set_option(std::string_view key, std::string_view value);
  // The UI option: the local override settings, else `ui_options`, else the local default settings, else "". The
  // local settings classes hold keys that only the user interface reads ("peer-sorting", "current-ab-name", ...),
  // so a build that fixes one of them fixes it here as well.
  // The favourites through the live record that the local options share: a store of the whole record read
  // earlier would put back the options' old values, and an option change the favourites' old list.
  static std::vector<std::string> get_fav();
  static void set_fav(std::vector<std::string> fav);
  static std::string get_ui_option(std::string_view key);
  // Sets or removes one UI option by the rules of `set_option` (without its "lang" case); stores the file when
  // `ui_options` changed.
  static void set_ui_option(std::string_view key, std::string_view value);
  // Reads the file (the default record when missing or damaged); runs once per process, at the first access.
  static LocalConfig load();
  // Writes the live record; called with its write lock held.
  // True when the file was written; a failure is logged.
  static bool store(const LocalConfig& record);

  // The reading rules of <app>_local.toml; a rejection carries its message, the values passed over go to `skipped`.
  static velmora::Result<LocalConfig, std::string> from_toml(std::string_view text, SkippedValues* skipped = nullptr);
  std::string to_toml() const;
};

}  // namespace service::config
