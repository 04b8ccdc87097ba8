#include "velmora/ui/models/session_service_settings.hpp"

#include <filesystem>

namespace velmora::ui::models {

RecordingDirectory recordingDirectory(bridge::ParlaneImpl& core) {
  auto named = core.mainVideoSaveDirectory(false);
  if (!named || named->empty()) return {};
  std::error_code ec;
  return {*named, std::filesystem::is_directory(*named, ec)};
}

bool isShareRdp(bridge::ParlaneImpl& core) {
  auto shared = core.mainIsShareRdp();
  return shared && *shared;
}

runtime::Task<bool> setShareRdp(bridge::ParlaneImpl& core, bool enable) {
  (void)co_await core.mainSetShareRdp(enable);
  co_return isShareRdp(core);
}

}  // namespace velmora::ui::models
