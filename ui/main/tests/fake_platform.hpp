#pragma once
// The platform facts the main window tests give the UI: fixed, so that nothing depends on the machine.
#include <optional>
#include <string>

#include "velmora/ui/models/platform_info.hpp"

namespace velmora::ui::main::testing {

class FakePlatform final : public models::PlatformInfo {
 public:
  velmora::Result<std::string, std::string> documents_dir() override { return std::string("/tmp/velmora-docs"); }
  std::string computer_name() override { return "test-mac"; }
  std::optional<std::string> system_guid() override { return std::string("GUID-1"); }
  std::string locale_name() override { return "en_US"; }
};

}  // namespace velmora::ui::main::testing
