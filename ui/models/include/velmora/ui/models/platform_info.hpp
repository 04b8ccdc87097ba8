#pragma once
// What the platform tells a window at start-up: the documents directory, the computer's name, the system's GUID
// and the locale name.

#include <optional>
#include <string>

#include "velmora/base/result.hpp"

namespace velmora::ui::models {

class PlatformInfo {
 public:
  virtual ~PlatformInfo() = default;
  // The app's documents directory, or why it cannot be found.
  virtual velmora::Result<std::string, std::string> documents_dir() = 0;
  virtual std::string computer_name() = 0;
  // The system's GUID; none when the platform reports none.
  virtual std::optional<std::string> system_guid() = 0;
  // For example "en_US".
  virtual std::string locale_name() = 0;
};

// This machine's answers, through Qt (the documents location, the host name, the machine id, the system locale).
class SystemPlatformInfo final : public PlatformInfo {
 public:
  velmora::Result<std::string, std::string> documents_dir() override;
  std::string computer_name() override;
  std::optional<std::string> system_guid() override;
  std::string locale_name() override;
};

}  // namespace velmora::ui::models
