#pragma once
// The defaults of new sessions (user-default options), in <app>_default.toml beside the store's other files:
//
//   [options]       one string per option key
// The table reads as empty unless every value in it is a string; other keys are ignored and dropped at the next
// store. Only the core writes this file.

#include <filesystem>
#include <map>
#include <string>
#include <string_view>

#include "velmora/base/result.hpp"

namespace velmora::platform::parlane {

struct UserDefaultConfig {
  std::map<std::string, std::string> options;
  bool operator==(const UserDefaultConfig&) const = default;

  static std::filesystem::path path();
  // The empty record when the file is missing or damaged (logged, and kept as "<file>.bad").
  static UserDefaultConfig load();
  static void store(const UserDefaultConfig& record);

  static velmora::Result<UserDefaultConfig, std::string> from_toml(std::string_view text);
  std::string to_toml() const;
};

}  // namespace velmora::platform::parlane
